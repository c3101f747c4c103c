// The TLP:WHITE feed of one installation: the pass that pulls the broker's
// indicator feed into a tenant's graph (RunOnce), and the graph sync that
// copies the platform tenant's TLP:WHITE nodes into another tenant
// (GraphSync).
//
// A pass asks the broker for one page of at most 500 indicators after the
// tenant's cursor, checks each one's notary signature, creates a TLP:WHITE
// node for each accepted indicator whose value the tenant does not hold yet,
// links each new node to the tenant's feed cluster, stores the cursor and
// counters on the tenant and tells the tenant's event streams how many nodes
// arrived.
//
// The cursor passes every indicator that was refused (signature), passed over
// (a kind or value that can never be stored) or handled (created or already
// present); it stops short of the first indicator whose write failed for a
// database reason, so the next pass offers it again.
//
// Passes and graph syncs of one tenant take turns. The notary key is fetched
// once and kept; a kept key that fails a signature is fetched once more in
// that pass before the indicator is refused. The feed cluster of each tenant
// is kept once found or made.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/striped_mutex.h"
#include "core/uuid.h"
#include "tlpwhite/indicator.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nq {
struct Services;
}
namespace nq::data {
class Client;
}

namespace nq::tlpwhite {

// Writes one "[tlpwhite] ..." line; the default (an empty printer) is the line
// log's stamped form (linelog::Print: date and time to the second, on standard
// error).
using Printer = std::function<void(std::string_view line)>;

inline constexpr const char* kClusterName = "TLP WHITE \u2014 Platform Feed";
inline constexpr const char* kPlatformTenantName = "zell";
inline constexpr int kDeltaLimit = 500;

struct PassResult {
  int64_t ingested = 0;
  int64_t last_tx = 0;
};

struct GraphSyncResult {
  int64_t synced = 0;
  int64_t skipped = 0;
  int64_t total = 0;
};
nlohmann::ordered_json GraphSyncJSON(const GraphSyncResult& r);

// Whether the tenant holds a node of `type` whose properties' JSON text holds
// `value` as it is written there (a literal substring: % and _ are no
// wildcards). An empty value never matches.
Result<bool> NodeExistsForValue(const Context& ctx, const data::Client& db, const std::string& type,
                                const std::string& value, const Uuid& tenant);

class Syncer {
 public:
  // Reads the database, the HTTP client, the event hub and the follow-up
  // queue from `s` at each call; `s` outlives the syncer.
  explicit Syncer(const Services& s, Printer print = {});
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // One pass for one tenant: the nodes created and the cursor after the pass.
  Result<PassResult> RunOnce(const Context& ctx, const std::string& broker, const Uuid& tenant);

  // Copies the platform tenant's TLP:WHITE nodes created since the target's
  // last graph sync (or in the last `lookback_days`) into the target.
  Result<GraphSyncResult> GraphSync(const Context& ctx, int lookback_days, const Uuid& tenant);

  // The steps of a pass.
  Result<std::string> FetchBrokerNotaryKey(const Context& ctx, const std::string& broker);
  // `refetched` says whether the kept key was already fetched again in this
  // pass; a kept key that fails is fetched again only once per pass.
  Error VerifyTLPWhiteSignature(const Context& ctx, const std::string& broker, const BrokerIndicator& in,
                                bool& refetched);
  // Whether a node was created; an unsupported kind is an error of kind
  // invalid input.
  Result<bool> UpsertIOCNode(const Context& ctx, const BrokerIndicator& in, const Uuid& tenant, const Uuid& cluster);
  Result<Uuid> GetOrCreateTLPWhiteCluster(const Context& ctx, const Uuid& tenant);

 private:
  Result<PassResult> Pass(const Context& ctx, const std::string& broker, const Uuid& tenant);
  Result<GraphSyncResult> CopyPlatformNodes(const Context& ctx, int lookback_days, const Uuid& tenant);
  Result<std::string> FetchNotaryKeyLocked(const Context& ctx, const std::string& broker) REQUIRES(key_mu_);

  const Services& s_;
  Printer print_;
  nq::Mutex key_mu_;
  std::string notary_key_ GUARDED_BY(key_mu_);  // raw 32 bytes; empty until fetched
  nq::Mutex cluster_mu_;
  std::unordered_map<Uuid, Uuid> clusters_ GUARDED_BY(cluster_mu_);  // tenant -> feed cluster
  StripedMutex<64> turns_;  // passes and graph syncs of one tenant
};

}  // namespace nq::tlpwhite
