// What federation gives the rest of the server, as four small interfaces:
// the installation's keys, the consortium ledger, the relay to other
// installations and the publishing of consortia in the broker's directory.
// Each has an inert form that `Services` holds until federation fills it:
// no keys (so no consortium event is signed), a ledger that is not
// configured, no relay (so nothing is sent to other members) and a directory
// that publishes nothing.
#pragma once

#include "core/context.h"
#include "core/ed25519.h"
#include "core/error.h"
#include "core/uuid.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nq::federation {

// The two broker failures that callers tell apart, found through any chain of
// wrapped causes (Error::Is).
const Error& ErrBrokerUnauthorized();  // "broker rejected this instance's credentials"
const Error& ErrBrokerUnreachable();   // "could not reach broker"

using X25519PublicKey = std::array<uint8_t, 32>;

// The installation identity. A key rotation replaces the signing key for
// every later reader; a reader keeps the key it got.
class InstallationKeys {
 public:
  virtual ~InstallationKeys() = default;
  // Null until a key is loaded.
  virtual std::shared_ptr<const ed25519::PrivateKey> SigningKey() const = 0;
  virtual std::optional<X25519PublicKey> EncryptionPublicKey() const = 0;
  // The primary tenant; nil when there is none.
  virtual Uuid PrimaryTenant() const = 0;
};

// The tamper-evident consortium ledger: one database per consortium.
class ConsortiumLedger {
 public:
  virtual ~ConsortiumLedger() = default;
  virtual bool Configured() const = 0;
  // Makes sure the consortium's database exists (an existing one is no error).
  virtual Error CreateDatabase(const Context& ctx, const Uuid& consortium) const = 0;
  // A verified write of key -> value; the ledger transaction id.
  virtual Result<uint64_t> Append(const Context& ctx, std::string_view key, std::string_view value,
                                  const Uuid& consortium) const = 0;
};

// The sealed envelopes between installations, through the broker's relay.
class Relay {
 public:
  virtual ~Relay() = default;
  // False for the inert relay: nothing can be sent.
  virtual bool Present() const = 0;
  virtual Result<X25519PublicKey> GetEncryptionKey(const Context& ctx, std::string_view broker,
                                                   std::string_view tenant) const = 0;
  virtual Result<std::string> EncryptPayload(const X25519PublicKey& recipient, std::string_view bytes) const = 0;
  struct Sent {
    std::string message_id;
    int64_t broker_tx_id = 0;
  };
  virtual Result<Sent> SendEnvelope(const Context& ctx, std::string_view broker, std::string_view sender,
                                    std::string_view recipient, std::string_view consortium,
                                    std::string_view sealed) const = 0;
};

// The broker's directory of public consortia.
class DirectoryPublisher {
 public:
  virtual ~DirectoryPublisher() = default;
  struct Entry {
    Uuid consortium;
    std::string name, slug, description, visibility;
    std::string public_url;
    int active_members = 0;
    Uuid origin_tenant;
  };
  virtual Error Publish(const Context& ctx, std::string_view broker, const Entry& entry) const = 0;
};

// The inert forms (stateless; one each for the process).
const InstallationKeys& NoKeys();
const ConsortiumLedger& NoLedger();
const Relay& NoRelay();
const DirectoryPublisher& NoDirectory();

}  // namespace nq::federation
