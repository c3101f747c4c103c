/*
 * Finds a sender's Ed25519 signing key, first in the local key history and then in the broker's
 * key directory, and hands it on as base64 of the raw bytes. A lookup for an instant reads the
 * history, refreshes it from the broker when that gives nothing, reads it again and only then asks
 * the directory. A KeyRefreshes reached through SenderKeySources keeps each refresh outcome, so
 * many messages from one sender cost one refresh.
 */
#include "federation/sender_keys.h"

#include "core/http_client.h"
#include "federation/broker_client.h"
#include "federation/crypto.h"
#include "federation/keyfiles.h"

namespace nq::federation {

namespace {

// The broker's key directory: the sender's signing key (at `at` when given)
// as PEM; empty when it knows none.
Result<std::string> DirectoryKey(const Context& ctx, const SenderKeySources& k, const std::string& sender,
                                 const std::optional<Time>& at) {
  if (!k.http) return NewError("no HTTP client");
  BrokerCall call;
  call.path = "/pki/" + sender;
  // The UTC form ends in Z, so the query holds no '+' of an offset, which would need escaping.
  if (at) call.path += "?at=" + at->UTC().RFC3339();
  call.max_response_bytes = size_t{1} << 20;
  // The poll's deadline bounds the call.
  auto resp = BrokerClient(k.broker, {}, *k.http, std::chrono::milliseconds(0)).Unsigned(ctx, std::move(call));
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) return Errorf("pki lookup status {}", resp->status);
  auto j = resp->Json();
  if (!j.ok()) return j.error();
  if (!j->is_object()) return NewError("pki lookup: the answer is not a JSON object");
  auto it = j->find("public_key");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A failed refresh is stored like a successful one: later calls for that sender return the same
// error without running refresh again, for as long as this object is used.
Error KeyRefreshes::Once(const std::string& sender, const std::function<Error()>& refresh) {
  auto it = done_.find(sender);
  if (it == done_.end()) it = done_.emplace(sender, refresh()).first;
  return it->second;
}

Error RefreshSenderKeys(const Context& ctx, const SenderKeySources& k, const std::string& sender) {
  if (k.broker.empty() || !k.http) return Error();
  auto refresh = [&]() -> Error {
    auto n = tenantkeys::HydrateFromBroker(ctx, *k.db, *k.http, k.broker, sender);
    return n.ok() ? Error() : n.error();
  };
  return k.refreshes ? k.refreshes->Once(sender, refresh) : refresh();
}

// Without a time the local history is skipped and the directory is asked with no time in the
// query.
Result<std::string> LookupSenderSigningKeyAt(const Context& ctx, const SenderKeySources& k, const std::string& sender,
                                             const std::optional<Time>& at) {
  if (at) {
    auto local = tenantkeys::ActiveAt(ctx, *k.db, sender, "signing", *at);
    if ((!local.ok() || local->empty()) && !k.broker.empty() && k.http) {
      (void)RefreshSenderKeys(ctx, k, sender);
      // The refresh's own outcome is dropped because this second read decides; if it still gives
      // nothing, the directory is next.
      local = tenantkeys::ActiveAt(ctx, *k.db, sender, "signing", *at);
    }
    if (local.ok() && !local->empty()) return PemToB64Raw(*local);
  }
  if (!k.broker.empty()) {
    auto pem = DirectoryKey(ctx, k, sender, at);
    if (!pem.ok()) return pem.error();
    if (!pem->empty()) return PemToB64Raw(*pem);
  }
  return std::string();
}

Result<std::optional<tenantkeys::HistoryEntry>> MirroredSigningKey(const Context& ctx, const data::Client& db,
                                                                  const std::string& sender, const std::string& b64) {
  auto rows = tenantkeys::History(ctx, db, sender);
  if (!rows.ok()) return Wrap(rows.error(), "tenantkeys: history: ");
  for (auto& r : *rows) {
    if (r.KeyType != "signing") continue;
    // Compares decoded keys, not PEM text, so a different line layout still matches; a row that
    // does not decode is passed over.
    auto raw = PemToB64Raw(r.PublicKey);
    if (raw.ok() && *raw == b64) return std::optional<tenantkeys::HistoryEntry>(std::move(r));
  }
  return std::optional<tenantkeys::HistoryEntry>();
}

Result<std::string> PemToB64Raw(std::string_view pem) {
  auto raw = identity::DecodePubKeyPEM(pem);
  if (!raw.ok()) return Wrap(raw.error(), "decode PEM: ");
  return fedcrypto::Base64(*raw);
}

}  // namespace nq::federation
