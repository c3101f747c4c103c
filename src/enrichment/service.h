// The enrichment service: one per process, held by Services. It owns the
// throttle, the source settings, the slot of the network-indicator linker
// that the graph fills at start-up, and the bounded queue of background runs
// drained by a fixed pool of scheduler workers.
//
// A run over one node: the tenant's settings (never written), its sources,
// the node (of the tenant only), its indicator; then each source that takes
// the kind, in order, after its turn on the throttle; one row per source and
// node; the answers merged into the node in one transaction that reads the
// node again, so edits made meanwhile are kept; the verdict only ever raised;
// network indicators of a hash handed to the linker once each; an audit row.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/scheduler.h"
#include "core/thread_annotations.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "enrichment/source.h"
#include "enrichment/sources.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace nq::enrichment {

// Fills in links from a hash node to the network indicators its sources found.
using NetworkIndicatorLinker = std::function<void(const Context&, const data::GraphNode&,
                                                  const std::vector<NetworkIndicator>&, const Uuid& tenant,
                                                  const Uuid& actor)>;

// "enrichment is not enabled or no sources are configured"
const Error& ErrNoSources();
// "node has no enrichable IOC value"
const Error& ErrNoIOC();
// "failed to update node": the merge could not be written.
const Error& ErrMergeFailed();

struct ServiceOptions {
  SourceSettings sources;
  double spacing_scale = 1.0;  // test setting
  int workers = 8;             // background runs at once
  std::chrono::milliseconds reenrich_every{std::chrono::minutes(30)};  // a test setting shortens it
  size_t queue_limit = 10000;  // background runs waiting
};

class Service {
 public:
  Service(const data::Client& db, ServiceOptions o);
  ~Service();

  // Fills the linker slot; called once at start-up, before any run.
  void SetNetworkIndicatorLinker(NetworkIndicatorLinker l) { linker_ = std::move(l); }
  // Starts the pool of background workers; without it background runs
  // run in the caller (tests).
  void Start(scheduler::Scheduler& s);

  // One run with the named sources (none: every source).
  nq::Result<std::vector<SourceResult>> EnrichNodeFiltered(const Context& ctx, const std::vector<std::string>& names,
                                                           const Uuid& tenant, const Uuid& actor, const Uuid& node);
  nq::Result<std::vector<SourceResult>> EnrichNode(const Context& ctx, const Uuid& tenant, const Uuid& actor,
                                                   const Uuid& node) {
    return EnrichNodeFiltered(ctx, {}, tenant, actor, node);
  }
  // Queues one run, with a 5-minute deadline counted from its start; false
  // when the queue is full.
  bool EnrichNodeBackgroundFiltered(std::vector<std::string> names, const Uuid& tenant, const Uuid& actor,
                                    const Uuid& node);
  bool EnrichNodeBackground(const Uuid& tenant, const Uuid& actor, const Uuid& node) {
    return EnrichNodeBackgroundFiltered({}, tenant, actor, node);
  }
  // Queues one run per node, duplicates included: all of them, or none when
  // the queue has no room for them all.
  bool QueueBackground(const std::vector<std::string>& names, const Uuid& tenant, const Uuid& actor,
                       const std::vector<Uuid>& nodes);
  // Runs the nodes in order; the nodes whose run failed, with the error.
  std::map<Uuid, Error> EnrichNodesFiltered(const Context& ctx, const std::vector<Uuid>& nodes,
                                            const std::vector<std::string>& names, const Uuid& tenant,
                                            const Uuid& actor);

  // A node just created: queued for the tenant's automatic sources when its
  // settings enable enrichment and name some; never writes settings.
  void AutoEnrichOnCreate(const Context& ctx, const Uuid& tenant, const Uuid& actor, const Uuid& node);
  // One re-enrichment pass: for every tenant with enrichment on and an
  // interval, up to 25 nodes whose rows of its current sources are older
  // than the interval, oldest first, enriched with every source.
  void RunDueReenrichment(const Context& ctx);
  // The nodes of up to 4 x `limit` rows of `sources` fetched before `cutoff`,
  // oldest row first, each node once, at most `limit`.
  nq::Result<std::vector<Uuid>> StaleNodeIDs(const Context& ctx, const Time& cutoff, size_t limit, const Uuid& tenant,
                                             const std::vector<std::string>& sources);
  // The names of the tenant's sources under `cfg` (none while enrichment is off).
  std::vector<std::string> SourceNames(const Context& ctx, const data::TenantEnrichmentConfig* cfg,
                                       const Uuid& tenant) const;

  const data::Client& db() const { return db_; }
  // Its sources' settings carry the service's stop of plug-in runs.
  const ServiceOptions& options() const { return opts_; }
  // Ends every plug-in run started through the service's settings, now and
  // from now on (the server's shutdown, before it waits for requests).
  void StopPluginRuns() { plugin_stop_.Stop(); }

 private:
  struct Job {
    std::vector<std::string> names;
    Uuid tenant, actor, node;
  };
  void Drain(const Context& ctx);
  void RunJob(const Context& parent, const Job& j);
  void Persist(const std::string& source, const std::string& value, const IOCKind& kind, const SourceResult* r,
               const Uuid& tenant, const Uuid& node, const Error& err);
  Error Merge(const Context& ctx, const Uuid& node, const std::vector<SourceResult>& results);
  void WriteAuditLog(const std::string& action, const std::string& resource_type, const Uuid& actor,
                     const Uuid& tenant, const Uuid& resource);

  const data::Client& db_;
  plugin::RunStop plugin_stop_;
  const ServiceOptions opts_;
  Throttle throttle_;
  NetworkIndicatorLinker linker_;
  Mutex mu_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<scheduler::Scheduler::Handle>> workers_ GUARDED_BY(mu_);
};

// Text of a value in a list of mixed JSON values, and the property form of a
// source's data value (none when it cannot be written).
std::optional<nlohmann::json> FlattenProp(const nlohmann::json& v);
// The verdict after the results, when it ranks above the current one.
std::optional<std::string> AutoVerdict(const std::string& current, const std::vector<SourceResult>& results);
int VerdictRank(const std::string& v);

}  // namespace nq::enrichment
