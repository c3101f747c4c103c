// Writing many nodes or edges in one call. The rows of a call go into one
// transaction together with their audit rows, as multi-row inserts, with the
// tenant's type definitions and the end nodes of edges read once per call
// rather than once per row. Every row answers what the one-row write
// (CreateNode, CreateNodeRaw, CreateEdge, CreateEdgeRaw) would have answered:
// a row that fails its checks is left out; when the transaction itself fails,
// it is rolled back and the rows are written again one by one, so a row that
// the database refuses costs only its own error. Follow-ups are offered only
// for committed nodes. Called on a transaction's client, a call's rows join
// that transaction instead (its caller commits, and offers the follow-ups of
// its nodes after that commit).
//
// Keep calls bounded (BatchPacer sizes them for long imports): on SQLite
// other writers wait for the transaction of a call, and get the database
// between two calls.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "graph/edge_store.h"
#include "graph/followups.h"
#include "graph/node_store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nq::graph {

// Runs on a transaction just before it commits, told how many rows it holds
// that were written; its error fails the commit.
using BeforeCommitHook = std::function<Error(const data::Client& tx, size_t rows)>;

// The rows an importer hands to one batch call when it does not pace its
// batches, and the rows of one insert statement.
inline constexpr size_t kWriteBatch = 500;

// Sizes the batches of a long import by time rather than by a fixed count:
// each batch is one transaction, and pages that every batch touches (index
// pages above all) are written once per commit, so a batch should hold as
// many rows as fit in about kBatchTime, while other writers still get the
// database between two batches. Sizes are whole multiples of kWriteBatch,
// from kWriteBatch to kMaxWriteBatch.
class BatchPacer {
 public:
  static constexpr auto kBatchTime = std::chrono::milliseconds(100);
  static constexpr size_t kMinWriteBatch = kWriteBatch;
  static constexpr size_t kMaxWriteBatch = 8 * kWriteBatch;

  // Rows for the next batch.
  size_t rows() const { return rows_; }
  // Starts timing a batch of `n` rows.
  void Start(size_t n);
  // Ends the batch started last: the next size follows its rate.
  void Done();

 private:
  size_t rows_ = kWriteBatch;
  size_t n_ = 0;
  std::chrono::steady_clock::time_point t0_;
};

// One transaction kept open across several batch calls of a long import, so
// that pages every batch touches (the leaves of the indexes of random ids
// above all) are written to the log once per commit, not once per batch. It
// commits as soon as another caller waits to write (the writer session, or
// SQLite's write gate) when the next batch starts, so they wait for at most
// one batch, and after kMaxHold in any case, so that the log and what readers
// see stay bounded. Rows it answers as written are committed only by the
// next Commit: the caller holds their answers until then. Follow-ups of its
// nodes are offered after the commit. One thread at a time.
class HeldWrite {
 public:
  static constexpr auto kMaxHold = std::chrono::seconds(2);

  // `max_hold` bounds how long one transaction stays open (kMaxHold unless
  // a caller needs another bound).
  HeldWrite(const Context& ctx, const data::Client& db, std::chrono::steady_clock::duration max_hold = kMaxHold)
      : ctx_(ctx), db_(db), max_hold_(max_hold) {}
  // Rolls back what is still open: callers Commit before they answer.
  ~HeldWrite();
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  // Whether the open transaction should commit before the next batch (also
  // when it broke: Commit then answers why).
  bool Due() const;
  // Commits the open transaction (none open: nothing to do); on failure it is
  // rolled back and every row written since the last commit is lost.
  Error Commit();

  const Context& ctx() const { return ctx_; }
  const data::Client& db() const { return db_; }
  // The open transaction's client, opening one when none is.
  Result<data::Client> Client();
  // Offers `f` to `q` (when set) once the open transaction has committed.
  void OfferAfterCommit(FollowupQueue* q, const NodeFollowup& f);
  // Rolls the open transaction back after a failure that leaves it of no
  // use: Commit answers `err`.
  void Break(Error err);
  // `before` runs on the open transaction before each commit (with the rows
  // written in it), `after` after each commit that went through.
  void SetCommitHooks(BeforeCommitHook before, std::function<void()> after) {
    before_ = std::move(before);
    after_ = std::move(after);
  }
  // Counts rows written in the open transaction.
  void Wrote(size_t n = 1) { written_ += n; }

 private:
  const Context& ctx_;
  const data::Client& db_;
  const std::chrono::steady_clock::duration max_hold_;
  std::shared_ptr<data::Tx> tx_;
  std::chrono::steady_clock::time_point opened_;
  Error broken_;
  FollowupQueue* queue_ = nullptr;
  std::vector<NodeFollowup> offers_;
  size_t written_ = 0;
  BeforeCommitHook before_;
  std::function<void()> after_;
};

// Why a node row held in a HeldWrite was not written, once its transaction
// has settled with `lost` (no error: committed): its own error, or the failed
// commit's. None when the node was written and committed.
template <class T>
std::optional<std::string> HeldNodeError(const Result<T>& made, const Error& lost) {
  if (!made.ok()) return made.error().Message();
  if (lost) return "creating graph node: " + lost.Message();
  return std::nullopt;
}

// Validated node writes, as CreateNode for each item.
std::vector<Result<std::shared_ptr<data::GraphNode>>> CreateNodes(const Context& ctx, const data::Client& db,
                                                                  const std::vector<NewNode>& in);

struct RawNode {
  std::string type_name;
  std::string tlp;
  nlohmann::json properties;
  // The node's id and its audit row's id; nil: fresh random ones.
  Uuid id = Uuid();
  Uuid audit_id = Uuid();
};
// Unvalidated node writes, as CreateNodeRaw for each row with the same actor,
// tenant and options. Answers the new nodes' ids.
std::vector<Result<Uuid>> CreateNodesRaw(const Context& ctx, const data::Client& db, const std::vector<RawNode>& rows,
                                         const Uuid& actor, const Uuid& tenant, const RawNodeOptions& opts = {});

// CreateNodesRaw inside a held transaction: the rows go in statements of
// kWriteBatch rows, each under a savepoint; when one fails it is rolled back
// to its savepoint and its rows are written again one by one (each under a
// savepoint of its own), so the answers are those of the call above. When no
// transaction can be opened, as the call above.
std::vector<Result<Uuid>> CreateNodesRaw(HeldWrite& w, const std::vector<RawNode>& rows, const Uuid& actor,
                                         const Uuid& tenant, const RawNodeOptions& opts = {});

// The rows a long import gathers before CreateNodesRawInIdOrder writes them:
// they are what the import holds in memory (about 150 bytes a CSV row,
// some 20 MiB a window).
inline constexpr size_t kIdOrderWindow = 131072;

// A RawNode waiting in a window, packed (MessagePack, which gives back the
// same values, byte for byte): a parsed CSV row of two properties takes some
// 350 bytes, packed some 90.
class PackedNode {
 public:
  static PackedNode Of(const std::string& type_name, const std::string& tlp, const nlohmann::json& properties);
  RawNode Unpack() &&;

 private:
  std::vector<std::uint8_t> packed_;  // [type_name, tlp, properties]
};

// Writes `rows`, one window of a long import, through `w`: each row is given
// a fresh random id (or its id of `ids`, when given: one per row), and the rows go in ascending order of those ids, their
// audit rows given ascending ids drawn for them, in calls of CreateNodesRaw
// sized by `pacer`. Before each call it commits when `w` is due (another
// writer waits, or the hold is old enough), and it commits after the last,
// so every answer it gives is settled: a row held by a commit that failed
// answers "creating graph node: <why>", an unwritten row of a cancelled
// import the cancellation. Answers in the order of `rows` what
// CreateNodesRaw(HeldWrite&, ...) answers.
//
// Why: the node key, the audit row's key and the audit index by resource
// are B-trees of random keys, far larger than the page cache once a table
// holds a million rows. Written in arrival order, nearly every row reads and
// dirties a leaf of its own in each, so every page is read and written
// (spilled from the cache, committed, checkpointed) about once per row; in
// key order the rows of a window that fall in one leaf are written together
// and each leaf is read and written about once per window.
std::vector<Result<Uuid>> CreateNodesRawInIdOrder(HeldWrite& w, BatchPacer& pacer, std::vector<PackedNode> rows,
                                                  const Uuid& actor, const Uuid& tenant,
                                                  const RawNodeOptions& opts = {},
                                                  const std::vector<Uuid>* ids = nullptr);

// CreateNodes inside a held transaction, in groups of kWriteBatch rows with
// the same actor and tenant, as CreateNodesRaw(HeldWrite&, ...) writes its
// rows: the answers are those of the call above. The follow-ups of its nodes
// are offered after the commit. `ids`, when given, holds each row's id.
std::vector<Result<std::shared_ptr<data::GraphNode>>> CreateNodes(HeldWrite& w, const std::vector<NewNode>& in,
                                                                  const std::vector<Uuid>* ids = nullptr);

// Validated edge writes, as CreateEdge for each item. `ids`, when given,
// holds each row's id; `before_commit`, when set, runs on the transaction of
// each run of rows (not on the one-by-one writes that follow a failed one).
std::vector<Result<std::shared_ptr<data::GraphEdge>>> CreateEdges(const Context& ctx, const data::Client& db,
                                                                  const std::vector<NewEdge>& in,
                                                                  const std::vector<Uuid>* ids = nullptr,
                                                                  const BeforeCommitHook& before_commit = {});

// CreateEdges inside a held transaction, in groups of kWriteBatch rows with
// the same actor and tenant, as CreateNodes(HeldWrite&, ...) writes its rows:
// the answers are those of the call above, settled by the hold's next commit.
// For writers that need no commit per batch (an import job that resumes
// commits each batch with the call above).
std::vector<Result<std::shared_ptr<data::GraphEdge>>> CreateEdges(HeldWrite& w, const std::vector<NewEdge>& in,
                                                                  const std::vector<Uuid>* ids = nullptr);

struct RawEdge {
  Uuid from;
  Uuid to;
  std::string type_name;
  std::string tlp;  // empty: the default, white
  Uuid id = Uuid();  // nil: a fresh random one
  std::string confidence;   // empty: none
  std::string source_type;  // empty: none
};
// Edge writes without endpoint or type checks, as CreateEdgeRaw for each row
// (no options) but with the row's TLP and id. Answers the new edges' ids.
// `before_commit`, when set, runs on the transaction of the rows (not on the
// one-by-one writes that follow a failed one).
std::vector<Result<Uuid>> CreateEdgesRaw(const Context& ctx, const data::Client& db, const std::vector<RawEdge>& rows,
                                         const Uuid& actor, const Uuid& tenant,
                                         const BeforeCommitHook& before_commit = {});

}  // namespace nq::graph
