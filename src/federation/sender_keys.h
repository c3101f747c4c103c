// The signing keys of the tenants whose signed messages reach us: the local
// key history (federation/tenantkeys.h), filled from the broker's when it
// knows no key for a time, else the broker's key directory. A poll of the
// relay inbox refreshes each sender's history from the broker at most once
// (KeyRefreshes), whatever it receives from that sender.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "federation/tenantkeys.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nq::data {
class Client;
}
namespace nq::net {
class HttpClient;
}

namespace nq::federation {

// The refreshes of senders' key histories from the broker during one poll:
// each sender's is asked for at most once, and its outcome stands for the
// rest of the poll. One poll's; not shared between threads.
class KeyRefreshes {
 public:
  // The outcome of the sender's refresh, made now by `refresh` unless made before.
  Error Once(const std::string& sender, const std::function<Error()>& refresh);

 private:
  std::map<std::string, Error> done_;
};

// Where a sender's keys are looked up.
struct SenderKeySources {
  const data::Client* db = nullptr;
  std::string broker;                     // empty: the local history only
  const net::HttpClient* http = nullptr;  // the key directory and key history of the broker
  KeyRefreshes* refreshes = nullptr;      // the poll's; none: every look-up may ask the broker
};

// Refreshes the sender's key history from the broker's, once per poll (the
// first outcome stands for the poll); nothing to ask without a broker.
Error RefreshSenderKeys(const Context& ctx, const SenderKeySources& k, const std::string& sender);

// The sender's Ed25519 key at `at` as standard base64 of its 32 raw bytes:
// the local key history (filled from the broker's when it knows no key for
// that time), else the broker's key directory; empty when no source knows one.
Result<std::string> LookupSenderSigningKeyAt(const Context& ctx, const SenderKeySources& k, const std::string& sender,
                                             const std::optional<Time>& at);

// The sender's row of the signing key `b64` (base64 of its raw bytes) in the
// local key history; none when it has none.
Result<std::optional<tenantkeys::HistoryEntry>> MirroredSigningKey(const Context& ctx, const data::Client& db,
                                                                  const std::string& sender, const std::string& b64);

// Standard base64 of the raw 32 bytes of an Ed25519 public key in PEM.
Result<std::string> PemToB64Raw(std::string_view pem);

}  // namespace nq::federation
