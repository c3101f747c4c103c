// Graph signatures over the stored graph: turning a selection (picked nodes
// or a query) into a sketch bundle under the actor's visibility, storing it,
// reading it back, recomputing it live, ranking stored signatures against a
// computation, sharing them into consortia, the tenant's scoring settings,
// the periodic scoring of changed clusters with match alerts, the drift of a
// cluster against its own history and the scoring status. Services only:
// the routes are in api/signature/.
#pragma once

#include "accounts/notifications/notify.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_signature.h"
#include "data/gen/tenant_signature_config.h"
#include "nqql/exec.h"
#include "signature/sketch.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::signature {

using SignaturePtr = std::shared_ptr<data::GraphSignature>;
using ConfigPtr = std::shared_ptr<data::TenantSignatureConfig>;

// The identity a selection is resolved under.
struct Actor {
  Uuid user;
  Uuid tenant;
  std::vector<Uuid> consortia;  // active memberships of the tenant
  std::string clearance;        // the user's TLP
};

struct Selection {
  std::vector<std::string> node_ids;
  std::vector<std::string> excluded_edge_ids;
  std::string source;  // "manual" or "query"
  nlohmann::ordered_json ToJson() const;
};

struct ComputeResult {
  Bundle sketches;
  std::string gsig;
  int64_t node_count = 0;
  int64_t edge_count = 0;
  std::string query;
  Selection selection;
  nlohmann::ordered_json ToJson() const;
};

struct Staleness {
  bool stale = false;
  std::vector<LensScore> scores;
};

// What a selection query may cost (the query routes' bounds).
struct Limits {
  nqql::QueryBounds bounds{};
};

// Failures of the computation are of kind invalid input with their own text,
// except those of the database, which keep theirs.
Result<ComputeResult> ResolveAndCompute(const Context& ctx, const data::Client& db, const Limits& limits,
                                        const Actor& actor, Selection selection, const std::string& query,
                                        const std::string& primary_lens, const std::optional<CustomConfig>& custom);

// Graph rows as the sketch sees them; edges listed in `excluded` (canonical
// text) or with an end outside the nodes are left out.
void Convert(const std::vector<std::shared_ptr<data::GraphNode>>& nodes,
             const std::vector<std::shared_ptr<data::GraphEdge>>& edges, const std::vector<std::string>& excluded,
             std::vector<Node>& out_nodes, std::vector<Edge>& out_edges);
// The query that selects these nodes by id: types in byte order, ids in byte
// order within each; the ids of one type joined inline with "or", several
// types joined at block level, each type's group in parentheses.
std::string SynthesizeQuery(const std::vector<std::shared_ptr<data::GraphNode>>& nodes);

struct SaveInput {
  std::string name;
  std::string description;
  std::string primary_lens;
  std::optional<CustomConfig> custom;
  std::optional<Uuid> cluster;
  std::optional<Uuid> previous;
};
Result<SignaturePtr> Save(const Context& ctx, const data::Client& db, const SaveInput& in, const ComputeResult& comp,
                          const Actor& actor);
// Saves the new version and archives (and detaches) the old one in one
// transaction.
Result<SignaturePtr> SaveNewVersion(const Context& ctx, const data::Client& db, const SaveInput& in,
                                    const ComputeResult& comp, const Actor& actor, const Uuid& old);

Result<Bundle> SketchBundle(const data::GraphSignature& s);
Result<Selection> StoredSelection(const data::GraphSignature& s);
Result<std::optional<CustomConfig>> StoredCustomConfig(const data::GraphSignature& s);
Result<ComputeResult> RecomputeLive(const Context& ctx, const data::Client& db, const Limits& limits,
                                    const data::GraphSignature& s, const Actor& actor);
Result<Staleness> CheckStaleness(const Context& ctx, const data::Client& db, const Limits& limits,
                                 const data::GraphSignature& s, const Actor& actor);

// The tenant's node of type "cluster" with that id; not found otherwise.
Result<std::shared_ptr<data::GraphNode>> ClusterNodeForTenant(const Context& ctx, const data::Client& db,
                                                              const Uuid& tenant, const Uuid& cluster);
// A cluster's name as views show it: its semantic label, else its "name" property.
std::string ClusterName(const data::GraphNode& cluster);

// ---- ranking --------------------------------------------------------------

struct RankedMatch {
  std::string signature_id;
  std::string name;
  std::string gsig;
  std::string cluster_id;
  std::string cluster_name;
  double best_score = 0;
  std::vector<LensScore> scores;
  bool shared = false;
  std::string owner_org;
  bool external = false;
  nlohmann::ordered_json ToJson() const;
};

// Live signatures the tenant may see: its own and those shared into its
// consortia, with cluster, tenant and consortium loaded.
Result<std::vector<SignaturePtr>> VisibleSignatures(const Context& ctx, const data::Client& db,
                                                    const std::vector<Uuid>& consortia, const Uuid& tenant);
Result<std::vector<RankedMatch>> ScoreAgainstStored(const Context& ctx, const data::Client& db,
                                                    const ComputeResult& comp, int limit, const Actor& actor);

// ---- sharing --------------------------------------------------------------

const Error& ErrNotMember();  // "tenant is not a member of that consortium"
Error ShareToConsortium(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& signature,
                        const Uuid& consortium);
Error Unshare(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& signature);

// ---- settings -------------------------------------------------------------

struct ConfigPatch {
  std::optional<bool> scoring_enabled;
  std::optional<int64_t> interval_minutes;
  std::optional<double> min_score;
  std::optional<std::vector<std::string>> lenses;
  std::optional<int64_t> max_clusters_per_run;
  std::optional<bool> include_unattached;
  std::optional<bool> drift_enabled;
  std::optional<int64_t> drift_window_days;
  std::optional<double> drift_threshold;
};

// One row per tenant: made with its defaults on first use.
Result<ConfigPtr> GetOrCreateConfig(const Context& ctx, const data::Client& db, const Uuid& tenant);
// Out-of-range values are clamped, unknown lens names dropped.
Result<ConfigPtr> ApplyConfig(const Context& ctx, const data::Client& db, const Uuid& tenant, const ConfigPatch& p);
nlohmann::ordered_json ConfigView(const data::TenantSignatureConfig& c);

// ---- periodic scoring ------------------------------------------------------

using LogFn = std::function<void(const std::string&)>;

// The tenants' clusters whose "forms" edges or their ends changed after
// `since`, oldest change first, at most `cap` (0: all). `next_since` (when
// given) is where the watermark may move to once these are scored: `start`
// when nothing was cut, else just before the first cluster left out.
Result<std::vector<Uuid>> ChangedClusterIDs(const Context& ctx, const data::Client& db, const Time& since, int cap,
                                            const Uuid& tenant, const Time& start = Time(),
                                            Time* next_since = nullptr);

// One scoring run for the tenant; the number of alerts (match and drift).
Result<int64_t> RunScoringForTenant(const Context& ctx, const data::Client& db, const Uuid& tenant);
// One pass over the tenants with scoring on whose interval has passed.
void RunAllTenants(const Context& ctx, const data::Client& db, const LogFn& log);

// ---- drift ----------------------------------------------------------------

struct DriftResult {
  bool comparable = false;
  double similarity = 0;
  double drift = 0;
  int64_t baseline_nodes = 0;
  int64_t recent_nodes = 0;
  int64_t window_days = 0;
  std::vector<LensScore> scores;
  nlohmann::ordered_json ToJson() const;
};

Result<DriftResult> ClusterDrift(const Context& ctx, const data::Client& db, int64_t window_days, const Uuid& tenant,
                                 const Uuid& cluster);
Result<bool> RunDrift(const Context& ctx, const data::Client& db, int64_t window_days, double threshold,
                      const Uuid& tenant, const Uuid& cluster);
// The tenant's "forms" edges into the cluster (its members' edges).
Result<std::vector<std::shared_ptr<data::GraphEdge>>> ClusterMemberEdges(const Context& ctx, const data::Client& db,
                                                                        const Uuid& tenant, const Uuid& cluster);
// One alert to each recipient, in order; true when one was written. The first
// failed write ends it.
Result<bool> NotifyRecipients(const Context& ctx, const data::Client& db, const std::vector<Uuid>& recipients,
                              accounts::notify::NewNotification n);
// The members of the cluster's owner group, then its admin; none without one.
std::vector<Uuid> ClusterOwnerRecipients(const Context& ctx, const data::Client& db, const Uuid& cluster);

// ---- status ---------------------------------------------------------------

struct ScoringStatus {
  bool enabled = false;
  int64_t queued = 0;
  int64_t scored_total = 0;
  int64_t alerts_total = 0;
  std::optional<Time> last_run_at;
  bool running = false;
  nlohmann::ordered_json ToJson() const;
};
Result<ScoringStatus> GetScoringStatus(const Context& ctx, const data::Client& db, const Uuid& tenant);

}  // namespace nq::signature
