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

class TenantAdjacency {
 public:
  static constexpr uint8_t kArchived = 1;
  static constexpr uint8_t kDraft = 2;
  static constexpr uint8_t kForeign = 4;  // another tenant's node at the end of one of the tenant's edges
  static constexpr uint8_t kGone = 8;     // an edge deleted (or moved away) since the last scan

  size_t nodes() const { return node_ids_.size(); }
  size_t edges() const { return edge_ids_.size(); }
  size_t bytes() const { return bytes_; }
  size_t gone_edges() const { return gone_; }

  std::optional<uint32_t> Node(const Uuid& id) const;
  const Uuid& NodeID(uint32_t n) const { return node_ids_[n]; }
  uint32_t NodeType(uint32_t n) const { return node_type_[n]; }
  uint8_t NodeFlags(uint32_t n) const { return node_flags_[n]; }
  uint8_t NodeTLP(uint32_t n) const { return node_tlp_[n]; }
  uint32_t NodeConsortium(uint32_t n) const { return node_consortium_[n]; }

  const Uuid& EdgeID(uint32_t e) const { return edge_ids_[e]; }
  uint32_t EdgeFrom(uint32_t e) const { return edge_from_[e]; }
  uint32_t EdgeTo(uint32_t e) const { return edge_to_[e]; }
  uint32_t EdgeType(uint32_t e) const { return edge_type_[e]; }
  uint8_t EdgeFlags(uint32_t e) const { return edge_flags_[e]; }
  uint8_t EdgeTLP(uint32_t e) const { return edge_tlp_[e]; }
  uint32_t EdgeConsortium(uint32_t e) const { return edge_consortium_[e]; }

  // The edges leaving (entering) a node, as edge numbers.
  struct Span {
    const uint32_t* first;
    const uint32_t* last;
    const uint32_t* begin() const { return first; }
    const uint32_t* end() const { return last; }
  };
  Span Out(uint32_t n) const { return {out_edges_.data() + out_at_[n], out_edges_.data() + out_at_[n + 1]}; }
  Span In(uint32_t n) const { return {in_edges_.data() + in_at_[n], in_edges_.data() + in_at_[n + 1]}; }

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
    return !(edge_flags_[e] & (kArchived | kGone)) && (drafts || !(edge_flags_[e] & kDraft));
  }
  bool LiveNode(uint32_t n, bool drafts) const {
    return !(node_flags_[n] & (kArchived | kForeign)) && (drafts || !(node_flags_[n] & kDraft));
  }

 private:
  friend class AdjacencyBuilder;
  friend class AdjacencyIndex;
  std::optional<uint32_t> EdgeNumber(const Uuid& id) const;
  const AdjacencyRecordAt& record() const { return record_; }

  std::vector<Uuid> node_ids_;
  // Open addressing over the ids (number + 1; 0 is an empty slot), a power
  // of two at least twice the rows: a copy for an update is a copy of arrays.
  std::vector<uint32_t> node_slots_, edge_slots_;
  std::vector<uint32_t> node_type_, node_consortium_;
  std::vector<uint8_t> node_flags_, node_tlp_;
  std::vector<Uuid> edge_ids_;
  std::vector<uint32_t> edge_from_, edge_to_, edge_type_, edge_consortium_;
  std::vector<uint8_t> edge_flags_, edge_tlp_;
  std::vector<uint32_t> out_at_, out_edges_, in_at_, in_edges_;
  std::vector<std::string> types_;
  std::unordered_map<std::string, uint32_t> type_ids_;
  std::vector<std::string> tlps_;
  std::vector<Uuid> consortia_;
  size_t bytes_ = 0;
  size_t gone_ = 0;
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
