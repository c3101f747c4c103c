/*
 * Inserts one audit-log row per call and builds small JSON payloads for such rows; a failed insert
 * is returned to the caller.
 */
#include "accounts/org/audit_row.h"

#include "data/client.h"
#include "data/gen/audit_log.h"

#include <nlohmann/json.hpp>

namespace nq::accounts {

Error WriteAuditRow(const data::Client& db, const Context& ctx, const AuditRow& row) {
  data::AuditLogCreate c = db.AuditLog().Create();
  c.SetAction(row.action)
      .SetResourceType(row.resource_type)
      .SetResourceID(row.resource_id)
      .SetPayload(row.payload)
      .SetLedgerTxID(0);
  if (!row.actor.IsNil()) c.SetActorID(row.actor);
  if (!row.tenant.IsNil()) c.SetTenantID(row.tenant);
  return c.Exec(ctx);
}

std::string OneKeyPayload(const std::string& key, const std::string& value) {
  // The replace handler substitutes invalid UTF-8 in the value; the default strict handler would
  // make dump throw.
  return nlohmann::json{{key, value}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nq::accounts
