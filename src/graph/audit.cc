/*
 * Builds one audit row and inserts it through the client it is given, so on a transaction's client
 * the row joins that transaction.
 */
#include "graph/audit.h"

#include "data/gen/audit_log.h"

namespace nq::graph {

void WriteAuditLog(const data::Client& db, std::string_view action, std::string_view resource_type,
                   const Uuid& actor, const Uuid& tenant, const Uuid& resource, std::string_view payload) {
  auto b = db.AuditLog()
               .Create()
               .SetAction(std::string(action))
               .SetResourceType(std::string(resource_type))
               .SetResourceID(resource)
               .SetPayload(std::string(payload))
               .SetLedgerTxID(0);
  // A nil actor or tenant leaves its column unset instead of storing an all-zero id.
  if (!actor.IsNil()) b.SetActorID(actor);
  if (!tenant.IsNil()) b.SetTenantID(tenant);
  (void)b.Exec(Context::Background());
}

}  // namespace nq::graph
