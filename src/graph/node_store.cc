/*
 * Creates, reads, lists, patches and archives a tenant's graph nodes, and tells for each node read
 * whether its type still fits the tenant's active schema version. A create runs in fixed steps:
 * check the input, fill a builder with the level the check returned, save, then audit and offer
 * the follow-up. A read puts the viewer's access predicate into the query and, with an active
 * cache, relies on cached owners only after a returned row has proved the cache's generation. An
 * update merges and validates first, then asks cluster ownership whether to refuse it, queue it
 * for review or write it; a soft delete is such an update. Calls share one process-wide,
 * mutex-guarded map of parsed type definitions.
 */
#include "graph/node_store.h"

#include "core/linelog.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "data/errors.h"
#include "data/value.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_schema.h"
#include "data/gen/pending_change.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/intercept.h"
#include "graph/audit.h"
#include "graph/classify.h"
#include "graph/edge_store.h"
#include "graph/followups.h"
#include "graph/node_counts.h"
#include "graph/pendingchange.h"
#include "graph/provenance.h"
#include "graph/properties.h"
#include "graph/schema_store.h"
#include "graph/store_rows.h"
#include "graph/text.h"
#include "graph/tlp.h"
#include "graph/types.h"

#include <mutex>
#include <unordered_map>

namespace nq::graph {
namespace gn = data::graphnode;
namespace ge = data::graphedge;
namespace gsv = data::graphschemaversion;

// AppendSourceReference answers this in place of the data layer's not-found error; GetNode and
// UpdateNode wrap the data layer's own error instead.
const Error& ErrNodeNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "graph node not found");
  return e;
}
// Answered by AppendSourceReference for a node of any type but "cluster".
const Error& ErrUnsupportedNodeType() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "operation not supported on this node type");
  return e;
}
const Error& ErrOwnershipForbids() {
  static const Error e = NewError(ErrorKind::kForbidden, "cluster ownership forbids this operation");
  return e;
}
// QueuedChangeError unwraps to this, so a caller can recognise a queued change without knowing the
// cluster or the pending change.
const Error& ErrChangeQueued() {
  static const Error e = NewError(ErrorKind::kConflict, "change queued for cluster owner review");
  return e;
}

// A limit out of range is not moved to the nearest bound: 0, -1 and 5001 all give 5000, while 1
// and 50 stay as they are.
int ListRowLimit(int64_t limit) { return limit >= 1 && limit <= 5000 ? static_cast<int>(limit) : 5000; }

// Matches the whole text exactly. Empty text means newest first, and an order that is not listed,
// such as "updated_at" without the minus, gives nullopt so that the caller can refuse it.
std::optional<NodeOrder> ParseNodeOrder(std::string_view text) {
  if (text.empty() || text == "-created_at") return NodeOrder::kNewest;
  if (text == "created_at") return NodeOrder::kOldest;
  if (text == "-updated_at") return NodeOrder::kUpdated;
  if (text == "type_name") return NodeOrder::kType;
  return std::nullopt;
}

namespace {

// A list page lies at most this far down; deeper pages are a search's work.
constexpr int64_t kMaxListOffset = 1'000'000;

// A label key is written into the statement as a JSON key: letters, digits
// and underscores only (the value is a bound argument).
bool LabelKeyIsSound(std::string_view key) {
  // None of the accepted characters can end the quoted literal that LabelPredicate puts the key
  // into. A key of 128 characters passes and one of 129 does not.
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The node carries the label: `labels ->> 'key'` reads the key's text on both
// databases (SQLite's ->> takes a bare key as one path step).
gn::Pred LabelPredicate(const std::string& key, const std::string& value) {
  // The key goes between the quotes unescaped, so it must have passed LabelKeyIsSound first. On a
  // node without the label the ->> gives NULL, which equals no value, so the node does not match.
  return gn::Pred{[key, value](data::sql::Selector& s) {
    data::sql::Frag f;
    f.Raw("(" + s.C(gn::FieldLabels) + " ->> '" + key + "') = ").Arg(value);
    s.Where(std::move(f));
  }};
}

}  // namespace

// Callers must store the returned level, not their input: an empty level comes back as "white", a
// valid one unchanged.
Result<std::string> CheckTLP(std::string tlp) {
  if (tlp.empty()) return std::string("white");
  if (!IsValidTLP(tlp)) {
    return Errorf(ErrorKind::kInvalidInput, "invalid tlp level {}: must be one of {}", Quote(tlp), ListText(TLPLevels()));
  }
  return tlp;
}

namespace {

// JSON null, arrays, scalars and {} all count as having nothing in them, so creates leave the
// properties unset for them and updates skip the merge.
bool HasKeys(const nlohmann::json& props) { return props.is_object() && !props.empty(); }

}  // namespace

// A schema version named by a write must belong to the writing tenant, so that
// no tenant stamps its rows with (or reads) another tenant's definitions.
Error CheckSchemaVersionOfTenant(const Context& ctx, const data::Client& db, const Uuid& version,
                                 const Uuid& tenant) {
  // One existence query covers both conditions, so a version that does not exist and one of
  // another tenant get the same answer.
  auto ok = db.GraphSchemaVersion()
                .Query()
                .Where(gsv::ID(version))
                .Where(gsv::GraphSchema.HasWith({data::graphschema::Tenant.HasWith({data::tenant::ID(tenant)})}))
                .Exist(ctx);
  if (!ok.ok()) return Wrap(ok.error(), "loading schema version: ");
  if (!*ok) return NewError(ErrorKind::kInvalidInput, "schema_version_id does not name a schema version of this tenant");
  return Error();
}

// Loads the definitions on the first call and keeps the outcome, a failure included, so checks
// that share one WriteLookups read the schema once and repeat the same error. The pointer returned
// is into memory this object holds and must not be used after it is gone.
Result<const TypeDefinitions*> WriteLookups::Definitions() {
  if (!defs_) {
    defs_ = [&]() -> Result<std::shared_ptr<TypeDefinitions>> {
      auto schema = GetOrCreateSchema(ctx_, db_, tenant_);
      if (!schema.ok()) return Wrap(schema.error(), "loading org schema: ");
      auto active = ActiveVersion(**schema);
      // Without an active version, or with one that defines nothing, no custom type can be known.
      // UpdateNode tests for exactly this error and goes on without definitions, so it has to stay
      // distinct from a failed load.
      if (!active || !HasKeys(active->TypeDefinitions)) return ErrUnknownType();
      auto doc = ParseTypeDefinitions(active->TypeDefinitions);
      if (!doc.ok()) return Wrap(doc.error(), "parsing active schema type_definitions: ");
      return std::make_shared<TypeDefinitions>(std::move(*doc));
    }();
  }
  if (!defs_->ok()) return defs_->error();
  return static_cast<const TypeDefinitions*>(defs_->value().get());
}

// Only versions that passed are remembered; one that failed is looked up again on the next call.
Error WriteLookups::SchemaVersion(const Uuid& version) {
  if (versions_ok_.count(version)) return Error();
  if (Error e = CheckSchemaVersionOfTenant(ctx_, db_, version, tenant_)) return e;
  versions_ok_.insert(version);
  return Error();
}

// Writes no node, and returns the level that FillNode is to store. A base type is validated with a
// null document, so it never causes the tenant's definitions to be loaded; another type fails here
// when they cannot be had.
Result<std::string> CheckNewNode(const NewNode& in, WriteLookups& look) {
  const TypeDefinitions* doc = nullptr;
  if (!IsBaseNodeType(in.type_name)) {
    auto d = look.Definitions();
    if (!d.ok()) return d.error();
    doc = *d;
  }
  // The validator's error is given the invalid-input kind whatever kind it had, so the caller sees
  // a fault of the input.
  if (Error e = ValidateNodeType(in.type_name, in.properties, doc)) {
    return WithKind(ErrorKind::kInvalidInput, Wrap(e, "validating node type: "));
  }
  auto tlp = CheckTLP(in.tlp);
  if (!tlp.ok()) return tlp.error();
  if (in.schema_version) {
    if (Error e = look.SchemaVersion(*in.schema_version)) return e;
  }
  return tlp;
}

// Checks nothing itself: `in` must have passed CheckNewNode and `tlp` must be the level it
// returned. Absent optionals, a nil actor, an empty source system and properties without keys are
// left unset rather than written as empty values.
void FillNode(data::CreateBuilder<data::GraphNode>& b, const NewNode& in, const std::string& tlp) {
  b.SetTypeName(in.type_name).SetTLP(tlp).SetOrgID(in.tenant);
  if (in.schema_version) b.SetSchemaVersionID(*in.schema_version);
  if (in.first_observed) b.SetFirstObserved(*in.first_observed);
  if (in.last_observed) b.SetLastObserved(*in.last_observed);
  if (!in.actor.IsNil()) b.SetCreatedByID(in.actor);
  if (!in.source_system.empty()) b.SetSourceSystem(gn::SourceSystem(in.source_system));
  if (HasKeys(in.properties)) b.SetProperties(in.properties);
}

// Runs after the save, since both steps need the id of the stored node. A failure to set up the
// cluster's owner is only logged, because the node already exists and its creation is still to be
// reported as a success. The follow-up is offered for every type, whatever came of the owner step.
void AfterNodeCreated(const Context& ctx, const data::Client& db, const NewNode& in, const Uuid& id) {
  if (in.type_name == "cluster") {
    auto own = clusterown::BootstrapOwner(ctx, db, in.tenant, in.actor, id);
    if (!own.ok()) {
      // A successful answer with a nil id means there is no ownership to record, so only a real id
      // reaches the audit log.
      linelog::Bare(
          fmt::format("[cluster] auto-owner bootstrap for cluster {} failed: {}", id.String(), own.error().Message()));
    } else if (!own->IsNil()) {
      WriteAuditLog(db, "create", "ClusterOwnership", in.actor, in.tenant, *own);
    }
  }
  OfferFollowup(in.followups, NodeFollowup::Kind::kCreated, in.tenant, in.actor, id);
}

void FillRawNode(data::CreateBuilder<data::GraphNode>& b, const std::string& type_name, const std::string& tlp,
                 const nlohmann::json& properties, const Uuid& actor, const Uuid& tenant, const RawNodeOptions& opts) {
  b.SetTypeName(type_name).SetTLP(tlp).SetOrgID(tenant);
  if (!actor.IsNil()) b.SetCreatedByID(actor);
  if (HasKeys(properties)) b.SetProperties(properties);
  if (!opts.semantic_label.empty()) b.SetSemanticLabel(opts.semantic_label);
  if (!opts.source_system.empty()) b.SetSourceSystem(gn::SourceSystem(opts.source_system));
  if (!opts.consortium.IsNil()) b.SetConsortiumID(opts.consortium);
}

// Each call has its own WriteLookups, so creating many custom nodes this way loads the definitions
// once for each. A batch can instead pass one WriteLookups to CheckNewNode for all its nodes and
// then call the same fill and after-create steps.
Result<std::shared_ptr<data::GraphNode>> CreateNode(const Context& ctx, const data::Client& db, const NewNode& in) {
  WriteLookups look(ctx, db, in.tenant);
  auto tlp = CheckNewNode(in, look);
  if (!tlp.ok()) return tlp.error();
  auto b = db.GraphNode().Create();
  FillNode(b, in, *tlp);
  auto node = b.Save(ctx);
  if (!node.ok()) return Wrap(node.error(), "creating graph node: ");
  const Uuid id = (*node)->ID;
  WriteAuditLog(db, "create", "GraphNode", in.actor, in.tenant, id);
  AfterNodeCreated(ctx, db, in, id);
  return node;
}

// Only the level is checked: the type name and properties are stored without validation against
// any schema. A "cluster" created here gets no owner either, as AfterNodeCreated is not called.
Result<std::shared_ptr<data::GraphNode>> CreateNodeRaw(const Context& ctx, const data::Client& db,
                                                       const std::string& type_name, const std::string& tlp_in,
                                                       const nlohmann::json& properties, const Uuid& actor,
                                                       const Uuid& tenant, const RawNodeOptions& opts) {
  auto tlp = CheckTLP(tlp_in);
  if (!tlp.ok()) return tlp.error();
  auto b = db.GraphNode().Create();
  FillRawNode(b, type_name, *tlp, properties, actor, tenant, opts);
  auto node = b.Save(ctx);
  if (!node.ok()) return Wrap(node.error(), "creating graph node: ");
  WriteAuditLog(db, "create", "GraphNode", actor, tenant, (*node)->ID);
  OfferFollowup(opts.followups, NodeFollowup::Kind::kCreated, tenant, actor, (*node)->ID);
  return node;
}

// The three outcomes matter to CompatMarker::Of: has_keys false means there is nothing to judge
// by, an error in defs means definitions that do not parse, and otherwise defs holds the types to
// search.
struct CompatMarker::Document {
  std::string text;  // the stored text it was parsed from
  Result<TypeDefinitions> defs = TypeDefinitions{};
  bool has_keys = false;
};

namespace {

using CompatDocument = CompatMarker::Document;

// Never fails outright. A cell that does not decode to a JSON object with keys leaves has_keys
// false and defs empty, while an object that cannot be parsed as definitions leaves its error in
// defs.
std::shared_ptr<const CompatDocument> ParseCompatDocument(const data::driver::Cell& cell, std::string text) {
  auto doc = std::make_shared<CompatDocument>();
  doc->text = std::move(text);
  auto value = data::FromCell(cell, data::Kind::Json, data::JsonShape::Object);
  const auto* json = value.ok() ? std::get_if<data::Json>(&*value) : nullptr;
  doc->has_keys = json && HasKeys(*json);
  if (doc->has_keys) doc->defs = ParseTypeDefinitions(*json);
  return doc;
}

// The parsed documents of active versions, by version id. An entry is used
// only while the stored text equals the one it was parsed from.
class CompatDocuments {
 public:
  // The document is handed out as a shared pointer to const, so a caller may go on using it after
  // the map has dropped or replaced the entry.
  std::shared_ptr<const CompatDocument> Get(const Uuid& version, const data::driver::Cell& cell) {
    const std::string* text = std::get_if<std::string>(&cell);
    // A cell that holds no string has no text to compare later, so its document is parsed on each
    // call and not kept.
    if (!text) return ParseCompatDocument(cell, {});
    {
      nq::MutexLock lock(mu_);
      auto it = docs_.find(version);
      if (it != docs_.end() && it->second->text == *text) return it->second;
    }
    // Parsing happens outside the lock so that a large document does not hold up other readers.
    // Two threads may then parse the same text at once; the later one replaces the entry, and each
    // still returns a document that matches its own cell.
    auto doc = ParseCompatDocument(cell, *text);
    nq::MutexLock lock(mu_);
    // The map is emptied as a whole on reaching 256 entries, so it never grows past that; dropped
    // versions are parsed again when next asked for.
    if (docs_.size() >= kMaxDocuments) docs_.clear();
    docs_[version] = doc;
    return doc;
  }

 private:
  static constexpr size_t kMaxDocuments = 256;
  nq::Mutex mu_;
  std::unordered_map<Uuid, std::shared_ptr<const CompatDocument>> docs_ GUARDED_BY(mu_);
};

CompatDocuments& KeptCompatDocuments() {
  static CompatDocuments docs;
  return docs;
}

}  // namespace

// Settles the cheap cases first: with no active version, a base type, no stamped version or the
// active version's own stamp, no definitions are read. Otherwise the type must be defined in the
// active version: a custom node stamped with version 2 while 3 is active is compatible only if
// version 3 still has its type. The node must have been read with its SchemaVersion edge, since
// without it the node looks unstamped and passes as compatible.
Result<Compat> CompatMarker::Of(const data::GraphNode& node) {
  if (!active_) return Compat{};
  Compat c{true, active_->version};
  if (IsBaseNodeType(node.TypeName)) return c;
  const auto& stamped = node.Edges.SchemaVersion;
  if (!stamped || stamped->ID == active_->id) return c;
  // Loaded for the first node that needs it and kept in the marker, so a page of many nodes costs
  // at most one such query.
  if (!doc_) {
    auto rows = db_.GraphSchemaVersion()
                    .Query()
                    .Where(gsv::ID(active_->id))
                    .Select({gsv::FieldTypeDefinitions})
                    .ScanRows(ctx_);
    if (!rows.ok()) return Wrap(rows.error(), "loading active schema type_definitions: ");
    data::driver::Cell cell;
    if (!rows->empty()) {
      if (auto it = rows->front().find(gsv::FieldTypeDefinitions); it != rows->front().end()) cell = it->second;
    }
    doc_ = KeptCompatDocuments().Get(active_->id, cell);
  }
  // An active version that defines nothing gives no ground to call a node incompatible.
  // Definitions that do not parse are the opposite case: the line below then answers incompatible.
  if (!doc_->has_keys) return c;
  c.compatible = doc_->defs.ok() && doc_->defs->FindNode(node.TypeName) != nullptr;
  return c;
}

namespace {

// SchemaVersion is more than display data here, since CompatMarker::Of reads the stamped version
// from that edge.
void WithDisplayEdges(data::GraphNodeQuery& q) {
  q.With(gn::SchemaVersion).With(gn::Org).With(gn::Consortium).With(gn::CreatedBy);
}

// Whether the rows shown under the nodes come through the cache; then the
// query checks the cache's generation while it is unverified.
bool ThroughCache(data::GraphNodeQuery& q, ReadCache* cache) {
  // The answer has to be passed to WithLoadedEdges, and when it is true the caller must call
  // Verified and LoadOwners once rows are back; otherwise the nodes lack their tenant and creator.
  if (!cache || !cache->active()) return false;
  if (cache->unverified()) q.Where(gn::Pred{cache->Unchanged()});
  return true;
}

// The display edges of nodes read through ThroughCache: the tenant and
// creator from the cache, the rest loaded.
void WithLoadedEdges(data::GraphNodeQuery& q, bool cached) {
  if (!cached) return WithDisplayEdges(q);
  q.With(gn::SchemaVersion).With(gn::Consortium);
}

Result<std::optional<ActiveVersionMark>> ActiveMark(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                    ReadCache* cache) {
  if (cache) return CachedActiveVersionMark(ctx, db, tenant, *cache);
  return FindActiveVersionMark(ctx, db, tenant);
}

}  // namespace

// A missing node and one the viewer may not see fail alike, because the access predicate is part
// of the lookup itself.
Result<NodeWithCompat> GetNode(const Context& ctx, const data::Client& db, const Viewer& v, const Uuid& id,
                               ReadCache* cache) {
  auto q = db.GraphNode().Query().Where(gn::ID(id)).Where(NodeAccessPredicate(v));
  const bool cached = ThroughCache(q, cache);
  WithLoadedEdges(q, cached);
  auto node = q.Only(ctx);
  if (!node.ok()) return Wrap(node.error(), "getting graph node: ");
  if (cached) {
    // The row just read satisfied the generation condition, so the cache may be marked verified
    // before owners are taken from it.
    cache->Verified();
    if (Error e = cache->LoadOwners(ctx, {node->get()})) return Wrap(e, "getting graph node: ");
  }
  // Its visible edges of both directions in one query, shared out as the
  // eager loads of the two lists would give them.
  auto edges = VisibleEdgesAt(ctx, db, v, id);
  if (!edges.ok()) return Wrap(edges.error(), "getting graph node: ");
  data::GraphNode& n = **node;
  n.ResetEdge(gn::OutboundEdges.index);
  n.ResetEdge(gn::InboundEdges.index);
  for (const auto& e : *edges) {
    // Two separate tests rather than an else: an edge from the node to itself has this id at both
    // ends and belongs in both lists.
    if (e->FkGraphNodeOutboundEdges() == id) n.AddEdgeValue(gn::OutboundEdges.index, e);
    if (e->FkGraphNodeInboundEdges() == id) n.AddEdgeValue(gn::InboundEdges.index, e);
  }
  auto active = ActiveMark(ctx, db, v.tenant, cache);
  if (!active.ok()) return Wrap(active.error(), "loading org schema for compat check: ");
  CompatMarker marker(ctx, db, std::move(*active));
  auto compat = marker.Of(**node);
  if (!compat.ok()) return compat.error();
  return NodeWithCompat{*node, std::move(*compat)};
}

namespace {

// The list's order, ending on the id so that pages never overlap.
std::vector<data::OrderFn> ListOrder(NodeOrder order) {
  // The id follows the direction of the time column before it. kNewest, like any value outside the
  // enum, falls to the return at the end.
  switch (order) {
    case NodeOrder::kOldest: return {gn::CreatedAt.Asc().fn, gn::ID.Asc().fn};
    case NodeOrder::kUpdated: return {gn::UpdatedAt.Desc().fn, gn::ID.Desc().fn};
    case NodeOrder::kType: return {gn::TypeName.Asc().fn, gn::CreatedAt.Desc().fn, gn::ID.Desc().fn};
    case NodeOrder::kNewest: break;
  }
  return {gn::CreatedAt.Desc().fn, gn::ID.Desc().fn};
}

// The rows at [offset, offset + limit) of the list that `filters` and
// `order` make, as one condition on the row key: the subquery steps over the
// rows before the page in the order's index alone (on SQLite by rowid, on
// PostgreSQL by id), and the statement then reads the page's rows by key, all
// in one snapshot. The filters are those of the query and of the draft filter
// when it hides drafts.
gn::Pred PageAt(std::vector<gn::Pred> filters, std::vector<data::OrderFn> order, int limit, int64_t offset) {
  // Filters, order, limit and offset all act inside the subquery, so they alone decide which rows
  // make up the page. The outer statement must still apply the order itself, because an IN
  // condition selects rows without ordering them.
  return gn::Pred{[filters = std::move(filters), order = std::move(order), limit, offset](data::sql::Selector& s) {
    const char* key = s.dialect() == data::driver::Dialect::SQLite ? "rowid" : "id";
    data::sql::Selector sub(s.dialect(), s.table());
    sub.Select({sub.C(key)});
    for (const auto& p : filters) p.fn(sub);
    for (const auto& o : order) o(sub);
    sub.Limit(limit).Offset(offset);
    // Errors gathered while building the subquery are passed to the outer selector; otherwise a
    // filter that failed to build would go unnoticed.
    for (const auto& e : sub.errors()) s.AddError(e);
    s.Where(data::sql::InSub(s, key, sub));
  }};
}

}  // namespace

// Builds the filters, reads one page, works out the total with as little counting as possible and
// then marks each row's compatibility. Text that StorableText refuses and an unsound label key
// give an empty page, not an error.
Result<NodePage> ListNodesSearch(const Context& ctx, const data::Client& db, const Viewer& v, const NodeFilter& f,
                                 ReadCache* cache) {
  if (!StorableText(f.type_name) || !StorableText(f.search)) return NodePage{};
  std::vector<gn::Pred> filters{NodeAccessPredicate(v), gn::Archived(f.archived)};
  if (!f.type_name.empty()) filters.push_back(gn::TypeName(f.type_name));
  // Trimming only decides whether there is a search at all, so a search of blanks filters nothing;
  // the predicate receives the text as it was given.
  const std::string_view searched = strings::Trim(f.search);
  if (!searched.empty()) filters.push_back(SearchPredicate(f.search));
  if (!f.ids.empty()) filters.push_back(gn::ID.In(f.ids));
  if (!f.tlp.empty()) filters.push_back(gn::TLP(f.tlp));
  if (!f.label_key.empty()) {
    if (!LabelKeyIsSound(f.label_key) || !StorableText(f.label_value)) return NodePage{};
    filters.push_back(LabelPredicate(f.label_key, f.label_value));
  }
  // Kept free of order, limit, edges and the cache condition, so that it can later count every
  // match. The page query is therefore a clone or a new query, never this one.
  auto counter = db.GraphNode().Query().Where(filters);
  const int limit = ListRowLimit(f.limit);
  // An offset of -5 becomes 0 and one of 5,000,000 becomes 1,000,000, which also keeps the later
  // cast to int in range.
  const int64_t offset = std::clamp<int64_t>(f.offset, 0, kMaxListOffset);
  const auto traversers = data::intercept::GraphNodeTraversers(db);
  // True when drafts will appear in the rows, either because nothing filters node queries or
  // because the context asks for drafts. The subquery and the kept count both depend on it to
  // cover the same rows as the page.
  const bool drafts = traversers == data::intercept::Traversers::kNone || data::intercept::DraftsIncluded(ctx);
  const auto order = ListOrder(f.order);
  // Further down the list the page is found by key (PageAt), unless the
  // node queries take conditions from elsewhere that the subquery would not
  // carry; then by the statement's own offset.
  const bool by_key = offset > 0 && traversers != data::intercept::Traversers::kOther;
  auto q = by_key ? db.GraphNode().Query() : counter.Clone();
  if (by_key) {
    auto skipped = filters;
    // The draft condition is added to the subquery by hand. Without it hidden drafts would take up
    // places in the page, which would then come back short and at the wrong offset.
    if (!drafts) skipped.push_back(gn::Draft(false));
    q.Where(PageAt(std::move(skipped), order, limit, offset));
  }
  for (const auto& o : order) q.Order(o);
  q.Limit(limit);
  if (offset > 0 && !by_key) q.Offset(static_cast<int>(offset));
  const bool cached = ThroughCache(q, cache);
  WithLoadedEdges(q, cached);
  auto rows = q.All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing graph nodes: ");
  // An empty page proves nothing about the cache's generation, as no row met the condition, so the
  // cache stays unverified then.
  if (cached && !rows->empty()) {
    cache->Verified();
    std::vector<data::GraphNode*> nodes;
    nodes.reserve(rows->size());
    for (const auto& n : *rows) nodes.push_back(n.get());
    if (Error e = cache->LoadOwners(ctx, nodes)) return Wrap(e, "listing graph nodes: ");
  }
  // A page that is not full holds every match: no count query needed; nor
  // when only incompatible nodes are asked for, whose total is the page's.
  // Further down the list, a page that is not full still tells the total
  // when it holds a row; an empty one past the end must count.
  int64_t total = offset + static_cast<int64_t>(rows->size());
  // With offset 100 and limit 50, 20 rows give a total of 120 without counting. 50 rows may have
  // more behind them, and 0 rows would wrongly give 100, so both of those are counted. An empty
  // first page is simply 0.
  const bool full = rows->size() >= static_cast<size_t>(limit);
  if (!f.incompatible_only && (full || (offset > 0 && rows->empty()))) {
    std::optional<int64_t> kept;
    // The kept count answers exactly what the count query would when the
    // filter is the tenant, the type, the archived flag, the TLP and the
    // draft filter.
    if (v.consortia.empty() && searched.empty() && f.ids.empty() && f.label_key.empty() &&
        traversers != data::intercept::Traversers::kOther) {
      // Nullopt means the kept count cannot be used at the moment, and the count query below takes
      // over.
      kept = KeptNodeCount(ctx, db, {v.tenant, f.type_name, f.archived, drafts, f.tlp});
    }
    if (kept) {
      total = *kept;
    } else {
      auto counted = counter.Count(ctx);
      if (!counted.ok()) return Wrap(counted.error(), "counting graph nodes: ");
      total = *counted;
    }
  }
  auto active = ActiveMark(ctx, db, v.tenant, cache);
  if (!active.ok()) return Wrap(active.error(), "loading org schema for compat check: ");
  // One marker serves the whole page, so the active definitions are loaded at most once for all
  // its rows.
  CompatMarker marker(ctx, db, std::move(*active));
  NodePage page;
  page.items.reserve(rows->size());
  for (auto& n : *rows) {
    auto c = marker.Of(*n);
    if (!c.ok()) return c.error();
    // Applied after the limit: if 3 nodes of a page of 50 are incompatible, the page has 3 items
    // and a total of 3, and further ones may lie on later pages.
    if (f.incompatible_only && c->compatible) continue;
    // Moves the node out of `rows`, so its compatibility has to be worked out before this point.
    page.items.push_back({std::move(n), std::move(*c)});
  }
  page.total = f.incompatible_only ? static_cast<int64_t>(page.items.size()) : total;
  return page;
}

std::string QueuedChangeError::Message() const {
  return ErrChangeQueued().Message() + ": cluster " + cluster_id.String() + " requires owner approval (pending change " +
         pending_change_id.String() + ")";
}
// Lets a test against ErrChangeQueued succeed on this richer error.
Error QueuedChangeError::Unwrap() const { return ErrChangeQueued(); }

namespace {

// Queues the patch for the cluster owners' review: the after snapshot is the
// node as the patch would leave it, with "archived" when the patch archives or
// restores it, so that the approval carries that too.
Error QueueNodeUpdate(const Context& ctx, const data::Client& db, events::Hub* hub, const NodePatch& p,
                      const std::shared_ptr<data::GraphNode>& node, const nlohmann::json* merged,
                      const Uuid& cluster) {
  // `after` starts as a copy of the before snapshot, so the two differ only in what the patch
  // sets. `merged` is the complete property object after merging, not the patch's keys alone.
  auto before = pendingchange::SnapshotNode(node.get());
  nlohmann::json after = *before;
  if (p.tlp) after["tlp"] = *p.tlp;
  if (merged) after["properties"] = *merged;
  if (p.note) after["note"] = *p.note;
  if (p.archived) after["archived"] = *p.archived;
  pendingchange::QueueInput in;
  in.change_type = "update_properties";
  in.target = node;
  in.cluster_id = cluster;
  in.actor_id = p.actor;
  in.tenant_id = p.tenant;
  in.before = std::move(before);
  in.after = std::move(after);
  in.notify_owners = p.notify_owners;
  auto change = pendingchange::Queue(db, hub, ctx, in);
  if (!change.ok()) return Wrap(change.error(), "queueing node update for cluster review: ");
  // The node row itself is left unchanged here, hence an action name of its own in the audit log.
  WriteAuditLog(db, "queue_update", "GraphNode", p.actor, p.tenant, node->ID);
  // Success is reported as an error too: the caller of UpdateNode has no updated node to receive,
  // and must tell this conflict apart from a real failure.
  return Error(std::make_shared<QueuedChangeError>((*change)->ID, cluster));
}

}  // namespace

// Nothing is written until the patch has been validated and ownership has decided, so an invalid
// patch is refused rather than queued for an owner to look at. The hub is used only when the
// change is queued.
Result<std::shared_ptr<data::GraphNode>> UpdateNode(const Context& ctx, const data::Client& db, events::Hub* hub,
                                                    const NodePatch& p) {
  // Archived nodes are found as well, which is what lets a patch with archived = false restore
  // one.
  auto row = db.GraphNode().Query().Where(gn::ID(p.node)).Where(gn::Org.HasWith({data::tenant::ID(p.tenant)})).Only(ctx);
  if (!row.ok()) return Wrap(row.error(), "getting graph node for update: ");
  // Unlike in CheckTLP, an empty level is not turned into "white" here; to leave the level alone a
  // patch must omit it.
  if (p.tlp && !IsValidTLP(*p.tlp)) {
    return Errorf(ErrorKind::kInvalidInput, "invalid tlp level {}: must be one of {}", Quote(*p.tlp),
                  ListText(TLPLevels()));
  }
  // Copied before the save, because RecordPropertyChanges needs the old values afterwards.
  const nlohmann::json old_props = (*row)->Properties.is_object() ? (*row)->Properties : nlohmann::json::object();
  std::optional<nlohmann::json> merged;
  if (HasKeys(p.properties)) {
    merged = old_props;
    // Merges top-level keys only: {"a":1,"b":2} patched with {"b":null,"c":3} becomes
    // {"a":1,"c":3}. A nested object in the patch replaces the old one whole.
    for (const auto& [k, v] : p.properties.items()) {
      if (v.is_null()) {
        merged->erase(k);
      } else {
        (*merged)[k] = v;
      }
    }
    const TypeDefinitions* doc = nullptr;
    // Owns the definitions that `doc` points to, so it must live until ValidateNodeType has
    // returned.
    WriteLookups look(ctx, db, p.tenant);
    if (!IsBaseNodeType((*row)->TypeName)) {
      auto d = look.Definitions();
      // A tenant without usable definitions does not stop the update here: `doc` stays null and
      // ValidateNodeType decides. Other load failures end it.
      if (!d.ok() && !d.error().Is(ErrUnknownType())) return d.error();
      if (d.ok()) doc = *d;
    }
    if (Error e = ValidateNodeType((*row)->TypeName, *merged, doc)) {
      return WithKind(ErrorKind::kInvalidInput, Wrap(e, "validating node type: "));
    }
  }
  auto decision = clusterown::ClassifyNodeForActor(ctx, db, p.tenant, p.node, p.actor);
  if (!decision.ok()) return Wrap(decision.error(), "resolving cluster governance: ");
  if (decision->decision == clusterown::Decision::Deny) {
    return WrapWithText(ErrOwnershipForbids(), ErrOwnershipForbids().Message() +
                                                   ": this node belongs to a members-only cluster (" +
                                                   decision->cluster_id.String() + ") you do not own");
  }
  if (decision->decision == clusterown::Decision::Review) {
    return QueueNodeUpdate(ctx, db, hub, p, *row, merged ? &*merged : nullptr, decision->cluster_id);
  }
  auto u = (*row)->Update();
  if (p.tlp) u.SetTLP(*p.tlp);
  if (merged) u.SetProperties(*merged);
  if (p.note) u.SetNote(*p.note);
  if (p.archived) u.SetArchived(*p.archived);
  auto saved = u.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating graph node: ");
  // Recorded only after a successful save, so the change history does not show values that were
  // never stored.
  if (merged) RecordPropertyChanges(ctx, db, old_props, *merged, "manual", p.actor, p.tenant, p.node);
  WriteAuditLog(db, "update", "GraphNode", p.actor, p.tenant, p.node);
  return saved;
}

// Goes through UpdateNode, so cluster ownership can refuse or queue a deletion like any other
// change; both come back as errors, and no "delete" entry is logged. A deletion that goes through
// logs two entries, "update" and then "delete".
Error SoftDeleteNode(const Context& ctx, const data::Client& db, events::Hub* hub, const Uuid& actor,
                     const Uuid& node, const Uuid& tenant, pendingchange::ClusterOwnerNotifier notify_owners) {
  NodePatch p;
  p.notify_owners = notify_owners;
  p.actor = actor;
  p.node = node;
  p.tenant = tenant;
  p.archived = true;
  auto done = UpdateNode(ctx, db, hub, p);
  if (!done.ok()) return Wrap(done.error(), "soft deleting graph node: ");
  WriteAuditLog(db, "delete", "GraphNode", actor, tenant, node);
  return Error();
}

// Adds the url to a live cluster node's list, creating the list when the property is absent or not
// an array. A node that is archived or belongs to another tenant counts as not found.
Result<std::shared_ptr<data::GraphNode>> AppendSourceReference(const Context& ctx, const data::Client& db,
                                                               const Uuid& actor, const Uuid& tenant,
                                                               const Uuid& node, const std::string& url) {
  auto row = db.GraphNode()
                 .Query()
                 .Where(gn::ID(node))
                 .Where(gn::Org.HasWith({data::tenant::ID(tenant)}))
                 .Where(gn::Archived(false))
                 .Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return ErrNodeNotFound();
    return Wrap(row.error(), "loading node: ");
  }
  if ((*row)->TypeName != "cluster") return ErrUnsupportedNodeType();
  nlohmann::json props = (*row)->Properties.is_object() ? (*row)->Properties : nlohmann::json::object();
  std::vector<std::string> refs;
  if (auto it = props.find("source_references"); it != props.end() && it->is_array()) {
    for (const auto& x : *it) {
      // Entries that are not strings are left out of the list that is written back: ["a", 5] with
      // "b" added becomes ["a", "b"].
      if (x.is_string()) refs.push_back(x.get<std::string>());
    }
  }
  for (const auto& r : refs) {
    // An exact repeat returns the node as read, with no write and no audit entry, so repeating a
    // call is harmless.
    if (r == url) return row;
  }
  refs.push_back(url);
  props["source_references"] = refs;
  auto saved = (*row)->Update().SetProperties(props).Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "updating source_references: ");
  WriteAuditLog(db, "update", "GraphNode", actor, tenant, node);
  return saved;
}

}  // namespace nq::graph
