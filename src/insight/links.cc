// Node links of insights and the node-insight lookups.
#include "accounts/notifications/notify.h"
#include "audit/audit.h"
#include "consortium/membership.h"
#include "data/client.h"
#include "data/codec.h"
#include "data/sql/builder.h"
#include "data/value.h"
#include "core/kvlog.h"
#include "data/gen/cluster_follow.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "graph/neighbourhood.h"
#include "graph/read_access.h"
#include "insight/insight.h"
#include "insight/query.h"
#include "nqql/exec.h"

#include <algorithm>
#include <optional>
#include <set>

namespace nq::insight {

// Attaches graph nodes to insights, detaches them, and finds the insights linked to given nodes. A
// write first loads the insight under the tenant's ownership, then changes the link, then writes
// the audit record; linking goes on to notify cluster followers and hands this function over as
// the check on who may read the node. Lookups start from the reader's visibility predicates and
// drop archived insights. The bulk lookup adds each node's clusters, fetches the links through one
// joined query and merges the rows per requested node.
Result<bool> CanReadLinkedNode(const Context& ctx, const data::Client& db, const data::GraphNode& node,
                               const Uuid& tenant, std::string_view clearance) {
  return graph::CanReadNode(ctx, db, consortium::GraphMemberships(), node, tenant, clearance);
}


namespace {

namespace gn = data::graphnode;

// Matches on id and owner together, so another tenant's insight gives the same not-found error as
// an id that does not exist. The link writes below update by id alone and rely on this call having
// come first.
Result<InsightPtr> FindForLink(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  auto found = db.Insight().Query().Where({ins::ID(id), OwnedBy(tenant)}).Only(ctx);
  if (!found.ok()) return Wrap(found.error(), "finding insight: ");
  return found;
}

}  // namespace

Error LinkNode(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor, const Uuid& id,
               const Uuid& node) {
  auto found = FindForLink(ctx, db, tenant, id);
  if (!found.ok()) return found.error();
  // Only a node of the insight's own tenant: another tenant's node is as
  // good as missing, so a link reads nothing of it and tells nobody.
  auto own = db.GraphNode().Query().Where({gn::ID(node), gn::Org.HasWith({data::tenant::ID(tenant)})}).Exist(ctx);
  if (!own.ok()) return Wrap(own.error(), "linking node to insight: ");
  if (!*own) return Wrap(data::MakeNotFound("graph_node"), "linking node to insight: ");
  // The pair is looked up so that AddNodeIDs runs for a new link only. Linking a second time still
  // moves UpdatedAt, writes an audit row and notifies.
  auto linked = db.Insight().Query().Where({ins::ID(id), ins::Nodes.HasWith({gn::ID(node)})}).Exist(ctx);
  if (!linked.ok()) return Wrap(linked.error(), "linking node to insight: ");
  auto u = db.Insight().UpdateOneID(id).SetUpdatedAt(Time::Now());
  if (!*linked) u.AddNodeIDs({node});
  if (Error e = u.Exec(ctx)) return Wrap(e, "linking node to insight: ");
  // Audit and fan-out come after the update has succeeded, so a failed link leaves no record and
  // tells no follower.
  WriteAuditLog(ctx, db, "link_node", actor, tenant, id);
  accounts::notify::FanoutToClusterFollowers(ctx, db, accounts::notify::kKindClusterInsight, (*found)->Title, node,
                                             actor, id, CanReadLinkedNode);
  return Error();
}

Error UnlinkNode(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor, const Uuid& id,
                 const Uuid& node) {
  auto found = FindForLink(ctx, db, tenant, id);
  if (!found.ok()) return found.error();
  // UpdateOneID carries no tenant filter; the ownership lookup above is what confines this write
  // to the tenant's insight.
  if (Error e = db.Insight().UpdateOneID(id).RemoveNodeIDs({node}).SetUpdatedAt(Time::Now()).Exec(ctx)) {
    return Wrap(e, "unlinking node from insight: ");
  }
  WriteAuditLog(ctx, db, "unlink_node", actor, tenant, id);
  return Error();
}

// Problems go to `failed` once per affected entry, while the return value holds the nodes passed
// to the insert, in input order. For {A, B, C} with B owned by another tenant, `failed` gets B as
// not found and {A, C} comes back. The callback must be callable, as it is invoked without a
// check.
std::vector<Uuid> LinkNodes(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                            const Uuid& id, const std::vector<Uuid>& nodes,
                            const std::function<void(const Uuid&, const Error&)>& failed) {
  std::vector<Uuid> linked;
  if (nodes.empty()) return linked;
  auto found = FindForLink(ctx, db, tenant, id);
  if (!found.ok()) {
    for (const auto& n : nodes) failed(n, found.error());
    return linked;
  }
  // What LinkNode does per node, a statement per step for all of them: the
  // tenant's own nodes among them, the links (one insert that leaves a pair
  // already there alone), an audit row each, and the fan-out for the nodes
  // that have followers.
  std::set<Uuid> own;
  // Holds strings because ClusterRef is matched against the text form of a node id; the fan-out
  // loop below looks nodes up the same way.
  std::set<std::string> followed;
  // Splits the ids so that no query gets more than kMaxIDsPerQuery of them. With one id over the
  // limit, the second pass starts at the limit and std::min ends its chunk at nodes.size(), a
  // single id.
  for (size_t at = 0; at < nodes.size(); at += nqql::kMaxIDsPerQuery) {
    const std::vector<Uuid> chunk(nodes.begin() + static_cast<ptrdiff_t>(at),
                                  nodes.begin() + static_cast<ptrdiff_t>(std::min(nodes.size(), at + nqql::kMaxIDsPerQuery)));
    auto ids = db.GraphNode().Query().Where({gn::ID.In(chunk), gn::Org.HasWith({data::tenant::ID(tenant)})}).IDs(ctx);
    if (!ids.ok()) {
      // Reports the whole input, not just this chunk: nothing has been linked yet, so nodes from
      // earlier chunks have not succeeded either.
      for (const auto& n : nodes) failed(n, Wrap(ids.error(), "linking node to insight: "));
      return linked;
    }
    own.insert(ids->begin(), ids->end());
    std::vector<std::string> refs;
    for (const auto& n : chunk) refs.push_back(n.String());
    auto follows = db.ClusterFollow().Query().Where(data::clusterfollow::ClusterRef.In(refs)).All(ctx);
    // A failed follower query is passed over. It costs this chunk its notifications, but the links
    // are still made.
    if (follows.ok()) {
      for (const auto& f : *follows) followed.insert(f->ClusterRef);
    }
  }
  std::vector<Uuid> adding;
  // Walks the input rather than the set `own`, which is sorted by id, to keep the caller's order.
  for (const auto& n : nodes) {
    if (own.count(n)) {
      adding.push_back(n);
    } else {
      failed(n, Wrap(data::MakeNotFound("graph_node"), "linking node to insight: "));
    }
  }
  if (adding.empty()) return linked;
  if (Error e = db.Insight().UpdateOneID(id).AddNodeIDs(adding).SetUpdatedAt(Time::Now()).Exec(ctx)) {
    for (const auto& n : adding) failed(n, Wrap(e, "linking node to insight: "));
    return linked;
  }
  // The audit call takes one resource id per row, so the insight's id is repeated once for each
  // added node. The links are already stored by now, hence a failure is logged and not reported
  // through `failed`.
  if (Error e = audit::WriteAuditLogs(ctx, db, "link_node", "insight", "{}",
                                      std::vector<Uuid>(adding.size(), id), actor, tenant)) {
    kvlog::Error("insight: audit log write failed", {{"action", "link_node"},
                                                     {"resource_type", "insight"},
                                                     {"resource_id", id.String()},
                                                     {"err", e.Message()}});
  }
  for (const auto& n : adding) {
    if (followed.count(n.String())) {
      accounts::notify::FanoutToClusterFollowers(ctx, db, accounts::notify::kKindClusterInsight, (*found)->Title, n,
                                                 actor, id, CanReadLinkedNode);
    }
  }
  return adding;
}

Result<std::vector<InsightPtr>> ListForNode(const Context& ctx, const data::Client& db, const Reader& r,
                                            const Uuid& node) {
  std::vector<ins::Pred> where = Visible(r);
  where.push_back(ins::Archived(false));
  where.push_back(ins::Nodes.HasWith({gn::ID(node)}));
  auto rows = db.Insight().Query().Where(std::move(where)).With(ins::Creator).With(ins::Tenant).With(ins::Consortium)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing insights for node: ");
  return rows;
}

// A node without a visible insight has no key in the result, so callers must use find and not
// expect an empty list. The early return on no ids also avoids building an empty IN list, which is
// not valid standard SQL.
Result<std::map<Uuid, std::vector<InsightPtr>>> ListForNodes(const Context& ctx, const data::Client& db,
                                                             const Reader& r, const std::vector<Uuid>& ids) {
  std::map<Uuid, std::vector<InsightPtr>> out;
  if (ids.empty()) return out;
  std::vector<ins::Pred> where = Visible(r);
  where.push_back(ins::Archived(false));
  // One statement: each visible insight once per link to one of the ids,
  // the link's node id read beside the row.
  const std::string link = data::sql::Quote(ins::NodesTable);
  const std::string node_column = link + "." + data::sql::Quote(ins::NodesPrimaryKey[1]);
  auto widen = [&](data::sql::Selector& s) -> Error {
    s.AppendSelect(node_column);
    // NodesPrimaryKey[0] is the insight side of the link table and [1] the node side; swapping
    // them would join insights to node ids.
    s.Join("JOIN " + link + " ON " + link + "." + data::sql::Quote(ins::NodesPrimaryKey[0]) + " = " + s.C(ins::FieldID));
    data::sql::Frag in;
    in.Raw(node_column + " IN (");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) in.Raw(", ");
      in.Arg(data::ToArg(data::Value(ids[i]), data::Kind::Uuid));
    }
    in.Raw(")");
    s.Where(std::move(in));
    return Error();
  };
  const auto config = std::make_shared<const data::Config>(db.config());
  // Built on the first row, because the column names are known only once rows arrive.
  std::optional<data::RowReader> reader;
  std::map<Uuid, InsightPtr> by_id;
  Error e = db.Insight().Query().Where(std::move(where)).EachWidenedRow(
      ctx, widen, [&](const data::driver::RowView& row, const std::vector<std::string>& columns) -> Error {
        if (!reader) reader.emplace(data::InsightDescriptor(), columns);
        auto i = std::make_shared<data::Insight>();
        i->set_config(config);
        if (Error err = reader->Assign(*i, row)) return err;
        // The link's node id was appended after the insight's own columns. With n names in
        // `columns`, those sit at 0 to n-1 and the node id at n.
        auto node = Uuid::Parse(row.At(columns.size()).data);
        if (!node.ok()) return node.error();
        // An insight linked to several of the ids arrives once per link. The first copy is kept
        // and the later ones dropped, so the node lists share one object.
        auto [it, fresh] = by_id.try_emplace(i->ID, i);
        out[*node].push_back(it->second);
        return Error();
      });
  if (e) return Wrap(e, "listing insights for nodes: ");
  return out;
}

// Gives one entry per distinct node, in order of first appearance, even when its list is empty.
// Asking for {A, B, A} yields entries for A and B.
Result<std::vector<std::pair<std::string, std::vector<InsightSummary>>>> BulkNodeInsights(
    const Context& ctx, const data::Client& db, const Reader& r, const std::vector<Uuid>& nodes) {
  std::vector<std::pair<std::string, std::vector<InsightSummary>>> out;
  std::set<Uuid> listed_nodes;
  for (const auto& id : nodes) {
    if (listed_nodes.insert(id).second) out.emplace_back(id.String(), std::vector<InsightSummary>{});
  }
  if (nodes.empty()) return out;
  auto clusters = graph::ResolveNodeClusters(ctx, db, nodes, r.tenant);
  if (!clusters.ok()) return Wrap(clusters.error(), "resolving node clusters: ");
  // Nodes and their clusters go into one set, so a cluster shared by several nodes is queried
  // once.
  std::set<Uuid> all(nodes.begin(), nodes.end());
  for (const auto& [_, cs] : *clusters) all.insert(cs.begin(), cs.end());
  auto by_node = ListForNodes(ctx, db, r, std::vector<Uuid>(all.begin(), all.end()));
  if (!by_node.ok()) return Wrap(by_node.error(), "loading insights for nodes: ");
  size_t slot = 0;
  std::set<Uuid> done;
  for (const auto& id : nodes) {
    // Must skip repeats exactly as the first loop did, since `slot` advances once per distinct id.
    // For {A, B, A}, A takes slot 0, B slot 1, and the last A is passed over.
    if (!done.insert(id).second) continue;
    std::vector<Uuid> from = {id};
    if (auto it = clusters->find(id); it != clusters->end()) from.insert(from.end(), it->second.begin(), it->second.end());
    std::set<Uuid> seen;
    auto& list = out[slot++].second;
    for (const auto& src : from) {
      auto it = by_node->find(src);
      if (it == by_node->end()) continue;
      for (const auto& i : it->second) {
        // The node's own links come first in `from`, then those of its clusters. An insight linked
        // to both is listed once, at its earlier place.
        if (seen.insert(i->ID).second) list.push_back({i->ID, i->Title, i->Summary});
      }
    }
  }
  return out;
}

}  // namespace nq::insight
