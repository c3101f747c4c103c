// The writers of the query language: a mutation writes one node of the
// caller's tenant (found by id or by its upsert key, else created), its labels
// and its edges to nodes that exist; a delete archives what a node filter
// finds. Each runs in one transaction, so a failure leaves nothing of it
// written. Cluster governance may refuse a write or turn it into a pending
// change for the owners' review, with new rows written as drafts.
#include <fmt/format.h>

#include "core/linelog.h"
#include "core/strings.h"
#include "data/errors.h"
#include "data/gen/graph_schema.h"
#include "data/gen/pending_change.h"
#include "data/gen/tenant.h"
#include "graph/audit.h"
#include "graph/classify.h"
#include "graph/followups.h"
#include "graph/pendingchange.h"
#include "graph/provenance.h"
#include "graph/schema_store.h"
#include "graph/tlp.h"
#include "graph/txlock.h"
#include "nqql/exec_internal.h"
#include "nqql/governance.h"
#include "nqql/plan_sql.h"
#include "nqql/quote.h"
#include "nqql/sqlpath.h"

namespace nq::nqql {

// Carries out parsed mutation and delete expressions against the graph tables. ExecuteMutationDoc
// sorts the body with SortBody and checks it with CheckRules before a transaction opens. Inside
// it, WriteMutation finds the subject and the edge targets, asks for the governance decision, and
// only then writes node, labels and edges. Announcements and follow-ups wait until the transaction
// has succeeded. ExecuteDelete keeps the same order: find, check, then write. Errors travel back
// as values, and returning one from the transaction body is what undoes its writes.
std::string MutationTargetNotFound::Message() const {
  return fmt::format("target node {} not found ({})", Quote(Type), Cond);
}

// The two subject keys are in every answer, the other three only when set, so a reader must take a
// missing `queued` as false.
nlohmann::ordered_json MutationInfo::ToJson() const {
  nlohmann::ordered_json out{{"subject_created", SubjectCreated}, {"subject_id", SubjectID}};
  if (Queued) out["queued"] = true;
  if (!PendingChangeID.empty()) out["pending_change_id"] = PendingChangeID;
  if (SubjectDraft) out["subject_draft"] = true;
  return out;
}

// Walks down the path, making objects on the way, and stores the value as a string at the last
// segment. A non-object in the way is replaced: {"a":1} with path a, b and value x becomes
// {"a":{"b":"x"}}. An empty path changes nothing.
void SetNestedProp(nlohmann::json& obj, const std::vector<std::string>& path, const std::string& value) {
  if (path.empty()) return;
  if (!obj.is_object()) obj = nlohmann::json::object();
  nlohmann::json* cur = &obj;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    nlohmann::json& next = (*cur)[path[i]];
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
  }
  (*cur)[path.back()] = value;
}

namespace detail {
namespace gn = data::graphnode;

namespace {

constexpr std::string_view kAuditPayload = R"({"source":"nqql"})";

struct LabelOp {
  bool add = false;
  std::string key;
  std::string val;
};

// A mutation body sorted into what it sets.
struct Body {
  std::map<std::string, std::string> cols;  // filterable columns, later lines win
  nlohmann::json props = nlohmann::json::object();
  std::vector<LabelOp> labels;
  std::optional<Uuid> id;
  std::optional<Time> first_observed;
  std::optional<Time> last_observed;
  // Points into the MutationExpr that was sorted, so that expression must outlive the Body. Null
  // is accepted later only if the body gives an id.
  const PropCondition* upsert_key = nullptr;  // the first property line of one segment
};

// Null means that the body does not name the column, while an empty value gives a pointer to an
// empty string. Callers rely on the difference: an empty `note` clears the stored one, a missing
// `note` leaves it alone.
const std::string* Col(const Body& b, const char* name) {
  auto it = b.cols.find(name);
  return it == b.cols.end() ? nullptr : &it->second;
}

Error Permission(std::string msg) { return Error(std::make_shared<PermissionError>(std::move(msg))); }

// A list in messages: its items in square brackets, separated by blanks.
std::string ListText(const nlohmann::json& list) {
  std::string out = "[";
  for (const auto& v : list) {
    if (out.size() > 1) out += ' ';
    out += v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out + "]";
}

// Compares exactly, case included, and passes over entries that are not strings. CheckRules looks
// up lower-cased values, so a match needs a lower-case entry.
bool ListHas(const nlohmann::json& list, const std::string& want) {
  for (const auto& v : list) {
    if (v.is_string() && v.get<std::string>() == want) return true;
  }
  return false;
}

// Works on a copy and applies the lines in order, so a later line wins: adding `env` and then
// removing it leaves no `env`. A start value that is no object counts as having no labels.
nlohmann::json ApplyLabels(const nlohmann::json& start, const std::vector<LabelOp>& ops) {
  nlohmann::json out = start.is_object() ? start : nlohmann::json::object();
  for (const auto& op : ops) {
    if (op.add) {
      out[op.key] = op.val;
    } else {
      out.erase(op.key);
    }
  }
  return out;
}

// Sorts each line by the shape of its path: two segments led by `+label` or `-label` make a label
// operation, one segment naming a filterable column makes a column value, and the rest are
// properties. The path +label, Env with value Prod is stored as env and prod. Malformed ids and
// times are refused here, before the database is used.
Result<Body> SortBody(const MutationExpr& m) {
  Body b;
  for (const auto& c : m.Props) {
    if (c.Path.size() == 2 && (c.Path[0] == "+label" || c.Path[0] == "-label")) {
      const bool add = c.Path[0] == "+label";
      b.labels.push_back({add, strings::Lower(c.Path[1]), add ? strings::Lower(c.Value) : std::string()});
    } else if (c.Path.size() == 1 && IsFilterableColumn(c.Path[0])) {
      b.cols[c.Path[0]] = c.Value;
    } else {
      // The first one-segment property in text order becomes the upsert key; a nested path such as
      // a.b cannot. The line is stored as a property all the same.
      if (c.Path.size() == 1 && !b.upsert_key) b.upsert_key = &c;
      SetNestedProp(b.props, c.Path, c.Value);
    }
  }
  if (auto it = b.cols.find("id"); it != b.cols.end()) {
    auto id = Uuid::Parse(it->second);
    if (!id) return WithKind(ErrorKind::kInvalidInput, Wrap(id.error(), "invalid UUID for id field: "));
    b.id = *id;
    b.cols.erase(it);
  }
  for (const char* name : {"first_observed", "last_observed"}) {
    const std::string* v = Col(b, name);
    if (!v) continue;
    auto t = ParseTemporalValue(*v);
    if (!t) {
      return Error(std::make_shared<ArgumentError>(
          fmt::format("invalid {} value {} \u2014 {}", name, Quote(*v), t.error().Message())));
    }
    (std::string_view(name) == "first_observed" ? b.first_observed : b.last_observed) = *t;
  }
  return b;
}

// The TLP, semantic label and label rules of the caller and the tenant. The
// semantic label is lower-cased in place.
Error CheckRules(Run& run, const MutationExpr& m, Body& b) {
  if (const std::string* tlp = Col(b, "tlp")) {
    const auto admitted = graph::AllowedTLPs(run.caller.clearance);
    if (std::find(admitted.begin(), admitted.end(), *tlp) == admitted.end()) {
      return Permission(fmt::format("TLP violation: clearance {} does not permit assigning TLP {}",
                                    Quote(run.caller.clearance), Quote(*tlp)));
    }
  }
  auto sem = b.cols.find("semantic_label");
  const bool has_sem = sem != b.cols.end() && !sem->second.empty();
  // The schema is loaded only when there is something to check. An empty semantic label counts as
  // none, which lets a mutation clear it.
  if (b.labels.empty() && !has_sem) return {};
  auto schema = graph::GetOrCreateSchema(run.ctx, run.db, run.caller.tenant);
  if (!schema.ok()) return Wrap(schema.error(), "loading org schema for label validation: ");
  if (has_sem) {
    // Lower-cased through the iterator in the body itself, so the value that is checked is also
    // the one SetColumns stores.
    sem->second = strings::Lower(sem->second);
    const auto& allowed = (*schema)->AllowedSemanticLabels;
    if (allowed.is_object() && allowed.contains(m.NodeType)) {
      const auto& list = allowed.at(m.NodeType);
      if (list.is_array() && !list.empty() && !ListHas(list, sem->second)) {
        return Permission(fmt::format("semantic_label {} not allowed for {} (allowed: {})", Quote(sem->second),
                                      Quote(m.NodeType), ListText(list)));
      }
    }
  }
  const auto& allowed = (*schema)->AllowedLabels;
  // With no keys listed, labels are unrestricted. Otherwise an added key must be listed, and an
  // empty list leaves its values open: given {"env":["prod","dev"],"team":[]}, adding env=test or
  // owner=me is refused while team=blue passes.
  if (!allowed.is_object() || allowed.empty()) return {};
  for (const auto& op : b.labels) {
    // Removals are not checked, so a label whose key is not in the schema can still be taken off.
    if (!op.add) continue;
    if (!allowed.contains(op.key)) return Permission(fmt::format("label key {} not in allowed list", Quote(op.key)));
    const auto& list = allowed.at(op.key);
    if (list.is_array() && !list.empty() && !ListHas(list, op.val)) {
      return Permission(fmt::format("label value {} not allowed for key {} (allowed: {})", Quote(op.val),
                                    Quote(op.key), ListText(list)));
    }
  }
  return {};
}

// Base of the lookups of subjects and edge targets. Its tenant condition makes a node of another
// tenant look like a missing one, even by id. An archived node is passed over too, so an upsert on
// its key creates a new node.
data::GraphNodeQuery LiveNodesOfType(Run& run, const std::string& type) {
  return run.db.GraphNode()
      .Query()
      .Where(gn::Org.HasWith({data::tenant::ID(run.caller.tenant)}))
      .Where(gn::TypeName.EQ(type))
      .Where(gn::Archived.EQ(false));
}

// The node the mutation writes: by id (which must exist), else the oldest
// live node of the type whose upsert key property holds the value; null when
// the node is to be created.
Result<std::shared_ptr<data::GraphNode>> ResolveMutationSubject(Run& run, const MutationExpr& m, const Body& b) {
  // An id takes precedence over the upsert key, and a missing row is an error here, so a mutation
  // with an id never creates a node.
  if (b.id) {
    auto row = LiveNodesOfType(run, m.NodeType).Where(gn::ID(*b.id)).First(run.ctx);
    if (row.ok()) return row;
    if (data::IsNotFound(row.error())) return Errorf(ErrorKind::kNotFound, "node {} of type {} not found", b.id->String(), Quote(m.NodeType));
    return Wrap(row.error(), "looking up node by id: ");
  }
  if (!b.upsert_key) return NewError(ErrorKind::kInvalidInput, "mutation requires at least one JSONB property to use as upsert key");
  if (Error e = CheckPathSegment(b.upsert_key->Path[0])) return e;
  const std::string key = b.upsert_key->Path[0];
  const std::string value = b.upsert_key->Value;
  // Several live nodes may hold the same value. Ordering by creation time, then by id for equal
  // times, makes the choice definite.
  auto row = LiveNodesOfType(run, m.NodeType)
                 .Where(plan::NodeWhere(plan::PropertyTextEquals(key, value)))
                 .Order(gn::CreatedAt.Asc())
                 .Order(gn::ID.Asc())
                 .First(run.ctx);
  if (row.ok()) return row;
  // A success holding a null pointer is the signal to create, which WriteMutation tests.
  if (data::IsNotFound(row.error())) return std::shared_ptr<data::GraphNode>();
  return Wrap(row.error(), "looking up existing node: ");
}

std::string CondText(const PropCondition& c) {
  std::string path;
  for (const auto& seg : c.Path) path += (path.empty() ? "" : ".") + seg;
  return path + "=" + Quote(c.Value);
}

// One existing node per edge line, in line order.
Result<std::vector<std::shared_ptr<data::GraphNode>>> ResolveMutationEdgeTargets(Run& run, const MutationExpr& m) {
  std::vector<std::shared_ptr<data::GraphNode>> out;
  for (const auto& e : m.Edges) {
    // Result i belongs to edge line i and WriteMutation indexes by that, so a line without a
    // condition must end the call instead of being skipped.
    if (!e.TargetCond) {
      return Error(std::make_shared<ArgumentError>(
          fmt::format("edge {} needs a condition that names its {} target (for example {}.name = \"...\")",
                      Quote(e.EdgeType), Quote(e.TargetType), e.TargetType)));
    }
    // A target written with several conditions must meet them all.
    auto q = LiveNodesOfType(run, e.TargetType);
    std::vector<const PropCondition*> conds{&*e.TargetCond};
    for (const auto& c : e.TargetExtraConds) conds.push_back(&c);
    for (const PropCondition* c : conds) {
      auto p = plan::NodeCondition(*c);
      if (!p) return p.error();
      q.Where(plan::NodeWhere(*p));
    }
    auto row = q.Order(gn::CreatedAt.Asc()).Order(gn::ID.Asc()).First(run.ctx);
    if (!row.ok()) {
      if (data::IsNotFound(row.error())) {
        // A missing target ends the mutation rather than being created. The message names the
        // first condition, even when extra ones narrowed the search.
        return Error(std::make_shared<MutationTargetNotFound>(e.TargetType, CondText(*e.TargetCond)));
      }
      return Wrap(row.error(), "looking up target node: ");
    }
    out.push_back(std::move(*row));
  }
  return out;
}

// The state a queued update proposes.
nlohmann::json ProposedSnapshot(const data::GraphNode* node, const nlohmann::json& merged, const Body& b,
                                const std::string& fallback_tlp) {
  // Built in three layers, each over the last: defaults, the stored node, the body. If the stored
  // note is a and the body sets only `namespace`, the snapshot keeps note a and takes the new
  // namespace. Nothing is saved here.
  nlohmann::json out{{"tlp", fallback_tlp}, {"properties", merged}, {"semantic_label", ""}, {"namespace", ""},
                     {"note", ""}};
  nlohmann::json labels = nlohmann::json::object();
  if (node) {
    out["tlp"] = node->TLP;
    out["semantic_label"] = node->SemanticLabel;
    out["namespace"] = node->Namespace;
    out["note"] = node->Note;
    labels = node->Labels;
  }
  // An empty TLP in the body keeps the one below it, whereas an empty semantic label, namespace or
  // note replaces the stored text.
  if (const std::string* tlp = Col(b, "tlp"); tlp && !tlp->empty()) out["tlp"] = *tlp;
  for (const char* name : {"semantic_label", "namespace", "note"}) {
    if (const std::string* v = Col(b, name)) out[name] = *v;
  }
  out["labels"] = ApplyLabels(labels, b.labels);
  return out;
}

// The column values a write sets on the node, for a create or an update.
template <class B>
Error SetColumns(B& w, const Body& b) {
  // Columns the body does not name are left as the builder has them, so an update keeps their
  // stored values. An unreadable verdict returns an error before the caller saves.
  if (const std::string* tlp = Col(b, "tlp")) w.SetTLP(*tlp);
  if (b.first_observed) w.SetFirstObserved(*b.first_observed);
  if (b.last_observed) w.SetLastObserved(*b.last_observed);
  if (const std::string* v = Col(b, "namespace")) w.SetNamespace(*v);
  if (const std::string* v = Col(b, "note")) w.SetNote(*v);
  if (const std::string* v = Col(b, "semantic_label")) w.SetSemanticLabel(*v);
  if (const std::string* v = Col(b, "verdict")) {
    auto verdict = ParseVerdict(*v);
    if (!verdict) return verdict.error();
    w.SetVerdict(*verdict);
  }
  return {};
}

struct Written {
  Subgraph g;
  bool created = false;
  bool queued = false;
  std::shared_ptr<data::PendingChange> change;  // the queued review, if any
  pendingchange::QueueInput queue_input;
};

// Steps that read and write, inside the mutation's transaction.
Result<Written> WriteMutation(Run& run, const MutationExpr& m, const Body& b) {
  const Uuid& tenant = run.caller.tenant;
  const Uuid& actor = run.caller.actor;
  // Subject and targets are found before anything is written, because the governance decision
  // needs both; an unknown target therefore fails the mutation early.
  auto subject = ResolveMutationSubject(run, m, b);
  if (!subject) return subject.error();
  auto targets = ResolveMutationEdgeTargets(run, m);
  if (!targets) return targets.error();
  std::shared_ptr<data::GraphNode> node = *subject;
  const auto decision =
      GovernanceForMutation(run.ctx, run.db, *targets, tenant, actor, node ? node->ID : Uuid());
  if (decision.decision == clusterown::Decision::Deny) {
    return Permission("cluster ownership: only members of the owning group can modify nodes in this cluster");
  }
  Written out;
  // Review does not stop the write: a new node and the edges are saved as drafts, while an
  // existing node stays as it is and its proposed state goes into the pending change.
  out.queued = decision.decision == clusterown::Decision::Review;
  out.created = !node;
  std::optional<nlohmann::json> before;
  std::optional<nlohmann::json> after;
  if (node) {
    before = pendingchange::SnapshotNode(node.get());
    const nlohmann::json old_props = node->Properties.is_object() ? node->Properties : nlohmann::json::object();
    nlohmann::json merged = old_props;
    // SetProperties receives the whole object, so merging onto the stored one is what keeps the
    // top-level keys the body does not mention.
    for (const auto& [k, v] : b.props.items()) merged[k] = v;
    if (out.queued) {
      after = ProposedSnapshot(node.get(), merged, b, "white");
    } else {
      auto u = node->Update().SetProperties(merged);
      if (Error e = SetColumns(u, b)) return e;
      auto saved = u.Save(run.ctx);
      if (!saved) return Wrap(saved.error(), b.id ? "updating node by id: " : "updating node: ");
      node = std::move(*saved);
      graph::RecordPropertyChanges(run.ctx, run.db, old_props, merged, "manual", actor, tenant, node->ID);
    }
  } else {
    // The white TLP is a starting value, which SetColumns overrides below when the body names one.
    auto c = run.db.GraphNode()
                 .Create()
                 .SetTypeName(m.NodeType)
                 .SetTLP("white")
                 .SetOrgID(tenant)
                 .SetDraft(out.queued)
                 .SetSourceSystem(gn::SourceSystem("nqql_mutation"));
    if (!actor.IsNil()) c.SetCreatedByID(actor);
    if (!b.props.empty()) c.SetProperties(b.props);
    if (Error e = SetColumns(c, b)) return e;
    auto saved = c.Save(run.ctx);
    if (!saved) return Wrap(saved.error(), "creating node: ");
    node = std::move(*saved);
    // A new cluster gets its owner within the same transaction. An error from that step is logged
    // and does not fail the mutation, and a nil id skips the audit entry.
    if (m.NodeType == "cluster") {
      auto own = clusterown::BootstrapOwner(run.ctx, run.db, tenant, actor, node->ID);
      if (!own.ok()) {
        linelog::Bare(fmt::format("[cluster] auto-owner bootstrap for cluster {} failed: {}", node->ID.String(),
                                  own.error().Message()));
      } else if (!own->IsNil()) {
        graph::WriteAuditLog(run.db, "create", "ClusterOwnership", actor, tenant, *own, kAuditPayload);
      }
    }
  }
  // The operations apply to the labels of the row just saved, as `node` was replaced above. For a
  // queued update they are already in the `after` snapshot, so the live labels stay untouched.
  if (!b.labels.empty() && !out.queued) {
    auto saved = node->Update().SetLabels(ApplyLabels(node->Labels, b.labels)).Save(run.ctx);
    if (!saved) return Wrap(saved.error(), "updating labels: ");
    node = std::move(*saved);
  }
  const std::string verb = out.created ? "create" : "update";
  graph::WriteAuditLog(run.db, out.queued ? "queue_" + verb : verb, "GraphNode", actor, tenant, node->ID,
                       kAuditPayload);
  std::vector<std::string> draft_edges;
  for (size_t i = 0; i < m.Edges.size(); ++i) {
    const auto& line = m.Edges[i];
    nlohmann::json props = nlohmann::json::object();
    for (const auto& c : line.EdgeProps) SetNestedProp(props, c.Path, c.Value);
    // Out makes the subject the source of the edge and the target its destination; otherwise the
    // two change places.
    const bool out_dir = line.Dir == Direction::Out;
    auto c = run.db.GraphEdge()
                 .Create()
                 .SetTypeName(line.EdgeType)
                 .SetOrgID(tenant)
                 .SetDraft(out.queued)
                 .SetFromNodeID(out_dir ? node->ID : (*targets)[i]->ID)
                 .SetToNodeID(out_dir ? (*targets)[i]->ID : node->ID);
    if (!props.empty()) c.SetProperties(props);
    auto edge = c.Save(run.ctx);
    if (!edge) return Wrap(edge.error(), fmt::format("creating edge {}: ", Quote(line.EdgeType)));
    // The answer names the edge's ends, as every executor's edges do.
    (*edge)->Edges.FromNode = out_dir ? node : (*targets)[i];
    (*edge)->Edges.ToNode = out_dir ? (*targets)[i] : node;
    if (out.queued) draft_edges.push_back((*edge)->ID.String());
    graph::WriteAuditLog(run.db, out.queued ? "queue_create" : "create", "GraphEdge", actor, tenant, (*edge)->ID,
                         kAuditPayload);
    out.g.Edges.push_back(std::move(*edge));
  }
  // Must be filled before the node is moved into the answer below, since the id and the draft flag
  // are read from it.
  MutationInfo info;
  info.SubjectCreated = out.created;
  info.SubjectID = node->ID.String();
  if (out.queued) {
    pendingchange::QueueInput in;
    in.change_type = out.created ? "create_node" : "update_properties";
    in.target = node;
    in.cluster_id = decision.cluster_id;
    in.actor_id = actor;
    in.tenant_id = tenant;
    in.before = std::move(before);
    in.after = std::move(after);
    in.draft_edge_ids = std::move(draft_edges);
    in.notify_owners = run.caller.notify_owners;
    // Announced once the transaction has committed, never for a change that
    // was rolled back.
    auto change = pendingchange::Queue(run.db, nullptr, run.ctx, in);
    if (!change.ok()) return Wrap(change.error(), "queueing change for cluster review: ");
    out.change = *change;
    out.queue_input = std::move(in);
    info.Queued = true;
    info.PendingChangeID = (*change)->ID.String();
    info.SubjectDraft = node->Draft;
  }
  out.g.Nodes.push_back(std::move(node));
  out.g.Mutation = std::move(info);
  return out;
}

}  // namespace

Result<Subgraph> ExecuteMutationDoc(Run& run, const Expr* e) {
  const auto* m = e ? e->As<MutationExpr>() : nullptr;
  if (!m) {
    return Errorf(ErrorKind::kInvalidInput, "mutation block must contain a mutation expression, got {}",
                  ExprTypeName(e));
  }
  auto body = SortBody(*m);
  if (!body) return body.error();
  if (Error err = CheckRules(run, *m, *body)) return err;
  Result<Written> done = Error();
  Error err = data::WithTx(run.db, run.ctx, [&](data::Tx& tx) -> Error {
    data::Client db = tx.GetClient();
    // Two upserts of one key take turns, so that the second finds the node the
    // first made (SQLite's write lock, held from the start, does this alone).
    if (!body->id && body->upsert_key) {
      // The separator \x1f keeps the parts apart: without it, type ab with key c and type a with
      // key bc would share a lock. The lock has to come before WriteMutation looks for the node,
      // or two runs could both find none and both create one.
      const std::string key = "nqql-upsert\x1f" + run.caller.tenant.String() + "\x1f" + m->NodeType + "\x1f" +
                              body->upsert_key->Path[0] + "\x1f" + body->upsert_key->Value;
      if (Error e = graph::LockKeyInTx(tx, run.ctx, key)) return e;
    }
    Run in_tx(run.ctx, db, run.caller);
    done = WriteMutation(in_tx, *m, *body);
    // The error has to be returned, not just left in `done`, for the transaction to be rolled
    // back.
    return done.ok() ? Error() : done.error();
  });
  if (err) return err;
  if (done->change) pendingchange::AnnounceQueued(run.caller.hub, *done->change, done->queue_input);
  // Follow-up work is offered for new live nodes; updates and drafts get none.
  if (done->created && !done->queued && !done->g.Nodes.empty()) {
    graph::OfferFollowup(run.caller.followups, graph::NodeFollowup::Kind::kMatch, run.caller.tenant, Uuid(),
                         done->g.Nodes[0]->ID);
  }
  return std::move(done->g);
}

// Finding, checking and archiving share one transaction, so a failure at one node leaves the
// others unarchived too. A filter that finds nothing gives an empty answer, not an error.
Result<Subgraph> ExecuteDelete(Run& run, const Expr* e) {
  const auto* d = e ? e->As<DeleteExpr>() : nullptr;
  if (!d) return Errorf(ErrorKind::kInvalidInput, "expected DeleteExpr, got {}", ExprTypeName(e));
  const plan::NodeScan scan = plan::ScanOf(d->Filter);
  Subgraph out;
  Error err = data::WithTx(run.db, run.ctx, [&](data::Tx& tx) -> Error {
    data::Client db = tx.GetClient();
    Run in_tx(run.ctx, db, run.caller);
    auto found = RunScan(in_tx, scan);
    if (!found) return Wrap(found.error(), "delete filter: ");
    auto& nodes = found->Nodes;
    // Nodes of no tenant or of another one are dropped silently before the ownership check, so
    // they neither fail the delete nor show in the answer.
    std::erase_if(nodes, [&](const auto& n) {
      auto org = n->FkGraphNodeOrg();
      return !org || *org != run.caller.tenant;
    });
    if (nodes.empty()) return {};
    const Uuid& actor = run.caller.actor;
    // Admins skip the ownership check. For others it covers the whole list before the first node
    // is archived, so one refusal refuses the delete.
    if (!clusterown::IsActorAdmin(run.ctx, db, actor)) {
      for (const auto& n : nodes) {
        if (Error refused = CheckClusterOwnership(run.ctx, db, run.caller.tenant, n->ID, actor)) return refused;
      }
    }
    for (const auto& n : nodes) {
      if (Error failed = db.GraphNode().UpdateOneID(n->ID).SetArchived(true).Exec(run.ctx)) {
        return Wrap(failed, fmt::format("archiving node {}: ", n->ID.String()));
      }
      graph::WriteAuditLog(db, "delete", "GraphNode", actor, run.caller.tenant, n->ID, kAuditPayload);
    }
    out.Nodes = std::move(nodes);
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace detail
}  // namespace nq::nqql
