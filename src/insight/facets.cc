// Facet counts beside the filtered list, and the calendar of a user's insights.
#include "data/client.h"
#include "data/gen/insight.h"
#include "data/gen/user.h"
#include "insight/insight.h"
#include "insight/query.h"

#include <algorithm>
#include <unordered_map>

namespace nq::insight {

namespace {

// Used when the caller asks for zero or a negative number of days; larger requests are cut to
// kMaxDays.
constexpr int kDefaultDays = 365;
constexpr int kMaxDays = 730;
constexpr int64_t kDayNs = 86400LL * 1000000000LL;

// The conditions shared by the facet counts: visible, not archived, and matching the filter except
// for the field named in `cleared`. Leaving out a facet's own field keeps its other values
// countable: with one TLP level selected, the tlp facet still counts the rest. An empty name keeps
// the whole filter.
std::vector<ins::Pred> Base(const Reader& r, const Filter& f, std::string_view cleared) {
  std::vector<ins::Pred> where = Visible(r);
  where.push_back(ins::Archived(false));
  for (auto& p : FilterPredicates(f, r.tenant, cleared)) where.push_back(std::move(p));
  return where;
}

// One grouped count: value → rows.
Result<std::map<std::string, int64_t>> CountBy(const Context& ctx, const data::Client& db,
                                               std::vector<ins::Pred> where, const char* column) {
  auto rows = db.Insight().Query().Where(std::move(where)).GroupBy({column}).Aggregate({data::As(data::Count(), "n")})
                  .ScanRows(ctx);
  if (!rows.ok()) return rows.error();
  std::map<std::string, int64_t> out;
  for (auto& row : *rows) {
    // A group whose value is not text, such as a null column, is skipped, so the counts of a facet
    // can add up to less than the insights matched.
    const auto* value = std::get_if<std::string>(&row[column]);
    const auto* n = std::get_if<int64_t>(&row["n"]);
    if (value && n) out[*value] += *n;
  }
  return out;
}

// Converts to UTC before taking the date, so that a time with an offset lands in the right bucket:
// 23:30 at -05:00 is 04:30 UTC and belongs to the next day.
std::string UTCDate(const Time& t) { return t.UTC().DateKey(); }

}  // namespace

nlohmann::ordered_json ToJSON(const Facets& f) {
  // Started as objects so that an empty facet is written as {} rather than null.
  nlohmann::ordered_json tlp = nlohmann::ordered_json::object(), form = nlohmann::ordered_json::object();
  for (const auto& [k, v] : f.tlp) tlp[k] = v;
  for (const auto& [k, v] : f.form) form[k] = v;
  return {{"tlp", std::move(tlp)},
          {"form", std::move(form)},
          {"source", {{"mine", f.mine}, {"shared", f.shared}}},
          {"total", f.total}};
}

// Runs five queries in turn and stops at the first that fails, so the caller gets either all the
// counts or an error, never a partial result.
Result<Facets> ComputeFacets(const Context& ctx, const data::Client& db, const Reader& r, const Filter& f) {
  Facets out;
  auto tlp = CountBy(ctx, db, Base(r, f, "tlp"), ins::FieldTLP);
  if (!tlp.ok()) return Wrap(tlp.error(), "counting tlp facet: ");
  out.tlp = std::move(*tlp);
  auto form = CountBy(ctx, db, Base(r, f, "form"), ins::FieldForm);
  if (!form.ok()) return Wrap(form.error(), "counting form facet: ");
  out.form = std::move(*form);
  // Both source counts leave out the source condition, so the two sides stay visible whichever one
  // is selected.
  auto mine_where = Base(r, f, "source");
  mine_where.push_back(OwnedBy(r.tenant));
  auto mine = db.Insight().Query().Where(std::move(mine_where)).Count(ctx);
  if (!mine.ok()) return Wrap(mine.error(), "counting own-tenant insights: ");
  out.mine = *mine;
  auto shared_where = Base(r, f, "source");
  // Requires an owner as well as a different one; an insight without a tenant counts as neither
  // mine nor shared.
  shared_where.push_back(ins::And({ins::Tenant.Has(), ins::Not(OwnedBy(r.tenant))}));
  auto shared = db.Insight().Query().Where(std::move(shared_where)).Count(ctx);
  if (!shared.ok()) return Wrap(shared.error(), "counting shared insights: ");
  out.shared = *shared;
  // Applies the source condition too, so the total need not equal mine plus shared.
  auto total = db.Insight().Query().Where(Base(r, f, "")).Count(ctx);
  if (!total.ok()) return Wrap(total.error(), "counting filtered insights: ");
  out.total = *total;
  return out;
}

nlohmann::ordered_json ToJSON(const ActivityResult& a) {
  nlohmann::ordered_json days = nlohmann::ordered_json::array();
  for (const auto& d : a.days) days.push_back({{"date", d.date}, {"count", d.count}});
  return {{"days", std::move(days)}, {"max", a.max}, {"total", a.total}};
}

Result<ActivityResult> Activity(const Context& ctx, const data::Client& db, int days, const Uuid& user) {
  if (days <= 0) days = kDefaultDays;
  if (days > kMaxDays) days = kMaxDays;
  // The end is the next UTC midnight and is itself excluded, so today is the last bucket. Asked on
  // a Wednesday afternoon for 7 days, the range runs from the previous Thursday 00:00 up to this
  // Thursday 00:00.
  const Time end = Time::Now().UTC().Truncate(kDayNs).Add(kDayNs);
  const Time start = end.Add(-static_cast<int64_t>(days) * kDayNs);
  std::unordered_map<std::string, int64_t> per_day;
  ActivityResult out;
  // Selects by creator and time alone: archived insights count too, and neither tenant nor TLP
  // level narrows the result.
  Error e = db.Insight()
                .Query()
                .Where({ins::Creator.HasWith({data::user::ID(user)}), ins::CreatedAt.GTE(start), ins::CreatedAt.LT(end)})
                .Each(ctx, [&](const data::Insight& i) -> Error {
                  ++per_day[UTCDate(i.CreatedAt)];
                  ++out.total;
                  return Error();
                });
  if (e) return e;
  // Walks the calendar rather than the map, so days without insights appear with zero and the list
  // holds exactly `days` entries, oldest first. The key has to come from UTCDate, as in the count
  // above, or the lookup would miss.
  for (Time d = start; d.Sub(end) < 0; d = d.Add(kDayNs)) {
    const std::string key = UTCDate(d);
    auto it = per_day.find(key);
    const int64_t n = it == per_day.end() ? 0 : it->second;
    out.days.push_back({key, n});
    out.max = std::max(out.max, n);
  }
  return out;
}

}  // namespace nq::insight
