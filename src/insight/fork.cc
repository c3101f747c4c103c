// Forking: a readable insight copied into the caller's tenant as a draft.
#include "consortium/membership.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "insight/insight.h"
#include "insight/notify.h"
#include "insight/query.h"

#include <set>

namespace nq::insight {

namespace {

// The property's value when it is a non-empty text.
std::string TextProperty(const nlohmann::json& props, const char* key) {
  auto it = props.find(key);
  // A property that is absent, null or a number reads as empty, so PrimaryIdentity moves on to its
  // next candidate.
  if (it == props.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Tries the property that suits the node's type, then a fixed list, and returns the property's
// name with its value. A "file" node without a hash but named "report.bin" gives {"name",
// "report.bin"}; a node with none of these texts gives two empty strings.
std::pair<std::string, std::string> PrimaryIdentity(const data::GraphNode& n) {
  if (!n.Properties.is_object() || n.Properties.empty()) return {};
  const char* by_type = nullptr;
  if (n.TypeName == "hbi" || n.TypeName == "nbi") by_type = "value";
  if (n.TypeName == "file" || n.TypeName == "artifact") by_type = "hash";
  if (n.TypeName == "cluster" || n.TypeName == "campaign") by_type = "name";
  if (by_type) {
    if (std::string v = TextProperty(n.Properties, by_type); !v.empty()) return {by_type, v};
  }
  // The order decides when several are present: a value wins over a name, and a name over a hash.
  for (const char* key : {"value", "name", "hash", "indicator_type"}) {
    if (std::string v = TextProperty(n.Properties, key); !v.empty()) return {key, v};
  }
  return {};
}

Result<ForkResult> Fork(const Context& ctx, const data::Client& db, const std::vector<std::string>& levels,
                        std::string_view clearance, const Uuid& tenant, const Uuid& actor, const Uuid& source,
                        NodeReadCheck can_read) {
  auto consortia = consortium::ActiveConsortiumIDs(ctx, db, tenant);
  if (!consortia.ok()) return Wrap(consortia.error(), "list caller consortia: ");
  std::vector<ins::Pred> where = Visible(Reader{tenant, *consortia, levels});
  where.push_back(ins::ID(source));
  where.push_back(ins::Archived(false));
  auto src = db.Insight()
                 .Query()
                 .Where(std::move(where))
                 .With(ins::Tenant)
                 .With(ins::Nodes)
                 .Only(ctx);
  if (!src.ok()) return src.error();
  const data::Insight& s = **src;
  auto linked = WithOwners(ctx, db, s.Edges.Nodes);
  if (!linked.ok()) return Wrap(linked.error(), "loading linked nodes: ");

  ForkResult out;
  for (const auto& n : *linked) {
    // Only what the caller could read through the graph itself.
    auto readable = can_read ? can_read(ctx, db, *n, tenant, clearance) : Result<bool>(true);
    // A check that fails counts as a refusal: the node is left out and the fork goes on. When no
    // check was passed, every linked node is listed.
    if (!readable.ok() || !*readable) continue;
    auto [field, value] = PrimaryIdentity(*n);
    // The pair comes as name then value, but MissingNode takes the value before the name; keep
    // this order, as all four members are strings and a swap would still compile.
    out.missing_nodes.push_back({n->ID.String(), n->TypeName, value, field});
  }
  // The edges are an extra: if they cannot be loaded, the fork succeeds with an empty edge list.
  if (auto edges = LinkedEdges(ctx, db, levels, s.ID); edges.ok()) {
    std::set<std::string> listed;
    for (const auto& m : out.missing_nodes) listed.insert(m.source_node_id);
    for (auto& e : *edges) {
      // Both ends must be among the listed nodes. An edge from a listed node to a withheld one is
      // dropped, since it would otherwise give away the withheld node's id.
      if (listed.count(e.from_source_node) && listed.count(e.to_source_node)) out.missing_edges.push_back(std::move(e));
    }
  }

  const std::string source_tenant = s.Edges.Tenant ? s.Edges.Tenant->ID.String() : "";
  // The copy gets no node links and no consortium here: it starts as an unshared draft, and the
  // source's nodes are only reported in the result. The TLP level is carried over, so a fork does
  // not lower it.
  auto c = db.Insight()
               .Create()
               .SetTitle(s.Title)
               .SetQuery(s.Query)
               .SetReport(s.Report)
               .SetTLP(s.TLP)
               .SetTenantID(tenant)
               .SetInsightStatus("draft")
               .SetForkedFromInsightRef(s.ID.String())
               .SetForkedFromTenantRef(source_tenant);
  // A nil actor leaves the fork without a creator instead of storing a nil reference.
  if (!actor.IsNil()) c.SetCreatorID(actor);
  if (!s.Summary.empty()) c.SetSummary(s.Summary);
  if (!s.ReportType.empty()) c.SetReportType(s.ReportType);
  if (!s.ConfidenceLevel.empty()) c.SetConfidenceLevel(s.ConfidenceLevel);
  if (!s.Source.empty()) c.SetSource(s.Source);
  if (!s.Tags.empty()) c.SetTags(s.Tags);
  auto fork = c.Save(ctx);
  // Everything before the save only reads, so an error up to this point leaves no audit row and
  // sends no notification.
  if (!fork.ok()) return Wrap(fork.error(), "create fork: ");
  out.insight = *fork;
  WriteAuditLog(ctx, db, "fork", actor, tenant, out.insight->ID);
  // The source's creator is told, under the source's tenant rather than the caller's. If the
  // lookup fails, or there is no creator or no owner, nobody is notified and the fork still
  // succeeds.
  if (auto creator = CreatorOf(ctx, db, s.ID); creator.ok() && !creator->IsNil() && s.Edges.Tenant) {
    (void)insightnotify::NotifyOne(ctx, db, {s.Edges.Tenant->ID, s.ID, actor, "forked", out.insight->Title}, *creator);
  }
  return out;
}

}  // namespace nq::insight
