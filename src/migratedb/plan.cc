/*
 * Orders the tables so that each can be copied after those its foreign keys point at and, where
 * that cannot be done, names the columns to leave empty at first. PlanCopyOrder goes over the
 * waiting tables until none is left and records such columns through Defer; DeferredOf reads them
 * back. The plan holds pointers into the caller's table list, so that list must outlive it.
 */
#include "migratedb/plan.h"

#include <algorithm>
#include <unordered_set>

namespace nq::migratedb {

const std::vector<std::string>& CopyPlan::DeferredOf(const std::string& table) const {
  // Static, so the reference returned for a table without deferred columns stays valid after the
  // call.
  static const std::vector<std::string> none;
  auto it = deferred.find(table);
  return it == deferred.end() ? none : it->second;
}

namespace {

// A column already noted is not added again, as when two foreign keys share it. With columns (id,
// parent, owner), deferring owner and then parent leaves (parent, owner).
void Defer(CopyPlan& plan, const data::TableDesc& t, const std::string& column) {
  auto& cols = plan.deferred[t.name];
  if (std::find(cols.begin(), cols.end(), column) != cols.end()) return;
  cols.push_back(column);
  // Declared order, so the backfill and the statements read alike every run.
  auto pos = [&](const std::string& c) {
    for (size_t i = 0; i < t.columns.size(); ++i)
      if (t.columns[i].name == c) return i;
    return t.columns.size();
  };
  std::stable_sort(cols.begin(), cols.end(), [&](const auto& a, const auto& b) { return pos(a) < pos(b); });
}

}  // namespace

CopyPlan PlanCopyOrder(const std::vector<data::TableDesc>& tables) {
  CopyPlan plan;
  std::unordered_set<std::string> placed;
  std::vector<const data::TableDesc*> remaining;
  for (const auto& t : tables) remaining.push_back(&t);

  auto place = [&](const data::TableDesc& t) {
    plan.order.push_back(&t);
    placed.insert(t.name);
  };
  while (!remaining.empty()) {
    std::vector<const data::TableDesc*> waiting;
    size_t placed_now = 0;
    // A table placed here counts at once for the tables after it in the same pass.
    for (const data::TableDesc* t : remaining) {
      bool ready = std::all_of(t->foreign_keys.begin(), t->foreign_keys.end(), [&](const data::ForeignKeyDesc& fk) {
        return fk.ref_table.empty() || fk.ref_table == t->name || placed.count(fk.ref_table) > 0;
      });
      if (!ready) {
        waiting.push_back(t);
        continue;
      }
      for (const auto& fk : t->foreign_keys)
        if (fk.ref_table == t->name) Defer(plan, *t, fk.column);
      place(*t);
      ++placed_now;
    }
    if (placed_now > 0 || waiting.empty()) {
      remaining = std::move(waiting);
      continue;
    }
    // Nothing could move, as when A points at B and B at A. Forcing A defers its column to B, and
    // the next pass finds B ready. Each round thus takes out at least one table, so the loop ends.
    const data::TableDesc* forced = waiting.front();
    for (const auto& fk : forced->foreign_keys) {
      if (fk.ref_table.empty() || fk.ref_table == forced->name || placed.count(fk.ref_table) > 0) continue;
      Defer(plan, *forced, fk.column);
    }
    place(*forced);
    remaining.assign(waiting.begin() + 1, waiting.end());
  }
  return plan;
}

}  // namespace nq::migratedb
