/*
 * Turns graph changes proposed by a skill run into either immediate graph writes or entries staged
 * on the run for an analyst. The four proposing methods follow one path: parse the ids from the
 * run context, check and shape the input, ask the skill policy, then stage or check permission and
 * write. Staged entries sit as JSON in the run's PendingWrites. ConfirmRun later reads them back,
 * checks the confirming user, claims the run and replays them through CommitPendingWrites. Both
 * paths end in the same graph calls and leave a provenance record for each write that succeeds.
 */
#include "aiskills/writer.h"

#include "accounts/org/grants.h"
#include "accounts/org/roles.h"

#include "aiskills/provenance.h"
#include "data/errors.h"
#include "data/gen/graph_node.h"
#include "data/gen/run.h"
#include "data/gen/skill_policy.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"
#include "graph/tlp.h"
#include "graph/types.h"

#include <fmt/format.h>

#include <algorithm>

namespace nq::aiskills {
namespace tool = tavik::tool;
using nlohmann::json;
namespace {

// Trims and lowercases, so "  Green\n" becomes "green". Text that is all whitespace becomes empty,
// which callers read as "no level given": creation then falls back to white, and an update leaves
// the level alone.
std::string NormalizeTLP(std::string_view t) {
  std::string s(t);
  s.erase(0, s.find_first_not_of(" \t\n\r\f\v"));
  s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
  // The lambda takes unsigned char because tolower is undefined for negative char values, which
  // bytes above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Position of a level in graph::TLPLevels(), or -1 for a name not in the list. The comparison in
// UpdateNode relies on less restrictive levels coming first. The match is exact, so pass the input
// through NormalizeTLP before calling.
int Rank(std::string_view tlp) {
  const auto& levels = graph::TLPLevels();
  auto it = std::find(levels.begin(), levels.end(), tlp);
  return it == levels.end() ? -1 : static_cast<int>(it - levels.begin());
}

struct Ids {
  Uuid tenant, actor;
};

// A bad tenant id is an internal fault and ends the call. A bad user id yields a default Uuid
// instead, so a run without a usable user can still get as far as staging. Clearance treats a nil
// actor as white, and RequireGraphWriter refuses it.
Result<Ids> IdsOf(const tool::RunContext& rc) {
  auto t = Uuid::Parse(rc.tenant_id);
  if (!t.ok()) return WithKind(ErrorKind::kInternal, Wrap(t.error(), "invalid tenant id in run context: "));
  auto a = Uuid::Parse(rc.user_id);
  return Ids{*t, a.ok() ? *a : Uuid()};
}

// Graph errors the model can correct become ValidationErrors.
Error MapGraphErr(Error e) {
  // An Error that tests false means success and passes through unchanged.
  if (!e) return e;
  for (const Error* known : {&graph::ErrUnknownType(), &graph::ErrEdgeConstraint(), &graph::ErrNotInTenant(),
                             &graph::ErrNodeNotFound(), &graph::ErrUnsupportedNodeType()})
    if (e.Is(*known)) return Error(std::make_shared<ValidationError>(e));
  // Fallback for errors that match none of the known values: the lowercased message is searched,
  // so "Validation failed" matches on "validat". Rewording such a message in the graph layer
  // changes which errors reach the model as correctable. Anything else is returned as it came.
  std::string low = e.Message();
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (low.find("validat") != std::string::npos || low.find("invalid tlp") != std::string::npos)
    return Error(std::make_shared<ValidationError>(e));
  return e;
}

// Keys that identify a node: a model never changes them without an analyst.
bool TouchesIdentity(const json& props) {
  // The presence of a key is enough; its value is not compared with the stored one. A patch that
  // repeats the node's current "value" therefore still counts as touching identity.
  for (const char* key : {"value", "indicator_type", "hash_type", "type", "type_name"})
    if (props.contains(key)) return true;
  return false;
}

}  // namespace

// Four keys are written even when blank; the others are left out when empty. FromMap reads a
// missing text key as an empty string, so the text fields survive the round trip. A field added
// here must be added there too, or it is lost between staging and confirmation.
json PendingWrite::ToMap() const {
  json m = {{"kind", kind}, {"tool", tool}, {"type_name", type_name}, {"label", label}};
  if (!tlp.empty()) m["tlp"] = tlp;
  if (properties.is_object() && !properties.empty()) m["properties"] = properties;
  if (!node_id.empty()) m["node_id"] = node_id;
  if (!from_id.empty()) m["from_id"] = from_id;
  if (!to_id.empty()) m["to_id"] = to_id;
  if (!confidence.empty()) m["confidence"] = confidence;
  return m;
}

PendingWrite PendingWrite::FromMap(const json& m) {
  // Never throws on odd stored data: a missing key and a value that is not a string both give an
  // empty string, which the commit step then handles as an unset field.
  auto text = [&m](const char* k) {
    auto it = m.find(k);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PendingWrite w;
  w.kind = text("kind");
  w.tool = text("tool");
  w.type_name = text("type_name");
  w.tlp = text("tlp");
  if (auto it = m.find("properties"); it != m.end() && it->is_object()) w.properties = *it;
  w.node_id = text("node_id");
  w.from_id = text("from_id");
  w.to_id = text("to_id");
  w.confidence = text("confidence");
  w.label = text("label");
  return w;
}

// Gives the graph node type and the properties that tell its variants apart. For example, "sha256"
// gives "hbi" with artifact_type "hash" and hash_type "sha256". The match is case-sensitive, and
// an unknown type gives nullopt, which ProposeIndicator reports as invalid input.
std::optional<std::pair<std::string, json>> IndicatorNodeType(std::string_view type) {
  if (type == "md5" || type == "sha1" || type == "sha256")
    return std::pair{std::string("hbi"), json{{"artifact_type", "hash"}, {"hash_type", std::string(type)}}};
  if (type == "file_path" || type == "registry_key")
    return std::pair{std::string("hbi"), json{{"artifact_type", std::string(type)}}};
  // Both address families collapse to "ip", so afterwards the version can be told only from the
  // value itself.
  if (type == "ipv4" || type == "ipv6") return std::pair{std::string("nbi"), json{{"indicator_type", "ip"}}};
  if (type == "domain" || type == "url" || type == "email")
    return std::pair{std::string("nbi"), json{{"indicator_type", std::string(type)}}};
  return std::nullopt;
}

// The skill name is matched without regard to case, within the tenant. A tenant with no policy row
// for the skill gets false, so its writes are staged. Other lookup failures are returned as errors
// rather than read as either answer.
Result<bool> DbGraphWriter::AutoApproves(const Context& ctx, const std::string& skill, const Uuid& tenant) const {
  namespace sp = data::skillpolicy;
  auto row = db_.SkillPolicy()
                 .Query()
                 .Where({sp::SkillName.EqualFold(skill), sp::Tenant.HasWith({data::tenant::ID(tenant)})})
                 .Only(ctx);
  if (row.ok()) return (*row)->AutoApproveWrites;
  if (data::IsNotFound(row.error())) return false;
  return Wrap(row.error(), "tavikadapter: skill policy lookup: ");
}

// Falls back to "white" when there is no actor, the user cannot be loaded, or the user belongs to
// another tenant. A failed lookup therefore narrows what the run may see instead of widening it or
// stopping the call.
std::string DbGraphWriter::Clearance(const Context& ctx, const Uuid& actor, const Uuid& tenant) const {
  if (actor.IsNil()) return "white";
  auto user = db_.User().Query().Where(data::user::ID(actor)).Only(ctx);
  if (!user.ok() || (*user)->FkUserTenant() != tenant) return "white";
  return (*user)->TLP;
}

Result<WriteOutcome> DbGraphWriter::Stage(const Context& ctx, const tool::RunContext& rc, const PendingWrite& w) const {
  auto id = Uuid::Parse(rc.run_id);
  if (!id.ok())
    return Wrap(id.error(), fmt::format("tavikadapter: stage write: invalid run id {}: ", json(rc.run_id).dump()));
  auto run = db_.Run().Query().Where(data::run::ID(*id)).Only(ctx);
  if (!run.ok()) return Wrap(run.error(), "tavikadapter: stage write: load run: ");
  // Anything stored that is not an array counts as an empty list. The new entry goes at the end
  // and the whole array is saved back, so entries keep the order in which they were proposed.
  json list = (*run)->PendingWrites.is_array() ? (*run)->PendingWrites : json::array();
  list.push_back(w.ToMap());
  auto saved = (*run)->Update().SetPendingWrites(list).Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "tavikadapter: stage write: persist: ");
  // The false flag and empty id tell the caller that nothing exists in the graph yet.
  return WriteOutcome{false, "", "staged for analyst confirmation: " + w.label};
}

// Ties a written node or edge to the skill, run and model in the run context. Call it after the
// graph write has succeeded, since it needs the new id.
void DbGraphWriter::Record(const Context& ctx, const tool::RunContext& rc, const Uuid& tenant, const char* type,
                           const Uuid& id) const {
  SkillProvenance p{.resource_id = id,
                    .tenant_id = tenant,
                    .source = "skill",
                    .skill_name = rc.skill_name,
                    .skill_version = rc.skill_version,
                    .run_id = rc.run_id,
                    .provider = rc.provider,
                    .resolved_model = rc.resolved_model};
  (void)RecordSkillProvenance(ctx, db_, type, "graph:write", "", p);  // the write stands without it
}

Result<WriteOutcome> DbGraphWriter::ProposeIndicator(const Context& ctx, const tool::RunContext& rc,
                                                     const std::string& type, const std::string& value,
                                                     const std::string& context, const std::string& confidence,
                                                     const std::string& tlp) const {
  auto ids = IdsOf(rc);
  if (!ids.ok()) return ids.error();
  auto mapped = IndicatorNodeType(type);
  if (!mapped) return Invalid(fmt::format("indicator type {} is not wired to a graph type", json(type).dump()));
  json props = mapped->second;
  // Added to the mapped properties, so an md5 proposal ends with artifact_type, hash_type and
  // value, plus context and confidence when given. An empty optional field is left out rather than
  // stored blank.
  props["value"] = value;
  if (!context.empty()) props["context"] = context;
  if (!confidence.empty()) props["confidence"] = confidence;
  std::string level = NormalizeTLP(tlp);
  if (level.empty()) level = "white";
  auto approved = AutoApproves(ctx, rc.skill_name, ids->tenant);
  if (!approved.ok()) return approved.error();
  // Staging comes before the permission check on purpose of order: a user without write permission
  // can still have proposals staged, because ConfirmRun checks whoever confirms them. Moving the
  // check above this line would turn those proposals into refusals.
  if (!*approved)
    return Stage(ctx, rc, {.kind = "node", .tool = "propose_indicator", .type_name = mapped->first, .tlp = level,
                           .properties = props, .label = value});
  if (Error e = RequireGraphWriter(ctx, db_, ids->actor, ids->tenant)) return e;
  graph::NewNode n{.type_name = mapped->first, .tlp = level, .properties = props, .actor = ids->actor,
                   .tenant = ids->tenant, .source_system = "skill"};
  auto node = graph::CreateNode(ctx, db_, n);
  if (!node.ok()) return MapGraphErr(node.error());
  Record(ctx, rc, ids->tenant, "GraphNode", (*node)->ID);
  return WriteOutcome{true, (*node)->ID.String(), mapped->first + " " + value};
}

// Takes the same route as ProposeIndicator with the node type fixed to "cluster". The name is
// always stored, while kind and description are stored only when given.
Result<WriteOutcome> DbGraphWriter::CreateCluster(const Context& ctx, const tool::RunContext& rc,
                                                  const std::string& name, const std::string& kind,
                                                  const std::string& description, const std::string& tlp) const {
  auto ids = IdsOf(rc);
  if (!ids.ok()) return ids.error();
  json props = {{"name", name}};
  if (!kind.empty()) props["kind"] = kind;
  if (!description.empty()) props["description"] = description;
  std::string level = NormalizeTLP(tlp);
  if (level.empty()) level = "white";
  auto approved = AutoApproves(ctx, rc.skill_name, ids->tenant);
  if (!approved.ok()) return approved.error();
  if (!*approved)
    return Stage(ctx, rc, {.kind = "node", .tool = "create_cluster", .type_name = "cluster", .tlp = level,
                           .properties = props, .label = name});
  if (Error e = RequireGraphWriter(ctx, db_, ids->actor, ids->tenant)) return e;
  graph::NewNode n{.type_name = "cluster", .tlp = level, .properties = props, .actor = ids->actor,
                   .tenant = ids->tenant, .source_system = "skill"};
  auto node = graph::CreateNode(ctx, db_, n);
  if (!node.ok()) return MapGraphErr(node.error());
  Record(ctx, rc, ids->tenant, "GraphNode", (*node)->ID);
  return WriteOutcome{true, (*node)->ID.String(), "cluster " + name};
}

Result<WriteOutcome> DbGraphWriter::LinkNodes(const Context& ctx, const tool::RunContext& rc,
                                              const std::string& from_id, const std::string& to_id,
                                              const std::string& edge_type, const std::string& confidence) const {
  auto ids = IdsOf(rc);
  if (!ids.ok()) return ids.error();
  auto from = Uuid::Parse(from_id);
  if (!from.ok()) return Invalid("from_id is not a valid uuid: " + from.error().Message());
  auto to = Uuid::Parse(to_id);
  if (!to.ok()) return Invalid("to_id is not a valid uuid: " + to.error().Message());
  // Neither end may lie above the starting user's clearance.
  const std::string clearance = Clearance(ctx, ids->actor, ids->tenant);
  // A node that was read but lies above the clearance is answered as not found, without mentioning
  // its level. An end that fails to load is not reported by this loop.
  for (const Uuid& end : {*from, *to}) {
    auto node = db_.GraphNode().Query().Where(data::graphnode::ID(end)).Only(ctx);
    if (node.ok() && !graph::TLPAdmits(clearance, (*node)->TLP))
      return Invalid("graph node not found: " + end.String());
  }
  // CommitPendingWrites applies the same default, so keep the two in step. Here it is filled in
  // before staging, so the analyst's entry already shows the confidence that will be written.
  const std::string conf = confidence.empty() ? "moderate" : confidence;
  const std::string label = edge_type + ": " + from->String() + " -> " + to->String();
  auto approved = AutoApproves(ctx, rc.skill_name, ids->tenant);
  if (!approved.ok()) return approved.error();
  // The ids are staged in the form Uuid prints, after parsing, so they parse again at
  // confirmation.
  if (!*approved)
    return Stage(ctx, rc, {.kind = "edge", .tool = "link_evidence", .type_name = edge_type, .from_id = from->String(),
                           .to_id = to->String(), .confidence = conf, .label = label});
  if (Error e = RequireGraphWriter(ctx, db_, ids->actor, ids->tenant)) return e;
  graph::NewEdge e{.actor = ids->actor, .tenant = ids->tenant, .from = *from, .to = *to, .type_name = edge_type,
                   .confidence = conf, .source_type = "system"};
  auto edge = graph::CreateEdge(ctx, db_, e);
  if (!edge.ok()) return MapGraphErr(edge.error());
  Record(ctx, rc, ids->tenant, "GraphEdge", (*edge)->ID);
  return WriteOutcome{true, (*edge)->ID.String(), edge_type + " " + from->String() + " -> " + to->String()};
}

Result<WriteOutcome> DbGraphWriter::UpdateNode(const Context& ctx, const tool::RunContext& rc,
                                               const std::string& node_id, const std::string& tlp,
                                               const json& properties) const {
  auto ids = IdsOf(rc);
  if (!ids.ok()) return ids.error();
  auto id = Uuid::Parse(node_id);
  if (!id.ok()) return Invalid("node_id is not a valid uuid: " + id.error().Message());
  // Unlike creation, an empty level does not become white here: it means the node keeps the level
  // it has.
  const std::string level = NormalizeTLP(tlp);
  const bool has_props = properties.is_object() && !properties.empty();
  // The node as the starting user may see it: of the tenant and within the clearance.
  auto node = db_.GraphNode()
                  .Query()
                  .Where({data::graphnode::ID(*id), data::graphnode::Org.HasWith({data::tenant::ID(ids->tenant)})})
                  .Only(ctx);
  // Replacing the result with a not-found error sends a hidden node through the same branch as one
  // that does not exist in the tenant.
  if (node.ok() && !graph::TLPAdmits(Clearance(ctx, ids->actor, ids->tenant), (*node)->TLP))
    node = data::MakeNotFound("graph_node");
  if (!node.ok())
    return Invalid(fmt::format("update_node: node {} not found in tenant: {}", id->String(), node.error().Message()));
  // The patch is laid over the stored properties because the node update is given the full set.
  // Stored {"a":1,"b":2} with patch {"b":3} gives {"a":1,"b":3}. The merge is shallow: a nested
  // object is replaced whole, and a null value is stored as null rather than removing the key.
  json merged;
  if (has_props) {
    merged = (*node)->Properties.is_object() ? (*node)->Properties : json::object();
    for (const auto& [k, v] : properties.items()) merged[k] = v;
  }
  auto approved = AutoApproves(ctx, rc.skill_name, ids->tenant);
  if (!approved.ok()) return approved.error();
  // A prompt can neither declassify a node nor change what identifies it
  // without an analyst: such an update is staged whatever the policy says.
  const bool lowers = !level.empty() && Rank(level) >= 0 && Rank(level) < Rank((*node)->TLP);
  if (!*approved || lowers || (has_props && TouchesIdentity(properties))) {
    PendingWrite w{.kind = "update", .tool = "update_node", .tlp = level, .node_id = id->String(),
                   .label = "update node " + id->String()};
    // The patch is staged, not the merged set. The commit step merges it into the node as it
    // stands then, so edits made to other properties in the meantime are kept.
    if (has_props) w.properties = properties;
    return Stage(ctx, rc, w);
  }
  if (Error e = RequireGraphWriter(ctx, db_, ids->actor, ids->tenant)) return e;
  graph::NodePatch p{.actor = ids->actor, .node = *id, .tenant = ids->tenant};
  // An unset field in the patch stands for "no change", so level and properties are filled in only
  // when the caller supplied them.
  if (!level.empty()) p.tlp = level;
  if (has_props) p.properties = merged;
  auto updated = graph::UpdateNode(ctx, db_, nullptr, p);
  if (!updated.ok()) return MapGraphErr(updated.error());
  Record(ctx, rc, ids->tenant, "GraphNode", *id);
  return WriteOutcome{true, id->String(), "updated " + (*node)->TypeName + " " + id->String()};
}

// The four keys are present even when their lists are empty, so a reader need not test for them.
json CommitResultJson(const CommitResult& r) {
  json created = json::array(), skipped = json::array(), edges = json::array();
  for (const auto& n : r.created) created.push_back({{"id", n.id}, {"type_name", n.type_name}, {"label", n.label}});
  for (const auto& n : r.skipped) skipped.push_back({{"kind", n.kind}, {"value", n.value}, {"reason", n.reason}});
  for (const auto& e : r.edges)
    edges.push_back({{"id", e.id}, {"type_name", e.type_name}, {"from_id", e.from_id}, {"to_id", e.to_id}});
  return {{"created", created}, {"skipped", skipped}, {"edges", edges}, {"graph_query", r.graph_query}};
}

// Runs three passes over the list: nodes, then edges, then updates, keeping list order within
// each. One failed write goes into skipped with its reason and the rest carry on, so there is no
// rollback and no overall error. An entry of any other kind is passed over without a mention.
// Permission is not checked here, so the caller must do it first, as ConfirmRun does.
CommitResult CommitPendingWrites(const Context& ctx, const data::Client& db, const std::vector<PendingWrite>& writes,
                                 const Uuid& actor, const Uuid& tenant, const SkillProvenance& prov) {
  CommitResult out;
  // Works on a copy of the shared provenance, so the resource id of one write never carries over
  // to the next.
  auto record = [&](const char* type, const Uuid& id) {
    SkillProvenance p = prov;
    p.resource_id = id;
    p.tenant_id = tenant;
    (void)RecordSkillProvenance(ctx, db, type, "graph:write", "", p);
  };
  for (const auto& w : writes) {
    if (w.kind != "node") continue;
    // An entry staged without a level is created as white, matching the default used when
    // proposing.
    graph::NewNode n{.type_name = w.type_name, .tlp = w.tlp.empty() ? "white" : w.tlp, .properties = w.properties,
                     .actor = actor, .tenant = tenant, .source_system = "skill"};
    auto node = graph::CreateNode(ctx, db, n);
    if (!node.ok()) {
      out.skipped.push_back({"node/" + w.type_name, w.label, node.error().Message()});
      continue;
    }
    record("GraphNode", (*node)->ID);
    out.created.push_back({(*node)->ID.String(), w.type_name, w.label});
  }
  for (const auto& w : writes) {
    if (w.kind != "edge") continue;
    // Staged ids come from stored JSON, so they are parsed again. A missing id reads as an empty
    // string and ends up in skipped like any other malformed one.
    auto from = Uuid::Parse(w.from_id), to = Uuid::Parse(w.to_id);
    if (!from.ok() || !to.ok()) {
      out.skipped.push_back({"edge/" + w.type_name, w.label, "edge references a malformed node id"});
      continue;
    }
    graph::NewEdge e{.actor = actor, .tenant = tenant, .from = *from, .to = *to, .type_name = w.type_name,
                     .confidence = w.confidence.empty() ? "moderate" : w.confidence, .source_type = "system"};
    auto edge = graph::CreateEdge(ctx, db, e);
    if (!edge.ok()) {
      out.skipped.push_back({"edge/" + w.type_name, w.label, edge.error().Message()});
      continue;
    }
    record("GraphEdge", (*edge)->ID);
    out.edges.push_back({(*edge)->ID.String(), w.type_name, from->String(), to->String()});
  }
  for (const auto& w : writes) {
    if (w.kind != "update") continue;
    auto id = Uuid::Parse(w.node_id);
    if (!id.ok()) {
      out.skipped.push_back({"update", w.label, "update references a malformed node id"});
      continue;
    }
    // Read again within the tenant, because the node may have changed or gone since staging. The
    // fresh copy also supplies the base for the merge and the type name for the result.
    auto node = db.GraphNode()
                    .Query()
                    .Where({data::graphnode::ID(*id), data::graphnode::Org.HasWith({data::tenant::ID(tenant)})})
                    .Only(ctx);
    if (!node.ok()) {
      out.skipped.push_back({"update", w.label,
                             fmt::format("update_node: node {} not found in tenant: {}", id->String(),
                                         node.error().Message())});
      continue;
    }
    graph::NodePatch p{.actor = actor, .node = *id, .tenant = tenant};
    if (!w.tlp.empty()) p.tlp = w.tlp;
    if (w.properties.is_object() && !w.properties.empty()) {
      // Same shallow merge as in DbGraphWriter::UpdateNode; a change to one needs the other to
      // follow, or a staged update would behave differently from a direct one.
      json merged = (*node)->Properties.is_object() ? (*node)->Properties : json::object();
      for (const auto& [k, v] : w.properties.items()) merged[k] = v;
      p.properties = merged;
    }
    auto updated = graph::UpdateNode(ctx, db, nullptr, p);
    if (!updated.ok()) {
      out.skipped.push_back({"update", w.label, updated.error().Message()});
      continue;
    }
    record("GraphNode", *id);
    // Updated nodes are listed under created as well. The type comes from the loaded node because
    // a staged update carries no type_name.
    out.created.push_back({id->String(), (*node)->TypeName, w.label});
  }
  return out;
}

// The mark a claimed run carries in its row's status.
constexpr char kConfirmed[] = "confirmed";

// Lets one caller commit a run and gives the others a conflict. The decision rests on the
// conditional update: of two callers arriving together, one changes a row and gets a count of 1,
// while the other matches nothing and gets 0. Splitting it into a read followed by a plain write
// would let both through.
Error ClaimRun(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant) {
  namespace run = data::run;
  auto confirmed = RunConfirmed(ctx, db, id.String(), tenant);
  if (!confirmed.ok()) return confirmed.error();
  // Only one claim turns the mark on.
  auto claimed = db.Run()
                     .Update()
                     .Where({run::ID(id), run::Tenant.HasWith({data::tenant::ID(tenant)}),
                             run::Or({run::Status.IsNil(), run::Status.NEQ(kConfirmed)})})
                     .SetStatus(kConfirmed)
                     .Save(ctx);
  if (!claimed.ok()) return Wrap(claimed.error(), "tavikadapter: claim run: ");
  // A count of 0 also covers a run that is not in this tenant. When RunConfirmed had already said
  // yes, the conflict is returned even if the update has just set the mark.
  if (*confirmed || *claimed == 0) return Errorf(ErrorKind::kConflict, "run {} is already confirmed", id.String());
  return Error();
}

// Undoes ClaimRun so the run can be claimed again. The status condition leaves a run with another
// status untouched, and matching no row is not an error, so calling it twice does no harm.
Error ReleaseRunClaim(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& tenant) {
  namespace run = data::run;
  auto n = db.Run()
               .Update()
               .Where({run::ID(id), run::Tenant.HasWith({data::tenant::ID(tenant)}), run::Status.EQ(kConfirmed)})
               .ClearStatus()
               .Save(ctx);
  if (!n.ok()) return Wrap(n.error(), "tavikadapter: release run claim: ");
  return Error();
}

// Returns an empty Error when the actor may write. No actor, an unknown user, a user of another
// tenant and missing rights share one refusal, so the caller cannot tell which applied. Database
// failures are kept apart and wrapped, so an outage does not look like a denial.
Error RequireGraphWriter(const Context& ctx, const data::Client& db, const Uuid& actor, const Uuid& tenant) {
  static const Error refused = NewError(ErrorKind::kForbidden, "write permission required");
  if (actor.IsNil()) return refused;
  auto user = db.User().Query().Where(data::user::ID(actor)).With(data::user::Tenant).Only(ctx);
  if (!user.ok()) return data::IsNotFound(user.error()) ? refused : Wrap(user.error(), "tavikadapter: load user: ");
  if (!(*user)->Edges.Tenant || (*user)->Edges.Tenant->ID != tenant) return refused;
  // The grants must be placed on the user before MayWriteGraph is called, as it receives nothing
  // but the user object.
  auto grants = accounts::LoadGrants(ctx, db, actor);
  if (!grants.ok()) return Wrap(grants.error(), "tavikadapter: load grants: ");
  (*user)->Edges.RoleAssignments = std::move(*grants);
  return accounts::MayWriteGraph(**user) ? Error() : refused;
}

// Replays a finished run's staged writes in the name of the confirming user, who becomes the actor
// in place of the one who started the run. Success means the run was claimed and processed; writes
// that failed individually are found in the result's skipped list.
Result<CommitResult> ConfirmRun(const Context& ctx, const data::Client& db, const std::string& run_id,
                                const Uuid& tenant, const Uuid& actor) {
  namespace run = data::run;
  auto id = Uuid::Parse(run_id);
  if (!id.ok()) return WithKind(ErrorKind::kInvalidInput, Wrap(id.error(), "tavikadapter: confirm run: "));
  auto row = db.Run().Query().Where({run::ID(*id), run::Tenant.HasWith({data::tenant::ID(tenant)})}).Only(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return Errorf(ErrorKind::kNotFound, "run {} not found", id->String());
    return Wrap(row.error(), "tavikadapter: confirm run: ");
  }
  // RunStatus tracks how the run is progressing, while the confirmation mark lives in the separate
  // Status field. Waiting for "done" matters because a run still in progress could stage more
  // writes after the list was read.
  if ((*row)->RunStatus != "done")
    return Errorf(ErrorKind::kConflict, "run {} is {}, not done", id->String(), (*row)->RunStatus);
  if (Error e = RequireGraphWriter(ctx, db, actor, tenant)) return e;
  // The claim comes after the checks so that a refused user or an unfinished run does not use it
  // up, and before the writes so that two confirmations cannot both replay them. It is kept even
  // if writes are skipped, so a second confirmation gets a conflict.
  if (Error e = ClaimRun(ctx, db, *id, tenant)) return e;
  std::vector<PendingWrite> writes;
  // A list that is not an array gives no writes, and entries that are not objects are dropped
  // without a skipped record. The run still ends up confirmed, with an empty result if nothing
  // remains.
  if ((*row)->PendingWrites.is_array())
    for (const auto& m : (*row)->PendingWrites)
      if (m.is_object()) writes.push_back(PendingWrite::FromMap(m));
  SkillProvenance prov{.source = "skill",
                       .skill_name = (*row)->SkillName,
                       .skill_version = (*row)->SkillVersion,
                       .run_id = id->String(),
                       .provider = (*row)->Provider};
  return CommitPendingWrites(ctx, db, writes, actor, tenant, prov);
}

}  // namespace nq::aiskills
