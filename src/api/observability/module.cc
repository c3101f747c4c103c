// Observability: the administrators' change of the log level, recorded as an
// administrative action.
#include "accounts/security_events/securityevent.h"
#include "api/module/module.h"
#include "api/observability/loglevel_routes.h"
#include "core/services.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "midware/request_locals.h"
#include "midware/user_event.h"

namespace nq::modules {
namespace {

// Fills a security event from the request and adds who changed the level and both level names. It
// has the signature of obs::LevelChangeRecorder and runs after the level has been set.
void RecordLevelChange(http::Ctx& c, const std::string& from, const std::string& to) {
  auto in = accounts::securityevent::InputFromCtx(c);
  in.EventType = "admin_action";
  in.Severity = "info";
  in.Outcome = "success";
  // Both the local and the pointer in it may be null; the event is then recorded without these
  // actor details.
  if (const auto* user = c.Locals(accounts::kUserLocal); user && *user) {
    in.ActorEmail = (*user)->Email;
    in.ActorID = (*user)->ID;
    // A user without a loaded tenant still gets recorded, with the tenant ID left as InputFromCtx
    // set it.
    if ((*user)->Edges.Tenant) in.TenantID = (*user)->Edges.Tenant->ID;
  }
  in.Details = std::map<std::string, std::string>{
      {"action", "log_level_change"}, {"from_level", from}, {"to_level", to}};
  accounts::securityevent::Record(c, std::move(in));
}

}  // namespace

// Mounts the log-level routes in the platform administrators' zone and supplies RecordLevelChange,
// without which changes would go unrecorded.
Module Observability() {
  return {
      .name = "observability",
      .folders = {},
      .depends = {"accounts"},
      .routes = {{Zone::kPlatformAdmin, false,
                  [](http::Router& admin, const Services&) { obs::SetLogLevelRoutes(admin, RecordLevelChange); }}},
  };
}

}  // namespace nq::modules
