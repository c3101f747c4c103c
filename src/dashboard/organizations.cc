/*
 * Builds one record of figures per tenant by loading the tenants, grouped counts and consortium
 * memberships in parallel and joining them in memory. The tasks of ListOrganizations each fill
 * their own container, and the joining starts after Wait. Tenant ids in text form are the join key
 * throughout, and a tenant missing from a map gets 0 for that figure. Insight and graph node
 * counts are optional; an error in the other tasks fails the whole list.
 */
#include "dashboard/organizations.h"

#include "core/task_group.h"
#include "dashboard/aggregates.h"
#include "data/client.h"
#include "data/gen/bounty.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <unordered_map>
#include <utility>

namespace nq::dashboard {

namespace {

using OJson = nlohmann::ordered_json;
using ByTenant = std::unordered_map<std::string, data::Row>;

// Missing columns, nulls and cells that are not text all read as an empty string, which the
// callers treat as "no id".
std::string TextOf(const data::Row& r, const std::string& column) {
  auto it = r.find(column);
  if (it == r.end()) return {};
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : std::string();
}

// One grouped row per value of `column` (rows without one are left out).
Result<ByTenant> Grouped(const Context& ctx, auto query, const std::string& column,
                         std::vector<data::AggregateFn> fns) {
  auto rows = query.GroupBy({column}).Aggregate(std::move(fns)).ScanRows(ctx);
  if (!rows.ok()) return rows.error();
  ByTenant out;
  for (auto& r : *rows) {
    std::string key = TextOf(r, column);
    // The key is copied out before the row is moved, so the row in the map still holds its own
    // column.
    if (!key.empty()) out.emplace(std::move(key), std::move(r));
  }
  return out;
}

// Has no COALESCE, so a group without a single value gives NULL; for logins that means "never".
data::AggregateFn MaxOf(std::string column) {
  return [column = std::move(column)](data::sql::Selector& s) { return "MAX(" + s.C(column) + ")"; };
}

// Reads a missing group as 0, because grouping returns no row for a tenant that has nothing to
// count.
int64_t Figure(const ByTenant& m, const std::string& id, const char* alias) {
  auto it = m.find(id);
  return it == m.end() ? 0 : IntOf(it->second, alias);
}

}  // namespace

OJson OrgStats::ToJSON() const {
  return OJson{{"id", id.String()},
               {"name", name},
               {"created_at", created_at.RFC3339()},
               {"active_users", active_users},
               {"total_users", total_users},
               {"nqx_balance", nqx_balance},
               {"consortiums_member_of", consortiums_member_of},
               {"consortiums_created", consortiums_created},
               {"avg_consortium_members", avg_consortium_members},
               {"total_bounties", total_bounties},
               {"total_insights", total_insights},
               {"graph_node_count", graph_node_count},
               {"last_activity_at", last_activity_at ? OJson(last_activity_at->RFC3339()) : OJson(nullptr)}};
}

Result<std::vector<OrgStats>> ListOrganizations(const Context& ctx, const data::Client& db) {
  namespace cm = data::consortiummembership;
  std::vector<std::shared_ptr<data::Tenant>> tenants;
  ByTenant users, bounties, insights, nodes;
  struct Membership {
    std::string tenant, consortium, role;
  };
  std::vector<Membership> memberships;
  TaskGroup g(ctx);
  g.Go([&](const Context& c) -> Error {
    // The order by name set here is the order of the result, since the final loop walks this list.
    auto t = db.Tenant().Query().Order(data::tenant::Name.Asc()).All(c);
    if (!t.ok()) return t.error();
    tenants = std::move(*t);
    return Error();
  });
  g.Go([&](const Context& c) -> Error {
    auto r = Grouped(c, db.User().Query(), data::user::TenantColumn,
                     {data::As(data::Count(), "total"), data::As(CountWhereTrue("enabled"), "active"),
                      data::As(MaxOf("last_login_at"), "last_login")});
    if (!r.ok()) return r.error();
    users = std::move(*r);
    return Error();
  });
  g.Go([&](const Context& c) -> Error {
    auto r = Grouped(c, db.Bounty().Query(), data::bounty::TenantColumn, {data::As(data::Count(), "n")});
    if (!r.ok()) return r.error();
    bounties = std::move(*r);
    return Error();
  });
  // Loads all memberships, not counts, because the average below needs the size of each consortium
  // across tenants.
  g.Go([&](const Context& c) -> Error {
    auto rows = db.ConsortiumMembership()
                    .Query()
                    .Select({cm::TenantColumn, cm::ConsortiumColumn, cm::FieldRole})
                    .ScanRows(c);
    if (!rows.ok()) return rows.error();
    for (const auto& r : *rows) {
      memberships.push_back({TextOf(r, cm::TenantColumn), TextOf(r, cm::ConsortiumColumn), TextOf(r, cm::FieldRole)});
    }
    return Error();
  });
  // The two counts that may fail alone.
  Error insights_err, nodes_err;
  g.Go([&](const Context& c) -> Error {
    auto r = Grouped(c, db.Insight().Query(), data::insight::TenantColumn, {data::As(data::Count(), "n")});
    if (r.ok()) insights = std::move(*r);
    else insights_err = r.error();
    // No error is returned even if the query failed, so Wait can still succeed; `insights` then
    // stays empty and each tenant shows 0. The graph node task works the same way.
    return Error();
  });
  g.Go([&](const Context& c) -> Error {
    auto r = Grouped(c, db.GraphNode().Query(), data::graphnode::OrgColumn, {data::As(data::Count(), "n")});
    if (r.ok()) nodes = std::move(*r);
    else nodes_err = r.error();
    return Error();
  });
  if (Error e = g.Wait()) return e;

  // Sizes need a full pass of their own before the averages: a consortium's size is known only
  // once its last membership has been counted.
  std::unordered_map<std::string, int64_t> consortium_size;
  for (const auto& m : memberships) {
    if (!m.consortium.empty()) ++consortium_size[m.consortium];
  }
  struct MemberFigures {
    int64_t rows = 0, owner = 0, sum = 0, counted = 0;
  };
  std::unordered_map<std::string, MemberFigures> per_tenant;
  for (const auto& m : memberships) {
    // A row without a tenant has already added to its consortium's size but belongs to no
    // organisation's figures.
    if (m.tenant.empty()) continue;
    MemberFigures& f = per_tenant[m.tenant];
    ++f.rows;
    // The owner role is what consortiums_created reports.
    if (m.role == "owner") ++f.owner;
    // A membership without a consortium is not found here: it counts in `rows` but stays out of
    // the average.
    if (auto it = consortium_size.find(m.consortium); it != consortium_size.end()) {
      f.sum += it->second;
      ++f.counted;
    }
  }

  std::vector<OrgStats> out;
  out.reserve(tenants.size());
  for (const auto& t : tenants) {
    OrgStats s;
    const std::string id = t->ID.String();
    s.id = t->ID;
    s.name = t->Name;
    s.created_at = t->CreatedAt;
    s.nqx_balance = t->NQXBalance;
    s.total_users = Figure(users, id, "total");
    s.active_users = Figure(users, id, "active");
    if (auto it = users.find(id); it != users.end()) {
      // For a tenant whose users never logged in the cell is null and TimeOfCell gives the zero
      // time. The field then stays unset and ToJSON writes null.
      if (auto last = it->second.find("last_login"); last != it->second.end()) {
        Time at = TimeOfCell(last->second);
        if (!at.IsZero()) s.last_activity_at = at;
      }
    }
    if (auto it = per_tenant.find(id); it != per_tenant.end()) {
      s.consortiums_member_of = it->second.rows;
      s.consortiums_created = it->second.owner;
      // Mean size of the tenant's consortiums, its own membership included: sizes 3 and 5 give 8 /
      // 2 = 4. With none counted the division is skipped.
      if (it->second.counted > 0) {
        s.avg_consortium_members = static_cast<double>(it->second.sum) / static_cast<double>(it->second.counted);
      }
    }
    s.total_bounties = Figure(bounties, id, "n");
    s.total_insights = Figure(insights, id, "n");
    s.graph_node_count = Figure(nodes, id, "n");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace nq::dashboard
