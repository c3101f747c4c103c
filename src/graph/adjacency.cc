#include "graph/adjacency.h"

#include "core/metrics.h"
#include "data/driver/driver.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
#include "graph/read_generation.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace nq::graph {
namespace gn = data::graphnode;
namespace ge = data::graphedge;

size_t AdjacencyUuidHash::operator()(const Uuid& u) const noexcept {
  uint64_t a = 0, b = 0;
  std::memcpy(&a, u.bytes().data(), 8);
  std::memcpy(&b, u.bytes().data() + 8, 8);
  return static_cast<size_t>((a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
}

std::optional<uint32_t> TenantAdjacency::Node(const Uuid& id) const {
  auto it = dense_.find(id);
  if (it == dense_.end()) return std::nullopt;
  return it->second;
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

}  // namespace

class AdjacencyBuilder {
 public:
  explicit AdjacencyBuilder(TenantAdjacency& a) : a_(a) { a_.consortia_.push_back(Uuid()); }

  uint32_t Type(std::string_view name) { return Intern(a_.types_, a_.type_ids_, name); }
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

  void AddNode(const Uuid& id, uint32_t type, uint8_t flags, uint8_t tlp, uint32_t consortium) {
    if (!a_.dense_.try_emplace(id, static_cast<uint32_t>(a_.node_ids_.size())).second) return;
    a_.node_ids_.push_back(id);
    a_.node_type_.push_back(type);
    a_.node_flags_.push_back(flags);
    a_.node_tlp_.push_back(tlp);
    a_.node_consortium_.push_back(consortium);
  }
  // An end that is not one of the tenant's nodes is kept as another
  // tenant's, which no walk of the tenant's own nodes admits.
  void AddEdge(const Uuid& id, const Uuid& from, const Uuid& to, uint32_t type, uint8_t flags, uint8_t tlp,
               uint32_t consortium) {
    auto end = [&](const Uuid& n) {
      if (auto d = a_.Node(n)) return *d;
      AddNode(n, Type(""), TenantAdjacency::kForeign, TLP(""), 0);
      return static_cast<uint32_t>(a_.node_ids_.size() - 1);
    };
    const uint32_t f = end(from), t = end(to);
    a_.edge_ids_.push_back(id);
    a_.edge_from_.push_back(f);
    a_.edge_to_.push_back(t);
    a_.edge_type_.push_back(type);
    a_.edge_flags_.push_back(flags);
    a_.edge_tlp_.push_back(tlp);
    a_.edge_consortium_.push_back(consortium);
  }

  // The compressed rows, each node's edges in the order of their numbers.
  void Finish() {
    const size_t n = a_.node_ids_.size();
    auto rows = [&](const std::vector<uint32_t>& end, std::vector<uint32_t>& at, std::vector<uint32_t>& list) {
      at.assign(n + 1, 0);
      for (uint32_t v : end) ++at[v + 1];
      for (size_t i = 0; i < n; ++i) at[i + 1] += at[i];
      list.assign(end.size(), 0);
      std::vector<uint32_t> next(at.begin(), at.end() - 1);
      for (uint32_t e = 0; e < end.size(); ++e) list[next[end[e]]++] = e;
    };
    rows(a_.edge_from_, a_.out_at_, a_.out_edges_);
    rows(a_.edge_to_, a_.in_at_, a_.in_edges_);
    size_t b = 0;
    b += a_.node_ids_.size() * (sizeof(Uuid) + 2 * sizeof(uint32_t) + 2);
    b += a_.dense_.size() * (sizeof(Uuid) + sizeof(uint32_t) + 2 * sizeof(void*)) +
         a_.dense_.bucket_count() * sizeof(void*);
    b += a_.edge_ids_.size() * (sizeof(Uuid) + 4 * sizeof(uint32_t) + 2);
    b += (a_.out_at_.size() + a_.in_at_.size() + a_.out_edges_.size() + a_.in_edges_.size()) * sizeof(uint32_t);
    for (const auto& t : a_.types_) b += 2 * (t.size() + sizeof(std::string)) + 2 * sizeof(void*);
    b += a_.consortia_.size() * sizeof(Uuid) + sizeof(TenantAdjacency);
    a_.bytes_ = b;
  }

 private:
  static uint32_t Intern(std::vector<std::string>& list, std::unordered_map<std::string, uint32_t>& ids,
                         std::string_view name) {
    auto [it, fresh] = ids.try_emplace(std::string(name), static_cast<uint32_t>(list.size()));
    if (fresh) list.emplace_back(name);
    return it->second;
  }

  TenantAdjacency& a_;
  std::unordered_map<Uuid, uint32_t, AdjacencyUuidHash> consortium_ids_;
};

Result<std::shared_ptr<const TenantAdjacency>> BuildTenantAdjacency(const Context& ctx, const data::Client& db,
                                                                    const Uuid& tenant) {
  // Every row, drafts too: the walks apply the draft rule themselves.
  const Context all = data::intercept::WithDrafts(ctx);
  auto index = std::make_shared<TenantAdjacency>();
  AdjacencyBuilder b(*index);
  auto nodes = db.GraphNode().Query().Where(gn::Org.HasWith({data::tenant::ID(tenant)}));
  nodes.AddFields(
      {gn::FieldID, gn::FieldTypeName, gn::FieldArchived, gn::FieldDraft, gn::FieldTLP, gn::ConsortiumColumn});
  Error err = nodes.EachRow(all, [&](const data::driver::RowView& row, const std::vector<std::string>& columns) -> Error {
                    const size_t id = ColumnAt(columns, gn::FieldID), type = ColumnAt(columns, gn::FieldTypeName),
                                 archived = ColumnAt(columns, gn::FieldArchived),
                                 draft = ColumnAt(columns, gn::FieldDraft), tlp = ColumnAt(columns, gn::FieldTLP),
                                 consortium = ColumnAt(columns, gn::ConsortiumColumn);
                    if (consortium >= row.size()) return NewError("adjacency: node columns missing");
                    auto node = CellID(row.At(id));
                    if (!node) return NewError("adjacency: node id unreadable");
                    const uint8_t flags = (CellTrue(row.At(archived)) ? TenantAdjacency::kArchived : 0) |
                                          (CellTrue(row.At(draft)) ? TenantAdjacency::kDraft : 0);
                    b.AddNode(*node, b.Type(CellText(row.At(type))), flags, b.TLP(CellText(row.At(tlp))),
                              b.Consortium(CellID(row.At(consortium))));
                    return Error();
                  });
  if (err) return Wrap(err, "reading nodes for the adjacency index: ");
  bool endless = false;  // an edge without one of its ends
  auto edges = db.GraphEdge().Query().Where(ge::Org.HasWith({data::tenant::ID(tenant)}));
  edges.AddFields({ge::FieldID, ge::FromNodeColumn, ge::ToNodeColumn, ge::FieldTypeName, ge::FieldArchived,
                   ge::FieldDraft, ge::FieldTLP, ge::ConsortiumColumn});
  err = edges.EachRow(all, [&](const data::driver::RowView& row, const std::vector<std::string>& columns) -> Error {
              const size_t id = ColumnAt(columns, ge::FieldID), from = ColumnAt(columns, ge::FromNodeColumn),
                           to = ColumnAt(columns, ge::ToNodeColumn), type = ColumnAt(columns, ge::FieldTypeName),
                           archived = ColumnAt(columns, ge::FieldArchived), draft = ColumnAt(columns, ge::FieldDraft),
                           tlp = ColumnAt(columns, ge::FieldTLP), consortium = ColumnAt(columns, ge::ConsortiumColumn);
              if (consortium >= row.size()) return NewError("adjacency: edge columns missing");
              auto edge = CellID(row.At(id));
              auto f = CellID(row.At(from)), t = CellID(row.At(to));
              if (!edge) return NewError("adjacency: edge id unreadable");
              const uint8_t flags = (CellTrue(row.At(archived)) ? TenantAdjacency::kArchived : 0) |
                                    (CellTrue(row.At(draft)) ? TenantAdjacency::kDraft : 0);
              if (!f || !t) {
                endless = true;
                return Error();
              }
              b.AddEdge(*edge, *f, *t, b.Type(CellText(row.At(type))), flags, b.TLP(CellText(row.At(tlp))),
                        b.Consortium(CellID(row.At(consortium))));
              return Error();
            });
  if (err) return Wrap(err, "reading edges for the adjacency index: ");
  if (endless) return std::shared_ptr<const TenantAdjacency>();
  b.Finish();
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
  std::shared_ptr<nq::Mutex> building;
  {
    nq::MutexLock lock(mu_);
    Entry& e = entries_[tenant];
    if (e.generation == *generation) return Use(e);
    // Built only once the database has stood still between two walks: a
    // scan per write would cost far more than the walks it serves while
    // somebody writes. Until then the walk reads in SQL.
    if (e.seen != *generation) {
      e.seen = *generation;
      e.used = ++clock_;
      ++counts_.fallbacks;
      return nullptr;
    }
    building = e.building;
  }
  // One build per tenant at a time; a walk that waited finds the index the
  // other one built when the generation has not moved since.
  nq::MutexLock one(*building);
  {
    nq::MutexLock lock(mu_);
    auto it = entries_.find(tenant);
    if (it != entries_.end() && it->second.generation == *generation) return Use(it->second);
  }
  const auto started = std::chrono::steady_clock::now();
  auto built = BuildTenantAdjacency(ctx, db, tenant);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  nq::MutexLock lock(mu_);
  ++counts_.builds;
  counts_.build_micros += static_cast<uint64_t>(took.count());
  if (!built.ok()) {
    ++counts_.fallbacks;
    return nullptr;  // the walk's own statements report what is wrong
  }
  std::shared_ptr<const TenantAdjacency> index = *built;
  if (index && index->bytes() > max_bytes_) index.reset();
  auto it = entries_.find(tenant);
  if (it == entries_.end()) it = entries_.emplace(tenant, Entry{}).first;
  if (it->second.index) bytes_ -= it->second.index->bytes();
  it->second.index.reset();
  it->second.generation = *generation;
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
    it->second.index = index;
  }
  return Use(it->second);
}

std::shared_ptr<const TenantAdjacency> AdjacencyIndex::Use(Entry& e) {
  e.used = ++clock_;
  ++(e.index ? counts_.hits : counts_.fallbacks);
  return e.index;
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
