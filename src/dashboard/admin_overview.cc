/*
 * Gathers platform-wide figures by running independent database queries side by side and folding
 * their results into one ordered JSON object. CutoffsAt turns one clock reading into the instants
 * the queries filter on, so the figures agree on what "now" is. AdminOverview starts the tasks;
 * each writes to its own local variables, so no lock is taken, and those are read after Wait has
 * returned. The series task calls BuildTimeSeries, which tallies rows by UTC day and lays the
 * tallies over a complete list of days. An error from Wait ends the call without a partial answer.
 */
#include "dashboard/admin_overview.h"

#include "core/task_group.h"
#include "dashboard/aggregates.h"
#include "data/client.h"
#include "data/gen/audit_log.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/nqx_transaction.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/errors.h"

#include <ctime>
#include <map>
#include <unordered_map>
#include <utility>

namespace nq::dashboard {

namespace {

using OJson = nlohmann::ordered_json;
using Tally = std::map<std::string, int64_t>;

// One row of a single-row aggregate, or an empty row.
data::Row FirstRow(std::vector<data::Row>& rows) { return rows.empty() ? data::Row{} : std::move(rows.front()); }

// Adds each row of `q` to `out` under the UTC day of its creation: 1 per row, or the row's amount.
// A new key starts at 0, so amounts 5 and 7 on one day give 12 and a day without rows gets no key.
template <class Q>
Error TallyWindow(const Context& ctx, Q q, bool with_amount, Tally& out) {
  // The callback reads created_at for the day and, for sums, amount as well; a field it starts to
  // read has to be named here too.
  q.AddFields(with_amount ? std::vector<std::string>{"created_at", "amount"} : std::vector<std::string>{"created_at"});
  return q.Each(ctx, [&](const auto& row) {
    const std::string key = row.CreatedAt.UTC().DateKey();
    // Decided per row type at compile time: an entity without an Amount field would not compile in
    // the first branch.
    if constexpr (requires { row.Amount; }) {
      // A type that has an Amount can still be tallied by count, so the flag decides here at run
      // time.
      out[key] += with_amount ? row.Amount : 1;
    } else {
      ++out[key];
    }
    return Error();
  });
}

// One point per entry of `days`, in that order. Days missing from the tally become 0 and tally
// keys outside `days` are dropped: a tally of 4 on the second of three days gives 0, 4, 0.
std::vector<SeriesData::Point> Walk(const std::vector<std::string>& days, const Tally& t) {
  std::vector<SeriesData::Point> out;
  out.reserve(days.size());
  for (const auto& d : days) {
    auto it = t.find(d);
    out.push_back({d, it == t.end() ? 0 : it->second});
  }
  return out;
}

OJson PointsJSON(const std::vector<SeriesData::Point>& ps, const char* key) {
  OJson a = OJson::array();
  for (const auto& p : ps) a.push_back(OJson{{"date", p.date}, {key, p.value}});
  return a;
}

// Counts per owning tenant, keyed by the tenant id's text.
Result<std::unordered_map<std::string, int64_t>> CountsByTenant(const Context& ctx, auto query, const char* column) {
  // Grouping in the database returns one row per tenant instead of one per user or bounty.
  auto rows = query.GroupBy({column}).Aggregate({data::As(data::Count(), "n")}).ScanRows(ctx);
  if (!rows.ok()) return rows.error();
  std::unordered_map<std::string, int64_t> out;
  for (const auto& r : *rows) {
    auto it = r.find(column);
    if (it == r.end()) continue;
    // A group whose key is null or not text is left out, so rows that belong to no tenant are
    // counted for none.
    if (const auto* s = std::get_if<std::string>(&it->second)) out[*s] = IntOf(r, "n");
  }
  return out;
}

}  // namespace

Time LocalDaysBack(const Time& now, int days) {
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm local{};
  localtime_r(&secs, &local);
  // The day may drop to zero or below; mktime carries it into earlier months. On 10 March, 30 days
  // back gives day -20, which is 8 February in a common year.
  local.tm_mday -= days;
  // -1 makes mktime work out whether daylight saving applies on the target date. Keeping the flag
  // of `now` would shift the result by an hour across a clock change.
  local.tm_isdst = -1;
  const std::time_t back = std::mktime(&local);
  // time_t holds whole seconds, so the fraction is carried over from `now`.
  return Time::FromUnix(static_cast<int64_t>(back), now.Nanosecond());
}

Cutoffs CutoffsAt(const Time& now) {
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_year counts from 1900 and tm_mon from 0: March 2025 is stored as 125 and 2 and becomes 2025
  // and 3. The 24-hour cut-off is a fixed span, unlike the two calendar-day ones, which can be an
  // hour longer or shorter.
  return Cutoffs{now, LocalDaysBack(now, 30), Time::FromCivil(local.tm_year + 1900, local.tm_mon + 1, 1),
                 now.Add(-kDayNs), LocalDaysBack(now, 90)};
}

std::vector<std::string> UtcDaysBetween(const Time& start, const Time& end) {
  std::vector<std::string> out;
  // Both ends are cut to midnight so that the loop compares whole days. From 23:00 on 1 May to
  // 01:00 on 3 May gives three keys, though just 26 hours lie between; a start on a later day than
  // the end gives none.
  const Time last = end.UTC().Truncate(kDayNs);
  for (Time d = start.UTC().Truncate(kDayNs); d <= last; d = d.Add(kDayNs)) out.push_back(d.DateKey());
  return out;
}

// Revenue points carry their value as "amount", the other three series as "count".
OJson SeriesData::ToJSON() const {
  return OJson{{"user_signups", PointsJSON(user_signups, "count")},
               {"bounties_created", PointsJSON(bounties_created, "count")},
               {"submissions", PointsJSON(submissions, "count")},
               {"revenue", PointsJSON(revenue, "amount")}};
}

Result<SeriesData> BuildTimeSeries(const Context& ctx, const data::Client& db, const Time& start, const Time& end) {
  // One tally per task, so the four tasks never write to the same map.
  Tally users, bounties, submissions, revenue;
  TaskGroup g(ctx);
  // The query has a lower bound but no upper one. Rows created on days after `end` are tallied too
  // and then dropped by Walk, while the first point covers its day from `start` onwards.
  g.Go([&](const Context& c) -> Error {
    if (Error e = TallyWindow(c, db.User().Query().Where(data::user::CreatedAt.GTE(start)), false, users)) {
      return Wrap(e, "time-series users: ");
    }
    return Error();
  });
  g.Go([&](const Context& c) -> Error {
    if (Error e = TallyWindow(c, db.Bounty().Query().Where(data::bounty::CreatedAt.GTE(start)), false, bounties)) {
      return Wrap(e, "time-series bounties: ");
    }
    return Error();
  });
  g.Go([&](const Context& c) -> Error {
    auto q = db.BountyResponse().Query().Where(data::bountyresponse::CreatedAt.GTE(start));
    if (Error e = TallyWindow(c, q, false, submissions)) return Wrap(e, "time-series submissions: ");
    return Error();
  });
  // Revenue sums the amounts of purchase transactions, where the other series count rows.
  g.Go([&](const Context& c) -> Error {
    auto q = db.NQXTransaction().Query().Where(
        {data::nqxtransaction::CreatedAt.GTE(start), data::nqxtransaction::Reason("purchase")});
    if (Error e = TallyWindow(c, q, true, revenue)) return Wrap(e, "time-series revenue: ");
    return Error();
  });
  // The tallies are complete once Wait has returned; walking them earlier would race with the
  // tasks.
  if (Error e = g.Wait()) return e;
  const auto days = UtcDaysBetween(start, end);
  return SeriesData{Walk(days, users), Walk(days, bounties), Walk(days, submissions), Walk(days, revenue)};
}

Result<nlohmann::ordered_json> AdminOverview(const Context& ctx, const data::Client& db, const Cutoffs& at) {
  // Each of these is filled by one task and outlives them all, since Wait is called before the
  // function returns.
  data::Row users, bounties, subs, revenue, nodes, edges;
  double fee = 0;
  OJson orgs = OJson::array(), activity = OJson::array();
  SeriesData series;
  TaskGroup g(ctx);
  // Starts a task that runs one aggregate statement and leaves its single row in `dest`. The query
  // and the functions move into the task by value because it can run after this helper has
  // returned; `dest` refers to a variable of AdminOverview, so that reference stays valid.
  auto aggregate = [&g](auto query, std::vector<data::AggregateFn> fns, data::Row& dest, const char* what) {
    g.Go([query, fns = std::move(fns), &dest, what](const Context& c) mutable -> Error {
      auto rows = query.Aggregate(std::move(fns)).ScanRows(c);
      if (!rows.ok()) return Wrap(rows.error(), what);
      // With no row `dest` becomes an empty one, from which IntOf and FloatOf read 0.
      dest = FirstRow(*rows);
      return Error();
    });
  };
  using data::As;
  // The aliases are the link to the answer below: IntOf reads an unknown alias as 0, so a misspelt
  // one shows up as a zero and not as an error.
  aggregate(db.User().Query(),
            {As(data::Count(), "total"), As(CountWhereTrue("enabled"), "enabled"),
             As(CountWhereTrue("verified"), "verified"), As(CountWhere("role_type", "admin"), "admins"),
             As(CountWhere("role_type", "operator"), "operators"),
             As(CountWhere("role_type", "researcher"), "researchers"),
             As(CountSince("last_login_at", at.active_since), "active_30d"),
             As(CountSince("created_at", at.month_start), "new_this_month")},
            users, "aggregate users: ");
  aggregate(db.Bounty().Query(),
            {As(data::Count(), "total"), As(CountWhere("status", "open"), "open"),
             As(CountWhere("status", "closed"), "closed"), As(CountWhere("status", "draft"), "draft"),
             As(CountWhereTrue("high_priority"), "high_priority"), As(data::Sum("reward_amount"), "total_reward")},
            bounties, "aggregate bounties: ");
  // The quality sum and count both take positive scores alone, so their quotient leaves out
  // submissions with a score of 0 or none.
  aggregate(db.BountyResponse().Query(),
            {As(data::Count(), "total"), As(CountWhere("status", "approved"), "approved"),
             As(CountWhere("status", "rejected"), "rejected"), As(SumPositive("quality_score"), "quality_sum"),
             As(CountPositive("quality_score"), "quality_count")},
            subs, "aggregate submissions: ");
  aggregate(db.NQXTransaction().Query(),
            {As(data::Count(), "count"), As(SumWhere("reason", "purchase", "amount"), "purchased"),
             As(SumWhere("reason", "bounty_payout", "amount"), "paid_out")},
            revenue, "aggregate nqx transactions: ");
  g.Go([&](const Context& c) -> Error {
    auto q = db.PlatformConfig().Query();
    q.AddFields({"platform_fee_pct"});
    auto row = q.First(c);
    if (!row.ok()) {
      // A platform without a configuration row is not a failure: the fee stays 0, and so does the
      // estimated revenue.
      if (data::IsNotFound(row.error())) return Error();
      return Wrap(row.error(), "read platform_config: ");
    }
    fee = (*row)->PlatformFeePct;
    return Error();
  });
  aggregate(db.GraphNode().Query().Where(data::graphnode::TLP("white")),
            {As(data::Count(), "total"), As(CountSince("created_at", at.day), "h24")}, nodes,
            "aggregate graph nodes: ");
  aggregate(db.GraphEdge().Query().Where(data::graphedge::TLP("white")),
            {As(data::Count(), "total"), As(CountSince("created_at", at.day), "h24")}, edges,
            "aggregate graph edges: ");
  // The three queries share one task because the list needs all of their results at once. Tenants
  // come lowest balance first.
  g.Go([&](const Context& c) -> Error {
    auto tenants = db.Tenant().Query().Order(data::tenant::NQXBalance.Asc()).All(c);
    if (!tenants.ok()) return Wrap(tenants.error(), "list tenants: ");
    auto user_counts = CountsByTenant(c, db.User().Query(), data::user::TenantColumn);
    if (!user_counts.ok()) return Wrap(user_counts.error(), "list tenants: ");
    auto bounty_counts = CountsByTenant(c, db.Bounty().Query(), data::bounty::TenantColumn);
    if (!bounty_counts.ok()) return Wrap(bounty_counts.error(), "list tenants: ");
    for (const auto& t : *tenants) {
      // The count maps are keyed by the id's text, so the lookup uses the same form. A tenant
      // without users or bounties has no group there and shows 0.
      const std::string id = t->ID.String();
      auto uc = user_counts->find(id);
      auto bc = bounty_counts->find(id);
      orgs.push_back(OJson{{"id", id},
                           {"name", t->Name},
                           {"nqx_balance", t->NQXBalance},
                           {"user_count", uc == user_counts->end() ? 0 : uc->second},
                           {"bounty_count", bc == bounty_counts->end() ? 0 : bc->second}});
    }
    return Error();
  });
  g.Go([&](const Context& c) -> Error {
    auto rows = db.AuditLog()
                    .Query()
                    .Order(data::auditlog::CreatedAt.Desc())
                    .Limit(20)
                    .With(data::auditlog::Actor, [](data::UserQuery& u) { u.AddFields({"id", "email"}); })
                    .All(c);
    if (!rows.ok()) return Wrap(rows.error(), "list audit log: ");
    for (const auto& a : *rows) {
      OJson item{{"id", a->ID.String()}, {"action", a->Action}, {"resource_type", a->ResourceType}};
      // The key is left out, not set to null, when the entry has no actor or the actor has no
      // e-mail address. Setting it before created_at fixes its place, as ordered_json keeps
      // insertion order.
      if (a->Edges.Actor && !a->Edges.Actor->Email.empty()) item["actor_email"] = a->Edges.Actor->Email;
      item["created_at"] = a->CreatedAt.RFC3339();
      activity.push_back(std::move(item));
    }
    return Error();
  });
  g.Go([&](const Context& c) -> Error {
    auto s = BuildTimeSeries(c, db, at.series_start, at.now);
    // Passed on unwrapped: BuildTimeSeries has already put the failing query's name in front.
    if (!s.ok()) return s.error();
    series = std::move(*s);
    return Error();
  });
  if (Error e = g.Wait()) return e;

  const int64_t s_total = IntOf(subs, "total"), approved = IntOf(subs, "approved"), rejected = IntOf(subs, "rejected");
  // Pending submissions do not weigh on the approval rate. With 10 in total, 3 approved and 1
  // rejected, 6 are pending and the rate is 3 / 4 * 100 = 75.
  const int64_t decided = approved + rejected;
  // Divisor of the average quality: scores 0, 80 and 90 give 170 / 2 = 85. The ratios below fall
  // back to 0.0 when their divisor is 0, which keeps NaN out of the JSON.
  const int64_t quality_count = IntOf(subs, "quality_count");
  const int64_t b_total = IntOf(bounties, "total");
  const double total_reward = FloatOf(bounties, "total_reward");
  // Basis of the estimated revenue, whose fraction is cut off: 999 paid out at a fee of 5 gives
  // 49.95, reported as 49.
  const int64_t paid_out = IntOf(revenue, "paid_out");
  // nlohmann reads a braced list of pairs that start with a string as an object, and the ordered
  // type keeps the members as written here.
  return OJson{
      {"users",
       {{"total", IntOf(users, "total")},
        {"enabled", IntOf(users, "enabled")},
        {"admins", IntOf(users, "admins")},
        {"operators", IntOf(users, "operators")},
        {"researchers", IntOf(users, "researchers")},
        {"verified", IntOf(users, "verified")},
        {"active_30d", IntOf(users, "active_30d")},
        {"new_this_month", IntOf(users, "new_this_month")}}},
      {"bounties",
       {{"total", b_total},
        {"open", IntOf(bounties, "open")},
        {"closed", IntOf(bounties, "closed")},
        {"draft", IntOf(bounties, "draft")},
        {"total_value_usd", total_reward},
        {"avg_value_usd", b_total > 0 ? total_reward / static_cast<double>(b_total) : 0.0},
        {"high_priority", IntOf(bounties, "high_priority")}}},
      {"submissions",
       {{"total", s_total},
        {"approved", approved},
        {"rejected", rejected},
        {"pending", s_total - approved - rejected},
        {"approval_rate", decided > 0 ? static_cast<double>(approved) / static_cast<double>(decided) * 100 : 0.0},
        {"avg_quality", quality_count > 0 ? FloatOf(subs, "quality_sum") / static_cast<double>(quality_count) : 0.0}}},
      {"revenue",
       {{"total_nqx_purchased", IntOf(revenue, "purchased")},
        {"total_nqx_paid_out", paid_out},
        {"platform_fee_pct", fee},
        {"est_platform_revenue", static_cast<int64_t>(static_cast<double>(paid_out) * fee / 100)},
        {"transaction_count", IntOf(revenue, "count")}}},
      {"graph",
       {{"tlp_white_nodes_total", IntOf(nodes, "total")},
        {"tlp_white_nodes_24h", IntOf(nodes, "h24")},
        {"tlp_white_edges_total", IntOf(edges, "total")},
        {"tlp_white_edges_24h", IntOf(edges, "h24")}}},
      {"orgs", std::move(orgs)},
      {"recent_activity", std::move(activity)},
      {"time_series", series.ToJSON()},
  };
}

}  // namespace nq::dashboard
