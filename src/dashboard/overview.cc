/*
 * Computes the figures of a tenant's dashboard and renders them as JSON. Compute starts its
 * queries as tasks that run side by side; each task writes its own fields of one Overview or its
 * own day table, and only after the whole group has finished do the day tables become series. The
 * predicate helpers fix which nodes and insights belong to the picture, so that the counts, series
 * and newest lists built on them agree on that scope. Compute does not touch the `mine` figures of
 * the detections, which stay 0 there; MineDetectionCounts yields such figures by user.
 */
#include "dashboard/overview.h"

#include "core/json.h"
#include "core/task_group.h"
#include "dashboard/aggregates.h"
#include "data/client.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/consortium.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <map>
#include <utility>

namespace nq::dashboard {

namespace gn = data::graphnode;
namespace ge = data::graphedge;
namespace in = data::insight;

namespace {

constexpr size_t kLabelMax = 80;
// Lengths are in bytes. The ellipsis takes three bytes in UTF-8, so a cut text is 77 + 3 = 80
// bytes, exactly kLabelMax.
constexpr size_t kLabelCut = 77;

using OJson = nlohmann::ordered_json;
using DayTable = std::map<std::string, int64_t>;

// A text of 80 bytes passes whole; one of 81 keeps its first 77 and gains the ellipsis.
std::string Cut(std::string s) {
  if (s.size() <= kLabelMax) return s;
  s.resize(kLabelCut);
  return s + "\u2026";
}

// Gives the empty string alike for a non-object, a missing key, a value that is not a string and
// an empty string, so callers need one test for "nothing to show".
std::string TextProp(const nlohmann::json& p, const char* key) {
  if (!p.is_object()) return {};
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The pointer refers into `r` and lives no longer than the row. Null means that the row has no
// status or that it is not held as a string; callers must test for it.
const std::string* StatusOf(const data::Row& r) {
  auto it = r.find("status");
  return it == r.end() ? nullptr : std::get_if<std::string>(&it->second);
}

std::string Stamp(const Time& t) {
  // Whole seconds, in the zone the time was read with.
  return Time::FromUnix(t.Unix(), 0, t.Offset()).RFC3339();
}

data::Pred<data::GraphNode> NodesOf(const Uuid& tenant) { return gn::Org.HasWith({data::tenant::ID(tenant)}); }

// The tenant's own insights and those shared with one of the consortia, archived ones left out of
// both. The two sides are joined by Or, so an own insight that is also shared counts once. Without
// consortia the condition is ownership alone, and no IN over an empty list is built.
data::Pred<data::Insight> VisibleInsights(const Uuid& tenant, const std::vector<Uuid>& consortia) {
  data::Pred<data::Insight> own = in::Tenant.HasWith({data::tenant::ID(tenant)});
  data::Pred<data::Insight> access =
      consortia.empty() ? own : in::Or({own, in::Consortium.HasWith({data::consortium::ID.In(consortia)})});
  return in::And({access, in::Archived(false)});
}

// A subset of VisibleInsights: what other tenants shared with the consortia. The tenant's own
// shared insights are excluded here. Compute calls it only when `consortia` is not empty.
data::Pred<data::Insight> FromConsortia(const Uuid& tenant, const std::vector<Uuid>& consortia) {
  return in::And({in::Consortium.HasWith({data::consortium::ID.In(consortia)}),
                  in::Tenant.HasWith({data::tenant::ID.NEQ(tenant)}), in::Archived(false)});
}

// Counts rows by the UTC day of their creation. The rows are grouped here, not by the database,
// with the same DateKey form that LastSevenDays produces, since Points matches the two as strings.
// A day without rows gets no entry.
template <class Q>
Error TallyDays(const Context& ctx, Q q, DayTable& table) {
  q.AddFields({"created_at"});
  return q.Each(ctx, [&table](const auto& row) {
    // The first row of a day creates its entry at 0 before the increment.
    ++table[row.CreatedAt.UTC().DateKey()];
    return Error();
  });
}

// One point for each of `days`, in that order, with 0 for a day missing from the table. Table
// entries for other days are dropped: the series queries have only a lower bound, so a row created
// just after midnight, when `now` was read before it, does not add an eighth point.
std::vector<SeriesPoint> Points(const std::vector<std::string>& days, const DayTable& table) {
  std::vector<SeriesPoint> out;
  for (const auto& d : days) {
    auto it = table.find(d);
    out.push_back({d, it == table.end() ? 0 : it->second});
  }
  return out;
}

OJson SeriesJSON(const std::vector<SeriesPoint>& s) {
  OJson a = OJson::array();
  for (const auto& p : s) a.push_back(OJson{{"date", p.date}, {"count", p.count}});
  return a;
}

}  // namespace

// The first non-empty text wins, so {"name": "", "title": "X"} gives "X". Only description and
// content are shortened; the other properties return at full length.
std::string ResolveNodeLabel(const nlohmann::json& p, const std::string& type_name) {
  for (const char* key : {"value", "name", "title"}) {
    if (std::string v = TextProp(p, key); !v.empty()) return v;
  }
  if (std::string d = TextProp(p, "description"); !d.empty()) return Cut(std::move(d));
  if (std::string c = TextProp(p, "content"); !c.empty()) {
    std::string kind = TextProp(p, "artifact_type");
    // The cut applies to the prefix and the content together: with the kind "log" and 90 bytes of
    // content, the text has 95 bytes, and 72 bytes of content remain after "log: ".
    return Cut(kind.empty() ? std::move(c) : kind + ": " + c);
  }
  for (const char* key : {"hostname", "username"}) {
    if (std::string v = TextProp(p, key); !v.empty()) return v;
  }
  return type_name;
}

// Truncating in UTC first makes each step a whole calendar day, as UTC has no clock changes. For a
// `now` on the 10th the keys run from the 4th (i = 6) to the 10th (i = 0).
std::vector<std::string> LastSevenDays(const Time& now) {
  const Time today = now.UTC().Truncate(kDayNs);
  std::vector<std::string> out;
  for (int i = 6; i >= 0; --i) out.push_back(today.Add(-i * kDayNs).DateKey());
  return out;
}

Result<Overview> Compute(const Context& ctx, const data::Client& db, const Uuid& tenant,
                         const std::vector<Uuid>& consortia) {
  // Read once, so that the cutoffs and the list of days agree even when midnight passes while the
  // queries run.
  const Time now = Time::Now();
  const Time day = now.Add(-kDayNs);
  const Time week = now.Add(-7 * kDayNs);
  // The series starts at a UTC midnight, while `week` is a rolling 168 hours. At 15:00 UTC on the
  // 10th, `week` begins at 15:00 on the 3rd and the series at 00:00 on the 4th, so the points may
  // sum to less than the matching seven-day count.
  const Time series_start = now.UTC().Truncate(kDayNs).Add(-6 * kDayNs);
  const bool with_consortia = !consortia.empty();

  Overview o;
  // Filled by one task each, hence no lock. They must outlive the group, as must `o`, because the
  // tasks hold references to them.
  DayTable consortium_days, detection_days;
  TaskGroup g(ctx);
  // Starts a task that stores one count in `dest`. The query is captured by value, since the task
  // may run after this call has returned; `dest` is captured by reference and must be a field that
  // no other task writes.
  auto count = [&g](auto query, int64_t& dest, const char* what) {
    g.Go([query, &dest, what](const Context& c) mutable -> Error {
      auto n = query.Count(c);
      if (!n.ok()) return Wrap(n.error(), what);
      dest = *n;
      return Error();
    });
  };

  // Six figures from one aggregate query: the conditional counts share the tenant filter and
  // differ only in what they count.
  g.Go([&](const Context& c) -> Error {
    auto rows = db.GraphNode()
                    .Query()
                    .Where(NodesOf(tenant))
                    .Aggregate({data::As(data::Count(), "total"), data::As(CountSince("created_at", day), "nodes_24h"),
                                data::As(CountSince("created_at", week), "nodes_7d"),
                                data::As(CountWhere("type_name", "cluster"), "clusters"),
                                data::As(CountWhere("type_name", "hbi"), "hbi"),
                                data::As(CountWhere("type_name", "nbi"), "nbi")})
                    .ScanRows(c);
    if (!rows.ok()) return Wrap(rows.error(), "count graph nodes (aggregate): ");
    if (rows->empty()) return Error();
    const data::Row& r = rows->front();
    o.graph.total_nodes = IntOf(r, "total");
    o.graph.nodes_last_24h = IntOf(r, "nodes_24h");
    o.graph.nodes_last_7d = IntOf(r, "nodes_7d");
    o.graph.clusters = IntOf(r, "clusters");
    o.graph.hbi = IntOf(r, "hbi");
    o.graph.nbi = IntOf(r, "nbi");
    return Error();
  });
  // A base query that is cloned for each use, because Where changes the builder it is called on;
  // the 24-hour condition must not reach the plain count.
  auto edges = db.GraphEdge().Query().Where(ge::Org.HasWith({data::tenant::ID(tenant)}));
  count(edges.Clone(), o.graph.total_edges, "count graph edges: ");
  count(edges.Clone().Where(ge::CreatedAt.GTE(day)), o.graph.edges_last_24h, "count graph edges 24h: ");

  auto bounties = db.Bounty().Query().Where(data::bounty::Tenant.HasWith({data::tenant::ID(tenant)}));
  g.Go([&, q = bounties.Clone()](const Context& c) -> Error {
    auto rows = q.GroupBy({"status"}).Aggregate({data::As(data::Count(), "count")}).ScanRows(c);
    if (!rows.ok()) return Wrap(rows.error(), "group bounties by status: ");
    for (const auto& r : *rows) {
      const int64_t n = IntOf(r, "count");
      const std::string* status = StatusOf(r);
      // A status other than open and closed, or none, counts in the total only. With 3 open, 5
      // closed and 2 of another status, the total is 10.
      o.bounties.total += n;
      if (status && *status == "open") o.bounties.open += n;
      if (status && *status == "closed") o.bounties.closed += n;
    }
    return Error();
  });
  g.Go([&, q = bounties.Clone()](const Context& c) -> Error {
    auto rows = q.Aggregate({data::As(data::Sum("reward_amount"), "sum")}).ScanRows(c);
    if (!rows.ok()) return Wrap(rows.error(), "sum bounty rewards: ");
    // The stored amounts are hundredths of the reported unit: a sum of 12550 becomes 125.5.
    o.bounties.total_value_usd = rows->empty() ? 0 : FloatOf(rows->front(), "sum") / 100;
    return Error();
  });
  count(bounties.Clone().Where(data::bounty::HighPriority(true)), o.bounties.high_priority,
        "count high-priority bounties: ");

  // Selected by the tenant that owns the bounty, not by who responded.
  g.Go([&](const Context& c) -> Error {
    auto rows = db.BountyResponse()
                    .Query()
                    .Where(data::bountyresponse::Bounty.HasWith(
                        {data::bounty::Tenant.HasWith({data::tenant::ID(tenant)})}))
                    .GroupBy({"status"})
                    .Aggregate({data::As(data::Count(), "count")})
                    .ScanRows(c);
    if (!rows.ok()) return Wrap(rows.error(), "group submissions by status: ");
    SubmissionMetrics& m = o.submissions;
    for (const auto& r : *rows) {
      const int64_t n = IntOf(r, "count");
      const std::string* status = StatusOf(r);
      m.total += n;
      if (status && *status == "approved") {
        m.approved += n;
      } else if (status && *status == "rejected") {
        m.rejected += n;
      } else {
        // Any other status, and a missing one, counts as pending, so the three parts always add up
        // to the total.
        m.pending += n;
      }
    }
    // A percentage of all submissions, pending ones included: 3 approved, 1 rejected and 4 pending
    // give 3 / 8 * 100 = 37.5. Without submissions the rate stays 0 and the division is skipped.
    if (m.total > 0) m.approval_rate = static_cast<double>(m.approved) / static_cast<double>(m.total) * 100;
    return Error();
  });

  auto visible = db.Insight().Query().Where(VisibleInsights(tenant, consortia));
  count(visible.Clone(), o.insights.total, "count insights: ");
  count(visible.Clone().Where(in::CreatedAt.GTE(day)), o.insights.last_24h, "count insights 24h: ");
  count(visible.Clone().Where(in::CreatedAt.GTE(week)), o.insights.last_7d, "count insights 7d: ");
  // Without consortia these three queries are not started: both counts stay 0 and the empty day
  // table still yields seven points of 0.
  if (with_consortia) {
    auto shared = db.Insight().Query().Where(FromConsortia(tenant, consortia));
    count(shared.Clone(), o.insights.from_consortium, "count insights from consortium: ");
    count(shared.Clone().Where(in::CreatedAt.GTE(week)), o.insights.from_consortium_last_7d,
          "count insights from consortium 7d: ");
    // The lambda is not mutable, so `q` is const in it; TallyDays takes its query by value and
    // adds the field to that copy.
    g.Go([&, q = shared.Clone().Where(in::CreatedAt.GTE(series_start))](const Context& c) -> Error {
      if (Error e = TallyDays(c, q, consortium_days)) return Wrap(e, "consortium insight series: ");
      return Error();
    });
  }

  // Detections are graph nodes of one type, so they are part of total_nodes as well.
  auto detections = db.GraphNode().Query().Where({NodesOf(tenant), gn::TypeName("detection")});
  count(detections.Clone(), o.detections.org, "count detections: ");
  count(detections.Clone().Where(gn::CreatedAt.GTE(week)), o.detections.org_last_7d, "count detections 7d: ");
  g.Go([&, q = detections.Clone().Where(gn::CreatedAt.GTE(series_start))](const Context& c) -> Error {
    if (Error e = TallyDays(c, q, detection_days)) return Wrap(e, "detection hit series: ");
    return Error();
  });

  g.Go([&](const Context& c) -> Error {
    auto rows = db.GraphNode().Query().Where(NodesOf(tenant)).Order(gn::CreatedAt.Desc()).Limit(10).All(c);
    if (!rows.ok()) return Wrap(rows.error(), "list recent nodes: ");
    for (const auto& n : *rows) {
      // The label is resolved here because the record keeps the text and not the node's
      // properties.
      o.recent_nodes.push_back({n->ID, n->TypeName, ResolveNodeLabel(n->Properties, n->TypeName), n->CreatedAt});
    }
    return Error();
  });
  // Drawn from the visible insights, so the five newest may include ones that other tenants
  // shared.
  g.Go([&, q = visible.Clone()](const Context& c) mutable -> Error {
    auto rows = q.Order(in::CreatedAt.Desc()).Limit(5).All(c);
    if (!rows.ok()) return Wrap(rows.error(), "list recent insights: ");
    for (const auto& i : *rows) o.recent_insights.push_back({i->ID, i->Title, i->CreatedAt});
    return Error();
  });

  // No task may still be running when the day tables are read below. An error discards the whole
  // record, including the figures already filled in.
  if (Error e = g.Wait()) return e;
  const std::vector<std::string> days = LastSevenDays(now);
  o.consortium_insights = Points(days, consortium_days);
  o.detection_hits = Points(days, detection_days);
  return o;
}

nlohmann::ordered_json Overview::ToJSON() const {
  // Started as an array because a default JSON value is null; an empty list thus appears as [].
  OJson nodes = OJson::array();
  for (const auto& n : recent_nodes) {
    nodes.push_back(
        OJson{{"id", n.id.String()}, {"type_name", n.type_name}, {"label", n.label}, {"created_at", Stamp(n.created_at)}});
  }
  OJson insights_list = OJson::array();
  for (const auto& i : recent_insights) {
    insights_list.push_back(OJson{{"id", i.id.String()}, {"title", i.title}, {"created_at", Stamp(i.created_at)}});
  }
  // The library reads a braced list as an object only while each element is a pair that starts
  // with a string; one element of another shape would turn that list into an array. The ordered
  // type keeps the keys in the order written here.
  return OJson{
      {"graph",
       {{"total_nodes", graph.total_nodes},
        {"total_edges", graph.total_edges},
        {"nodes_last_24h", graph.nodes_last_24h},
        {"edges_last_24h", graph.edges_last_24h},
        {"nodes_last_7d", graph.nodes_last_7d},
        {"clusters", graph.clusters},
        {"hbi", graph.hbi},
        {"nbi", graph.nbi}}},
      {"bounties",
       {{"total", bounties.total},
        {"open", bounties.open},
        {"closed", bounties.closed},
        {"total_value_usd", bounties.total_value_usd},
        {"high_priority", bounties.high_priority}}},
      {"submissions",
       {{"total", submissions.total},
        {"pending", submissions.pending},
        {"approved", submissions.approved},
        {"rejected", submissions.rejected},
        {"approval_rate", submissions.approval_rate}}},
      {"insights",
       {{"total", insights.total},
        {"last_24h", insights.last_24h},
        {"last_7d", insights.last_7d},
        {"from_consortium", insights.from_consortium},
        {"from_consortium_last_7d", insights.from_consortium_last_7d}}},
      {"detections",
       {{"org", detections.org},
        {"org_last_7d", detections.org_last_7d},
        {"mine", detections.mine},
        {"mine_last_7d", detections.mine_last_7d}}},
      {"recent_nodes", std::move(nodes)},
      {"recent_insights", std::move(insights_list)},
      {"series_7d", {{"consortium_insights", SeriesJSON(consortium_insights)}, {"detection_hits", SeriesJSON(detection_hits)}}},
  };
}

nlohmann::ordered_json IndicatorBreakdownResult::ToJSON() const {
  return OJson{{"total_nodes", total_nodes}, {"nbi", nbi}, {"hbi", hbi}, {"nodes_last_7d", nodes_last_7d}};
}

// One aggregate query over either scope. total_nodes covers nodes of every type, so it may exceed
// hbi + nbi.
Result<IndicatorBreakdownResult> IndicatorBreakdown(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                                    const Uuid& consortium) {
  const Time week = Time::Now().Add(-7 * kDayNs);
  auto q = db.GraphNode().Query();
  if (consortium.IsNil()) {
    q.Where(NodesOf(tenant));
  } else {
    // With a consortium given, `tenant` plays no part in the query.
    q.Where(gn::Consortium.HasWith({data::consortium::ID(consortium)}));
  }
  auto rows = q.Aggregate({data::As(data::Count(), "total"), data::As(CountWhere("type_name", "hbi"), "hbi"),
                           data::As(CountWhere("type_name", "nbi"), "nbi"),
                           data::As(CountSince("created_at", week), "nodes_7d")})
                  .ScanRows(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "count indicator breakdown: ");
  IndicatorBreakdownResult r;
  if (rows->empty()) return r;
  const data::Row& row = rows->front();
  r.total_nodes = IntOf(row, "total");
  r.hbi = IntOf(row, "hbi");
  r.nbi = IntOf(row, "nbi");
  r.nodes_last_7d = IntOf(row, "nodes_7d");
  return r;
}

// Two counts, one after the other, over clones of the same query, so that the seven-day condition
// stays out of the base. If either fails, no figures are returned.
Result<MineCounts> MineDetectionCounts(const Context& ctx, const data::Client& db, const Uuid& user) {
  auto q = db.GraphNode().Query().Where({gn::CreatedBy.HasWith({data::user::ID(user)}), gn::TypeName("detection")});
  MineCounts out;
  auto all = q.Clone().Count(ctx);
  if (!all.ok()) return Wrap(all.error(), "count mine detections: ");
  out.all = *all;
  auto week = q.Clone().Where(gn::CreatedAt.GTE(Time::Now().Add(-7 * kDayNs))).Count(ctx);
  if (!week.ok()) return Wrap(week.error(), "count mine detections 7d: ");
  out.last_7d = *week;
  return out;
}

}  // namespace nq::dashboard
