// Ingest proposals: the indicators, clusters and evidence of an ingest run's
// answer, committed into the graph on an analyst's confirmation or
// automatically when the tenant approves ingest runs. Indicators "form" their
// cluster (or the main one), clusters relate to each other or to the main
// cluster, and every item written gets a provenance row.
#pragma once

#include "aiskills/provenance.h"
#include "aiskills/store.h"
#include "aiskills/writer.h"
#include "core/scheduler.h"

#include <string>
#include <vector>

namespace nq::aiskills {

struct IngestIndicator {
  std::string type, value, context, cluster;
};
struct IngestCluster {
  std::string name, kind, description;
  std::vector<std::string> related_to;
};

// Never fails as a whole: what cannot be written is listed as skipped.
CommitResult CommitIngestProposal(const Context& ctx, const data::Client& db, const std::string& tlp,
                                  const std::vector<IngestIndicator>& indicators, const Uuid& actor,
                                  const Uuid& tenant, const std::vector<IngestCluster>& clusters,
                                  const SkillProvenance& prov);

// The query of the proposal's main cluster and its neighbours; empty without clusters.
std::string IngestGraphQuery(const std::vector<IngestCluster>& clusters);
int ClusterKindRank(std::string_view kind);

// The whole proposal of a finished run, minus indicators marked already
// known, committed once: the run is claimed first, so a racing confirmation
// and this commit never both write.
Result<CommitResult> AutoCommitIngest(const Context& ctx, const data::Client& db, const tavik::runtime::Run& run,
                                      const Uuid& actor, const Uuid& tenant);

// A background task that looks at the run every 2 s for at most 25 minutes
// and commits it once it is done; blocked or cancelled runs end it.
void AutoApproveIngestRun(scheduler::Scheduler& workers, const data::Client& db, Adapter& store,
                          const std::string& run_id, const Uuid& tenant, const Uuid& actor);

}  // namespace nq::aiskills
