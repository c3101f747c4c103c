/*
 * Commits the indicators and clusters of an ingest proposal as graph nodes, links them with edges
 * and records provenance for what was written. AutoApproveIngestRun polls a run in the background
 * and hands it, once done, to AutoCommitIngest, which checks, parses and claims it before calling
 * CommitIngestProposal. That function writes the nodes first, because PlanEdges needs their ids,
 * then the edges, then the provenance rows. The batches are matched to their input by index, so
 * the order of rows and plan must not change between building and reading back.
 */
#include "aiskills/ingest.h"

#include "data/errors.h"
#include "data/gen/run.h"
#include "data/gen/tenant.h"
#include "graph/batch.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"
#include "graph/types.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

namespace nq::aiskills {
using nlohmann::json;
namespace {

// Gives names and kinds one form for comparison. For a string of white space only, the first erase
// removes everything; in the second, npos + 1 wraps to 0, so the result is empty and nothing is
// out of range.
std::string NormalizeName(std::string_view s) {
  std::string out(s);
  out.erase(0, out.find_first_not_of(" \t\n\r\f\v"));
  out.erase(out.find_last_not_of(" \t\n\r\f\v") + 1);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Indicator {
  Uuid id;
  std::string type_name, cluster;
};
struct Cluster {
  Uuid id;
  std::string kind, name;
  std::vector<std::string> related_to;
};
struct Planned {
  Uuid from, to;
  std::string type_name;
};

// The first of the highest rank; a later one takes over only with a strictly higher rank.
template <class T, class KindOf>
const T* MainOf(const std::vector<T>& list, KindOf kind) {
  const T* main = nullptr;
  for (const auto& c : list)
    if (!main || ClusterKindRank(kind(c)) > ClusterKindRank(kind(*main))) main = &c;
  return main;
}

// Returns the planned edges, "forms" before "related_to", and the name of the main cluster.
// Without clusters there is nothing to link to, so both are empty.
std::pair<std::vector<Planned>, std::string> PlanEdges(const std::vector<Indicator>& inds,
                                                       const std::vector<Cluster>& clusters) {
  std::vector<Planned> forms, related;
  if (clusters.empty()) return {};
  const Cluster* main = MainOf(clusters, [](const Cluster& c) { return c.kind; });
  std::map<std::string, const Cluster*> by_name;
  // Two clusters whose names match after normalizing share one entry, and the later one holds it.
  // The pointers refer to the caller's vector, which is not changed here.
  for (const auto& c : clusters) by_name[NormalizeName(c.name)] = &c;
  for (const auto& i : inds) {
    const Cluster* target = main;
    // An indicator that names no cluster, or one that is not in the list, goes to the main
    // cluster.
    if (auto it = by_name.find(NormalizeName(i.cluster)); !i.cluster.empty() && it != by_name.end()) target = it->second;
    // A returned error means the graph does not allow this edge for the indicator's type, so the
    // indicator keeps its node but gets no edge.
    if (!graph::ValidateEdgeConstraint("forms", i.type_name, "cluster")) forms.push_back({i.id, target->id, "forms"});
  }
  if (!graph::ValidateEdgeConstraint("related_to", "cluster", "cluster")) {
    // One cluster with a relation is enough to turn off the default links to the main cluster for
    // all of them. For clusters A (main), B and C without relations the plan is B to A and C to A;
    // if only B lists C, it is just B to C.
    const bool any_related =
        std::any_of(clusters.begin(), clusters.end(), [](const Cluster& c) { return !c.related_to.empty(); });
    for (const auto& c : clusters) {
      if (!any_related) {
        if (&c != main) related.push_back({c.id, main->id, "related_to"});
        continue;
      }
      for (const auto& name : c.related_to) {
        auto it = by_name.find(NormalizeName(name));
        // Names that match no written cluster, and a cluster naming itself, give no edge.
        if (it == by_name.end() || it->second == &c) continue;
        related.push_back({c.id, it->second->id, "related_to"});
      }
    }
  }
  forms.insert(forms.end(), related.begin(), related.end());
  return {forms, main->name};
}

std::string QueryOf(const std::string& main) {
  if (main.empty()) return {};
  std::string name = main;
  // A double quote would end the string literal in the query, so it is dropped: Red"Fox is
  // searched as RedFox.
  std::erase(name, '"');
  return "query { cluster.name = \"" + name + "\" << }";
}

}  // namespace

// The higher rank wins the choice of the main cluster. Kinds are compared without regard to case
// or outer white space, so " Malware " ranks 3; an unlisted or empty kind ranks 0 and can still be
// main if nothing outranks it.
int ClusterKindRank(std::string_view kind) {
  static const std::map<std::string, int, std::less<>> ranks = {
      {"campaign", 5},       {"apt", 4},      {"actor", 4},   {"group", 4},         {"threat_actor", 4},
      {"threat_group", 4},   {"intrusion_set", 4}, {"malware", 3}, {"malware_family", 3}, {"ransomware", 3},
      {"botnet", 3},         {"loader", 3},   {"trojan", 3},  {"rat", 3},           {"tool", 2},
      {"cve", 1},            {"ttp", 1},      {"technique", 1}, {"vulnerability", 1}};
  auto it = ranks.find(NormalizeName(kind));
  return it == ranks.end() ? 0 : it->second;
}

// Picks from all proposed clusters, whereas CommitIngestProposal picks from those really written,
// so the two queries can differ when a cluster's write fails.
std::string IngestGraphQuery(const std::vector<IngestCluster>& clusters) {
  const IngestCluster* main = MainOf(clusters, [](const IngestCluster& c) { return c.kind; });
  return main ? QueryOf(main->name) : std::string();
}

CommitResult CommitIngestProposal(const Context& ctx, const data::Client& db, const std::string& tlp,
                                  const std::vector<IngestIndicator>& indicators, const Uuid& actor,
                                  const Uuid& tenant, const std::vector<IngestCluster>& clusters,
                                  const SkillProvenance& prov) {
  CommitResult out;
  // The nodes (indicators, then clusters) in one batch write of the graph,
  // the edges in another, and their provenance rows together: a proposal of
  // a thousand indicators is a few transactions, not several per item.
  std::vector<graph::RawNode> rows;
  // Maps an indicator to its place in rows. If the second of three indicators has no graph type,
  // the entries are 0, none, 1, first_cluster is 2 and cluster k is found at nodes[2 + k].
  std::vector<std::optional<size_t>> row_of(indicators.size());  // none: type not wired
  for (size_t i = 0; i < indicators.size(); ++i) {
    const auto& ind = indicators[i];
    auto mapped = IndicatorNodeType(ind.type);
    if (!mapped) continue;
    // The mapping may bring properties of its own; value and context are set on top of them.
    json props = mapped->second;
    props["value"] = ind.value;
    if (!ind.context.empty()) props["context"] = ind.context;
    row_of[i] = rows.size();
    rows.push_back({.type_name = mapped->first, .tlp = tlp, .properties = std::move(props)});
  }
  const size_t first_cluster = rows.size();
  for (const auto& c : clusters) {
    json props = {{"name", c.name}};
    if (!c.kind.empty()) props["kind"] = c.kind;
    if (!c.description.empty()) props["description"] = c.description;
    rows.push_back({.type_name = "cluster", .tlp = tlp, .properties = std::move(props)});
  }
  const auto nodes = graph::CreateNodesRaw(ctx, db, rows, actor, tenant);
  std::vector<ProvenanceItem> written_items;

  std::vector<Indicator> inds;
  for (size_t i = 0; i < indicators.size(); ++i) {
    const auto& ind = indicators[i];
    if (!row_of[i]) {
      out.skipped.push_back({"indicator/" + ind.type, ind.value, "indicator type not yet wired to a graph type"});
      continue;
    }
    const auto& node = nodes[*row_of[i]];
    if (!node.ok()) {
      out.skipped.push_back({"indicator/" + ind.type, ind.value, node.error().Message()});
      continue;
    }
    const std::string& type_name = rows[*row_of[i]].type_name;
    written_items.push_back({"GraphNode", *node});
    out.created.push_back({node->String(), type_name, ind.value});
    // Only indicators with a node reach the edge plan, so every planned edge starts from an id
    // that exists.
    inds.push_back({*node, type_name, ind.cluster});
  }
  std::vector<Cluster> written;
  for (size_t k = 0; k < clusters.size(); ++k) {
    const auto& c = clusters[k];
    const auto& node = nodes[first_cluster + k];
    if (!node.ok()) {
      out.skipped.push_back({"cluster/" + c.kind, c.name, node.error().Message()});
      continue;
    }
    written_items.push_back({"GraphNode", *node});
    out.created.push_back({node->String(), "cluster", c.name});
    written.push_back({*node, c.kind, c.name, c.related_to});
  }
  // The plan sees written clusters only. If the highest ranked one failed, the next best becomes
  // main and also determines the graph query.
  auto [plan, main] = PlanEdges(inds, written);
  std::vector<graph::NewEdge> in;
  in.reserve(plan.size());
  for (const auto& e : plan)
    in.push_back({.actor = actor, .tenant = tenant, .from = e.from, .to = e.to, .type_name = e.type_name,
                  .confidence = "moderate", .source_type = "system"});
  const auto edges = graph::CreateEdges(ctx, db, in);
  for (size_t k = 0; k < plan.size(); ++k) {
    const auto& e = plan[k];
    // A refused edge is listed as skipped; its two nodes are already written and stay in the
    // result.
    if (!edges[k].ok()) {
      out.skipped.push_back(
          {"edge/" + e.type_name, e.from.String() + " -> " + e.to.String(), edges[k].error().Message()});
      continue;
    }
    written_items.push_back({"GraphEdge", (*edges[k])->ID});
    out.edges.push_back({(*edges[k])->ID.String(), e.type_name, e.from.String(), e.to.String()});
  }
  // Works on a copy so that the rows carry the tenant of this commit, whatever the caller set. The
  // outcome of writing them is dropped: nodes and edges stay reported as created.
  SkillProvenance p = prov;
  p.tenant_id = tenant;
  (void)RecordSkillProvenanceRows(ctx, db, written_items, "graph:write", p);
  out.graph_query = QueryOf(main);
  return out;
}

// An empty CommitResult means there was nothing to do: no output, a run already confirmed, or
// output that is not a JSON object. Errors are kept for a missing right to write, failed look-ups
// and a failed claim.
Result<CommitResult> AutoCommitIngest(const Context& ctx, const data::Client& db, const tavik::runtime::Run& run,
                                      const Uuid& actor, const Uuid& tenant) {
  if (run.output.empty()) return CommitResult{};
  if (Error e = RequireGraphWriter(ctx, db, actor, tenant)) return e;
  auto confirmed = RunConfirmed(ctx, db, run.id, tenant);
  if (!confirmed.ok()) return confirmed.error();
  if (*confirmed) return CommitResult{};
  auto out = json::parse(run.output, nullptr, false);
  if (!out.is_object()) return CommitResult{};
  // A missing key and a value of another type both read as an empty string, so loosely shaped
  // output does not throw.
  auto text = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string tlp = "white";
  if (auto ev = out.find("evidence"); ev != out.end() && ev->is_object() && !text(*ev, "tlp").empty())
    tlp = text(*ev, "tlp");
  std::vector<IngestIndicator> inds;
  if (auto it = out.find("indicators"); it != out.end() && it->is_array())
    for (const auto& i : *it) {
      if (!i.is_object()) continue;
      // Only a boolean true leaves the indicator out; the string "true" or a number does not.
      if (auto k = i.find("already_known"); k != i.end() && k->is_boolean() && k->get<bool>()) continue;
      inds.push_back({text(i, "type"), text(i, "value"), text(i, "context"), text(i, "cluster")});
    }
  std::vector<IngestCluster> clusters;
  if (auto it = out.find("clusters"); it != out.end() && it->is_array())
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      IngestCluster ic{text(c, "name"), text(c, "kind"), text(c, "description"), {}};
      if (auto r = c.find("related_clusters"); r != c.end() && r->is_array())
        for (const auto& n : *r)
          if (n.is_string()) ic.related_to.push_back(n.get<std::string>());
      clusters.push_back(std::move(ic));
    }
  auto id = Uuid::Parse(run.id);
  if (!id.ok()) return id.error();
  // Claimed after all parsing and right before the write, so output that cannot be used does not
  // take up the claim. Moving it behind the commit would let a second committer write the same
  // nodes.
  if (Error e = ClaimRun(ctx, db, *id, tenant)) return e;
  SkillProvenance prov{.source = "skill", .skill_name = run.skill_name, .skill_version = run.skill_version,
                       .run_id = run.id, .provider = run.provider};
  return CommitIngestProposal(ctx, db, tlp, inds, actor, tenant, clusters, prov);
}

void AutoApproveIngestRun(scheduler::Scheduler& workers, const data::Client& db, Adapter& store,
                          const std::string& run_id, const Uuid& tenant, const Uuid& actor) {
  // The deadline of 1500 s is the 25 minutes after which polling ends.
  scheduler::Worker w{.name = "ingest auto-approval " + run_id, .first = std::chrono::seconds(2), .once = true,
                      .deadline = std::chrono::seconds(1500)};
  // The client and the store are captured by reference and must outlive the worker; the ids are
  // copied because the caller's strings may be gone when it runs.
  workers.Add(w, [&db, &store, run_id, tenant, actor](const Context& ctx) {
    while (!ctx.Done()) {
      auto run = store.GetRun(ctx, run_id);
      // A failed read is not final: the loop waits and asks again until the context is done.
      if (run.ok()) {
        if (run->status == tavik::runtime::kDone) {
          (void)AutoCommitIngest(ctx, db, *run, actor, tenant);  // reports nothing: the analyst may still confirm
          return;
        }
        if (run->status == tavik::runtime::kBlocked || run->status == tavik::runtime::kCancelled) return;
      }
      // Sleeps 20 times 100 ms, about 2 s in all, in short steps so that a stop is noticed within
      // roughly a tenth of a second.
      for (int i = 0; i < 20 && !ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

}  // namespace nq::aiskills
