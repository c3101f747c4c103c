/*
 * Repairs stored users and graph nodes in three passes that share nothing but the database. Each
 * pass selects rows still in the old form, so a row it has repaired drops out of the next
 * selection. A failed update is logged and skipped, while a failed listing ends its pass.
 * MigrateFounderTlp looks for the role type "operator", which MigrateLegacyRoleTypes writes, so
 * former "corp" users are reached in the same start only if the role pass ran before it.
 */
#include "cmd/upgrades.h"

#include "core/linelog.h"
#include "data/gen/audit_log.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <map>

namespace nq::cmd {

void MigrateLegacyRoleTypes(const Context& ctx, const data::Client& client) {
  const data::Client* db = &client;
  // Neither new name is also an old one, so the order of the pairs does not matter and no row is
  // changed twice.
  static const std::pair<const char*, const char*> kMapping[] = {{"corp", "operator"}, {"analyst", "researcher"}};
  for (const auto& [from, to] : kMapping) {
    auto n = db->User().Update().Where(data::user::RoleType(from)).SetRoleType(to).Save(ctx);
    if (!n.ok()) {
      linelog::Warn("[!] migrateLegacyRoleTypes: {} → {}: {}", from, to, n.error().Message());
      continue;
    }
    if (*n > 0) linelog::Info("[-] migrated {} users: role_type {} → {}", *n, from, to);
  }
}

void MigrateFounderTlp(const Context& ctx, const data::Client& client) {
  const data::Client* db = &client;
  namespace user = data::user;
  auto candidates = db->User()
                        .Query()
                        .Where(user::RoleType("operator"))
                        .Where(user::OrgRole("org_admin"))
                        .Where(user::TLP("white"))
                        .With(data::user::Tenant)
                        .All(ctx);
  if (!candidates.ok()) {
    linelog::Warn("[!] migrateFounderTlp: query candidates: {}", candidates.error().Message());
    return;
  }
  int raised = 0;
  for (const auto& u : *candidates) {
    // A user without a tenant has no membership to count and is left alone.
    if (!u->Edges.Tenant) continue;
    Uuid tenant_id = u->Edges.Tenant->ID;
    auto members = db->User().Query().Where(user::Tenant.HasWith({data::tenant::ID(tenant_id)})).Count(ctx);
    if (!members.ok()) {
      linelog::Warn("[!] migrateFounderTlp: count tenant {}: {}", tenant_id.String(), members.error().Message());
      continue;
    }
    // Members of any role count: an admin with one researcher makes 2, and the admin stays at
    // white.
    if (*members != 1) continue;
    if (Error e = db->User().UpdateOneID(u->ID).SetTLP("red").Exec(ctx)) {
      linelog::Warn("[!] migrateFounderTlp: promote {}: {}", u->ID.String(), e.Message());
      continue;
    }
    ++raised;
  }
  if (raised > 0) linelog::Info("[-] migrated {} sole-founder org_admins: tlp white → red", raised);
}

void MigrateGraphNodeCreatedBy(const Context& ctx, const data::Client& client) {
  const data::Client* db = &client;
  namespace audit = data::auditlog;
  auto rows = db->AuditLog()
                  .Query()
                  .Where(audit::Action("create"))
                  .Where(audit::ResourceType("GraphNode"))
                  .Where(audit::Actor.Has())
                  .With(data::auditlog::Actor)
                  .Order(audit::CreatedAt.Asc())
                  .All(ctx);
  if (!rows.ok()) {
    linelog::Warn("[!] migrateGraphNodeCreatedBy: list audit rows: {}", rows.error().Message());
    return;
  }
  std::map<Uuid, Uuid> creator;  // the oldest create entry wins
  for (const auto& r : *rows) {
    // emplace keeps an entry that is already there, and the rows come in ascending time: creates
    // by A at 09:00 and by B at 10:00 for one node leave A.
    if (r->Edges.Actor) creator.emplace(r->ResourceID, r->Edges.Actor->ID);
  }
  auto ids = db->GraphNode().Query().Where(data::graphnode::Not(data::graphnode::CreatedBy.Has())).IDs(ctx);
  if (!ids.ok()) {
    linelog::Warn("[!] migrateGraphNodeCreatedBy: list nodes: {}", ids.error().Message());
    return;
  }
  std::vector<std::pair<Uuid, Uuid>> work;
  for (const Uuid& id : *ids) {
    // Nodes without a usable audit entry are left without a creator and are looked up again on the
    // next run.
    if (auto it = creator.find(id); it != creator.end()) work.emplace_back(id, it->second);
  }
  if (work.empty()) return;
  linelog::Info("[-] migrateGraphNodeCreatedBy: backfilling {} GraphNode rows", work.size());
  int saved = 0;
  for (const auto& [node, actor] : work) {
    // Nodes are saved one at a time, so one that fails does not hold back the others.
    if (Error e = db->GraphNode().UpdateOneID(node).SetCreatedByID(actor).Exec(ctx)) {
      linelog::Warn("[!] migrateGraphNodeCreatedBy: backfill node {}: {}", node.String(), e.Message());
      continue;
    }
    ++saved;
  }
  if (saved > 0) linelog::Info("[-] migrated {} GraphNode rows: created_by backfilled from AuditLog", saved);
}

}  // namespace nq::cmd
