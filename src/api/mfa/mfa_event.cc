/*
 * Writes the audit row and then the security event for one finished second-factor change, both
 * tied to the request that made it. It returns nothing, so a handler calls it after its own write
 * succeeded and goes straight on to its reply. The action names the change in the audit row, while
 * the event type goes only to the security event.
 */
#include "api/mfa/mfa_event.h"

#include "accounts/security_events/securityevent.h"
#include "midware/user_event.h"
#include "core/logger.h"
#include "data/client.h"
#include "data/gen/audit_log.h"
#include "data/gen/user.h"
#include "http/app.h"

#include <nlohmann/json.hpp>

namespace nq::accounts {

void RecordMFAEvent(http::Ctx& c, const data::Client& db, const data::User* user, const std::string& action,
                    const std::string& event_type, const std::string& resource_type, const Uuid& resource_id) {
  const Context& ctx = c.RequestContext();
  data::AuditLogCreate row = db.AuditLog().Create();
  row.SetAction(action)
      .SetResourceType(resource_type)
      .SetResourceID(resource_id)
      .SetPayload(nlohmann::json{{"action", action}}.dump())
      .SetLedgerTxID(0);
  // With a null user the actor stays unset here and in the event below.
  if (user) row.SetActorID(user->ID);
  if (Error e = row.Exec(ctx)) {
    logger::FromCtx(ctx).Warn("audit log: mfa change", {logger::String("action", action),
                                                        logger::String("error", e.Message())});
  }
  securityevent::Input in = securityevent::InputFromCtx(c);
  in.EventType = event_type;
  in.Severity = "warn";
  in.Outcome = "success";
  if (user) {
    in.ActorEmail = user->Email;
    in.ActorID = user->ID;
  }
  securityevent::Record(c, std::move(in));
}

}  // namespace nq::accounts
