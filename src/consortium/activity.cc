/*
 * Builds the activity feed from one limited query per time column, merged in memory, and the
 * contributions from counts that the database groups by organisation. ActivityLimit and
 * ContributionWindow turn request text into the limit and the window, which the two list functions
 * use as given. The feed leaves out a kind of entry whose query failed. The contributions end with
 * an error when the memberships or a count cannot be read, but pass over a consortium that cannot
 * be loaded.
 */
#include "consortium/activity.h"

#include "consortium/membership.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/consortium_share_request.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace nq::consortium {
namespace cm = data::consortiummembership;
namespace ci = data::consortiuminvite;
namespace csr = data::consortiumsharerequest;
namespace gn = data::graphnode;

namespace {

// The first factor is 64 bits wide so that the product is too: a day is 86400000000000 ns, and 90
// of them still fit easily.
constexpr int64_t kDayNs = int64_t{24} * 3600 * 1000000000;

}  // namespace

nlohmann::ordered_json ToJSON(const ActivityEntry& e) {
  nlohmann::ordered_json j = {{"type", e.type}, {"at", e.at.RFC3339()}};
  if (!e.actor.empty()) j["actor"] = e.actor;
  if (e.details.is_object() && !e.details.empty()) j["details"] = e.details;
  return j;
}

int ActivityLimit(std::string_view limit) {
  int n = 0;
  auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
  // The whole text has to be the number: "20x" stops at the x and gives 50, as do "", "+5" and a
  // number too large for int. "201" also falls back to 50 and is not cut to 200.
  if (ec != std::errc() || end != limit.data() + limit.size() || n < 1 || n > 200) return 50;
  return n;
}

std::vector<ActivityEntry> ListActivity(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                        const Time& since, int limit) {
  // Each kind of entry comes from one time column of one record set: the
  // newest `limit` entries of the feed are among the newest `limit` rows by
  // each column, so each column is read newest first, after the cut-off and
  // up to the limit, and the merged entries are cut to the limit again. (A
  // zero time is never after the cut-off; an unset one is NULL.)
  std::vector<ActivityEntry> out;
  // The newest rows of a record set after the cut-off by `col`.
  const auto newest = [&](auto query, const auto& of, const auto& col) {
    // The lambda is generic because each record set has its own query type. Six calls follow, so a
    // limit of 50 loads at most 300 rows.
    return query.Where({of, col.GT(since)}).Order(col.Desc()).Limit(limit).All(ctx);
  };
  const auto of_members = cm::Consortium.HasWith({data::consortium::ID(consortium)});
  if (auto rows = newest(db.ConsortiumMembership().Query().With(cm::Tenant), of_members, cm::JoinedAt); rows.ok()) {
    for (const auto& m : *rows) {
      // An unloaded tenant gives an empty name, which ToJSON leaves out. A membership that was
      // later revoked appears twice in the feed, here and as "member_left" with its other time.
      out.push_back({"member_joined", m->JoinedAt, m->Edges.Tenant ? m->Edges.Tenant->Name : "", {{"role", m->Role}}});
    }
  }
  if (auto rows = newest(db.ConsortiumMembership().Query().With(cm::Tenant), of_members, cm::RevokedAt); rows.ok()) {
    for (const auto& m : *rows) {
      out.push_back({"member_left", m->RevokedAt, m->Edges.Tenant ? m->Edges.Tenant->Name : "", nullptr});
    }
  }
  const auto of_invites = ci::Consortium.HasWith({data::consortium::ID(consortium)});
  if (auto rows = newest(db.ConsortiumInvite().Query(), of_invites, ci::CreatedAt); rows.ok()) {
    for (const auto& i : *rows) {
      out.push_back({"invite_sent", i->CreatedAt, "", {{"approved", i->Approved}, {"pending", i->Pending}}});
    }
  }
  if (auto rows = newest(db.ConsortiumInvite().Query(), of_invites, ci::AcceptedAt); rows.ok()) {
    for (const auto& i : *rows) out.push_back({"invite_accepted", i->AcceptedAt, "", nullptr});
  }
  // Share requests hold the consortium's id as text and not as an edge, so the comparison is with
  // its string form.
  const auto of_requests = csr::ConsortiumID.EQ(consortium.String());
  if (auto rows = newest(db.ConsortiumShareRequest().Query(), of_requests, csr::CreatedAt); rows.ok()) {
    for (const auto& r : *rows) {
      // The actor is a tenant id here and a user id in the decision entries below, whereas the
      // membership entries carry the tenant's name.
      out.push_back({"share_submitted", r->CreatedAt, r->RequesterTenantID,
                     {{"cluster_id", r->ClusterID}, {"node_id", r->NodeID}, {"status", r->RequestStatus}}});
    }
  }
  if (auto rows = newest(db.ConsortiumShareRequest().Query(), of_requests, csr::DecidedAt); rows.ok()) {
    for (const auto& r : *rows) {
      // The type follows the stored status: "approved" gives "share_approved".
      out.push_back({"share_" + r->RequestStatus, r->DecidedAt, r->DecidedByUserID,
                     {{"cluster_id", r->ClusterID}, {"reason", r->Reason}}});
    }
  }
  // The cut-off once more on the times themselves: a stored text of another
  // form than the server's compares differently in SQL.
  std::erase_if(out, [&since](const ActivityEntry& e) { return !(e.at > since); });
  const size_t keep = std::min(out.size(), static_cast<size_t>(limit));
  // Only the part that is kept gets sorted: of 130 entries with a limit of 50, the newest 50 are
  // put in order and the rest cut off. Entries with equal times come in no particular order.
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    [](const ActivityEntry& a, const ActivityEntry& b) { return a.at > b.at; });
  out.resize(keep);
  return out;
}

nlohmann::ordered_json ToJSON(const Contribution& c) {
  return {{"consortium_id", c.consortium_id.String()}, {"consortium_name", c.consortium_name},
          {"consortium_slug", c.consortium_slug},      {"my_count", c.my_count},
          {"total_count", c.total_count},              {"my_rank", c.my_rank},
          {"total_contributors", c.total_contributors}, {"next_up_count", c.next_up_count}};
}

std::optional<int64_t> ContributionWindow(std::string_view window) {
  if (window.empty() || window == "30d") return 30 * kDayNs;
  if (window == "7d") return 7 * kDayNs;
  if (window == "90d") return 90 * kDayNs;
  // Zero is a valid window without a lower bound, while an empty optional means unknown text; a
  // caller has to test for a value and not for zero.
  if (window == "all") return int64_t{0};
  return std::nullopt;
}

Result<std::vector<Contribution>> ContributionsForTenant(const Context& ctx, const data::Client& db, int64_t window_ns,
                                                         const Uuid& tenant, const Time& now) {
  auto ids = ActiveConsortiumIDsForTenant(ctx, db, tenant);
  if (!ids.ok()) return Wrap(ids.error(), "loading memberships: ");
  std::vector<Contribution> out;
  for (const Uuid& id : *ids) {
    auto c = db.Consortium().Get(ctx, id);
    // A consortium that cannot be loaded is missing from the result, whereas a failed count below
    // ends the whole call.
    if (!c.ok()) continue;
    // Counted per organisation by the database: one row per organisation
    // (and one for the nodes without one), never the nodes themselves.
    std::vector<data::Pred<data::GraphNode>> where = {gn::Consortium.HasWith({data::consortium::ID(id)})};
    if (window_ns > 0) where.push_back(gn::CreatedAt.GTE(now.Add(-window_ns)));
    auto rows = db.GraphNode().Query().Where(where).GroupBy({gn::OrgColumn}).Aggregate({data::As(data::Count(), "n")})
                    .ScanRows(ctx);
    if (!rows.ok()) return Wrap(rows.error(), "counting contributions: ");
    Contribution k{id, (*c)->Name, (*c)->Slug};
    std::vector<int64_t> counts;
    for (auto& row : *rows) {
      const auto* n = std::get_if<int64_t>(&row["n"]);
      const int64_t count = n ? *n : 0;
      k.total_count += count;
      const auto& org = row[gn::OrgColumn];
      // Nodes without an organisation are already in the total but are no contributor: groups of
      // 5, 3 and 4 without one give a total of 12 and 2 contributors.
      if (std::holds_alternative<std::monostate>(org)) continue;
      counts.push_back(count);
      if (const auto* text = std::get_if<std::string>(&org)) {
        // An organisation value that is not a UUID still counts as a contributor; it just cannot
        // be the tenant.
        if (auto u = Uuid::Parse(*text); u.ok() && *u == tenant) k.my_count = count;
      }
    }
    k.total_contributors = static_cast<int64_t>(counts.size());
    // A tenant without nodes in the window is not ranked: my_rank and next_up_count stay 0.
    if (k.my_count > 0) {
      std::sort(counts.begin(), counts.end(), std::greater<>());
      // The first equal count is taken, so ties share the better rank: with counts 9, 5, 5 a
      // tenant at 5 has position 1, rank 2 and next_up_count 9. The leader has nobody above and
      // gets 0. The search always finds something, since my_count was put into counts above.
      const auto pos = std::find(counts.begin(), counts.end(), k.my_count) - counts.begin();
      k.my_rank = pos + 1;
      k.next_up_count = pos > 0 ? counts[static_cast<size_t>(pos - 1)] : 0;
    }
    out.push_back(std::move(k));
  }
  // The stable sort leaves consortia with equal counts in the order in which the memberships were
  // listed.
  std::stable_sort(out.begin(), out.end(), [](const Contribution& a, const Contribution& b) {
    return a.my_count > b.my_count;
  });
  return out;
}

}  // namespace nq::consortium
