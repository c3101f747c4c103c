// Sharing insights into consortia and the node cascade.
#include "insight/consortium_share.h"

#include "consortium/membership.h"
#include "consortium/share.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "insight/insight.h"
#include "insight/query.h"
#include "nqql/parse.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <unordered_set>

namespace nq::insight {

namespace {

// Matches on id and owner alone, with no TLP condition, so a tenant can share or unshare an
// insight of its own above the caller's clearance. Another tenant's id matches no row and fails
// like an unknown one.
Result<InsightPtr> FindOwnAnyLevel(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id) {
  return db.Insight().Query().Where({ins::ID(id), OwnedBy(tenant)}).Only(ctx);
}

// The tenant's insight `id`, when the tenant may share it into `consortium`.
Result<InsightPtr> Shareable(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& id,
                             const Uuid& consortium) {
  // The first failing test decides the error: ownership, then membership, then TLP. A red insight
  // offered to a consortium the tenant is not active in is therefore refused for the membership,
  // not for its level.
  auto found = FindOwnAnyLevel(ctx, db, tenant, id);
  if (!found.ok()) return Wrap(found.error(), "finding insight for share: ");
  auto member = consortium::CheckMembership(ctx, db, consortium, tenant);
  if (!member.ok()) return member.error();
  if (!*member) return Invalid("consortium_id", "caller tenant is not an active member of this consortium");
  if ((*found)->TLP == kTLPRed) return ErrRedNotShared();
  return *found;
}

// Updates by id alone, so the id must already have passed Shareable. The client is a parameter so
// that the same write runs directly for ShareToConsortium and inside the transaction of
// ShareWithCascade.
Error LinkToConsortium(const Context& ctx, const data::Client& db, const Uuid& id, const Uuid& consortium) {
  if (Error e = db.Insight().UpdateOneID(id).SetConsortiumID(consortium).SetUpdatedAt(Time::Now()).Exec(ctx)) {
    return Wrap(e, "setting consortium on insight: ");
  }
  return Error();
}

}  // namespace

const Error& ErrRedNotShared() {
  static const Error e = NewError(ErrorKind::kInvalidInput, "TLP RED nodes cannot be shared across consortiums");
  return e;
}

nlohmann::ordered_json ToJSON(const CascadeResult& r) {
  nlohmann::ordered_json j = {{"nodes_total", r.total},
                              {"nodes_shared", r.shared},
                              {"nodes_awaiting_approval", r.awaiting_approval},
                              {"nodes_skipped", r.skipped},
                              {"nodes_failed", r.failed}};
  // The counters are present even at zero, while these two keys appear only when they carry
  // something; a reader has to treat an absent key as empty or false.
  if (!r.failure_messages.empty()) j["failure_messages"] = r.failure_messages;
  if (r.query_unavailable) j["query_unavailable"] = true;
  return j;
}

Error ShareToConsortium(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                        const Uuid& id, const Uuid& consortium) {
  auto found = Shareable(ctx, db, tenant, id, consortium);
  if (!found.ok()) return found.error();
  if (Error e = LinkToConsortium(ctx, db, id, consortium)) return e;
  WriteAuditLog(ctx, db, "share_consortium", actor, tenant, id);
  return Error();
}

// Hashes a fixed first line and the three ids, each ended by a line feed, in the order insight,
// node, consortium. Changing the text, the order or the separator changes every id, and a repeated
// share would no longer match the offers already staged.
Uuid ShareOfferID(const Uuid& insight, const Uuid& node, const Uuid& consortium) {
  std::string text = "nq insight share offer\n";
  for (const Uuid* u : {&insight, &node, &consortium}) {
    u->AppendTo(text);
    text += '\n';
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Only the first 16 of the digest's 32 bytes go into the id.
  std::array<uint8_t, 16> b{};
  std::copy(digest, digest + b.size(), b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);  // name-based, as version 5 ids are
  // Keeps the low six bits and sets the top two to 10, the standard UUID variant: 0xc7 becomes
  // 0x87.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

// Tests ownership only, neither membership nor TLP, so a tenant that has left the consortium can
// still withdraw its insight. An insight that is in no consortium goes the same way and also gets
// an audit row.
Error UnshareFromConsortium(const Context& ctx, const data::Client& db, const Uuid& tenant, const Uuid& actor,
                            const Uuid& id) {
  auto found = FindOwnAnyLevel(ctx, db, tenant, id);
  if (!found.ok()) return Wrap(found.error(), "finding insight for unshare: ");
  if (Error e = db.Insight().UpdateOneID(id).ClearConsortium().SetUpdatedAt(Time::Now()).Exec(ctx)) {
    return Wrap(e, "clearing consortium on insight: ");
  }
  WriteAuditLog(ctx, db, "unshare_consortium", actor, tenant, id);
  return Error();
}

// Adds to `r` instead of resetting it, because the caller may already have recorded a query
// failure there. It returns no error: whatever goes wrong with a node shows only in the counters
// and messages.
void CascadeNodes(const Context& ctx, const CascadeDeps& d, const std::vector<std::shared_ptr<data::GraphNode>>& nodes,
                  CascadeResult& r, const Uuid& consortium, const Uuid& tenant, const Uuid& actor) {
  std::unordered_set<Uuid> seen;
  seen.reserve(nodes.size());
  for (const auto& n : nodes) {
    // Null entries, nil ids and repeats are passed over before anything is counted, so they appear
    // in no counter.
    if (!n || n->ID.IsNil() || seen.count(n->ID)) continue;
    // Tested after the duplicate check, so a repeat at the limit does not end the loop. With 10001
    // distinct nodes, 10000 are offered, total stays 10000 and the message tells that the rest was
    // cut.
    if (seen.size() == kCascadeMaxNodes) {
      r.failure_messages.push_back("cascade stopped after " + std::to_string(kCascadeMaxNodes) + " nodes");
      return;
    }
    seen.insert(n->ID);
    ++r.total;
    std::optional<Uuid> offer;
    if (!d.insight.IsNil()) offer = ShareOfferID(d.insight, n->ID, consortium);
    auto out = consortium::ShareNodeViaBroker(ctx, d.fed, d.outbox, consortium, tenant, n->ID, actor, offer);
    if (!out.ok()) {
      ++r.failed;
      r.failure_messages.push_back("node " + n->ID.String() + ": " + out.error().Message());
    } else if (out->status == consortium::kShareStaged) {
      // Exactly one of the four outcome counters rises for each node counted in total, which keeps
      // total their sum. A status that is neither staged nor awaiting approval counts as skipped.
      ++r.shared;
    } else if (out->status == consortium::kShareAwaitingApproval) {
      ++r.awaiting_approval;
    } else {
      ++r.skipped;
    }
  }
}

// Checks first, then the query, and only then the transaction, so a slow query does not hold the
// transaction open. A query that fails leaves `nodes` empty, and the insight is still linked.
Result<CascadeResult> ShareWithCascade(const Context& ctx, const data::Client& db, const CascadeDeps& d,
                                       const Uuid& tenant, const Uuid& actor, const Uuid& id, const Uuid& consortium) {
  auto got = Shareable(ctx, db, tenant, id, consortium);
  if (!got.ok()) return got.error();
  CascadeResult r;
  std::vector<std::shared_ptr<data::GraphNode>> nodes;
  const std::string& query = (*got)->Query;
  auto unavailable = [&r](const Error& e) {
    r.query_unavailable = true;
    r.failure_messages.push_back("query did not execute: " + e.Message());
  };
  // A missing query sets the flag without a message; a query that fails to parse or run sets the
  // flag and adds one.
  if (query.empty()) {
    r.query_unavailable = true;
  } else if (auto doc = nqql::Parse(query); !doc.ok()) {
    unavailable(doc.error());
  } else {
    nqql::Caller caller;
    caller.tenant = tenant;
    caller.actor = actor;
    caller.clearance = d.clearance;
    caller.may_write = false;
    caller.bounds = d.bounds;
    // One more than the cascade offers, so that a longer answer is seen.
    caller.bounds.max_rows = kCascadeMaxNodes + 1;
    // The deadline covers the query alone. The transaction below runs under `ctx`, so time spent
    // on the query is not taken from it by this timeout.
    auto [qctx, cancel] = WithTimeout(ctx, d.bounds.timeout);
    auto g = nqql::ExecuteWithParams(qctx, db, *doc, caller, nqql::Params());
    cancel();
    if (g.ok()) {
      nodes = std::move(g->Nodes);
    } else {
      unavailable(g.error());
    }
  }
  // The link and the offers commit together: a share cut off leaves nothing
  // half done, and one that committed is sent by the delivery task.
  Error e = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    data::Client c = tx.GetClient();
    if (Error linked = LinkToConsortium(ctx, c, id, consortium)) return linked;
    consortium::Federation fed = d.fed;
    // `d.fed` is const and points at the caller's client, so a copy is aimed at the transaction's
    // client. Without this the offers would not be written in the same transaction as the link.
    fed.db = &c;
    // Passes `id` rather than `d.insight`, so the offer ids are derived from this insight even
    // when the caller left that field nil.
    CascadeDeps in_tx{fed, d.outbox, d.clearance, d.bounds, id};
    CascadeNodes(ctx, in_tx, nodes, r, consortium, tenant, actor);
    // Success is returned even when some nodes failed: those are reported in `r`, and the link and
    // the other offers still commit. Only a failed link ends the work with an error here.
    return Error();
  });
  if (e) return Wrap(e, "sharing insight: ");
  // Written through `db` after the commit, one row for the whole cascade, so a share that was
  // rolled back leaves no audit row.
  WriteAuditLog(ctx, db, "share_consortium", actor, tenant, id);
  return r;
}

}  // namespace nq::insight
