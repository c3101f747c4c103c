#include "graph/adjacency.h"

#include "core/metrics.h"
#include "core/scheduler.h"
#include "data/migrate/kept_state.h"
#include "data/driver/driver.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "graph/read_generation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>

namespace nq::graph {
namespace gn = data::graphnode;
namespace ge = data::graphedge;

size_t AdjacencyUuidHash::operator()(const Uuid& u) const noexcept {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, u.bytes().data(), 8);
  std::memcpy(&b, u.bytes().data() + 8, 8);
  return static_cast<size_t>((a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
}

namespace {

namespace drv = data::driver;

constexpr const char* kChanges = "graph_adjacency_changes";
// The kinds of the change record's rows.
constexpr int64_t kNodeChange = 0, kEdgeChange = 1, kResetMark = 2, kPruneMark = 3;
// More changes than this since an index's update: a scan is cheaper than
// loading them one by one.
constexpr size_t kMaxChanges = 20000;
// Ids per statement when changed rows are loaded again.
constexpr size_t kLoadBatch = 1000;
// A tenant too large for the budget is scanned again only after this.
constexpr auto kTooLargeRetry = std::chrono::minutes(10);

size_t SlotOf(const std::vector<uint32_t>& slots, const std::vector<Uuid>& ids, const Uuid& id) {
  const size_t mask = slots.size() - 1;
  size_t i = AdjacencyUuidHash{}(id) & mask;
  while (slots[i] != 0 && ids[slots[i] - 1] != id) i = (i + 1) & mask;
  return i;
}

std::optional<uint32_t> Find(const std::vector<uint32_t>& slots, const std::vector<Uuid>& ids, const Uuid& id) {
  if (slots.empty()) return std::nullopt;
  const uint32_t s = slots[SlotOf(slots, ids, id)];
  if (s == 0) return std::nullopt;
  return s - 1;
}

// Makes room for one more id: at most half the slots are taken, and a table
// grown is filled a quarter to a half.
void Reserve(std::vector<uint32_t>& slots, const std::vector<Uuid>& ids) {
  if (!slots.empty() && 2 * (ids.size() + 1) <= slots.size()) return;
  size_t n = 16;
  while (n < 2 * (ids.size() + 1)) n <<= 1;
  slots.assign(n, 0);
  for (uint32_t k = 0; k < ids.size(); ++k) slots[SlotOf(slots, ids, ids[k])] = k + 1;
}

// Adds an id at the end of `ids`, with its slot.
void Append(std::vector<uint32_t>& slots, std::vector<Uuid>& ids, const Uuid& id) {
  Reserve(slots, ids);
  slots[SlotOf(slots, ids, id)] = static_cast<uint32_t>(ids.size() + 1);
  ids.push_back(id);
}

}  // namespace

std::optional<uint32_t> TenantAdjacency::Node(const Uuid& id) const {
  if (auto n = Find(core_->node_slots, core_->node_ids, id)) return n;
  if (new_node_numbers_.empty()) return std::nullopt;
  auto it = new_node_numbers_.find(id);
  if (it == new_node_numbers_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> TenantAdjacency::EdgeNumber(const Uuid& id) const {
  if (!new_edge_numbers_.empty()) {
    auto it = new_edge_numbers_.find(id);
    if (it != new_edge_numbers_.end()) return it->second;
  }
  return Find(core_->edge_slots, core_->edge_ids, id);
}

std::optional<uint32_t> TenantAdjacency::Type(std::string_view name) const {
  auto it = type_ids_.find(std::string(name));
  if (it == type_ids_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::optional<Uuid> CellID(const data::driver::CellView& c) {
  if (c.type == data::driver::CellView::Text) {
    auto id = Uuid::Parse(c.data);
    if (id.ok()) return *id;
    return std::nullopt;
  }
  if (c.type == data::driver::CellView::Blob && c.data.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), c.data.data(), 16);
    return Uuid(b);
  }
  return std::nullopt;
}

bool CellTrue(const data::driver::CellView& c) {
  switch (c.type) {
    case data::driver::CellView::Bool: return c.b;
    case data::driver::CellView::Int: return c.i != 0;
    case data::driver::CellView::Text: return c.data == "t" || c.data == "true" || c.data == "1";
    default: return false;
  }
}

std::string_view CellText(const data::driver::CellView& c) {
  return c.type == data::driver::CellView::Text ? c.data : std::string_view();
}

size_t ColumnAt(const std::vector<std::string>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return columns.size();
}

uint8_t Flags(const data::driver::RowView& row, size_t archived, size_t draft) {
  return (CellTrue(row.At(archived)) ? TenantAdjacency::kArchived : 0) |
         (CellTrue(row.At(draft)) ? TenantAdjacency::kDraft : 0);
}

// One node or edge row as the index keeps it; its texts are the row's.
struct Row {
  Uuid id;
  std::optional<Uuid> org, from, to, consortium;
  std::string_view type, tlp;
  uint8_t flags = 0;
};

// Every row of a node query (drafts included), with what the index keeps.
template <class Query>
Error EachNode(const Context& all, Query query, const std::function<void(const Row&)>& fn) {
  namespace gn = data::graphnode;
  query.AddFields({gn::FieldID, gn::OrgColumn, gn::FieldTypeName, gn::FieldArchived, gn::FieldDraft, gn::FieldTLP,
                   gn::ConsortiumColumn});
  return query.EachRow(all, [&](const data::driver::RowView& row, const std::vector<std::string>& columns) -> Error {
    const size_t id = ColumnAt(columns, gn::FieldID), org = ColumnAt(columns, gn::OrgColumn),
                 type = ColumnAt(columns, gn::FieldTypeName), archived = ColumnAt(columns, gn::FieldArchived),
                 draft = ColumnAt(columns, gn::FieldDraft), tlp = ColumnAt(columns, gn::FieldTLP),
                 consortium = ColumnAt(columns, gn::ConsortiumColumn);
    if (std::max({id, org, type, archived, draft, tlp, consortium}) >= row.size()) {
      return NewError("adjacency: node columns missing");
    }
    auto node = CellID(row.At(id));
    if (!node) return NewError("adjacency: node id unreadable");
    fn(Row{*node, CellID(row.At(org)), std::nullopt, std::nullopt, CellID(row.At(consortium)),
           CellText(row.At(type)), CellText(row.At(tlp)), Flags(row, archived, draft)});
    return Error();
  });
}

// Every row of an edge query (drafts included); an edge without one of its
// ends has no `from` or `to`.
template <class Query>
Error EachEdge(const Context& all, Query query, const std::function<void(const Row&)>& fn) {
  namespace ge = data::graphedge;
  query.AddFields({ge::FieldID, ge::OrgColumn, ge::FromNodeColumn, ge::ToNodeColumn, ge::FieldTypeName,
                   ge::FieldArchived, ge::FieldDraft, ge::FieldTLP, ge::ConsortiumColumn});
  return query.EachRow(all, [&](const data::driver::RowView& row, const std::vector<std::string>& columns) -> Error {
    const size_t id = ColumnAt(columns, ge::FieldID), org = ColumnAt(columns, ge::OrgColumn),
                 from = ColumnAt(columns, ge::FromNodeColumn), to = ColumnAt(columns, ge::ToNodeColumn),
                 type = ColumnAt(columns, ge::FieldTypeName), archived = ColumnAt(columns, ge::FieldArchived),
                 draft = ColumnAt(columns, ge::FieldDraft), tlp = ColumnAt(columns, ge::FieldTLP),
                 consortium = ColumnAt(columns, ge::ConsortiumColumn);
    if (std::max({id, org, from, to, type, archived, draft, tlp, consortium}) >= row.size()) {
      return NewError("adjacency: edge columns missing");
    }
    auto edge = CellID(row.At(id));
    if (!edge) return NewError("adjacency: edge id unreadable");
    fn(Row{*edge, CellID(row.At(org)), CellID(row.At(from)), CellID(row.At(to)), CellID(row.At(consortium)),
           CellText(row.At(type)), CellText(row.At(tlp)), Flags(row, archived, draft)});
    return Error();
  });
}

}  // namespace

// Builds the rows of a core: a scan's, or an index's folded.
class CoreBuilder {
 public:
  explicit CoreBuilder(AdjacencyCore& c) : c_(c) {}

  std::optional<uint32_t> Node(const Uuid& id) const { return Find(c_.node_slots, c_.node_ids, id); }
  uint32_t AddNode(const Uuid& id, const AdjacencyAttr& attr) {
    Append(c_.node_slots, c_.node_ids, id);
    c_.node_attr.push_back(attr);
    return static_cast<uint32_t>(c_.node_ids.size() - 1);
  }
  void AddEdge(const Uuid& id, uint32_t from, uint32_t to, const AdjacencyAttr& attr) {
    Append(c_.edge_slots, c_.edge_ids, id);
    c_.edge_from.push_back(from);
    c_.edge_to.push_back(to);
    c_.edge_attr.push_back(attr);
  }

  // The compressed rows, each node's edges in the order of their numbers.
  void Finish() {
    const size_t n = c_.node_ids.size();
    auto rows = [&](const std::vector<uint32_t>& end, std::vector<uint32_t>& at, std::vector<uint32_t>& list) {
      at.assign(n + 1, 0);
      for (uint32_t v : end) ++at[v + 1];
      for (size_t i = 0; i < n; ++i) at[i + 1] += at[i];
      list.assign(end.size(), 0);
      std::vector<uint32_t> next(at.begin(), at.end() - 1);
      for (uint32_t e = 0; e < end.size(); ++e) list[next[end[e]]++] = e;
    };
    rows(c_.edge_from, c_.out_at, c_.out_edges);
    rows(c_.edge_to, c_.in_at, c_.in_edges);
    size_t b = sizeof(AdjacencyCore);
    b += c_.node_ids.size() * (sizeof(Uuid) + sizeof(AdjacencyAttr));
    b += (c_.node_slots.size() + c_.edge_slots.size()) * sizeof(uint32_t);
    b += c_.edge_ids.size() * (sizeof(Uuid) + 2 * sizeof(uint32_t) + sizeof(AdjacencyAttr));
    b += (c_.out_at.size() + c_.in_at.size() + c_.out_edges.size() + c_.in_edges.size()) * sizeof(uint32_t);
    c_.bytes = b;
  }

 private:
  AdjacencyCore& c_;
};

// Fills a tenant's index: the rows of a scan into a new core, or an
// update's changes beside the core.
class AdjacencyBuilder {
 public:
  explicit AdjacencyBuilder(TenantAdjacency& a) : a_(a) {
    if (a_.consortia_.empty()) a_.consortia_.push_back(Uuid());
    for (uint32_t c = 1; c < a_.consortia_.size(); ++c) consortium_ids_.emplace(a_.consortia_[c], c);
  }

  uint32_t Type(std::string_view name) {
    auto [it, fresh] = a_.type_ids_.try_emplace(std::string(name), static_cast<uint32_t>(a_.types_.size()));
    if (fresh) a_.types_.emplace_back(name);
    return it->second;
  }
  uint8_t TLP(std::string_view name) {
    for (size_t i = 0; i < a_.tlps_.size(); ++i) {
      if (a_.tlps_[i] == name) return static_cast<uint8_t>(i);
    }
    a_.tlps_.emplace_back(name);
    return static_cast<uint8_t>(a_.tlps_.size() - 1);
  }
  uint32_t Consortium(const std::optional<Uuid>& id) {
    if (!id) return 0;
    auto [it, fresh] = consortium_ids_.try_emplace(*id, static_cast<uint32_t>(a_.consortia_.size()));
    if (fresh) a_.consortia_.push_back(*id);
    return it->second;
  }
  AdjacencyAttr Attr(const Row& r) { return {Type(r.type), Consortium(r.consortium), r.flags, TLP(r.tlp)}; }

  // A scan: every row goes into a new core.
  void ScanNode(const Row& r) {
    if (!scan_.Node(r.id)) scan_.AddNode(r.id, Attr(r));
  }
  void ScanEdge(const Row& r) {
    const AdjacencyAttr attr = Attr(r);
    const uint32_t f = ScanEnd(*r.from), t = ScanEnd(*r.to);
    scan_.AddEdge(r.id, f, t, attr);
  }
  void FinishScan() {
    scan_.Finish();
    a_.core_nodes_ = static_cast<uint32_t>(core_->node_ids.size());
    a_.core_edges_ = static_cast<uint32_t>(core_->edge_ids.size());
    a_.core_ = std::move(core_);
  }

  // An update: the tenant's own node, added or brought up to date.
  void PutNode(const Row& r) {
    const AdjacencyAttr attr = Attr(r);
    if (auto n = a_.Node(r.id)) {
      SetNode(*n, attr);
    } else {
      AddNode(r.id, attr);
    }
  }
  // A node that is not (or no longer) the tenant's: kept as another
  // tenant's while an edge may still end at it.
  void ForeignNode(const Uuid& id) {
    if (auto n = a_.Node(id)) SetNode(*n, {Type(""), 0, TenantAdjacency::kForeign, TLP("")});
  }
  // An end that is not one of the tenant's nodes is kept as another
  // tenant's, which no walk of the tenant's own nodes admits.
  uint32_t End(const Uuid& id) {
    if (auto n = a_.Node(id)) return *n;
    return AddNode(id, {Type(""), 0, TenantAdjacency::kForeign, TLP("")});
  }
  // One of the tenant's edges with both ends, added or brought up to date;
  // an edge given other ends is taken out and added anew.
  void PutEdge(const Uuid& id, const Uuid& from, const Uuid& to, const AdjacencyAttr& attr) {
    const uint32_t f = End(from), t = End(to);
    if (auto e = a_.EdgeNumber(id)) {
      const bool gone = a_.EdgeFlags(*e) & TenantAdjacency::kGone;
      if (a_.EdgeFrom(*e) == f && a_.EdgeTo(*e) == t) {
        if (gone) --a_.gone_;
        SetEdge(*e, attr);
        return;
      }
      if (!gone) RemoveEdge(*e);
    }
    const uint32_t e = static_cast<uint32_t>(a_.edges());
    a_.new_edge_ids_.push_back(id);
    a_.new_from_.push_back(f);
    a_.new_to_.push_back(t);
    a_.new_edges_.push_back(attr);
    a_.new_edge_numbers_[id] = e;
    a_.more_out_[f].push_back(e);
    a_.more_in_[t].push_back(e);
  }
  // An edge deleted or no longer the tenant's: no walk reads it.
  void RemoveEdge(const Uuid& id) {
    if (auto e = a_.EdgeNumber(id); e && !(a_.EdgeFlags(*e) & TenantAdjacency::kGone)) RemoveEdge(*e);
  }

  // After an update: the changes folded into a new core once they are more
  // than an eighth of the rows (or a quarter of the edges are gone).
  void FinishUpdate() {
    const size_t rows = a_.core_nodes_ + a_.core_edges_;
    if (a_.changes() > std::max<size_t>(4096, rows / 8) || a_.gone_ > a_.edges() / 4 + 64) {
      Fold();
      return;
    }
    size_t b = a_.node_changed_.size() + a_.edge_changed_.size();
    b += a_.new_node_ids_.size() * (2 * sizeof(Uuid) + sizeof(AdjacencyAttr) + 3 * sizeof(void*));
    b += a_.new_edge_ids_.size() * (2 * sizeof(Uuid) + 4 * sizeof(uint32_t) + sizeof(AdjacencyAttr) + 3 * sizeof(void*));
    b += (a_.node_over_.size() + a_.edge_over_.size()) * (sizeof(uint32_t) + sizeof(AdjacencyAttr) + 3 * sizeof(void*));
    b += (a_.more_out_.size() + a_.more_in_.size()) * (sizeof(uint32_t) + sizeof(std::vector<uint32_t>) + 3 * sizeof(void*));
    for (const auto& t : a_.types_) b += 2 * (t.size() + sizeof(std::string)) + 2 * sizeof(void*);
    b += a_.consortia_.size() * sizeof(Uuid) + sizeof(TenantAdjacency);
    a_.changes_bytes_ = b;
  }

  void Record(AdjacencyRecordAt at) { a_.record_ = std::move(at); }

 private:
  uint32_t ScanEnd(const Uuid& id) {
    if (auto n = scan_.Node(id)) return *n;
    return scan_.AddNode(id, {Type(""), 0, TenantAdjacency::kForeign, TLP("")});
  }
  uint32_t AddNode(const Uuid& id, const AdjacencyAttr& attr) {
    const uint32_t n = static_cast<uint32_t>(a_.nodes());
    a_.new_node_ids_.push_back(id);
    a_.new_nodes_.push_back(attr);
    a_.new_node_numbers_[id] = n;
    return n;
  }
  void SetNode(uint32_t n, const AdjacencyAttr& attr) {
    Set(n, a_.core_nodes_, a_.new_nodes_, a_.node_changed_, a_.node_over_, attr);
  }
  void SetEdge(uint32_t e, const AdjacencyAttr& attr) {
    Set(e, a_.core_edges_, a_.new_edges_, a_.edge_changed_, a_.edge_over_, attr);
  }
  // A row added since the core is changed where it is; one of the core's is
  // marked and kept beside it.
  static void Set(uint32_t i, uint32_t core, std::vector<AdjacencyAttr>& added, std::vector<uint8_t>& changed,
                  std::unordered_map<uint32_t, AdjacencyAttr>& over, const AdjacencyAttr& attr) {
    if (i >= core) {
      added[i - core] = attr;
      return;
    }
    if (changed.empty()) changed.assign(core, 0);
    changed[i] = 1;
    over[i] = attr;
  }
  void RemoveEdge(uint32_t e) {
    AdjacencyAttr gone = a_.EdgeAt(e);
    gone.flags = TenantAdjacency::kGone;
    SetEdge(e, gone);
    ++a_.gone_;
  }
  // Every node (in its number) and every edge not gone into a new core.
  void Fold() {
    auto core = std::make_shared<AdjacencyCore>();
    CoreBuilder c(*core);
    for (uint32_t n = 0; n < a_.nodes(); ++n) c.AddNode(a_.NodeID(n), a_.NodeAt(n));
    for (uint32_t e = 0; e < a_.edges(); ++e) {
      const AdjacencyAttr& attr = a_.EdgeAt(e);
      if (!(attr.flags & TenantAdjacency::kGone)) c.AddEdge(a_.EdgeID(e), a_.EdgeFrom(e), a_.EdgeTo(e), attr);
    }
    c.Finish();
    TenantAdjacency folded;
    folded.core_ = std::move(core);
    folded.core_nodes_ = static_cast<uint32_t>(folded.core_->node_ids.size());
    folded.core_edges_ = static_cast<uint32_t>(folded.core_->edge_ids.size());
    folded.types_ = std::move(a_.types_);
    folded.type_ids_ = std::move(a_.type_ids_);
    folded.tlps_ = std::move(a_.tlps_);
    folded.consortia_ = std::move(a_.consortia_);
    folded.record_ = std::move(a_.record_);
    a_ = std::move(folded);
    FinishUpdate();
  }

  TenantAdjacency& a_;
  std::unordered_map<Uuid, uint32_t, AdjacencyUuidHash> consortium_ids_;
  std::shared_ptr<AdjacencyCore> core_ = std::make_shared<AdjacencyCore>();
  CoreBuilder scan_{*core_};
};

namespace {

// The names of the change record's triggers on SQLite and on PostgreSQL.
constexpr std::array<const char*, 6> kSqliteTriggers = {
    "graph_adjacency_nodes_ai", "graph_adjacency_nodes_au", "graph_adjacency_nodes_ad",
    "graph_adjacency_edges_ai", "graph_adjacency_edges_au", "graph_adjacency_edges_ad"};
constexpr std::array<const char*, 8> kPgTriggers = {
    "graph_adjacency_nodes_i", "graph_adjacency_nodes_u", "graph_adjacency_nodes_d", "graph_adjacency_nodes_t",
    "graph_adjacency_edges_i", "graph_adjacency_edges_u", "graph_adjacency_edges_d", "graph_adjacency_edges_t"};

template <size_t N>
std::string Names(const std::array<const char*, N>& names) {
  std::string out;
  for (const char* n : names) out += (out.empty() ? "'" : ", '") + std::string(n) + "'";
  return out;
}

// The columns whose change a walk can see, per table, and the tenant column.
struct Watched {
  const char* table;
  const char* org;
  std::vector<const char*> columns;  // beyond the id and the tenant
  int64_t kind;
};
const std::array<Watched, 2>& WatchedTables() {
  namespace gn = data::graphnode;
  namespace ge = data::graphedge;
  static const std::array<Watched, 2> w = {
      Watched{gn::Table, gn::OrgColumn,
              {gn::FieldTypeName, gn::FieldArchived, gn::FieldDraft, gn::FieldTLP, gn::ConsortiumColumn},
              kNodeChange},
      Watched{ge::Table, ge::OrgColumn,
              {ge::FieldTypeName, ge::FieldArchived, ge::FieldDraft, ge::FieldTLP, ge::ConsortiumColumn,
               ge::FromNodeColumn, ge::ToNodeColumn},
              kEdgeChange}};
  return w;
}

struct ChangeRead {
  bool usable = true;   // every trigger of the record is there
  bool rescan = false;  // a mark past the index, or too many changes: scan
  AdjacencyRecordAt at;  // where the record was read up to
  std::vector<Uuid> nodes, edges;
};

// "xmin:xmax:xip,xip,..." of pg_current_snapshot().
bool ParseSnapshot(const std::string& text, AdjacencyRecordAt& at) {
  const size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return false;
  try {
    at.at = std::stoll(text.substr(0, a));
    at.xmax = std::stoll(text.substr(a + 1, b - a - 1));
  } catch (...) {
    return false;
  }
  at.running = "{" + text.substr(b + 1) + "}";
  return true;
}

std::string TriggerCount(bool pg) {
  return pg ? std::string("(SELECT count(*) FROM pg_trigger WHERE tgrelid IN ('graph_nodes'::regclass, "
                          "'graph_edges'::regclass) AND tgname IN (") + Names(kPgTriggers) + ") AND tgenabled <> 'D')"
            : std::string("(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (") +
                  Names(kSqliteTriggers) + "))";
}

bool AllTriggers(bool pg, int64_t n) {
  return n == static_cast<int64_t>(pg ? kPgTriggers.size() : kSqliteTriggers.size());
}

// Where the record stands now, and whether its triggers are all there.
Result<ChangeRead> ChangesNow(const Context& ctx, drv::Driver& d, bool pg) {
  static const std::string pg_now = "SELECT pg_current_snapshot()::text, " + TriggerCount(true);
  static const std::string sqlite_now =
      std::string("SELECT (SELECT coalesce(max(seq), 0) FROM ") + kChanges + "), " + TriggerCount(false);
  const std::string& q = pg ? pg_now : sqlite_now;
  auto r = d.Query(ctx, q, {});
  if (!r.ok()) return r.error();
  if (r->rows.size() != 1 || r->rows[0].size() != 2) return NewError("adjacency: change record unreadable");
  const auto* triggers = std::get_if<int64_t>(&r->rows[0][1]);
  if (!triggers) return NewError("adjacency: change record unreadable");
  ChangeRead out;
  out.usable = AllTriggers(pg, *triggers);
  if (pg) {
    const auto* snap = std::get_if<std::string>(&r->rows[0][0]);
    if (!snap || !ParseSnapshot(*snap, out.at)) return NewError("adjacency: change record unreadable");
  } else {
    const auto* at = std::get_if<int64_t>(&r->rows[0][0]);
    if (!at) return NewError("adjacency: change record unreadable");
    out.at.at = *at;
  }
  return out;
}

// The tenant's changes since `a`: on SQLite those after its `seq`; on
// PostgreSQL those of the transactions its snapshot did not see (running
// then, or begun since), read in one statement with the snapshot they are
// read under.
Result<ChangeRead> ChangesSince(const Context& ctx, drv::Driver& d, bool pg, const AdjacencyRecordAt& a,
                                const Uuid& tenant) {
  static const std::string limit = " LIMIT " + std::to_string(kMaxChanges + 1);
  ChangeRead out;
  Result<drv::ResultSet> r = NewError("unread");
  size_t first = 0;  // the first column of the changes
  if (pg) {
    static const std::string since =
        "SELECT s.snap, s.triggers, c.seq, c.kind, c.row_id::text, c.mark FROM (SELECT "
        "pg_current_snapshot()::text AS snap, " + TriggerCount(true) +
        " AS triggers) s LEFT JOIN LATERAL (SELECT seq, kind, row_id, mark FROM " + kChanges +
        " WHERE (xid >= $1::text::xid8 OR xid = ANY($2::text::xid8[])) AND (tenant = $3::uuid OR kind >= 2)" + limit +
        ") c ON true";
    r = d.Query(ctx, since, {std::to_string(a.xmax), a.running, tenant.String()});
    if (!r.ok()) return r.error();
    if (r->rows.empty() || r->rows[0].size() != 6) return NewError("adjacency: change record unreadable");
    const auto* snap = std::get_if<std::string>(&r->rows[0][0]);
    const auto* triggers = std::get_if<int64_t>(&r->rows[0][1]);
    if (!snap || !triggers || !ParseSnapshot(*snap, out.at)) return NewError("adjacency: change record unreadable");
    out.usable = AllTriggers(true, *triggers);
    first = 2;
  } else {
    auto now = ChangesNow(ctx, d, false);
    if (!now.ok()) return now.error();
    out = std::move(*now);
    if (out.at.at == a.at) return out;
    static const std::string since = std::string("SELECT seq, kind, row_id, mark FROM ") + kChanges +
                                     " WHERE seq > ? AND seq <= ? AND (tenant = ? OR kind >= 2)" + limit;
    r = d.Query(ctx, since, {a.at, out.at.at, tenant.String()});
    if (!r.ok()) return r.error();
  }
  if (!out.usable) return out;
  if (r->rows.size() > kMaxChanges) {
    out.rescan = true;
    return out;
  }
  std::set<Uuid> nodes, edges;
  for (const auto& row : r->rows) {
    if (row.size() != first + 4) return NewError("adjacency: change record unreadable");
    if (std::holds_alternative<std::monostate>(row[first])) continue;  // no change (PostgreSQL's outer row)
    const auto* kind = std::get_if<int64_t>(&row[first + 1]);
    if (!kind) return NewError("adjacency: change record unreadable");
    if (*kind == kResetMark || *kind == kPruneMark) {
      // A prune mark names what may be gone: on SQLite the first change
      // kept, on PostgreSQL the first transaction whose changes may be kept.
      // An index that had read all before it lost nothing.
      const auto* mark = std::get_if<int64_t>(&row[first + 3]);
      if (*kind == kResetMark || !mark || *mark > a.at + (pg ? 0 : 1)) {
        out.rescan = true;
        return out;
      }
      continue;
    }
    const auto* text = std::get_if<std::string>(&row[first + 2]);
    if (!text) return NewError("adjacency: change record unreadable");
    auto id = Uuid::Parse(*text);
    if (!id.ok()) return NewError("adjacency: change record unreadable");
    (*kind == kNodeChange ? nodes : edges).insert(*id);
  }
  out.nodes.assign(nodes.begin(), nodes.end());
  out.edges.assign(edges.begin(), edges.end());
  return out;
}

// The index of `a` with the rows of `changes` loaded again; none when an
// edge of the tenant lost an end.
Result<std::shared_ptr<const TenantAdjacency>> Update(const Context& ctx, const data::Client& db,
                                                      const TenantAdjacency& a, const Uuid& tenant,
                                                      const ChangeRead& changes) {
  namespace gn = data::graphnode;
  namespace ge = data::graphedge;
  const Context all = data::intercept::WithDrafts(ctx);
  auto next = std::make_shared<TenantAdjacency>(a);
  AdjacencyBuilder b(*next);
  auto in_batches = [](const std::vector<Uuid>& ids, const std::function<Error(std::vector<Uuid>)>& fn) -> Error {
    for (size_t at = 0; at < ids.size(); at += kLoadBatch) {
      std::vector<Uuid> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                             ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kLoadBatch)));
      if (Error e = fn(std::move(part))) return e;
    }
    return Error();
  };
  auto load_nodes = [&](const std::vector<Uuid>& ids) {
    return in_batches(ids, [&](std::vector<Uuid> part) -> Error {
      std::set<Uuid> missing(part.begin(), part.end());
      Error e = EachNode(all, db.GraphNode().Query().Where(gn::ID.In(part)), [&](const Row& r) {
        missing.erase(r.id);
        if (r.org == tenant) {
          b.PutNode(r);
        } else {
          b.ForeignNode(r.id);
        }
      });
      if (e) return e;
      for (const Uuid& id : missing) b.ForeignNode(id);  // deleted
      return Error();
    });
  };
  if (Error e = load_nodes(changes.nodes)) return Wrap(e, "reading changed nodes for the adjacency index: ");
  bool endless = false;
  std::vector<Uuid> ends;  // ends of changed edges the index does not hold yet
  // The changed edges, put in once their ends are known (the row's texts
  // last only as long as the statement's row: their numbers are kept).
  struct Changed {
    Uuid id, from, to;
    AdjacencyAttr attr;
  };
  std::vector<Changed> kept;
  Error e = in_batches(changes.edges, [&](std::vector<Uuid> part) -> Error {
    std::set<Uuid> missing(part.begin(), part.end());
    Error err = EachEdge(all, db.GraphEdge().Query().Where(ge::ID.In(part)), [&](const Row& r) {
      missing.erase(r.id);
      if (r.org != tenant) {
        b.RemoveEdge(r.id);
        return;
      }
      if (!r.from || !r.to) {
        endless = true;
        return;
      }
      for (const Uuid& end : {*r.from, *r.to}) {
        if (!next->Node(end)) ends.push_back(end);
      }
      kept.push_back({r.id, *r.from, *r.to, b.Attr(r)});
    });
    if (err) return err;
    for (const Uuid& id : missing) b.RemoveEdge(id);  // deleted
    return Error();
  });
  if (e) return Wrap(e, "reading changed edges for the adjacency index: ");
  if (endless) return std::shared_ptr<const TenantAdjacency>();
  // An end not in the index is a node written after the scan whose change
  // is not in this read yet, or another tenant's.
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  if (Error err = load_nodes(ends)) return Wrap(err, "reading changed nodes for the adjacency index: ");
  for (const Changed& c : kept) b.PutEdge(c.id, c.from, c.to, c.attr);
  b.FinishUpdate();
  return std::shared_ptr<const TenantAdjacency>(std::move(next));
}

}  // namespace

Result<std::shared_ptr<const TenantAdjacency>> BuildTenantAdjacency(const Context& ctx, const data::Client& db,
                                                                    const Uuid& tenant) {
  namespace gn = data::graphnode;
  namespace ge = data::graphedge;
  drv::Driver& d = *db.config().driver;
  const bool pg = db.dialect() == drv::Dialect::Postgres;
  // Where the change record stands before the scan: a change the scan
  // misses is read from there by the next update.
  auto now = ChangesNow(ctx, d, pg);
  if (!now.ok()) return Wrap(now.error(), "reading the adjacency change record: ");
  if (!now->usable) return std::shared_ptr<const TenantAdjacency>();
  // Every row, drafts too: the walks apply the draft rule themselves.
  const Context all = data::intercept::WithDrafts(ctx);
  auto index = std::make_shared<TenantAdjacency>();
  AdjacencyBuilder b(*index);
  Error err = EachNode(all, db.GraphNode().Query().Where(gn::Org.HasWith({data::tenant::ID(tenant)})),
                       [&](const Row& r) { b.ScanNode(r); });
  if (err) return Wrap(err, "reading nodes for the adjacency index: ");
  bool endless = false;  // an edge without one of its ends
  err = EachEdge(all, db.GraphEdge().Query().Where(ge::Org.HasWith({data::tenant::ID(tenant)})), [&](const Row& r) {
    if (!r.from || !r.to) {
      endless = true;
      return;
    }
    b.ScanEdge(r);
  });
  if (err) return Wrap(err, "reading edges for the adjacency index: ");
  if (endless) return std::shared_ptr<const TenantAdjacency>();
  b.FinishScan();
  b.FinishUpdate();
  b.Record(std::move(now->at));
  return std::shared_ptr<const TenantAdjacency>(std::move(index));
}

std::shared_ptr<const TenantAdjacency> AdjacencyIndex::Current(const Context& ctx, const data::Client& db,
                                                               const Uuid& tenant) {
  if (max_bytes_ == 0) return nullptr;
  // Walks apply the draft filter from the rows' flags; any other
  // interceptor may change what a statement finds.
  if (data::intercept::GraphNodeTraversers(db) == data::intercept::Traversers::kOther ||
      data::intercept::GraphEdgeTraversers(db) == data::intercept::Traversers::kOther) {
    return nullptr;
  }
  auto generation = tags_.Generation(ctx, db);  // none inside a transaction
  if (!generation) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<nq::Mutex> building;
  {
    nq::MutexLock lock(mu_);
    Entry& e = entries_[tenant];
    if (e.generation == *generation) return Use(e);
    // A one-off walk does not pay for a scan: the tenant is built by the
    // second walk that finds no index.
    if (!e.index && (!e.seen || now < e.too_large_until)) {
      e.seen = true;
      e.used = ++clock_;
      ++counts_.fallbacks;
      return nullptr;
    }
    building = e.building;
  }
  // One update or build per tenant at a time; a walk that waited finds the
  // index the other one made when the generation has not moved since.
  nq::MutexLock one(*building);
  std::shared_ptr<const TenantAdjacency> old;
  AdjacencyRecordAt record;
  {
    nq::MutexLock lock(mu_);
    auto it = entries_.find(tenant);
    if (it != entries_.end()) {
      if (it->second.generation == *generation) return Use(it->second);
      old = it->second.index;
      record = it->second.record;
    }
  }
  drv::Driver& d = *db.config().driver;
  const bool pg = db.dialect() == drv::Dialect::Postgres;
  if (old) {
    auto changes = ChangesSince(ctx, d, pg, record, tenant);
    if (!changes.ok() || !changes->usable) {
      // A trigger of the record is missing: nothing the index holds can be
      // trusted until a scan.
      nq::MutexLock lock(mu_);
      return Use(Keep(tenant, *generation, nullptr));
    }
    // The record cannot say what changed: scan again.
    if (!changes->rescan) {
      // Where the record was read up to.
      auto advance = [&](Entry& e) -> Entry& {
        e.record = changes->at;
        return e;
      };
      if (changes->nodes.empty() && changes->edges.empty()) {
        nq::MutexLock lock(mu_);
        return Use(advance(Keep(tenant, *generation, old)));
      }
      auto updated = Update(ctx, db, *old, tenant, *changes);
      nq::MutexLock lock(mu_);
      ++counts_.updates;
      if (!updated.ok()) return Use(Keep(tenant, *generation, nullptr));
      std::shared_ptr<const TenantAdjacency> index = *updated;
      if (index && index->bytes() > max_bytes_) {
        index.reset();
        entries_[tenant].too_large_until = now + kTooLargeRetry;
      }
      return Use(advance(Keep(tenant, *generation, index)));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto built = BuildTenantAdjacency(ctx, db, tenant);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  nq::MutexLock lock(mu_);
  ++counts_.builds;
  counts_.build_micros += static_cast<uint64_t>(took.count());
  // The walk's own statements report what is wrong.
  if (!built.ok()) return Use(Keep(tenant, *generation, nullptr));
  std::shared_ptr<const TenantAdjacency> index = *built;
  if (index && index->bytes() > max_bytes_) {
    index.reset();
    entries_[tenant].too_large_until = now + kTooLargeRetry;
  }
  Entry& kept = Keep(tenant, *generation, index);
  if (index) {
    kept.record = index->record();
  }
  return Use(kept);
}

AdjacencyIndex::Entry& AdjacencyIndex::Keep(const Uuid& tenant, const std::string& generation,
                                            std::shared_ptr<const TenantAdjacency> index) {
  Entry& kept = entries_[tenant];
  if (kept.index) bytes_ -= kept.index->bytes();
  kept.index.reset();
  kept.generation = generation;
  if (index) {
    while (bytes_ + index->bytes() > max_bytes_) {
      auto victim = entries_.end();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.index && (victim == entries_.end() || e->second.used < victim->second.used)) victim = e;
      }
      if (victim == entries_.end()) break;
      bytes_ -= victim->second.index->bytes();
      victim->second.index.reset();
      victim->second.generation.clear();
      ++counts_.evictions;
    }
    bytes_ += index->bytes();
    kept.index = std::move(index);
  }
  return kept;
}

std::shared_ptr<const TenantAdjacency> AdjacencyIndex::Use(Entry& e) {
  e.used = ++clock_;
  ++(e.index ? counts_.hits : counts_.fallbacks);
  return e.index;
}

data::migrate::KeptTable AdjacencyChangeRecord() {
  const std::string c = kChanges;
  data::migrate::KeptTable k{kChanges,
                             "CREATE TABLE " + c +
                                 " (seq INTEGER PRIMARY KEY AUTOINCREMENT, tenant TEXT, kind INTEGER NOT NULL, "
                                 "row_id TEXT, mark INTEGER)",
                             {},
                             // Whatever was written while a trigger was missing is not in the record.
                             {"INSERT INTO " + c + " (kind) VALUES (" + std::to_string(kResetMark) + ")"},
                             {}};
  size_t name = 0;
  for (const Watched& w : WatchedTables()) {
    const std::string kind = std::to_string(w.kind), org = w.org;
    auto record = [&](const char* row) {
      return "INSERT INTO " + c + " (tenant, kind, row_id) VALUES (" + row + "." + org + ", " + kind + ", " + row +
             ".id); ";
    };
    std::string of = "id, " + org, changed = "OLD.id IS NOT NEW.id OR OLD." + org + " IS NOT NEW." + org;
    for (const char* col : w.columns) {
      of += std::string(", ") + col;
      changed += std::string(" OR OLD.") + col + " IS NOT NEW." + col;
    }
    const std::string table = w.table;
    const char* ai = kSqliteTriggers[name++];
    const char* au = kSqliteTriggers[name++];
    const char* ad = kSqliteTriggers[name++];
    k.triggers.push_back({ai, w.table, std::string("CREATE TRIGGER ") + ai + " AFTER INSERT ON " + table +
                                           " BEGIN " + record("NEW") + "END"});
    // A row moved to another tenant (or id) is a change for both.
    k.triggers.push_back({au, w.table, std::string("CREATE TRIGGER ") + au + " AFTER UPDATE OF " + of + " ON " +
                                           table + " WHEN " + changed + " BEGIN " + record("NEW") + "INSERT INTO " +
                                           c + " (tenant, kind, row_id) SELECT OLD." + org + ", " + kind +
                                           ", OLD.id WHERE OLD.id IS NOT NEW.id OR OLD." + org + " IS NOT NEW." + org +
                                           "; END"});
    k.triggers.push_back({ad, w.table, std::string("CREATE TRIGGER ") + ad + " AFTER DELETE ON " + table +
                                           " BEGIN " + record("OLD") + "END"});
  }
  return k;
}

std::vector<std::string> PostgresAdjacencyChangeRecord() {
  const std::string c = kChanges;
  std::vector<std::string> functions, triggers, names, bodies;
  size_t name = 0;
  for (const Watched& w : WatchedTables()) {
    const std::string kind = std::to_string(w.kind), org = w.org, table = w.table;
    std::string cols = std::string("id, ") + org;
    for (const char* col : w.columns) cols += std::string(", ") + col;
    const std::string fn = std::string("graph_adjacency_") + (w.kind == kNodeChange ? "nodes" : "edges") + "_changed";
    const std::string insert = "INSERT INTO " + c + " (tenant, kind, row_id) SELECT " + org + ", " + kind + ", id FROM ";
    // An update records the rows whose watched columns changed, under the
    // tenant they had and the one they have.
    const std::string body = "BEGIN IF TG_OP = 'INSERT' THEN " + insert + "new_rows; ELSIF TG_OP = 'DELETE' THEN " +
                             insert + "old_rows; ELSIF TG_OP = 'UPDATE' THEN " + insert + "((SELECT " + cols +
                             " FROM new_rows EXCEPT SELECT " + cols + " FROM old_rows) UNION (SELECT " + cols +
                             " FROM old_rows EXCEPT SELECT " + cols + " FROM new_rows)) AS changed; ELSE INSERT INTO " +
                             c + " (kind) VALUES (" + std::to_string(kResetMark) + "); END IF; RETURN NULL; END";
    names.push_back("'" + fn + "'");
    bodies.push_back("$b$" + body + "$b$");
    functions.push_back("CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS $$" + body + "$$");
    const std::string run = " FOR EACH STATEMENT EXECUTE FUNCTION " + fn + "()";
    triggers.push_back(std::string("CREATE OR REPLACE TRIGGER ") + kPgTriggers[name++] + " AFTER INSERT ON " + table +
                       " REFERENCING NEW TABLE AS new_rows" + run);
    triggers.push_back(std::string("CREATE OR REPLACE TRIGGER ") + kPgTriggers[name++] + " AFTER UPDATE ON " + table +
                       " REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows" + run);
    triggers.push_back(std::string("CREATE OR REPLACE TRIGGER ") + kPgTriggers[name++] + " AFTER DELETE ON " + table +
                       " REFERENCING OLD TABLE AS old_rows" + run);
    triggers.push_back(std::string("CREATE OR REPLACE TRIGGER ") + kPgTriggers[name++] + " AFTER TRUNCATE ON " + table +
                       run);
  }
  std::vector<std::string> out = {
      "CREATE TABLE IF NOT EXISTS " + c +
          " (seq BIGSERIAL PRIMARY KEY, xid xid8 NOT NULL DEFAULT pg_current_xact_id(), tenant uuid, kind SMALLINT "
          "NOT NULL, row_id uuid, mark BIGINT)",
      "CREATE INDEX IF NOT EXISTS " + c + "_xid ON " + c + " (xid)",
      // A trigger missing, disabled or of another text until now: what was
      // written meanwhile is not in the record.
      "INSERT INTO " + c + " (kind) SELECT " + std::to_string(kResetMark) +
          " WHERE (SELECT count(*) FROM pg_trigger WHERE tgrelid IN ('graph_nodes'::regclass, "
          "'graph_edges'::regclass) AND tgname IN (" + Names(kPgTriggers) + ") AND tgenabled <> 'D') < " +
          std::to_string(kPgTriggers.size()) + " OR (SELECT count(*) FROM pg_proc WHERE proname IN (" + names[0] +
          ", " + names[1] + ") AND prosrc IN (" + bodies[0] + ", " + bodies[1] + ")) < 2"};
  out.insert(out.end(), functions.begin(), functions.end());
  out.insert(out.end(), triggers.begin(), triggers.end());
  return out;
}

Error PruneAdjacencyChanges(const Context& ctx, const data::Client& db, int64_t keep) {
  if (!db.valid()) return Error();
  drv::Driver& d = *db.config().driver;
  const bool pg = db.dialect() == drv::Dialect::Postgres;
  const std::string c = kChanges;
  auto r = d.Query(ctx, "SELECT min(seq), max(seq) FROM " + c, {});
  if (!r.ok()) return r.error();
  if (r->rows.size() != 1) return Error();
  const auto* low = std::get_if<int64_t>(&r->rows[0][0]);
  const auto* high = std::get_if<int64_t>(&r->rows[0][1]);
  if (!low || !high || *high - *low < 2 * keep) return Error();
  const int64_t below = *high - keep;
  if (pg) {
    // Only changes of transactions that every snapshot sees go; the mark
    // names the oldest transaction whose changes may be kept.
    auto e = d.Exec(ctx,
                    "WITH d AS (DELETE FROM " + c +
                        " WHERE seq < $1 AND xid < pg_snapshot_xmin(pg_current_snapshot()) RETURNING xid) "
                        "INSERT INTO " + c + " (kind, mark) SELECT " + std::to_string(kPruneMark) +
                        ", max(xid::text::bigint) + 1 FROM d HAVING count(*) > 0",
                    {below});
    return e.ok() ? Error() : e.error();
  }
  // The mark first: a reader between the two statements scans once more
  // than it needs to, never less.
  auto m = d.Exec(ctx, "INSERT INTO " + c + " (kind, mark) VALUES (" + std::to_string(kPruneMark) + ", ?)", {below});
  if (!m.ok()) return m.error();
  auto e = d.Exec(ctx, "DELETE FROM " + c + " WHERE seq < ?", {below});
  return e.ok() ? Error() : e.error();
}

void ScheduleAdjacencyPrune(scheduler::Scheduler& s, const data::Client& db) {
  if (!db.valid()) return;
  scheduler::Worker w;
  w.name = "graph adjacency prune";
  w.period = std::chrono::seconds(30);
  w.deadline = std::chrono::seconds(20);
  s.Add(w, [&db](const Context& ctx) {
    (void)PruneAdjacencyChanges(ctx, db, 100000);  // a failed prune leaves the rows for the next
  });
}

AdjacencyStats AdjacencyIndex::Stats() const {
  nq::MutexLock lock(mu_);
  AdjacencyStats s = counts_;
  s.bytes = bytes_;
  s.max_bytes = max_bytes_;
  s.tenants = 0;
  for (const auto& [_, e] : entries_) s.tenants += e.index ? 1 : 0;
  return s;
}

void AdjacencyIndex::WriteMetrics(std::string& out) const {
  const AdjacencyStats st = Stats();
  struct Family {
    const char* name;
    const char* type;
    const char* help;
    double value;
  };
  const Family families[] = {
      {"nq_graph_index_bytes", "gauge", "Estimated bytes of the tenants' adjacency indexes in memory.",
       static_cast<double>(st.bytes)},
      {"nq_graph_index_max_bytes", "gauge", "The adjacency indexes' budget in bytes.",
       static_cast<double>(st.max_bytes)},
      {"nq_graph_index_tenants", "gauge", "Tenants whose adjacency index is in memory.",
       static_cast<double>(st.tenants)},
      {"nq_graph_index_builds_total", "counter", "Adjacency indexes built (first use, or behind the database).",
       static_cast<double>(st.builds)},
      {"nq_graph_index_updates_total", "counter",
       "Adjacency indexes brought up to date from the record of changed rows.", static_cast<double>(st.updates)},
      {"nq_graph_index_build_seconds_total", "counter", "Time spent building adjacency indexes.",
       static_cast<double>(st.build_micros) / 1e6},
      {"nq_graph_index_evictions_total", "counter", "Adjacency indexes dropped to stay within the budget.",
       static_cast<double>(st.evictions)},
      {"nq_graph_index_hits_total", "counter", "Walks that read a current adjacency index.",
       static_cast<double>(st.hits)},
      {"nq_graph_index_fallbacks_total", "counter", "Walks that took their SQL path instead of the index.",
       static_cast<double>(st.fallbacks)},
  };
  for (const Family& f : families) metrics::WriteFamily(out, f.name, f.type, f.help, f.value);
}

}  // namespace nq::graph
