// The history of each tenant's public keys, of this installation's primary
// tenant and of peers' tenants alike (no local tenant row required): when a
// key became active, when a rotation retired it, its successor and the signed
// transition statement. Rows are never deleted, `active_from` never changes,
// and a row is retired at most once.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/time.h"

#include <optional>
#include <string>
#include <vector>

namespace nq::data {
class Client;
}

namespace nq::tenantkeys {

struct HistoryEntry {
  std::string KeyType;
  std::string PublicKey;
  Time ActiveFrom;
  std::optional<Time> RevokedAt;
  std::string SupersededBy;
  std::string TransitionSignature;
};

Error BootstrapRow(const Context& ctx, const data::Client& db, const std::string& tenant, const std::string& key_type,
                   const std::string& public_key, const Time& active_from);
Error RecordRotation(const Context& ctx, const data::Client& db, const std::string& tenant,
                     const std::string& key_type, const std::string& old_key, const std::string& new_key,
                     const Time& at, const std::string& signature, const std::string& statement);
Result<std::string> ActiveAt(const Context& ctx, const data::Client& db, const std::string& tenant,
                             const std::string& key_type, const Time& t);
Result<std::string> Current(const Context& ctx, const data::Client& db, const std::string& tenant,
                            const std::string& key_type);
Result<std::vector<HistoryEntry>> History(const Context& ctx, const data::Client& db, const std::string& tenant);

// Fills the history from the broker's GET /pki/<tenant>/history; the number of
// entries applied. Every end the broker gives a key is recorded (a key is
// never trusted past the broker's word that it was revoked); its successor,
// signature and statement only when the statement names this tenant, key
// type, key and successor and verifies (signing: under the retired key
// itself; encryption: under the tenant's signing key active at the
// statement's time). Signing entries are applied before encryption entries,
// whose statements are checked against the signing history.
Result<int> HydrateFromBroker(const Context& ctx, const data::Client& db, const net::HttpClient& http,
                              const std::string& broker, const std::string& tenant);

// The JSON form of one entry (keys in declared order, empty ones omitted).
std::string HistoryEntryJSON(const HistoryEntry& e);

}  // namespace nq::tenantkeys
