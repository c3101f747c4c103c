// The graph's adjacency in memory, per tenant: every node and edge a tenant
// owns (archived and draft rows included), as dense ids with what the walks
// filter on, and out- and in-edges in compressed rows.
//
// A tenant's index is built by one scan of its rows and then kept current
// from the database's record of changed rows (`graph_adjacency_changes`,
// written by triggers on the node and edge tables inside every writing
// transaction, whoever writes): when the answers' generation
// (graph/read_generation.h) has moved since the index was last brought up to
// date, the next walk reads the rows recorded since, loads them again by id
// and makes a new index from the old one and those rows, so every committed
// write (of any connection or process) is seen by the next walk. Walks hold
// the index they started with; an update never changes one in place.
//
// SQLite records changes in commit order (`seq`, one writer at a time);
// PostgreSQL numbers them at insert, not at commit, so there each change
// carries its transaction (`xid`) and the index keeps the snapshot it last
// read under: the next read takes the changes of the transactions that
// snapshot did not see.
//
// A tenant is built by the second walk that finds it without an index (a
// one-off walk does not pay for a scan). A tenant whose index does not fit
// the memory budget (tried again after a while), a database inside a
// transaction, a query interceptor other than the draft filter, a missing
// change trigger, or an edge of the tenant without an end leave the walks on
// their SQL path. The least recently used tenants are dropped first to make
// room. A record that was pruned past an index, a migration that made the
// triggers afresh, or more changes than an update is worth make a full scan.
#pragma once

#include "core/context.h"
#include "core/mutex.h"
#include "core/uuid.h"
#include "data/client.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nq::scheduler {
class Scheduler;
}

namespace nq::data::migrate {
struct KeptTable;
}

namespace nq::graph {

class AnswerTags;

struct AdjacencyUuidHash {
  size_t operator()(const Uuid& u) const noexcept;
};

// Where an index read the record of changed rows up to. SQLite: the last
// `seq` (`at`). PostgreSQL: the snapshot it read under, as xmin (`at`),
// xmax and the transactions running then (`running`, an array's text);
// what it did not see are the changes of those transactions and of any
// numbered from xmax on.
struct AdjacencyRecordAt {
  int64_t at = 0;
  int64_t xmax = 0;
  std::string running = "{}";
};

// What the index keeps of a node or an edge beside its ends.
struct AdjacencyAttr {
  uint32_t type = 0;
  uint32_t consortium = 0;
  uint8_t flags = 0;
  uint8_t tlp = 0;
};

// The rows of one scan, shared by the indexes made from it.
struct AdjacencyCore {
  std::vector<Uuid> node_ids;
  // Open addressing over the ids (number + 1; 0 is an empty slot), a power
  // of two at least twice the rows.
  std::vector<uint32_t> node_slots, edge_slots;
  std::vector<AdjacencyAttr> node_attr, edge_attr;
  std::vector<Uuid> edge_ids;
  std::vector<uint32_t> edge_from, edge_to;
  std::vector<uint32_t> out_at, out_edges, in_at, in_edges;
  size_t bytes = 0;
};

// A tenant's index: the rows of its last scan (shared, never changed) and
// what changed since, kept beside them in small tables that an update
// copies. Nodes and edges are numbered on from the scan's; an edge whose
// ends changed is taken out and numbered anew. When the changes grow past
// an eighth of the rows they are folded into the rows of a new core, in
// memory.
class TenantAdjacency {
 public:
  static constexpr uint8_t kArchived = 1;
  static constexpr uint8_t kDraft = 2;
  static constexpr uint8_t kForeign = 4;  // another tenant's node at the end of one of the tenant's edges
  static constexpr uint8_t kGone = 8;     // an edge deleted, moved away or given other ends since the scan

  size_t nodes() const { return core_nodes_ + new_node_ids_.size(); }
  size_t edges() const { return core_edges_ + new_edge_ids_.size(); }
  size_t bytes() const { return core_->bytes + changes_bytes_; }
  // Rows changed or added since the core.
  size_t changes() const { return node_over_.size() + new_node_ids_.size() + edge_over_.size() + new_edge_ids_.size(); }

  std::optional<uint32_t> Node(const Uuid& id) const;
  const Uuid& NodeID(uint32_t n) const { return n < core_nodes_ ? core_->node_ids[n] : new_node_ids_[n - core_nodes_]; }
  uint32_t NodeType(uint32_t n) const { return NodeAt(n).type; }
  uint8_t NodeFlags(uint32_t n) const { return NodeAt(n).flags; }
  uint8_t NodeTLP(uint32_t n) const { return NodeAt(n).tlp; }
  uint32_t NodeConsortium(uint32_t n) const { return NodeAt(n).consortium; }

  const Uuid& EdgeID(uint32_t e) const { return e < core_edges_ ? core_->edge_ids[e] : new_edge_ids_[e - core_edges_]; }
  uint32_t EdgeFrom(uint32_t e) const { return e < core_edges_ ? core_->edge_from[e] : new_from_[e - core_edges_]; }
  uint32_t EdgeTo(uint32_t e) const { return e < core_edges_ ? core_->edge_to[e] : new_to_[e - core_edges_]; }
  uint32_t EdgeType(uint32_t e) const { return EdgeAt(e).type; }
  uint8_t EdgeFlags(uint32_t e) const { return EdgeAt(e).flags; }
  uint8_t EdgeTLP(uint32_t e) const { return EdgeAt(e).tlp; }
  uint32_t EdgeConsortium(uint32_t e) const { return EdgeAt(e).consortium; }

  // The edges leaving (entering) a node, as edge numbers: the scan's, then
  // those added since.
  class Span {
   public:
    class It {
     public:
      It(const uint32_t* p, const uint32_t* end, const uint32_t* next, const uint32_t* next_end)
          : p_(p), end_(end), next_(next), next_end_(next_end) {}
      uint32_t operator*() const { return *p_; }
      It& operator++() {
        if (++p_ == end_ && next_) {
          p_ = next_;
          end_ = next_end_;
          next_ = nullptr;
        }
        return *this;
      }
      bool operator!=(const It& o) const { return p_ != o.p_; }

     private:
      const uint32_t *p_, *end_, *next_, *next_end_;
    };
    Span(const uint32_t* first, const uint32_t* last, const std::vector<uint32_t>* more)
        : first_(first), last_(last), more_first_(more ? more->data() : nullptr),
          more_last_(more ? more->data() + more->size() : nullptr) {}
    It begin() const {
      if (first_ != last_) return {first_, last_, more_first_ != more_last_ ? more_first_ : nullptr, more_last_};
      if (more_first_ != more_last_) return {more_first_, more_last_, nullptr, nullptr};
      return end();
    }
    It end() const {
      const uint32_t* e = more_first_ != more_last_ ? more_last_ : last_;
      return {e, e, nullptr, nullptr};
    }

   private:
    const uint32_t *first_, *last_, *more_first_, *more_last_;
  };
  Span Out(uint32_t n) const { return Edges(n, core_->out_at, core_->out_edges, more_out_); }
  Span In(uint32_t n) const { return Edges(n, core_->in_at, core_->in_edges, more_in_); }

  // The number of a type name (node and edge types share one table), or
  // none when no row of the tenant has it.
  std::optional<uint32_t> Type(std::string_view name) const;
  const std::string& TypeName(uint32_t t) const { return types_[t]; }
  // TLP levels and consortia by number (consortium 0: none).
  const std::string& TLPName(uint8_t t) const { return tlps_[t]; }
  const Uuid& ConsortiumID(uint32_t c) const { return consortia_[c]; }

  // A live row under the read's draft rule: not archived, and not a draft
  // unless drafts are read.
  bool LiveEdge(uint32_t e, bool drafts) const {
    const uint8_t f = EdgeFlags(e);
    return !(f & (kArchived | kGone)) && (drafts || !(f & kDraft));
  }
  bool LiveNode(uint32_t n, bool drafts) const {
    const uint8_t f = NodeFlags(n);
    return !(f & (kArchived | kForeign)) && (drafts || !(f & kDraft));
  }

  const AdjacencyRecordAt& record() const { return record_; }

 private:
  friend class AdjacencyBuilder;
  std::optional<uint32_t> EdgeNumber(const Uuid& id) const;

  const AdjacencyAttr& NodeAt(uint32_t n) const {
    if (n >= core_nodes_) return new_nodes_[n - core_nodes_];
    if (!node_changed_.empty() && node_changed_[n]) return node_over_.at(n);
    return core_->node_attr[n];
  }
  const AdjacencyAttr& EdgeAt(uint32_t e) const {
    if (e >= core_edges_) return new_edges_[e - core_edges_];
    if (!edge_changed_.empty() && edge_changed_[e]) return edge_over_.at(e);
    return core_->edge_attr[e];
  }
  Span Edges(uint32_t n, const std::vector<uint32_t>& at, const std::vector<uint32_t>& list,
             const std::unordered_map<uint32_t, std::vector<uint32_t>>& more) const {
    const std::vector<uint32_t>* added = nullptr;
    if (!more.empty()) {
      auto it = more.find(n);
      if (it != more.end()) added = &it->second;
    }
    if (n >= core_nodes_) return {nullptr, nullptr, added};
    return {list.data() + at[n], list.data() + at[n + 1], added};
  }

  std::shared_ptr<const AdjacencyCore> core_ = std::make_shared<AdjacencyCore>();
  uint32_t core_nodes_ = 0, core_edges_ = 0;
  // Changed since the core: nodes and edges added, the scan's rows changed
  // (a mark per row, and what they are now), the edges added to each node.
  std::vector<Uuid> new_node_ids_;
  std::vector<AdjacencyAttr> new_nodes_;
  std::unordered_map<Uuid, uint32_t, AdjacencyUuidHash> new_node_numbers_;
  std::vector<uint8_t> node_changed_;
  std::unordered_map<uint32_t, AdjacencyAttr> node_over_;
  std::vector<Uuid> new_edge_ids_;
  std::vector<uint32_t> new_from_, new_to_;
  std::vector<AdjacencyAttr> new_edges_;
  std::unordered_map<Uuid, uint32_t, AdjacencyUuidHash> new_edge_numbers_;  // an id's number now
  std::vector<uint8_t> edge_changed_;
  std::unordered_map<uint32_t, AdjacencyAttr> edge_over_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> more_out_, more_in_;
  size_t changes_bytes_ = 0;
  size_t gone_ = 0;

  std::vector<std::string> types_;
  std::unordered_map<std::string, uint32_t> type_ids_;
  std::vector<std::string> tlps_;
  std::vector<Uuid> consortia_;
  // Where the change record stood when the scan began; the index's entry
  // carries it on from there as updates read the record.
  AdjacencyRecordAt record_;
};

// Builds a tenant's index from one scan of its rows; none when an edge lacks
// an end.
Result<std::shared_ptr<const TenantAdjacency>> BuildTenantAdjacency(const Context& ctx, const data::Client& db,
                                                                    const Uuid& tenant);

struct AdjacencyStats {
  size_t bytes = 0;
  size_t max_bytes = 0;
  size_t tenants = 0;
  uint64_t builds = 0;
  uint64_t updates = 0;  // indexes brought up to date from the change record
  uint64_t hits = 0;
  uint64_t fallbacks = 0;  // lookups that leave the walk in SQL: too large, not usable, not built
  uint64_t evictions = 0;
  uint64_t build_micros = 0;
};

// The indexes of one database, bounded in bytes. Thread-safe.
class AdjacencyIndex {
 public:
  AdjacencyIndex(size_t max_bytes, AnswerTags& tags) : max_bytes_(max_bytes), tags_(tags) {}

  // The tenant's index at the database's current generation: brought up to
  // date from the change record when it is behind, built when it is missing
  // and a walk found it missing before; null when the walk is to take its
  // SQL path.
  std::shared_ptr<const TenantAdjacency> Current(const Context& ctx, const data::Client& db, const Uuid& tenant);

  AdjacencyStats Stats() const;
  void WriteMetrics(std::string& out) const;

 private:
  struct Entry {
    std::string generation;
    std::shared_ptr<const TenantAdjacency> index;  // null: not usable at this generation
    bool seen = false;  // a walk found no index before
    // A tenant too large for the budget is not scanned again before this.
    std::chrono::steady_clock::time_point too_large_until{};
    AdjacencyRecordAt record;
    uint64_t used = 0;
    std::shared_ptr<nq::Mutex> building = std::make_shared<nq::Mutex>();
  };
  // Marks the entry used and counts a walk that reads it (or has to walk in SQL).
  std::shared_ptr<const TenantAdjacency> Use(Entry& e) REQUIRES(mu_);
  // Puts `index` (null: none) in the tenant's entry at `generation`, making
  // room within the budget.
  Entry& Keep(const Uuid& tenant, const std::string& generation, std::shared_ptr<const TenantAdjacency> index)
      REQUIRES(mu_);

  const size_t max_bytes_;
  AnswerTags& tags_;
  mutable nq::Mutex mu_;
  std::map<Uuid, Entry> entries_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t clock_ GUARDED_BY(mu_) = 0;
  AdjacencyStats counts_ GUARDED_BY(mu_);
};

// The default budget (`--graph-index-mb`).
constexpr int64_t kDefaultAdjacencyMB = 256;

// The change record: its table and triggers on SQLite, as kept state of the
// migration (which adds a reset mark whenever it made any of them afresh),
// and the statements that keep them on PostgreSQL (run at every migration,
// which adds a reset mark).
data::migrate::KeptTable AdjacencyChangeRecord();
std::vector<std::string> PostgresAdjacencyChangeRecord();

// Prunes the change record every half minute, leaving a mark that makes the
// indexes it was pruned past scan again.
void ScheduleAdjacencyPrune(scheduler::Scheduler& s, const data::Client& db);

// Prunes once: keeps the newest `keep` changes when there are more than
// twice as many.
Error PruneAdjacencyChanges(const Context& ctx, const data::Client& db, int64_t keep);

}  // namespace nq::graph
