// The property change log of a node as the caller's tenant recorded it.
#include "data/gen/graph_node.h"
#include "data/gen/property_change_log.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "api/graph/handlers.h"
#include "api/graph/views.h"
#include "http/errors.h"

#include <charconv>
#include <set>

namespace nq::graph::rest {
namespace {

namespace pcl = data::propertychangelog;

// 50 when absent, not a number or below 1; at most 500.
int ChangeLogLimit(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return 50;
  return v > 500 ? 500 : v;
}

}  // namespace

Error ListPropertyChanges(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid node id");
  const int limit = ChangeLogLimit(c.Query("limit"));
  const auto ctx = c.RequestContext();
  auto rows = s.db->PropertyChangeLog()
                  .Query()
                  .Where(pcl::Tenant.HasWith({data::tenant::ID(who->tenant->ID)}))
                  .Where(pcl::Node.HasWith({data::graphnode::ID(*id)}))
                  .With(pcl::Actor)
                  .Order(pcl::CreatedAt.Desc())
                  .Limit(limit)
                  .All(ctx);
  if (!rows.ok()) return http::ServerFail("failed to list property changes", rows.error());
  // A value read back as null is either a stored JSON null or no value at all;
  // the absent ones are told apart by the column being NULL.
  std::set<Uuid> no_old, no_new;
  if (!rows->empty()) {
    std::vector<Uuid> ids;
    for (const auto& r : *rows) ids.push_back(r->ID);
    for (auto [field, out] : {std::pair{&pcl::OldValue, &no_old}, std::pair{&pcl::NewValue, &no_new}}) {
      auto absent = s.db->PropertyChangeLog().Query().Where(pcl::ID.In(ids)).Where(field->IsNil()).IDs(ctx);
      if (!absent.ok()) return http::ServerFail("failed to list property changes", absent.error());
      out->insert(absent->begin(), absent->end());
    }
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& r : *rows) {
    nlohmann::ordered_json e{{"id", r->ID.String()}, {"property_key", r->PropertyKey}};
    if (!no_old.count(r->ID)) e["old_value"] = r->OldValue;
    if (!no_new.count(r->ID)) e["new_value"] = r->NewValue;
    e["source"] = r->Source;
    const auto& actor = r->Edges.Actor;
    e["actor_id"] = actor ? actor->ID.String() : std::string();
    if (actor && !actor->Username.empty()) e["actor_name"] = actor->Username;
    e["created_at"] = r->CreatedAt.RFC3339();
    entries.push_back(std::move(e));
  }
  const auto total = entries.size();
  return SendJSON(c, 200, nlohmann::ordered_json{{"entries", std::move(entries)}, {"total", total}});
}

}  // namespace nq::graph::rest
