#include "graph/batch.h"

#include "core/uuids.h"
#include "data/errors.h"
#include "data/gen/audit_log.h"
#include "graph/audit.h"
#include "graph/node_degrees.h"
#include "graph/store_rows.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <numeric>
#include <type_traits>

namespace nq::graph {
namespace gn = data::graphnode;

namespace {

// End nodes are read in statements of at most this many ids, the list padded
// to a power of two (with its last id again): a handful of statement texts
// stay prepared on each connection instead of one per list length. Every end
// of the largest paced batch fits one statement, well under the bound
// parameters either database takes (32,766 on SQLite).
constexpr size_t kLookupChunk = 8192;
static_assert(kLookupChunk >= 2 * BatchPacer::kMaxWriteBatch);

// `n` fresh random (version 4) ids, ascending when `sorted`: rows written
// with ascending ids go into the leaves of their keys' B-trees (the row's own
// key, its audit row's key and the audit index by resource) in order, each
// leaf read and dirtied once per statement rather than once per row.
std::vector<Uuid> FreshIds(size_t n, bool sorted) {
  std::vector<Uuid> ids = NewUuids(n);
  if (sorted) std::sort(ids.begin(), ids.end());
  return ids;
}

// Writes the records of `bulk` and one audit row "create" `resource` for
// each on `c`, the audit row of record i with the id `audit_ids[i]` when
// there are such ids and it is not nil. Answers the saved records.
template <class E>
Result<std::vector<std::shared_ptr<E>>> InsertGroup(const Context& ctx, const data::Client& c,
                                                    data::CreateBulkBuilder<E> bulk, const char* resource,
                                                    const Uuid& actor, const Uuid& tenant,
                                                    const std::vector<Uuid>& audit_ids = {}) {
  // Edges count into the kept degrees in one statement for the group.
  bool batch_degrees = false;
  if constexpr (std::is_same_v<E, data::GraphEdge>) {
    auto held = HoldBatchDegrees(ctx, c);
    if (!held.ok()) return held.error();
    batch_degrees = *held;
  }
  auto rows = std::move(bulk).Save(ctx);
  if (!rows.ok()) return rows.error();
  if constexpr (std::is_same_v<E, data::GraphEdge>) {
    if (batch_degrees) {
      std::vector<BatchEdge> edges;
      edges.reserve(rows->size());
      for (const auto& r : *rows) {
        edges.push_back({r->FkGraphNodeOutboundEdges(), r->FkGraphNodeInboundEdges(), r->FkGraphEdgeOrg(),
                         r->Archived, r->Draft, r->TLP});
      }
      if (Error e = AddBatchDegrees(ctx, c, edges)) return e;
    }
  }
  // Audit rows without a given id take ascending fresh ones (see FreshIds).
  size_t unset = 0;
  for (size_t i = 0; i < rows->size(); ++i) unset += i >= audit_ids.size() || audit_ids[i].IsNil();
  const std::vector<Uuid> fresh = FreshIds(unset, true);
  size_t next = 0;
  auto audits = c.AuditLog().MapCreateBulk(*rows, [&](auto& a, size_t i) {
    a.SetID(i < audit_ids.size() && !audit_ids[i].IsNil() ? audit_ids[i] : fresh[next++]);
    a.SetAction("create").SetResourceType(resource).SetResourceID((*rows)[i]->ID).SetPayload("{}").SetLedgerTxID(0);
    if (!actor.IsNil()) a.SetActorID(actor);
    if (!tenant.IsNil()) a.SetTenantID(tenant);
  });
  if (Error e = std::move(audits).Exec(ctx)) return e;
  return std::move(*rows);
}

// Writes `n` records and one audit row "create" `resource` for each, in one
// transaction: `make(client, b, e)` gives the bulk create of records [b, e).
// They go in statements of at most kWriteBatch rows whatever `n` is, so that
// the same few statement texts come back call after call and stay prepared
// (a statement of a few thousand rows holds megabytes once prepared). Answers
// the saved records, or the failure after the rollback.
template <class E, class Make>
Result<std::vector<std::shared_ptr<E>>> InsertAudited(const Context& ctx, const data::Client& db, size_t n, Make make,
                                                      const char* resource, const Uuid& actor, const Uuid& tenant,
                                                      const BeforeCommitHook* before_commit = nullptr) {
  std::vector<std::shared_ptr<E>> saved;
  const auto write = [&](const data::Client& c) -> Error {
    saved.clear();
    saved.reserve(n);
    for (size_t b = 0; b < n; b += kWriteBatch) {
      auto rows = InsertGroup<E>(ctx, c, make(c, b, std::min(n, b + kWriteBatch)), resource, actor, tenant);
      if (!rows.ok()) return rows.error();
      std::move(rows->begin(), rows->end(), std::back_inserter(saved));
    }
    if (before_commit && *before_commit) return (*before_commit)(c, n);
    return Error();
  };
  // On a transaction's client the rows join that transaction.
  Error err = dynamic_cast<const data::TxDriver*>(db.config().driver.get())
                  ? write(db)
                  : data::WithTx(db, ctx, [&](data::Tx& tx) -> Error { return write(tx.GetClient()); });
  if (err) return err;
  return saved;
}

// Runs `fn` on `c` (a transaction's client) under the savepoint `name`: kept
// when `fn` succeeds, rolled back to when it fails (its error goes to
// `fn_err`). Answers the failure of the savepoint statements themselves,
// after which the transaction is of no further use.
Error UnderSavepoint(const Context& ctx, const data::Client& c, const std::string& name, Error& fn_err,
                     const std::function<Error()>& fn) {
  auto& drv = *c.config().driver;
  if (auto r = drv.Exec(ctx, "SAVEPOINT " + name, {}); !r.ok()) return r.error();
  fn_err = fn();
  if (fn_err) {
    if (auto r = drv.Exec(ctx, "ROLLBACK TO " + name, {}); !r.ok()) return r.error();
  }
  if (auto r = drv.Exec(ctx, "RELEASE " + name, {}); !r.ok()) return r.error();
  return Error();
}

// The indexes i in [0, n) whose `check(i)` (the checked level, or why the
// row is refused) passes, the others' errors set in `out` and the checked
// levels in `tlps`.
template <class Out, class Check>
std::vector<size_t> CheckRows(size_t n, std::vector<Out>& out, std::vector<std::string>& tlps, Check check) {
  std::vector<size_t> ok;
  tlps.assign(n, std::string());
  for (size_t i = 0; i < n; ++i) {
    Result<std::string> tlp = check(i);
    if (!tlp.ok()) {
      out[i] = tlp.error();
      continue;
    }
    tlps[i] = std::move(*tlp);
    ok.push_back(i);
  }
  return ok;
}

// The indexes of the rows whose TLP passes, as CheckRows.
std::vector<size_t> CheckRawTLPs(const std::vector<RawNode>& rows, std::vector<Result<Uuid>>& out,
                                 std::vector<std::string>& tlps) {
  return CheckRows(rows.size(), out, tlps, [&](size_t i) { return CheckTLP(rows[i].tlp); });
}

// The bulk create of `make(client, i)` for each i in [b, e).
template <class E, class Make>
data::CreateBulkBuilder<E> BulkOf(const data::Client& c, size_t b, size_t e, Make make) {
  std::vector<data::CreateBuilder<E>> bs;
  bs.reserve(e - b);
  for (size_t i = b; i < e; ++i) bs.push_back(make(c, i));
  return data::CreateBulkBuilder<E>(c.config(), std::move(bs));
}

// Writes the rows `ok` (indexes into `in`) that passed their checks, one
// transaction for each run of rows with the same actor and tenant:
// `make(client, i)` gives row i's create builder, `done(i, record)` takes each
// stored row, and `retry(i)` writes a row on its own when its run failed.
template <class E, class In, class Make, class Done, class Retry>
void WriteRuns(const Context& ctx, const data::Client& db, const std::vector<In>& in, const std::vector<size_t>& ok,
               const char* resource, Make make, Done done, Retry retry,
               const BeforeCommitHook* before_commit = nullptr) {
  for (size_t s = 0; s < ok.size();) {
    size_t e = s + 1;
    while (e < ok.size() && in[ok[e]].actor == in[ok[s]].actor && in[ok[e]].tenant == in[ok[s]].tenant) ++e;
    auto saved = InsertAudited<E>(
        ctx, db, e - s,
        [&](const data::Client& c, size_t b, size_t end) {
          return BulkOf<E>(c, s + b, s + end, [&](const data::Client& cc, size_t k) { return make(cc, ok[k]); });
        },
        resource, in[ok[s]].actor, in[ok[s]].tenant, before_commit);
    for (size_t k = s; k < e; ++k) {
      if (saved.ok()) {
        done(ok[k], (*saved)[k - s]);
      } else {
        retry(ok[k]);
      }
    }
    s = e;
  }
}

// Sizes `out` to `in` and checks each node as CreateNode does, reading the
// tenants' type definitions once each on `db`. Answers the indexes of the
// rows that pass, the others' errors set in `out` and the checked levels in
// `tlps`.
std::vector<size_t> CheckNewNodes(const Context& ctx, const data::Client& db, const std::vector<NewNode>& in,
                                  std::vector<Result<std::shared_ptr<data::GraphNode>>>& out,
                                  std::vector<std::string>& tlps) {
  out.assign(in.size(), Result<std::shared_ptr<data::GraphNode>>(std::shared_ptr<data::GraphNode>()));
  // One lookup cache per tenant (a call usually has one).
  std::map<Uuid, WriteLookups> looks;
  return CheckRows(in.size(), out, tlps, [&](size_t i) {
    auto look = looks.try_emplace(in[i].tenant, ctx, db, in[i].tenant).first;
    return CheckNewNode(in[i], look->second);
  });
}

// Writes the rows `ok` (indexes into the caller's rows) on `c`, the open
// transaction of `w`, in groups of at most kWriteBatch rows with the same
// `who(i)` (actor, tenant), each group under a savepoint. A group that fails
// is rolled back to its savepoint and its rows written again one by one,
// each under a savepoint of its own. `make(client, i)` gives row i's create
// builder, `audit_id(i)` the id of its audit row (nil: a fresh one),
// `written(i, record)` takes each row of a stored group, and `one(i)` writes
// row i alone (answering its failure, its answer its own business). When a
// savepoint statement itself fails, nothing of the open transaction will
// commit: `fail(i, err)` hears it for every row not yet answered and the
// hold is broken.
template <class E, class Who, class Make, class AuditId, class Written, class One, class Fail>
void WriteHeldGroups(HeldWrite& w, const data::Client& c, const std::vector<size_t>& ok, const char* resource, Who who,
                     Make make, AuditId audit_id, Written written, One one, Fail fail) {
  const Context& ctx = w.ctx();
  for (size_t b = 0; b < ok.size();) {
    const std::pair<Uuid, Uuid> run = who(ok[b]);
    const Uuid& actor = run.first;
    const Uuid& tenant = run.second;
    size_t e = b + 1;
    while (e < ok.size() && e - b < kWriteBatch && who(ok[e]) == run) ++e;
    std::vector<Uuid> audit_ids;
    audit_ids.reserve(e - b);
    for (size_t k = b; k < e; ++k) audit_ids.push_back(audit_id(ok[k]));
    Error group_err;
    Error broken = UnderSavepoint(ctx, c, "nq_group", group_err, [&]() -> Error {
      auto saved = InsertGroup<E>(
          ctx, c,
          BulkOf<E>(c, b, e, [&](const data::Client& cc, size_t k) { return make(cc, ok[k]); }),
          resource, actor, tenant, audit_ids);
      if (!saved.ok()) return saved.error();
      for (size_t k = b; k < e; ++k) written(ok[k], (*saved)[k - b]);
      return Error();
    });
    // The group's rows one by one, as a failed batch is written again.
    for (size_t k = b; !broken && group_err && k < e; ++k) {
      Error row_err;
      broken = UnderSavepoint(ctx, c, "nq_row", row_err, [&]() -> Error { return one(ok[k]); });
    }
    if (broken) {
      for (size_t k = b; k < ok.size(); ++k) fail(ok[k], broken);
      w.Break(broken);
      return;
    }
    b = e;
  }
}

// The insert of a checked edge row with the id `id`.
data::CreateBuilder<data::GraphEdge> EdgeCreate(const data::Client& c, const NewEdge& in, const Uuid& id) {
  auto b = c.GraphEdge().Create();
  FillEdge(b, in);
  b.SetID(id);
  return b;
}

// The insert of an unvalidated edge row.
data::CreateBuilder<data::GraphEdge> RawEdgeCreate(const data::Client& c, const RawEdge& row, const Uuid& tenant) {
  auto edge = c.GraphEdge().Create();
  edge.SetTypeName(row.type_name).SetOrgID(tenant).SetFromNodeID(row.from).SetToNodeID(row.to);
  if (!row.tlp.empty()) edge.SetTLP(row.tlp);
  if (!row.id.IsNil()) edge.SetID(row.id);
  if (!row.confidence.empty()) edge.SetConfidence(row.confidence);
  if (!row.source_type.empty()) edge.SetSourceType(row.source_type);
  return edge;
}

// CreateNode of a row that has passed its checks (`tlp` the level to store),
// with the id `id`.
Result<std::shared_ptr<data::GraphNode>> OneNode(const Context& ctx, const data::Client& c, const NewNode& in,
                                                 const std::string& tlp, const Uuid& id) {
  auto b = c.GraphNode().Create();
  FillNode(b, in, tlp);
  b.SetID(id);
  auto node = b.Save(ctx);
  if (!node.ok()) return Wrap(node.error(), "creating graph node: ");
  WriteAuditLog(c, "create", "GraphNode", in.actor, in.tenant, id);
  AfterNodeCreated(ctx, c, in, id);
  return node;
}

// CreateNodeRaw of a row whose TLP has been checked, keeping the row's id
// when it has one. Its follow-up is the caller's.
Result<Uuid> OneRawNode(const Context& ctx, const data::Client& c, const RawNode& row, const std::string& tlp,
                        const Uuid& actor, const Uuid& tenant, const RawNodeOptions& opts) {
  auto b = c.GraphNode().Create();
  FillRawNode(b, row.type_name, tlp, row.properties, actor, tenant, opts);
  if (!row.id.IsNil()) b.SetID(row.id);
  auto node = b.Save(ctx);
  if (!node.ok()) return Wrap(node.error(), "creating graph node: ");
  WriteAuditLog(c, "create", "GraphNode", actor, tenant, (*node)->ID);
  return (*node)->ID;
}

// The end nodes (from, to) of each edge of a call.
using EndPairs = std::vector<std::pair<std::shared_ptr<data::GraphNode>, std::shared_ptr<data::GraphNode>>>;

// Sizes `out` to `in` and checks each edge as CreateEdge does, reading the
// end nodes of every edge once per tenant (in one statement for a batch of up
// to 2 * kMaxWriteBatch ends) and the tenants' type definitions once each, on
// `db`. Answers the indexes of the rows that pass, the others' errors set in
// `out` and each passing row's end nodes in `pairs`.
std::vector<size_t> CheckNewEdges(const Context& ctx, const data::Client& db, const std::vector<NewEdge>& in,
                                  std::vector<Result<std::shared_ptr<data::GraphEdge>>>& out, EndPairs& pairs) {
  using EdgeResult = Result<std::shared_ptr<data::GraphEdge>>;
  out.assign(in.size(), EdgeResult(std::shared_ptr<data::GraphEdge>()));
  // A failed read of end nodes is every such end's failure.
  using NodeResult = Result<std::shared_ptr<data::GraphNode>>;
  std::map<std::pair<Uuid, Uuid>, NodeResult> ends;  // (tenant, id)
  {
    std::map<Uuid, std::vector<Uuid>> wanted;
    for (const NewEdge& e : in) {
      for (const Uuid& id : {e.from, e.to}) {
        if (ends.try_emplace({e.tenant, id}, NodeResult(data::MakeNotFound(gn::Label))).second) {
          wanted[e.tenant].push_back(id);
        }
      }
    }
    for (auto& [tenant, ids] : wanted) {
      // In key order: each statement seeks the node key from one end to the other.
      std::sort(ids.begin(), ids.end());
      for (size_t s = 0; s < ids.size(); s += kLookupChunk) {
        std::vector<Uuid> part(ids.begin() + s, ids.begin() + std::min(ids.size(), s + kLookupChunk));
        part.resize(std::bit_ceil(part.size()), part.back());
        // By id alone, the tenant compared here: with the tenant in the
        // statement too, SQLite may walk the tenant's index over every node
        // of the tenant instead of looking the ids up.
        auto found = db.GraphNode().Query().Where(gn::ID.In(part)).All(ctx);
        if (!found.ok()) {
          for (const Uuid& id : part) ends.at({tenant, id}) = found.error();
          continue;
        }
        for (auto& n : *found) {
          if (n->FkGraphNodeOrg() == tenant) ends.at({tenant, n->ID}) = n;
        }
      }
    }
  }
  std::map<Uuid, WriteLookups> looks;
  std::vector<size_t> ok;
  pairs.assign(in.size(), {});
  for (size_t i = 0; i < in.size(); ++i) {
    const NewEdge& e = in[i];
    auto from = EndNodeResult(ends.at({e.tenant, e.from}), "from_node");
    if (!from.ok()) {
      out[i] = from.error();
      continue;
    }
    auto to = EndNodeResult(ends.at({e.tenant, e.to}), "to_node");
    if (!to.ok()) {
      out[i] = to.error();
      continue;
    }
    auto look = looks.try_emplace(e.tenant, ctx, db, e.tenant).first;
    if (Error err = CheckNewEdge(e, **from, **to, look->second)) {
      out[i] = err;
      continue;
    }
    pairs[i] = {*from, *to};
    ok.push_back(i);
  }
  return ok;
}

}  // namespace

void BatchPacer::Start(size_t n) {
  n_ = n;
  t0_ = std::chrono::steady_clock::now();
}

void BatchPacer::Done() {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  // A short batch (the rest of the input, or one cut by an error row) says
  // little about the rate of a full one.
  if (n_ == 0 || n_ < rows_ / 2) return;
  const double target = std::chrono::duration<double>(kBatchTime).count();
  const double fit = secs > 0 ? n_ * target / secs : double(kMaxWriteBatch);
  // Half way to what would have fit, so that one slow commit (a checkpoint)
  // does not halve the batches at once.
  const double next = (double(rows_) + fit) / 2;
  // Whole statements of kWriteBatch rows (see InsertAudited).
  const size_t whole = size_t(next) / kWriteBatch * kWriteBatch;
  rows_ = std::clamp(whole, kMinWriteBatch, kMaxWriteBatch);
}

std::vector<Result<std::shared_ptr<data::GraphNode>>> CreateNodes(const Context& ctx, const data::Client& db,
                                                                  const std::vector<NewNode>& in) {
  std::vector<Result<std::shared_ptr<data::GraphNode>>> out;
  std::vector<std::string> tlps;
  const std::vector<size_t> ok = CheckNewNodes(ctx, db, in, out, tlps);
  WriteRuns<data::GraphNode>(
      ctx, db, in, ok, "GraphNode",
      [&](const data::Client& c, size_t i) {
        auto b = c.GraphNode().Create();
        FillNode(b, in[i], tlps[i]);
        return b;
      },
      [&](size_t i, const std::shared_ptr<data::GraphNode>& node) {
        out[i] = node;
        AfterNodeCreated(ctx, db, in[i], node->ID);
      },
      [&](size_t i) { out[i] = CreateNode(ctx, db, in[i]); });
  return out;
}

std::vector<Result<Uuid>> CreateNodesRaw(const Context& ctx, const data::Client& db, const std::vector<RawNode>& rows,
                                         const Uuid& actor, const Uuid& tenant, const RawNodeOptions& opts) {
  std::vector<Result<Uuid>> out(rows.size(), Result<Uuid>(Uuid()));
  std::vector<std::string> tlps;
  const std::vector<size_t> ok = CheckRawTLPs(rows, out, tlps);
  if (ok.empty()) return out;
  auto saved = InsertAudited<data::GraphNode>(
      ctx, db, ok.size(),
      [&](const data::Client& c, size_t b, size_t e) {
        return BulkOf<data::GraphNode>(c, b, e, [&](const data::Client& cc, size_t k) {
          auto n = cc.GraphNode().Create();
          const size_t i = ok[k];
          FillRawNode(n, rows[i].type_name, tlps[i], rows[i].properties, actor, tenant, opts);
          return n;
        });
      },
      "GraphNode", actor, tenant);
  for (size_t k = 0; k < ok.size(); ++k) {
    const size_t i = ok[k];
    if (saved.ok()) {
      out[i] = (*saved)[k]->ID;
      OfferFollowup(opts.followups, NodeFollowup::Kind::kCreated, tenant, actor, (*saved)[k]->ID);
      continue;
    }
    auto one = CreateNodeRaw(ctx, db, rows[i].type_name, rows[i].tlp, rows[i].properties, actor, tenant, opts);
    if (one.ok()) {
      out[i] = (*one)->ID;
    } else {
      out[i] = one.error();
    }
  }
  return out;
}

HeldWrite::~HeldWrite() {
  if (tx_) (void)tx_->Rollback();
}

bool HeldWrite::Due() const {
  // A broken transaction is settled before rows are written anew.
  if (broken_) return true;
  return tx_ && (db_.config().driver->WritersWaiting() || std::chrono::steady_clock::now() - opened_ >= max_hold_);
}

Error HeldWrite::Commit() {
  std::vector<NodeFollowup> offers = std::move(offers_);
  offers_.clear();
  if (broken_) {
    tx_.reset();
    return std::exchange(broken_, Error());
  }
  if (!tx_) return Error();
  const size_t written = std::exchange(written_, 0);
  if (before_) {
    if (Error e = before_(tx_->GetClient(), written)) {
      (void)std::exchange(tx_, nullptr)->Rollback();
      return e;
    }
  }
  Error err = std::exchange(tx_, nullptr)->Commit();
  if (err) return err;
  for (const NodeFollowup& f : offers) queue_->Offer(f);
  if (after_) after_();
  return Error();
}

Result<data::Client> HeldWrite::Client() {
  if (broken_) return broken_;
  if (!tx_) {
    auto tx = db_.BeginTx(ctx_);
    if (!tx.ok()) return tx.error();
    tx_ = std::move(*tx);
    opened_ = std::chrono::steady_clock::now();
  }
  return tx_->GetClient();
}

void HeldWrite::Break(Error err) {
  if (tx_) (void)tx_->Rollback();
  tx_.reset();
  written_ = 0;
  broken_ = std::move(err);
}

void HeldWrite::OfferAfterCommit(FollowupQueue* q, const NodeFollowup& f) {
  if (!q) return;
  queue_ = q;
  offers_.push_back(f);
}

std::vector<Result<Uuid>> CreateNodesRaw(HeldWrite& w, const std::vector<RawNode>& rows, const Uuid& actor,
                                         const Uuid& tenant, const RawNodeOptions& opts) {
  const Context& ctx = w.ctx();
  auto c = w.Client();
  if (!c.ok()) return CreateNodesRaw(ctx, w.db(), rows, actor, tenant, opts);
  std::vector<Result<Uuid>> out(rows.size(), Result<Uuid>(Uuid()));
  std::vector<std::string> tlps;
  const std::vector<size_t> ok = CheckRawTLPs(rows, out, tlps);
  auto written = [&](size_t i, const Uuid& id) {
    out[i] = id;
    w.Wrote();
    w.OfferAfterCommit(opts.followups, NodeFollowup{NodeFollowup::Kind::kCreated, tenant, actor, id});
  };
  WriteHeldGroups<data::GraphNode>(
      w, *c, ok, "GraphNode", [&](size_t) { return std::pair(actor, tenant); },
      [&](const data::Client& cc, size_t i) {
        auto n = cc.GraphNode().Create();
        FillRawNode(n, rows[i].type_name, tlps[i], rows[i].properties, actor, tenant, opts);
        if (!rows[i].id.IsNil()) n.SetID(rows[i].id);
        return n;
      },
      [&](size_t i) { return rows[i].audit_id; },
      [&](size_t i, const std::shared_ptr<data::GraphNode>& node) { written(i, node->ID); },
      [&](size_t i) -> Error {
        auto one = OneRawNode(ctx, *c, rows[i], tlps[i], actor, tenant, opts);
        if (!one.ok()) {
          out[i] = one.error();
          return one.error();
        }
        written(i, *one);
        return Error();
      },
      [&](size_t i, const Error& err) { out[i] = err; });
  return out;
}

PackedNode PackedNode::Of(const std::string& type_name, const std::string& tlp, const nlohmann::json& properties) {
  PackedNode p;
  p.packed_ = nlohmann::json::to_msgpack(nlohmann::json::array({type_name, tlp, properties}));
  return p;
}

RawNode PackedNode::Unpack() && {
  nlohmann::json row = nlohmann::json::from_msgpack(packed_);
  packed_ = {};
  RawNode n;
  n.type_name = std::move(row[0].get_ref<std::string&>());
  n.tlp = std::move(row[1].get_ref<std::string&>());
  n.properties = std::move(row[2]);
  return n;
}

std::vector<Result<Uuid>> CreateNodesRawInIdOrder(HeldWrite& w, BatchPacer& pacer, std::vector<PackedNode> rows,
                                                  const Uuid& actor, const Uuid& tenant, const RawNodeOptions& opts,
                                                  const std::vector<Uuid>* given_ids) {
  const size_t n = rows.size();
  std::vector<Result<Uuid>> out(n, Result<Uuid>(Uuid()));
  if (n == 0) return out;
  // The rows' ids in their own order, as random as ever; the audit ids
  // sorted and handed out in the order the rows are written.
  std::vector<Uuid> ids = given_ids ? *given_ids : FreshIds(n, false);
  const std::vector<Uuid> audit_ids = FreshIds(n, true);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });

  std::vector<size_t> held;  // rows written in the open transaction
  auto settle = [&] {
    if (const Error lost = w.Commit()) {
      for (size_t i : held) {
        if (out[i].ok()) out[i] = Wrap(lost, "creating graph node: ");
      }
    }
    held.clear();
  };
  std::vector<RawNode> part;
  for (size_t k = 0; k < n;) {
    if (Error stop = w.ctx().Err()) {
      w.Break(stop);
      for (; k < n; ++k) out[order[k]] = stop;
      break;
    }
    if (w.Due()) settle();
    const size_t e = std::min(n, k + pacer.rows());
    part.clear();
    for (size_t j = k; j < e; ++j) {
      part.push_back(std::move(rows[order[j]]).Unpack());
      part.back().id = ids[order[j]];
      part.back().audit_id = audit_ids[j];
    }
    pacer.Start(part.size());
    auto made = CreateNodesRaw(w, part, actor, tenant, opts);
    pacer.Done();
    for (size_t j = k; j < e; ++j) {
      out[order[j]] = std::move(made[j - k]);
      held.push_back(order[j]);
    }
    k = e;
  }
  settle();
  return out;
}

std::vector<Result<std::shared_ptr<data::GraphNode>>> CreateNodes(HeldWrite& w, const std::vector<NewNode>& in,
                                                                  const std::vector<Uuid>* ids) {
  const Context& ctx = w.ctx();
  auto c = w.Client();
  if (!c.ok()) return CreateNodes(ctx, w.db(), in);
  std::vector<Result<std::shared_ptr<data::GraphNode>>> out;
  std::vector<std::string> tlps;
  // The type definitions are read in the open transaction: on SQLite another
  // connection could wait for it.
  const std::vector<size_t> ok = CheckNewNodes(ctx, *c, in, out, tlps);
  auto offer = [&](size_t i, const Uuid& id) {
    w.Wrote();
    w.OfferAfterCommit(in[i].followups, NodeFollowup{NodeFollowup::Kind::kCreated, in[i].tenant, in[i].actor, id});
  };
  // What CreateNode does after the node and its audit row, its follow-up
  // offered once the transaction has committed.
  auto written = [&](size_t i, const std::shared_ptr<data::GraphNode>& node) {
    out[i] = node;
    if (in[i].type_name == "cluster") {
      NewNode quiet = in[i];
      quiet.followups = nullptr;
      AfterNodeCreated(ctx, *c, quiet, node->ID);
    }
    offer(i, node->ID);
  };
  WriteHeldGroups<data::GraphNode>(
      w, *c, ok, "GraphNode", [&](size_t i) { return std::pair(in[i].actor, in[i].tenant); },
      [&](const data::Client& cc, size_t i) {
        auto b = cc.GraphNode().Create();
        FillNode(b, in[i], tlps[i]);
        if (ids) b.SetID((*ids)[i]);
        return b;
      },
      [](size_t) { return Uuid(); }, written,
      [&](size_t i) -> Error {
        NewNode quiet = in[i];
        quiet.followups = nullptr;  // offered after the commit
        auto one = ids ? OneNode(ctx, *c, quiet, tlps[i], (*ids)[i]) : CreateNode(ctx, *c, quiet);
        if (!one.ok()) {
          out[i] = one.error();
          return one.error();
        }
        out[i] = *one;
        offer(i, (*one)->ID);
        return Error();
      },
      [&](size_t i, const Error& err) { out[i] = err; });
  return out;
}

std::vector<Result<std::shared_ptr<data::GraphEdge>>> CreateEdges(const Context& ctx, const data::Client& db,
                                                                  const std::vector<NewEdge>& in,
                                                                  const std::vector<Uuid>* ids,
                                                                  const BeforeCommitHook& before_commit) {
  std::vector<Result<std::shared_ptr<data::GraphEdge>>> out;
  EndPairs pairs;
  const std::vector<size_t> ok = CheckNewEdges(ctx, db, in, out, pairs);
  // Rows without given ids are written with ascending fresh ones.
  const std::vector<Uuid> row_ids = ids ? *ids : FreshIds(in.size(), true);
  WriteRuns<data::GraphEdge>(
      ctx, db, in, ok, "GraphEdge",
      [&](const data::Client& c, size_t i) {
        return EdgeCreate(c, in[i], row_ids[i]);
      },
      [&](size_t i, const std::shared_ptr<data::GraphEdge>& edge) {
        out[i] = edge;
        AfterEdgeCreated(ctx, db, in[i], *pairs[i].first, *pairs[i].second);
      },
      [&](size_t i) {
        if (!ids) {
          out[i] = CreateEdge(ctx, db, in[i]);
          return;
        }
        // As CreateEdge, its checks passed above, with the row's id.
        auto edge = EdgeCreate(db, in[i], (*ids)[i]).Save(ctx);
        if (!edge.ok()) {
          out[i] = Wrap(edge.error(), "creating graph edge: ");
          return;
        }
        WriteAuditLog(db, "create", "GraphEdge", in[i].actor, in[i].tenant, (*edge)->ID);
        AfterEdgeCreated(ctx, db, in[i], *pairs[i].first, *pairs[i].second);
        out[i] = *edge;
      },
      before_commit ? &before_commit : nullptr);
  return out;
}

std::vector<Result<std::shared_ptr<data::GraphEdge>>> CreateEdges(HeldWrite& w, const std::vector<NewEdge>& in,
                                                                  const std::vector<Uuid>* ids) {
  const Context& ctx = w.ctx();
  auto c = w.Client();
  if (!c.ok()) return CreateEdges(ctx, w.db(), in, ids);
  std::vector<Result<std::shared_ptr<data::GraphEdge>>> out;
  EndPairs pairs;
  // End nodes and type definitions are read in the open transaction, as the
  // node batches read theirs.
  const std::vector<size_t> ok = CheckNewEdges(ctx, *c, in, out, pairs);
  auto written = [&](size_t i, const std::shared_ptr<data::GraphEdge>& edge) {
    out[i] = edge;
    w.Wrote();
    AfterEdgeCreated(ctx, *c, in[i], *pairs[i].first, *pairs[i].second);
  };
  // Rows without given ids are written with ascending fresh ones.
  const std::vector<Uuid> row_ids = ids ? *ids : FreshIds(in.size(), true);
  WriteHeldGroups<data::GraphEdge>(
      w, *c, ok, "GraphEdge", [&](size_t i) { return std::pair(in[i].actor, in[i].tenant); },
      [&](const data::Client& cc, size_t i) {
        return EdgeCreate(cc, in[i], row_ids[i]);
      },
      [](size_t) { return Uuid(); }, written,
      [&](size_t i) -> Error {
        // As CreateEdge, its checks passed above.
        auto edge = EdgeCreate(*c, in[i], row_ids[i]).Save(ctx);
        if (!edge.ok()) {
          out[i] = Wrap(edge.error(), "creating graph edge: ");
          return edge.error();
        }
        WriteAuditLog(*c, "create", "GraphEdge", in[i].actor, in[i].tenant, (*edge)->ID);
        written(i, *edge);
        return Error();
      },
      [&](size_t i, const Error& err) { out[i] = err; });
  return out;
}

std::vector<Result<Uuid>> CreateEdgesRaw(const Context& ctx, const data::Client& db, const std::vector<RawEdge>& rows,
                                         const Uuid& actor, const Uuid& tenant, const BeforeCommitHook& before_commit) {
  std::vector<Result<Uuid>> out(rows.size(), Result<Uuid>(Uuid()));
  if (rows.empty()) return out;
  auto saved = InsertAudited<data::GraphEdge>(
      ctx, db, rows.size(),
      [&](const data::Client& c, size_t b, size_t e) {
        return BulkOf<data::GraphEdge>(c, b, e, [&](const data::Client& cc, size_t i) {
          return RawEdgeCreate(cc, rows[i], tenant);
        });
      },
      "GraphEdge", actor, tenant, &before_commit);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (saved.ok()) {
      out[i] = (*saved)[i]->ID;
      continue;
    }
    // As CreateEdgeRaw, with the row's TLP.
    auto one = RawEdgeCreate(db, rows[i], tenant).Save(ctx);
    if (!one.ok()) {
      out[i] = Wrap(one.error(), "creating graph edge: ");
      continue;
    }
    WriteAuditLog(db, "create", "GraphEdge", actor, tenant, (*one)->ID);
    out[i] = (*one)->ID;
  }
  return out;
}

}  // namespace nq::graph
