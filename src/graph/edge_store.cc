/*
 * Creates, lists, reads and deletes graph edges, and answers two lookups that a linker can use
 * before it adds a node or an edge. CreateEdge loads both ends within the tenant, runs
 * CheckNewEdge on them, fills and saves the row, writes the audit entry and last tells the
 * cluster's followers. CreateEdgeRaw skips the checks and the notification but still audits. The
 * list and single reads take a Viewer and put its access predicates into the query itself, while
 * the delete and the two lookups are bounded by the tenant instead.
 */
#include "graph/edge_store.h"

#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/sql/builder.h"
#include "graph/audit.h"
#include "graph/node_store.h"
#include "graph/properties.h"
#include "graph/schema_store.h"
#include "graph/store_rows.h"
#include "graph/text.h"
#include "graph/types.h"

#include <algorithm>

namespace nq::graph {
namespace gn = data::graphnode;
namespace ge = data::graphedge;

// Built on the first call and shared from then on, so it can be used even while other files'
// globals are still being initialised.
const Error& ErrNotInTenant() {
  static const Error e = NewError(ErrorKind::kNotFound, "entity does not belong to the expected tenant");
  return e;
}

namespace {

// The match is exact and case-sensitive: "high" passes, "High" is refused. The refusal message
// lists these values in this order.
const std::vector<std::string> kConfidences = {"confirmed", "high", "moderate", "low"};
const std::vector<std::string> kSourceTypes = {"human", "system"};

bool OneOf(const std::vector<std::string>& vs, const std::string& v) {
  return std::find(vs.begin(), vs.end(), v) != vs.end();
}

// Id and tenant are tested in one query, so a node of another tenant gives the same answer as a
// node that does not exist.
Result<std::shared_ptr<data::GraphNode>> TenantNode(const Context& ctx, const data::Client& db, const Uuid& id,
                                                    const Uuid& tenant, const char* end) {
  return EndNodeResult(
      db.GraphNode().Query().Where(gn::ID(id)).Where(gn::Org.HasWith({data::tenant::ID(tenant)})).Only(ctx), end);
}

// Loads an end node only when the caller may see it.
auto VisibleEnd(const Viewer& v) {
  // Holds the viewer by reference, so the viewer must live until the query has run. The condition
  // applies to the loaded end and not to the edge: an edge with a hidden end is still returned,
  // without that end.
  return [&v](data::GraphNodeQuery& q) { q.Where(NodeAccessPredicate(v)); };
}

}  // namespace

// Only a not-found read becomes ErrNotInTenant. A cancelled or broken read keeps its own error, so
// a caller does not take a database failure for a missing node. `end` is the name put into the
// message, "from_node" or "to_node".
Result<std::shared_ptr<data::GraphNode>> EndNodeResult(Result<std::shared_ptr<data::GraphNode>> found,
                                                       const char* end) {
  if (found.ok()) return found;
  if (data::IsNotFound(found.error())) return Wrap(ErrNotInTenant(), std::string(end) + " not found in tenant: ");
  return Wrap(found.error(), std::string("loading ") + end + ": ");
}

// Answers the first failure, or an empty Error when the edge may be written. The order is type,
// confidence, source type, schema version, so one edge with several mistakes reports only the
// earliest of them.
Error CheckNewEdge(const NewEdge& in, const data::GraphNode& from, const data::GraphNode& to, WriteLookups& look) {
  const TypeDefinitions* doc = nullptr;
  // A base type needs no definitions of the tenant, so the lookup is skipped and `doc` stays null.
  // For another type a failed lookup ends the check, since the type could not be judged without
  // it.
  if (!IsBaseEdgeType(in.type_name)) {
    auto d = look.Definitions();
    if (!d.ok()) return d.error();
    doc = *d;
  }
  if (Error e = ValidateEdgeType(in.type_name, from.TypeName, to.TypeName, doc)) {
    return WithKind(ErrorKind::kInvalidInput, Wrap(e, "validating edge type: "));
  }
  // An empty confidence or source type means "not given" and passes; FillEdge then leaves the
  // column unset.
  if (!in.confidence.empty() && !OneOf(kConfidences, in.confidence)) {
    return Errorf(ErrorKind::kInvalidInput, "invalid confidence {}: must be one of {}", Quote(in.confidence),
                  ListText(kConfidences));
  }
  if (!in.source_type.empty() && !OneOf(kSourceTypes, in.source_type)) {
    return Errorf(ErrorKind::kInvalidInput, "invalid source_type {}: must be one of {}", Quote(in.source_type),
                  ListText(kSourceTypes));
  }
  if (in.schema_version) return look.SchemaVersion(*in.schema_version);
  return Error();
}

// Copies the input into the row builder and checks nothing, so CheckNewEdge has to run first.
void FillEdge(data::CreateBuilder<data::GraphEdge>& b, const NewEdge& in) {
  b.SetTypeName(in.type_name).SetOrgID(in.tenant).SetFromNodeID(in.from).SetToNodeID(in.to);
  if (in.schema_version) b.SetSchemaVersionID(*in.schema_version);
  if (!in.confidence.empty()) b.SetConfidence(in.confidence);
  if (!in.source_type.empty()) b.SetSourceType(in.source_type);
  // Properties that were never set are JSON null, not an object, and are left out just like an
  // empty object.
  if (in.properties.is_object() && !in.properties.empty()) b.SetProperties(in.properties);
}

void AfterEdgeCreated(const Context& ctx, const data::Client& db, const NewEdge& in, const data::GraphNode& from,
                      const data::GraphNode& to) {
  // The cluster is the end the edge enters, and the node it leaves is the subject. An "nbi" node
  // that "forms" a cluster notifies that cluster's followers with the nbi node's label and id.
  if (in.notify_followers && in.type_name == "forms" && to.TypeName == "cluster") {
    in.notify_followers(ctx, db, "cluster_node", from.SemanticLabel, to.ID, in.actor, from.ID);
  }
}

Result<std::shared_ptr<data::GraphEdge>> CreateEdge(const Context& ctx, const data::Client& db, const NewEdge& in) {
  auto from = TenantNode(ctx, db, in.from, in.tenant, "from_node");
  if (!from.ok()) return from.error();
  auto to = TenantNode(ctx, db, in.to, in.tenant, "to_node");
  if (!to.ok()) return to.error();
  WriteLookups look(ctx, db, in.tenant);
  if (Error e = CheckNewEdge(in, **from, **to, look)) return e;
  auto b = db.GraphEdge().Create();
  FillEdge(b, in);
  auto edge = b.Save(ctx);
  if (!edge.ok()) return Wrap(edge.error(), "creating graph edge: ");
  // Audit and notification come after the save: the audit needs the id of the stored row, and a
  // refused edge must reach neither.
  WriteAuditLog(db, "create", "GraphEdge", in.actor, in.tenant, (*edge)->ID);
  AfterEdgeCreated(ctx, db, in, **from, **to);
  return edge;
}

// Neither end is loaded and the type is not checked, so the caller must already know that the ends
// belong to the tenant and suit the type. It can also set a semantic label, which NewEdge has no
// field for.
Result<std::shared_ptr<data::GraphEdge>> CreateEdgeRaw(const Context& ctx, const data::Client& db, const Uuid& actor,
                                                       const Uuid& tenant, const Uuid& from, const Uuid& to,
                                                       const std::string& type_name, const RawEdgeOptions& opts) {
  auto b = db.GraphEdge().Create().SetTypeName(type_name).SetOrgID(tenant).SetFromNodeID(from).SetToNodeID(to);
  if (!opts.semantic_label.empty()) b.SetSemanticLabel(opts.semantic_label);
  if (opts.properties.is_object() && !opts.properties.empty()) b.SetProperties(opts.properties);
  auto edge = b.Save(ctx);
  if (!edge.ok()) return Wrap(edge.error(), "creating graph edge: ");
  WriteAuditLog(db, "create", "GraphEdge", actor, tenant, (*edge)->ID);
  return edge;
}

data::GraphEdgeQuery VisibleEdgesQuery(const data::Client& db, const Viewer& v, const Uuid& node) {
  auto q = db.GraphEdge().Query();
  // Both directions are alternatives of one row condition. Two queries put together would list an
  // edge from the node to itself twice.
  q.Where(EdgeAccessPredicate(v))
      .Where(ge::Or({ge::FromNode.HasWith({gn::ID(node)}), ge::ToNode.HasWith({gn::ID(node)})}));
  return q;
}

Result<std::vector<std::shared_ptr<data::GraphEdge>>> VisibleEdgesAt(const Context& ctx, const data::Client& db,
                                                                     const Viewer& v, const Uuid& node) {
  return VisibleEdgesQuery(db, v, node).All(ctx);
}

Result<EdgePage> ListEdges(const Context& ctx, const data::Client& db, const Viewer& v, const EdgeFilter& f) {
  std::optional<Uuid> from, to;
  // Ids are parsed before any query, so malformed text is answered as invalid input and not as an
  // empty list.
  if (!f.from.empty()) {
    auto id = Uuid::Parse(f.from);
    if (!id.ok()) return Wrap(WithKind(ErrorKind::kInvalidInput, id.error()), "parsing from_node_id filter: ");
    from = *id;
  }
  if (!f.to.empty()) {
    auto id = Uuid::Parse(f.to);
    if (!id.ok()) return Wrap(WithKind(ErrorKind::kInvalidInput, id.error()), "parsing to_node_id filter: ");
    to = *id;
  }
  // Filter text that cannot be stored ends here with an empty page and total 0, not with an error.
  if (!StorableText(f.type_name) || !StorableText(f.from_type) || !StorableText(f.to_type)) return EdgePage{};
  // An end the caller may not see is neither shown nor matched by a filter:
  // a filter on a hidden node finds what a filter on a missing one finds.
  auto q = db.GraphEdge().Query().Where(EdgeAccessPredicate(v));
  if (!f.type_name.empty()) q.Where(ge::TypeName(f.type_name));
  // All filters must hold together: `from` a given node with `to_type` "cluster" finds that node's
  // edges into clusters.
  if (from) q.Where(ge::FromNode.HasWith({gn::ID(*from), NodeAccessPredicate(v)}));
  if (to) q.Where(ge::ToNode.HasWith({gn::ID(*to), NodeAccessPredicate(v)}));
  if (!f.from_type.empty()) q.Where(ge::FromNode.HasWith({gn::TypeName(f.from_type), NodeAccessPredicate(v)}));
  if (!f.to_type.empty()) q.Where(ge::ToNode.HasWith({gn::TypeName(f.to_type), NodeAccessPredicate(v)}));
  // Counted on a clone before the limit and offset are set, so the total covers all matches: 120
  // matches read 50 at a time still answer 120.
  auto total = q.Clone().Count(ctx);
  if (!total.ok()) return Wrap(total.error(), "counting graph edges: ");
  q.With(ge::FromNode, VisibleEnd(v)).With(ge::ToNode, VisibleEnd(v)).With(ge::Org).With(ge::Consortium);
  // The id settles the order of edges created at the same instant; without it such ties could move
  // between pages.
  q.Order(ge::CreatedAt.Desc()).Order(ge::ID.Desc()).Limit(ListRowLimit(f.limit));
  if (f.offset > 0) q.Offset(static_cast<int>(f.offset));
  auto rows = q.All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing graph edges: ");
  return EdgePage{std::move(*rows), *total};
}

// An edge the viewer may not see gives the same not-found error as a missing one.
Result<std::shared_ptr<data::GraphEdge>> GetEdge(const Context& ctx, const data::Client& db, const Viewer& v,
                                                 const Uuid& id) {
  auto edge = db.GraphEdge()
                  .Query()
                  .Where(ge::ID(id))
                  .Where(EdgeAccessPredicate(v))
                  .With(ge::FromNode, VisibleEnd(v))
                  .With(ge::ToNode, VisibleEnd(v))
                  .Only(ctx);
  if (!edge.ok()) return Wrap(edge.error(), "getting graph edge: ");
  return edge;
}

Error DeleteEdge(const Context& ctx, const data::Client& db, const Uuid& actor, const Uuid& tenant, const Uuid& id) {
  // This read is the tenant check. The delete below goes by id alone, so without it an edge of
  // another tenant would be removed.
  auto edge = db.GraphEdge().Query().Where(ge::ID(id)).Where(ge::Org.HasWith({data::tenant::ID(tenant)})).Only(ctx);
  if (!edge.ok()) return edge.error();
  if (Error e = db.GraphEdge().DeleteOneID(id).Exec(ctx)) return Wrap(e, "deleting graph edge: ");
  WriteAuditLog(db, "delete", "GraphEdge", actor, tenant, id);
  return Error();
}

namespace {

// properties."value" equal to the text as a JSON string, by JSON path on both
// databases (an expression index of the migration covers it).
gn::Pred ValueIs(const std::string& value) {
  // The text is captured by copy because the predicate runs later, when the query is built. It is
  // bound as an argument and never becomes part of the SQL text.
  return gn::Pred{[value](data::sql::Selector& s) {
    data::sql::Frag f;
    const std::string col = s.C(gn::FieldProperties);
    if (s.dialect() == data::sql::Dialect::Postgres) {
      // The type test is needed because ->> turns the JSON number 5 into the text '5', which would
      // then match the string "5". Postgres uses an expression index only for a matching
      // expression, so keep its form.
      f.Raw("(" + col + " ->> 'value') = ").Arg(value).Raw(" AND jsonb_typeof(" + col + " -> 'value') = 'string'");
    } else {
      f.Raw("json_extract(" + col + ", '$.value') = ").Arg(value).Raw(" AND json_type(" + col +
                                                                       ", '$.value') = 'text'");
    }
    s.Where(std::move(f));
  }};
}

}  // namespace

Result<std::shared_ptr<data::GraphNode>> FindNodeByValue(const Context& ctx, const data::Client& db,
                                                         const Uuid& tenant, const std::string& type_name,
                                                         const std::string& value) {
  return db.GraphNode()
      .Query()
      .Where(gn::TypeName(type_name))
      .Where(gn::Org.HasWith({data::tenant::ID(tenant)}))
      .Where(ValueIs(value))
      .First(ctx);
}

// Looks in one direction only; an edge from `to` back to `from` does not count. A failed read also
// answers false, so only true is certain.
bool LeadsToExists(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& from, const Uuid& to) {
  auto n = db.GraphEdge()
               .Query()
               .Where(ge::TypeName("leads_to"))
               .Where(ge::Org.HasWith({data::tenant::ID(tenant)}))
               .Where(ge::FromNode.HasWith({gn::ID(from)}))
               .Where(ge::ToNode.HasWith({gn::ID(to)}))
               .Exist(ctx);
  return n.ok() && *n;
}

}  // namespace nq::graph
