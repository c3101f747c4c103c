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
#include "core/time.h"
#include "core/uuid.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One entry of a ledger scan: the key, the stored value as written and the
// ledger transaction that wrote it.
struct ScanEntry {
  std::string key;
  std::string value;
  int64_t tx_id = 0;
};

// The tamper-evident consortium and tenant ledgers: one database per
// consortium ("c_" + 32 hex digits) and per tenant ("t_" + ...). Unconfigured,
// every operation succeeds without effect: appends give transaction 0, scans
// nothing, proof checks pass without contacting anything.
class ConsortiumLedger {
 public:
  virtual ~ConsortiumLedger() = default;
  virtual bool Configured() const = 0;
  // A health check of the ledger server.
  virtual Error Ping(const Context& ctx) const = 0;
  // Makes sure the consortium's database exists (an existing one is no error).
  virtual Error CreateDatabase(const Context& ctx, const Uuid& consortium) const = 0;
  // A verified write of key -> value into the consortium's database (which
  // must exist); the ledger transaction id.
  virtual Result<int64_t> Append(const Context& ctx, std::string_view key, std::string_view value,
                                 const Uuid& consortium) const = 0;
  // Every entry whose key starts with `prefix`, in ascending key order.
  virtual Result<std::vector<ScanEntry>> ScanPrefixEntries(const Context& ctx, std::string_view prefix,
                                                           const Uuid& consortium) const = 0;
  // Checks the ledger's proof of one transaction of the consortium's database
  // against the client's trusted state ("invalid txID N" for tx <= 0).
  virtual Error VerifyProof(const Context& ctx, int64_t tx, const Uuid& consortium) const = 0;
  virtual Error CreateTenantDatabase(const Context& ctx, const Uuid& tenant) const = 0;
  // Creates the tenant's database when needed, then appends.
  virtual Result<int64_t> AppendTenant(const Context& ctx, std::string_view key, std::string_view value,
                                       const Uuid& tenant) const = 0;
  virtual Error VerifyTenantProof(const Context& ctx, int64_t tx, const Uuid& tenant) const = 0;
};

// The audit ledger: its own database and session on the ledger server.
class AuditLedger {
 public:
  virtual ~AuditLedger() = default;
  // True for the no-op ledger in force while no ledger server is connected.
  virtual bool Noop() const = 0;
  // Appends one entry; its transaction id (0 from the no-op ledger).
  virtual Result<int64_t> Write(const Context& ctx, std::string_view key, std::string_view value) const = 0;
  // Checks the ledger's proof of one transaction ("invalid txID N" for tx <= 0).
  virtual Error VerifyProof(const Context& ctx, int64_t tx) const = 0;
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
    Time created_at;
  };
  // One row of the directory as the broker sends it.
  struct Row {
    std::string id, origin_tenant_id, origin_public_url, name, slug, description, visibility;
    int64_t active_members = 0;
    std::string origin_created_at, refreshed_at;
  };
  // Announces or refreshes a public consortium's row; nothing for a private
  // one, without a broker or without a public URL.
  virtual Error Publish(const Context& ctx, std::string_view broker, const Entry& entry) const = 0;
  // Withdraws the consortium's row; nothing without a broker.
  virtual Error Unpublish(const Context& ctx, std::string_view broker, const Uuid& consortium) const = 0;
  // The directory through the process's cache: the rows and the error of the
  // last attempt (the last good rows may come with a later failure).
  struct Fetched {
    std::vector<Row> rows;
    Error error;
  };
  virtual Fetched Fetch(const Context& ctx, std::string_view broker) const = 0;
  // Makes the next Fetch ask the broker.
  virtual void InvalidateCache() const = 0;
};

// The inert forms (stateless; one each for the process).
const InstallationKeys& NoKeys();
const ConsortiumLedger& NoLedger();
const AuditLedger& NoAuditLedger();
const Relay& NoRelay();
const DirectoryPublisher& NoDirectory();

}  // namespace nq::federation
