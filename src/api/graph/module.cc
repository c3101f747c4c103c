// The knowledge graph, the ownership of its clusters and the query language.
#include "api/graph/cluster.h"
#include "graph/slot.h"
#include "api/graph/handlers.h"
#include "api/graph/pending_changes.h"
#include "api/module/module.h"
#include "enrichment/service.h"
#include "graph/enrich_link.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "graph/adjacency.h"
#include "graph/followups.h"
#include "graph/node_counts.h"
#include "graph/read_cache.h"
#include "graph/read_generation.h"

namespace nq::modules {
namespace {

// What the graph holds for the life of the process.
struct GraphState {
  graph::FollowupQueue followups;
  graph::ReadRowCache read_rows;
  graph::AnswerTags answer_tags;
  graph::AdjacencyIndex adjacency;
  graph::Slot slot{&read_rows, &answer_tags, &adjacency};
  GraphState(size_t cache_bytes, std::string_view tag_secret, size_t index_bytes)
      : read_rows(cache_bytes), answer_tags(tag_secret), adjacency(index_bytes, answer_tags) {}
};

}  // namespace

// Cluster records and the ownership of cluster nodes.
Module Clusters() {
  return {
      .name = "clusters",
      .folders = {},
      .depends = {"graph"},
      .routes = {{Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) { graph::rest::RegisterClusterRoutes(api, s); }}},
  };
}

Module Graph() {
  return {
      .name = "graph",
      .folders = {"graph"},
      // Enrichment is built first: the graph fills its network-indicator slot.
      .depends = {"enrichment"},
      .routes = {// The review of changes queued for cluster owners, whose
                 // handlers check who may review.
                 {Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) { graph::rest::RegisterPendingChangeRoutes(api, s); }},
                 {Zone::kScoped, true, [](http::Router& api, const Services& s) { graph::rest::Register(api, s); }}},
      .kept_state = graph::MigrationOptions,
      .flags = {"graph-read-cache-mb", "graph-index-mb"},
      .build = [](Services& s) -> std::shared_ptr<void> {
        const int64_t mb = s.options && s.options->graph_read_cache_mb > 0 ? s.options->graph_read_cache_mb : 8;
        const std::string secret = s.options ? s.options->jwt_secret : std::string();
        const int64_t index_mb = s.options ? std::max<int64_t>(0, s.options->graph_index_mb) : graph::kDefaultAdjacencyMB;
        auto state = std::make_shared<GraphState>(static_cast<size_t>(mb) * 1048576u, "nq graph answer tag\n" + secret,
                                                  static_cast<size_t>(index_mb) * 1048576u);
        s.graph_followups = &state->followups;
        s.graph = &state->slot;
        if (s.enrichment && s.db) s.enrichment->SetNetworkIndicatorLinker(graph::NetworkIndicatorLinkerFor(*s.db));
        return state;
      },
      .start = [](const Services& s) {
        if (!s.scheduler) return;
        if (s.graph_followups) s.graph_followups->Start(*s.scheduler);
        if (s.db) graph::ScheduleGenerationFold(*s.scheduler, *s.db);
        if (s.db) graph::ScheduleNodeCountFold(*s.scheduler, *s.db);
        if (s.db) graph::ScheduleAdjacencyPrune(*s.scheduler, *s.db);
      },
  };
}

// Running queries, under the per-tenant query limiter.
Module NQQL() {
  return {
      .name = "nqql",
      .folders = {"nqql"},
      .depends = {"graph", "consortium"},
      .routes = {{Zone::kAuthenticated, true, [](http::Router& api, const Services& s) { graph::rest::RegisterQueryRoutes(api, s); }}},
  };
}

}  // namespace nq::modules
