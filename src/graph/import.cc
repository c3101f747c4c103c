/*
 * Imports nodes and edges in bulk from typed items, CSV rows and STIX objects, and renders the
 * outcome as JSON. Nodes go first, in batches or windows through a HeldWrite whose transaction may
 * span several of them; edges follow in transactions of their own. A refused item becomes an error
 * line with its index, and the others go on. With an ImportJob, ids come from the item's index and
 * each commit advances the job, so a resumed job can ask which ids are stored and skip them.
 */
#include "graph/import.h"

#include "core/csv.h"
#include "core/strings.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "graph/batch.h"
#include "graph/edge_store.h"
#include "graph/import_job.h"
#include "graph/node_store.h"
#include "graph/schema_store.h"
#include "graph/stix/stix.h"
#include "graph/tlp.h"
#include "graph/types.h"
#include "graph/typedefs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <set>
#include <string_view>

namespace nq::graph {

namespace {

// Writes JSON text in pieces of about `kPiece` bytes to `write`, or into one
// string when there is no `write`.
class JsonPieces {
 public:
  // 64 << 10 is 65,536 bytes. It is a threshold and not a maximum: a piece is sent once the text
  // has reached it, so it can run over by the last item added.
  static constexpr size_t kPiece = size_t{64} << 10;
  explicit JsonPieces(const std::function<Error(std::string_view)>* write) : write_(write) {}
  std::string& text() { return out_; }
  // Without a writer this does nothing and the text keeps growing. With one, the buffer is sent
  // when large enough or when `last` is set. The view handed out is valid only during the call,
  // because the buffer is cleared and reused straight after.
  Error Flush(bool last = false) {
    if (!write_ || (!last && out_.size() < kPiece)) return Error();
    Error e = (*write_)(out_);
    out_.clear();
    return e;
  }

 private:
  // Borrowed, so the function must outlive this object; null means the text is collected in
  // `out_`.
  const std::function<Error(std::string_view)>* write_;
  std::string out_;
};

Error AppendIds(JsonPieces& to, const std::vector<Uuid>& ids) {
  // The reference stays good across Flush, which clears the same string in place. An empty list
  // gives "[]".
  std::string& out = to.text();
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += ids[i].String();
    out += '"';
    if (Error e = to.Flush()) return e;
  }
  out += ']';
  return Error();
}

// Works on its own copy: "threat-actor" becomes "threat_actor".
std::string Dashes(std::string s) {
  for (char& ch : s) {
    if (ch == '-') ch = '_';
  }
  return s;
}

// A missing key and a value that is not a string both give "", so callers need only test for
// empty.
std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The keys copied from a STIX object into its node, in this order.
constexpr std::array<const char*, 29> kCopiedKeys = {
    "name",          "description",       "created",           "modified",
    "valid_from",    "pattern",           "pattern_type",      "indicator_types",
    "identity_class", "is_family",        "malware_types",     "threat_actor_types",
    "sophistication", "resource_level",   "primary_motivation", "roles",
    "goals",         "aliases",           "tool_types",        "tool_version",
    "infrastructure_types", "labels",     "external_references", "kill_chain_phases",
    "created_by_ref", "first_seen",       "last_seen",         "first_observed",
    "last_observed"};

// The stricter of two levels; an unknown level counts as none.
const std::string& Stricter(const std::string& a, const std::string& b) {
  // A level's rank is its position in TLPLevels, which must run from the least strict to the
  // strictest. An unknown level ranks past the end and would beat all others, so it is sorted out
  // before the comparison.
  const auto& levels = TLPLevels();
  auto rank = [&](const std::string& l) { return std::find(levels.begin(), levels.end(), l) - levels.begin(); };
  const auto ra = rank(a), rb = rank(b);
  if (ra == static_cast<std::ptrdiff_t>(levels.size())) return b;
  if (rb == static_cast<std::ptrdiff_t>(levels.size())) return a;
  // On a tie `a` is kept. The result refers to one of the arguments; ObjectTLP passes a temporary,
  // which lives just long enough for its assignment to copy the text.
  return rb > ra ? b : a;
}

// The level of one marking reference: a standard TLP definition, or one of
// the bundle's own; "" when it names no TLP level.
std::string MarkingLevel(const nlohmann::json& ref, const STIXMapping& m) {
  if (!ref.is_string()) return "";
  const std::string& id = ref.get_ref<const std::string&>();
  // The standard definitions are asked first, so an entry of the bundle cannot change the level of
  // a standard id.
  if (std::string l = stix::TLPLevelOfMarkingRef(id); !l.empty()) return l;
  auto it = m.marking_tlp.find(id);
  return it == m.marking_tlp.end() ? std::string() : it->second;
}

// The strictest of the import's level and those of the object's markings,
// whole-object and granular (a granular marking covers part of what the node
// stores, so it binds the whole node).
std::string ObjectTLP(const nlohmann::json& obj, const STIXMapping& m) {
  // The import's level is the floor, and markings can only raise it. An import at "green" with
  // markings "white" and "amber" goes green, green, amber.
  std::string level = m.import_tlp;
  if (auto refs = obj.find("object_marking_refs"); refs != obj.end() && refs->is_array()) {
    for (const auto& ref : *refs) level = Stricter(level, MarkingLevel(ref, m));
  }
  if (auto gran = obj.find("granular_markings"); gran != obj.end() && gran->is_array()) {
    for (const auto& g : *gran) {
      // A malformed marking is passed over; it does not fail the object.
      if (!g.is_object()) continue;
      if (auto ref = g.find("marking_ref"); ref != g.end()) level = Stricter(level, MarkingLevel(*ref, m));
    }
  }
  return level;
}

// Builds the node in two steps: the listed keys are copied as they are, then the type decides the
// node's type name and the properties derived from it. `m` must already hold the bundle's
// markings, because the level is settled here.
STIXNodeInput MapSTIXNode(const nlohmann::json& obj, const std::string& type, const std::string& id,
                          const STIXMapping& m) {
  STIXNodeInput n;
  n.stix_id = id;
  n.tlp = ObjectTLP(obj, m);
  n.properties = nlohmann::json::object();
  for (const char* key : kCopiedKeys) {
    auto it = obj.find(key);
    // JSON nulls are left out, so a property that is present has a value.
    if (it != obj.end() && !it->is_null()) n.properties[key] = *it;
  }
  n.properties["stix_id"] = id;
  if (type == "campaign") {
    n.type_name = "stix_campaign";
  } else if (type == "identity") {
    n.type_name = "account";
    std::string name = Text(obj, "name");
    if (!name.empty()) n.properties["username"] = name;
  } else if (type == "indicator") {
    // A pattern that parses to a network or a host value becomes an "nbi" or "hbi" node with that
    // value. Any other pattern still gives an "indicator" node, whose pattern text was copied
    // above. IPv4 and IPv6 are both stored as "ip".
    stix::ParsedPattern p = stix::ParseIndicatorPattern(Text(obj, "pattern"));
    if (p.ok && p.node_type == "nbi") {
      n.type_name = "nbi";
      n.properties["value"] = p.value;
      n.properties["indicator_type"] = (p.indicator_type == "ipv4" || p.indicator_type == "ipv6") ? "ip" : p.indicator_type;
    } else if (p.ok && p.node_type == "hbi") {
      n.type_name = "hbi";
      n.properties["value"] = p.value;
      n.properties["hash_type"] = p.indicator_type;
    } else {
      n.type_name = "indicator";
    }
  } else if (type == "intrusion-set") {
    n.type_name = "cluster";
  } else {
    // Types without a rule of their own keep their name with underscores: "attack-pattern" becomes
    // "attack_pattern".
    n.type_name = Dashes(type);
  }
  return n;
}

}  // namespace

// True once the active schema version declares at least one node type, whichever it is. A schema
// that cannot be read or parsed, or has no active version, answers false. The lookup may create
// the tenant's schema.
bool STIXSchemaAdopted(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto schema = GetOrCreateSchema(ctx, db, tenant);
  if (!schema.ok()) return false;
  auto active = ActiveVersion(**schema);
  if (!active) return false;
  auto defs = ParseTypeDefinitions(active->TypeDefinitions);
  return defs.ok() && !defs->nodes.empty();
}

namespace {

// Both the string and the streamed form go through here, so they give the same text. `extra` is
// raw JSON members without the leading comma, and is not escaped. The first error from the writer
// ends the output.
Error WriteResult(const BulkResult& r, JsonPieces& to, bool errors_null, std::string_view extra) {
  std::string& out = to.text();
  out += fmt::format(R"({{"nodes_created":{},"edges_created":{},"node_ids":)", r.nodes_created(), r.edges_created());
  if (Error e = AppendIds(to, r.node_ids)) return e;
  out += R"(,"edge_ids":)";
  // null says that edges were not part of this import, while "[]" says that none were created.
  if (r.edges_unset) {
    out += "null";
  } else if (Error e = AppendIds(to, r.edge_ids)) {
    return e;
  }
  if (!r.errors.empty()) {
    out += R"(,"errors":[)";
    for (size_t i = 0; i < r.errors.size(); ++i) {
      if (i) out += ',';
      // Dumping the message as a JSON string adds the quotes and escapes.
      out += nlohmann::ordered_json(r.errors[i]).dump();
      if (Error e = to.Flush()) return e;
    }
    out += ']';
  } else if (errors_null) {
    out += R"(,"errors":null)";
  }
  if (!extra.empty()) {
    out += ',';
    out += extra;
  }
  out += '}';
  // The last flush sends what remains, however short.
  return to.Flush(true);
}

}  // namespace

std::string BulkResult::JsonText(bool errors_null, std::string_view extra) const {
  JsonPieces to(nullptr);
  // An id takes 39 bytes: 36 characters, two quotes and a comma. A thousand ids reserve 39,064
  // bytes plus `extra`; error texts are not counted and may make the string grow. With no writer,
  // nothing can fail below.
  to.text().reserve(64 + 39 * (node_ids.size() + edge_ids.size()) + extra.size());
  (void)WriteResult(*this, to, errors_null, extra);
  return std::move(to.text());
}

Error BulkResult::WriteJson(const std::function<Error(std::string_view)>& write, bool errors_null,
                            std::string_view extra) const {
  JsonPieces to(&write);
  return WriteResult(*this, to, errors_null, extra);
}

namespace {

// Sets `held` to advance the job of `to`, when there is one, in the
// transaction of each commit.
void FollowJob(HeldWrite& held, const ImportTarget& to) {
  ImportJob* job = to.job;
  if (!job) return;
  // The first hook runs inside the transaction, so the job's progress and the rows are committed
  // together or not at all; the second runs once the commit is done. The hooks keep the job's
  // pointer and a reference to `held`, so both must stay in place while writes go on.
  held.SetCommitHooks([job, &held](const data::Client& tx, size_t n) { return job->Advance(held.ctx(), tx, n); },
                      [job] { job->Committed(); });
}

// Writes one window of nodes as CreateNodesRawInIdOrder does; with a job,
// row k gets the job's id of node `index[k]`, and a row that a resumed job
// has already stored is answered with its id and not written again.
std::vector<Result<Uuid>> WriteNodeWindow(HeldWrite& held, BatchPacer& pacer, std::vector<PackedNode> rows,
                                          const std::vector<size_t>& index, const ImportTarget& to,
                                          const RawNodeOptions& opts) {
  if (!to.job) return CreateNodesRawInIdOrder(held, pacer, std::move(rows), to.actor, to.tenant, opts);
  std::vector<Uuid> ids(rows.size());
  // The id follows from the item's index alone, so a resumed run arrives at the ids of the first
  // one.
  for (size_t k = 0; k < rows.size(); ++k) ids[k] = to.job->ItemID("node", index[k]);
  std::set<Uuid> stored;
  if (to.job->resumed()) {
    auto found = to.job->Stored(held.ctx(), held.db(), ids);
    // When it is unknown what is stored, nothing is written and each row answers with the read's
    // error.
    if (!found.ok()) return std::vector<Result<Uuid>>(rows.size(), Result<Uuid>(found.error()));
    stored = std::move(*found);
  }
  if (stored.empty()) return CreateNodesRawInIdOrder(held, pacer, std::move(rows), to.actor, to.tenant, opts, &ids);
  std::vector<PackedNode> fresh;
  std::vector<Uuid> fresh_ids;
  std::vector<size_t> at;  // where each fresh row stands in `rows`
  // With rows 0 to 3 and row 1 already stored, `fresh` holds rows 0, 2 and 3 and `at` is {0, 2,
  // 3}, so made[1] belongs to row 2.
  for (size_t k = 0; k < rows.size(); ++k) {
    if (stored.count(ids[k])) continue;
    fresh.push_back(std::move(rows[k]));
    fresh_ids.push_back(ids[k]);
    at.push_back(k);
  }
  auto made = CreateNodesRawInIdOrder(held, pacer, std::move(fresh), to.actor, to.tenant, opts, &fresh_ids);
  std::vector<Result<Uuid>> out;
  out.reserve(ids.size());
  // Each row starts out as stored under its id; the results of the fresh rows then replace theirs.
  for (const Uuid& id : ids) out.emplace_back(id);
  for (size_t j = 0; j < at.size(); ++j) out[at[j]] = std::move(made[j]);
  return out;
}

}  // namespace

BulkResult BulkImport(const Context& ctx, const data::Client& db, const std::vector<BulkNodeInput>& nodes,
                      const std::vector<BulkEdgeInput>& edges, const ImportTarget& to) {
  BulkResult out;
  std::vector<NewNode> batch;
  // Runs parallel to the batch and gives each entry's index in the input, since refused items
  // leave gaps. The edges use it again once the nodes are done.
  std::vector<size_t> batch_index;
  // The batches share one transaction while no other writer waits, as the
  // CSV writer's do: each item's answer (node or error) is held until the
  // transaction that wrote it has committed.
  HeldWrite held(ctx, db);
  FollowJob(held, to);
  ImportJob* job = to.job;
  std::vector<std::pair<size_t, Result<std::shared_ptr<data::GraphNode>>>> held_answers;
  // Commits the held transaction and hands out its items' answers, each
  // node's texts in the order of the items. A failed commit turns the nodes
  // it held into errors.
  auto settle = [&] {
    // The commit comes first because its error decides the fate of the nodes it held; no id may be
    // reported before that.
    const Error lost = held.Commit();
    for (auto& [i, made] : held_answers) {
      if (auto why = HeldNodeError(made, lost)) {
        out.errors.push_back(fmt::format("node[{}]: {}", i, *why));
        continue;
      }
      out.node_ids.push_back((*made)->ID);
      // Set once the node is committed, as its own write.
      if (!nodes[i].semantic_label.empty()) {
        // Uses `db` and not the held transaction, which has ended. If this write fails the node
        // stays, so one item can appear both in the ids and in the errors.
        auto set = db.GraphNode().UpdateOneID((*made)->ID).SetSemanticLabel(nodes[i].semantic_label).Save(ctx);
        if (!set.ok()) {
          out.errors.push_back(fmt::format("node[{}]: semantic_label set failed: {}", i, set.error().Message()));
        }
      }
    }
    held_answers.clear();
  };
  auto write_nodes = [&] {
    if (batch.empty()) return;
    // Another writer waits, or the transaction has been open long enough.
    if (held.Due()) settle();
    // Without a job CreateNodes is given no ids. With one, `ids` is filled for the whole batch,
    // and only the entries not yet stored are passed on.
    if (!job) {
      auto made = CreateNodes(held, batch);
      for (size_t k = 0; k < made.size(); ++k) held_answers.emplace_back(batch_index[k], std::move(made[k]));
    } else {
      // The job's ids; the nodes a resumed job has stored are answered as written.
      std::vector<Uuid> ids;
      for (size_t i : batch_index) ids.push_back(job->ItemID("node", i));
      Result<std::set<Uuid>> stored = std::set<Uuid>();
      if (job->resumed()) stored = job->Stored(ctx, db, ids);
      std::vector<NewNode> fresh;
      std::vector<Uuid> fresh_ids;
      // A failed lookup leaves `fresh` empty, so nothing is written, and the loop below gives each
      // item the lookup's error.
      for (size_t k = 0; stored.ok() && k < batch.size(); ++k) {
        if (stored->count(ids[k])) continue;
        fresh.push_back(std::move(batch[k]));
        fresh_ids.push_back(ids[k]);
      }
      auto made = CreateNodes(held, fresh, &fresh_ids);
      for (size_t k = 0, j = 0; k < batch_index.size(); ++k) {
        if (!stored.ok()) {
          held_answers.emplace_back(batch_index[k], stored.error());
        } else if (stored->count(ids[k])) {
          // Carries only the id, the one field that settle reads. Settle then sets the semantic
          // label again, which covers a run that stopped between the commit and that write.
          auto node = std::make_shared<data::GraphNode>();
          node->ID = ids[k];
          held_answers.emplace_back(batch_index[k], std::move(node));
        } else {
          // `j` moves only for fresh items, because `made` has no entries for the stored ones.
          held_answers.emplace_back(batch_index[k], std::move(made[j++]));
        }
      }
    }
    batch.clear();
    batch_index.clear();
  };
  for (size_t i = 0; i < nodes.size() && !ctx.Err(); ++i) {
    const BulkNodeInput& in = nodes[i];
    if (in.type_name.empty()) {
      // The waiting items go first so that answers stay in input order: with items 0 and 1 good
      // and 2 without a type, the error of 2 is queued behind the answers of 0 and 1.
      write_nodes();
      held_answers.emplace_back(i, NewError(ErrorKind::kInvalidInput, "type_name is required"));
      continue;
    }
    NewNode n;
    n.type_name = in.type_name;
    n.tlp = in.tlp;
    n.properties = in.properties;
    n.first_observed = in.first_observed;
    n.last_observed = in.last_observed;
    n.actor = to.actor;
    n.tenant = to.tenant;
    n.source_system = "bulk_import";
    n.followups = to.followups;
    batch.push_back(std::move(n));
    batch_index.push_back(i);
    if (batch.size() >= kWriteBatch) write_nodes();
  }
  // A cancelled import stops here: what it holds is rolled back.
  if (!ctx.Err()) write_nodes();
  // Returns without settling. Items of earlier commits are already in `out`; those still held are
  // not reported.
  if (ctx.Err()) return out;
  // Must come before the edges, which are written outside the held transaction and could not find
  // end nodes that are still uncommitted in it.
  settle();

  std::vector<NewEdge> edge_batch;
  BeforeCommitHook advance;
  // Given to CreateEdges as its hook before the commit, so the job's count of edges moves in the
  // same transaction as the edges.
  if (job) advance = [&](const data::Client& tx, size_t n) { return job->Advance(ctx, tx, n); };
  auto write_edges = [&] {
    if (edge_batch.empty()) return;
    std::vector<Result<std::shared_ptr<data::GraphEdge>>> made;
    if (!job) {
      made = CreateEdges(ctx, db, edge_batch);
    } else {
      // As the nodes above.
      std::vector<Uuid> ids;
      for (size_t i : batch_index) ids.push_back(job->ItemID("edge", i));
      Result<std::set<Uuid>> stored = std::set<Uuid>();
      // The last argument makes the lookup ask for edges, not nodes.
      if (job->resumed()) stored = job->Stored(ctx, db, ids, true);
      std::vector<NewEdge> fresh;
      std::vector<Uuid> fresh_ids;
      for (size_t k = 0; stored.ok() && k < edge_batch.size(); ++k) {
        if (stored->count(ids[k])) continue;
        fresh.push_back(edge_batch[k]);
        fresh_ids.push_back(ids[k]);
      }
      auto fresh_made = CreateEdges(ctx, db, fresh, &fresh_ids, advance);
      // Skipped when the whole batch was stored before, since nothing was sent to be written.
      if (!fresh.empty()) job->Committed();
      for (size_t k = 0, j = 0; k < edge_batch.size(); ++k) {
        if (!stored.ok()) {
          made.emplace_back(stored.error());
        } else if (stored->count(ids[k])) {
          auto edge = std::make_shared<data::GraphEdge>();
          edge->ID = ids[k];
          made.emplace_back(std::move(edge));
        } else {
          made.push_back(std::move(fresh_made[j++]));
        }
      }
    }
    for (size_t k = 0; k < made.size(); ++k) {
      if (!made[k].ok()) {
        out.errors.push_back(fmt::format("edge[{}]: {}", batch_index[k], made[k].error().Message()));
        continue;
      }
      out.edge_ids.push_back((*made[k])->ID);
    }
    edge_batch.clear();
    batch_index.clear();
  };
  for (size_t i = 0; i < edges.size(); ++i) {
    const BulkEdgeInput& in = edges[i];
    std::string refused;
    auto from = Uuid::Parse(in.from_node_id);
    auto target = Uuid::Parse(in.to_node_id);
    // The first fault found is the one reported, in the order type, source, target. Whether the
    // nodes exist is left to the write.
    if (in.type_name.empty()) {
      refused = fmt::format("edge[{}]: type_name is required", i);
    } else if (!from.ok()) {
      refused = fmt::format("edge[{}]: invalid from_node_id", i);
    } else if (!target.ok()) {
      refused = fmt::format("edge[{}]: invalid to_node_id", i);
    }
    if (!refused.empty()) {
      // As with the nodes, the waiting edges go first to keep the errors in input order.
      write_edges();
      out.errors.push_back(std::move(refused));
      continue;
    }
    NewEdge e;
    e.actor = to.actor;
    e.tenant = to.tenant;
    e.from = *from;
    e.to = *target;
    e.type_name = in.type_name;
    e.confidence = in.confidence;
    e.source_type = in.source_type;
    e.properties = in.properties;
    edge_batch.push_back(std::move(e));
    batch_index.push_back(i);
    if (edge_batch.size() >= kWriteBatch) write_edges();
  }
  write_edges();
  return out;
}


CsvNodeWriter::CsvNodeWriter(const Context& ctx, const data::Client& db, const ImportTarget& to, BulkResult& out,
                             std::chrono::steady_clock::duration max_hold)
    : to_(to), out_(out), held_(ctx, db, max_hold) {
  // The hooks keep a reference to `held_`, so the writer must not move after construction.
  FollowJob(held_, to_);
  auto schema = GetOrCreateSchema(ctx, db, to.tenant);
  if (!schema.ok()) {
    // From here on no type is checked: one warning stands for the whole file, and the import
    // itself goes ahead.
    types_unread_ = true;
    undeclared_.warnings.push_back("node types not checked: loading org schema: " + schema.error().Message());
    return;
  }
  auto active = ActiveVersion(**schema);
  // With no active version `declared_` stays empty, so each type outside the base types will be
  // noted.
  if (!active) return;
  auto defs = ParseTypeDefinitions(active->TypeDefinitions);
  if (!defs.ok()) {
    types_unread_ = true;
    undeclared_.warnings.push_back("node types not checked: parsing active schema type_definitions: " +
                                   defs.error().Message());
    return;
  }
  for (const CustomNodeType& t : defs->nodes) declared_.insert(t.name);
}

// Only takes note; the row is imported all the same. `rows` counts each such row, while the texts
// stop at the job's limit for kept errors.
void CsvNodeWriter::NoteType(const CsvNodeRow& row) {
  const std::string& type = row.node.type_name;
  if (types_unread_ || IsBaseNodeType(type) || declared_.count(type)) return;
  ++undeclared_.rows;
  if (undeclared_.warnings.size() < ImportJob::kKeptErrors) {
    undeclared_.warnings.push_back(fmt::format("row[{}]: node type {} is not declared by the active schema", row.row,
                                               nlohmann::json(type).dump()));
  }
}

void CsvNodeWriter::Add(CsvNodeRow&& row) {
  NoteType(row);
  if (pending_.empty()) {
    // Write moves the vector away, so the room for a whole window is reserved anew at the start of
    // each one.
    pending_.reserve(kIdOrderWindow);
    pending_rows_.reserve(kIdOrderWindow);
  }
  pending_.push_back(PackedNode::Of(row.node.type_name, row.node.tlp, row.node.properties));
  pending_rows_.push_back(row.row);
  // A window is written as soon as it is full. What is left at the end waits for Flush.
  if (pending_.size() >= kIdOrderWindow) Write();
}

void CsvNodeWriter::Write() {
  if (pending_.empty()) return;
  RawNodeOptions opts;
  opts.source_system = "bulk_import";
  opts.followups = to_.followups;
  // The number of the row in the file serves as the job's index. Rows refused by the parser leave
  // gaps, so they do not shift the ids of later rows.
  std::vector<size_t> index(pending_rows_.begin(), pending_rows_.end());
  auto made = WriteNodeWindow(held_, pacer_, std::move(pending_), index, to_, opts);
  for (size_t k = 0; k < made.size(); ++k) {
    if (made[k].ok()) {
      out_.node_ids.push_back(*made[k]);
    } else {
      out_.errors.push_back(fmt::format("row[{}]: {}", pending_rows_[k], made[k].error().Message()));
    }
  }
  // Clearing brings the moved-from vector back to a known empty state, in step with
  // `pending_rows_`.
  pending_.clear();
  pending_rows_.clear();
}

// Counts records byte by byte and keeps its state between calls, so the file may be cut anywhere,
// even inside a quoted field. For a header line followed by nbi,"a, a newline and b", the newline
// within the quotes ends nothing: two records, one row.
void CsvRowCounter::Feed(std::string_view piece) {
  for (const char ch : piece) {
    if (quoted_) {
      // The meaning of a quote inside a quoted field depends on the next byte, which may only come
      // with the next piece; the flag carries the question over.
      if (quote_seen_) {
        quote_seen_ = false;
        if (ch == '"') continue;  // a doubled quote: still inside
        quoted_ = false;          // the quote closed the field; this byte follows it
      } else {
        if (ch == '"') quote_seen_ = true;
        continue;
      }
    }
    switch (ch) {
      case '\n':
        // Lines without content are not counted, and carriage returns are not content, so a blank
        // line ending in CR LF is passed over too.
        if (content_) ++records_;
        content_ = false;
        field_start_ = true;
        break;
      case '\r':
        break;
      case '"':
        content_ = true;
        // A quote opens a quoted field only at its start; in a"b it is an ordinary character.
        if (field_start_) quoted_ = true;
        field_start_ = false;
        break;
      case ',':
        content_ = true;
        field_start_ = true;
        break;
      case ' ':
      case '\t':
        content_ = true;
        break;  // leading blanks are skipped before a quoted field
      default:
        content_ = true;
        field_start_ = false;
    }
  }
}

int64_t CsvRowCounter::Rows() const {
  // A last record without a newline still counts. One record is the header, so a file with only a
  // header, like an empty one, has 0 rows.
  const int64_t records = records_ + ((content_ || quoted_) ? 1 : 0);
  return records > 0 ? records - 1 : 0;
}

// To be called after the last Add, since fewer rows than a window stay unwritten until then.
void CsvNodeWriter::Flush() { Write(); }

BulkResult BulkImportCSVNodes(const Context& ctx, const data::Client& db, const std::vector<CsvNodeRow>& rows,
                              const ImportTarget& to, UndeclaredTypeRows* undeclared) {
  BulkResult out;
  // CSV rows carry no edges, so the result shows null for them and not an empty list.
  out.edges_unset = true;
  CsvNodeWriter w(ctx, db, to, out);
  for (const CsvNodeRow& row : rows) w.Add(CsvNodeRow(row));
  w.Flush();
  if (undeclared) *undeclared = w.undeclared();
  return out;
}

// Returns an error only when the header is unusable. A bad row goes into `errors` and reading
// continues with the next, so good rows are emitted as they come, in file order.
Error ParseCSVNodes(std::string_view file, std::vector<std::string>& errors,
                    const std::function<void(CsvNodeRow&&)>& emit, const std::function<void(const char*)>& read_upto) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  // Left in place, the mark would stick to the first header cell, and a "type_name" there would
  // not be recognised.
  if (file.substr(0, kBOM.size()) == kBOM) file.remove_prefix(kBOM.size());
  CsvOptions opts;
  opts.trim_leading_space = true;
  CsvReader reader(file, opts);
  std::vector<std::string> header;
  if (Error e = reader.Read(header)) {
    return NewError(ErrorKind::kInvalidInput, "could not read CSV header: " + e.Message());
  }
  // " Type_Name " is thus accepted. The other headers become property names in this trimmed,
  // lower-case form.
  for (std::string& cell : header) cell = strings::Lower(strings::Trim(cell));
  int type_col = -1;
  int tlp_col = -1;
  for (size_t i = 0; i < header.size(); ++i) {
    // When both names occur, the later column gives the type and the earlier one is stored as a
    // property.
    if (header[i] == "type_name" || header[i] == "type") type_col = static_cast<int>(i);
    if (header[i] == "tlp") tlp_col = static_cast<int>(i);
  }
  if (type_col < 0) return NewError(ErrorKind::kInvalidInput, "CSV must have a 'type_name' or 'type' column");

  std::vector<std::string> record;
  // The header is row 1. The number counts records and not lines, so a quoted field with a newline
  // does not advance it twice.
  for (int n = 2;; ++n) {
    CsvNodeRow row;
    Error e = reader.Read(record);
    // The end of the file also arrives as an error, so it is tested before the others.
    if (e.Is(CsvEOF())) break;
    // Reports the position after each record, bad ones included, as a pointer into the caller's
    // text.
    if (read_upto) read_upto(file.data() + reader.Offset());
    if (e) {
      errors.push_back(fmt::format("row[{}]: {}", n, e.Message()));
      continue;
    }
    row.row = n;
    row.node.type_name = std::string(strings::Trim(record[type_col]));
    if (row.node.type_name.empty()) {
      errors.push_back(fmt::format("row[{}]: type_name is empty", n));
      continue;
    }
    row.node.tlp = tlp_col >= 0 ? std::string(strings::Trim(record[tlp_col])) : std::string();
    if (row.node.tlp.empty()) row.node.tlp = "white";
    row.node.properties = nlohmann::json::object();
    for (size_t i = 0; i < record.size() && i < header.size(); ++i) {
      if (static_cast<int>(i) == type_col || static_cast<int>(i) == tlp_col) continue;
      std::string_view v = strings::Trim(record[i]);
      // A blank cell gives no property at all. Other values stay text: 5 is stored as "5".
      if (v.empty()) continue;
      row.node.properties[header[i]] = std::string(v);
    }
    emit(std::move(row));
  }
  return Error();
}

// True for an object that names a TLP level, even when it has no id; it is then not recorded, as
// nothing could refer to it.
bool AddSTIXMarking(const nlohmann::json& obj, STIXMapping& out) {
  std::string level = stix::TLPLevelOfMarkingObject(obj);
  if (level.empty()) return false;
  if (std::string id = Text(obj, "id"); !id.empty()) out.marking_tlp[std::move(id)] = std::move(level);
  return true;
}

// Sorts one object into `out.nodes` or `out.rels`, or passes it over. ObjectTLP reads the markings
// collected in `out`, so AddSTIXMarking must have seen the bundle's definitions first; otherwise a
// level defined there would be missed.
void MapSTIXObject(const nlohmann::json& obj, STIXMapping& out) {
  if (!obj.is_object()) return;
  const std::string type = Text(obj, "type");
  const std::string id = Text(obj, "id");
  if (type.empty() || type == "bundle" || type == "sighting" || type == "language-content" ||
      type == "marking-definition") {
    return;
  }
  if (type == "relationship") {
    STIXRelInput r;
    r.stix_id = id;
    r.source_ref = Text(obj, "source_ref");
    r.target_ref = Text(obj, "target_ref");
    const std::string rel = Text(obj, "relationship_type");
    // "attributed-to" has a name of its own; the others only change their dashes, so
    // "communicates-with" becomes "communicates_with".
    r.type_name = rel == "attributed-to" ? "stix_attributed_to" : Dashes(rel);
    r.tlp = ObjectTLP(obj, out);
    out.rels.push_back(std::move(r));
    return;
  }
  out.nodes.push_back(MapSTIXNode(obj, type, id, out));
}

STIXMapping MapSTIXObjects(const Context& ctx, const data::Client& db, const std::vector<nlohmann::json>& objects,
                           const Uuid& tenant) {
  STIXMapping out;
  // Markings first: an object may name a definition that comes after it.
  for (const nlohmann::json& obj : objects) AddSTIXMarking(obj, out);
  for (const nlohmann::json& obj : objects) MapSTIXObject(obj, out);
  out.schema_adopted = STIXSchemaAdopted(ctx, db, tenant);
  return out;
}

STIXWriter::STIXWriter(const Context& ctx, const data::Client& db, const ImportTarget& to,
                       const std::string& source_system)
    : ctx_(ctx),
      db_(db),
      to_(to),
      source_system_(source_system.empty() ? "bulk_import" : source_system),
      held_(ctx, db) {
  // As in the CSV writer, the hooks refer to `held_`, which ties the writer to its place in
  // memory.
  FollowJob(held_, to_);
}

// The nodes a STIX import gathers before it writes them in the order of
// their ids, as many as the CSV import's: a mapped object packs to some 400
// bytes with its STIX id, several times a CSV row, but a bundle is read up
// to 50 MiB, so a window never holds more than one bundle's nodes (some
// 90,000 indicators, 40 MiB packed, in a bundle of 100,000 objects). One
// window for such a bundle walks the leaves of the indexes of random keys
// once instead of twice with half the window: a fifth less written, for
// some 15 MiB more at the peak.
constexpr size_t kSTIXWindow = kIdOrderWindow;

void STIXWriter::AddNode(STIXNodeInput&& n) {
  // Packed at once, so the JSON need not be kept while the window fills. The STIX id goes to a
  // parallel list for the errors and for the relationships.
  pending_.push_back(PackedNode::Of(n.type_name, n.tlp, n.properties));
  pending_stix_ids_.push_back(std::move(n.stix_id));
  if (pending_.size() >= kSTIXWindow) FlushNodes();
}

void STIXWriter::FlushNodes() {
  if (pending_.empty()) return;
  RawNodeOptions opts;
  opts.source_system = source_system_;
  opts.followups = to_.followups;
  std::vector<size_t> index(pending_.size());
  // Numbers run on across windows: after a first window of 3 nodes the next starts at 3. The job's
  // ids depend on them, so a resumed import must add the nodes in the same order.
  std::iota(index.begin(), index.end(), next_node_);
  auto made = WriteNodeWindow(held_, pacer_, std::move(pending_), index, to_, opts);
  for (size_t k = 0; k < made.size(); ++k) {
    std::string& stix_id = pending_stix_ids_[k];
    if (!made[k].ok()) {
      out_.result.errors.push_back(
          fmt::format("object[{}] ({}): {}", next_node_ + k, stix_id, made[k].error().Message()));
      // A failed node gets no entry in the map, so Finish will refuse the relationships that name
      // it.
      continue;
    }
    // When a STIX id occurs twice, both nodes are stored and relationships attach to the later
    // one. The text is moved only here, after its last use.
    out_.node_of_stix_id[std::move(stix_id)] = *made[k];
    out_.result.node_ids.push_back(*made[k]);
  }
  // Counted from the STIX ids because `pending_` was moved away above. Failed nodes count as well,
  // to keep the numbering equal to the input's.
  next_node_ += pending_stix_ids_.size();
  pending_.clear();
  pending_stix_ids_.clear();
}

// Answers one result per edge of the batch, in its order, by the same split as WriteNodeWindow.
// Without a resumed job nothing counts as stored and the whole batch is written.
std::vector<Result<Uuid>> STIXWriter::WriteEdgeBatch(const std::vector<RawEdge>& batch,
                                                     const BeforeCommitHook& advance) {
  ImportJob* job = to_.job;
  std::set<Uuid> stored;
  if (job && job->resumed()) {
    std::vector<Uuid> ids;
    for (const RawEdge& e : batch) ids.push_back(e.id);
    auto found = job->Stored(ctx_, db_, ids, true);
    if (!found.ok()) return std::vector<Result<Uuid>>(batch.size(), Result<Uuid>(found.error()));
    stored = std::move(*found);
  }
  std::vector<RawEdge> fresh;
  std::vector<size_t> at;
  for (size_t k = 0; k < batch.size(); ++k) {
    if (stored.count(batch[k].id)) continue;
    fresh.push_back(batch[k]);
    at.push_back(k);
  }
  std::vector<Result<Uuid>> out;
  out.reserve(batch.size());
  for (const RawEdge& e : batch) out.emplace_back(e.id);
  // Everything was stored before, so neither the pacer nor the job is told of a write.
  if (fresh.empty()) return out;
  pacer_.Start(fresh.size());
  auto made = CreateEdgesRaw(ctx_, db_, fresh, to_.actor, to_.tenant, advance);
  pacer_.Done();
  if (job) job->Committed();
  for (size_t j = 0; j < at.size(); ++j) out[at[j]] = std::move(made[j]);
  return out;
}

STIXImportResult STIXWriter::Finish() {
  // Relationships are resolved through the map this fills, so the last window of nodes must be
  // written first.
  FlushNodes();
  pacer_ = BatchPacer();  // relationships are written at a rate of their own
  std::vector<RawEdge> batch;
  std::vector<size_t> batch_index;
  ImportJob* job = to_.job;
  BeforeCommitHook advance;
  if (job) advance = [&](const data::Client& tx, size_t n) { return job->Advance(ctx_, tx, n); };
  auto write = [&] {
    if (batch.empty()) return;
    std::vector<Result<Uuid>> made = WriteEdgeBatch(batch, advance);
    for (size_t k = 0; k < made.size(); ++k) {
      if (made[k].ok()) {
        out_.result.edge_ids.push_back(*made[k]);
      } else {
        out_.result.errors.push_back(fmt::format("relationship[{}]: {}", batch_index[k], made[k].error().Message()));
      }
    }
    batch.clear();
    batch_index.clear();
  };
  for (size_t i = 0; i < rels_.size(); ++i) {
    const STIXRelInput& r = rels_[i];
    auto src = out_.node_of_stix_id.find(r.source_ref);
    auto dst = out_.node_of_stix_id.find(r.target_ref);
    if (src == out_.node_of_stix_id.end() || dst == out_.node_of_stix_id.end()) {
      // The waiting relationships are written before this error is added, which keeps the errors
      // in input order.
      write();
      out_.result.errors.push_back(fmt::format(
          "relationship[{}]: source or target not found in bundle (source={}, target={})", i, r.source_ref,
          r.target_ref));
      continue;
    }
    // The job's id comes from the relationship's place in the input, not in the batch, so refused
    // ones do not shift the others. Without a job the id is nil.
    batch.push_back(RawEdge{src->second, dst->second, r.type_name, r.tlp, job ? job->ItemID("edge", i) : Uuid()});
    batch_index.push_back(i);
    // The pacer is asked anew for each row because its batch size may change after a write.
    if (batch.size() >= pacer_.rows()) write();
  }
  write();
  rels_.clear();
  // The result is moved out, so the writer is spent after this call.
  return std::move(out_);
}

STIXImportResult BulkImportSTIX(const Context& ctx, const data::Client& db, const std::vector<STIXNodeInput>& nodes,
                                const std::vector<STIXRelInput>& rels, const ImportTarget& to,
                                const std::string& source_system) {
  STIXWriter w(ctx, db, to, source_system);
  // Copies each input because the writer takes it over; the caller's lists stay unchanged.
  for (const STIXNodeInput& n : nodes) w.AddNode(STIXNodeInput(n));
  for (const STIXRelInput& r : rels) w.AddRel(STIXRelInput(r));
  return w.Finish();
}

}  // namespace nq::graph
