#include "api/identity/identity_routes.h"

#include "accounts/org/audit_row.h"
#include "api/caller/handler_util.h"
#include "midware/request_locals.h"
#include "core/logger.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "federation/instance.h"
#include "federation/registration.h"
#include "federation/startup.h"
#include "http/bind.h"

#include <nlohmann/json.hpp>

namespace nq::identity {
namespace {

using OJson = nlohmann::ordered_json;

const data::User* Caller(const http::Ctx& c) {
  const auto* u = c.Locals(accounts::kUserLocal);
  if (!u || !*u || !(*u)->Edges.Tenant) return nullptr;
  return u->get();
}

OJson StatusJSON(const federation::BrokerStatus& st, const std::string& tenant_id) {
  OJson j{{"broker_url", st.broker_url}, {"configured", !st.broker_url.empty()}, {"registered", st.registered}};
  if (!st.last_attempt.IsZero()) j["last_register_attempt"] = st.last_attempt.UTC().RFC3339();
  if (!st.last_error.empty()) j["last_register_error"] = st.last_error;
  if (!tenant_id.empty()) j["tenant_id"] = tenant_id;
  return j;
}

void Audit(http::Ctx& c, const Services& s, const data::User& u, const std::string& action,
           const std::string& payload, const char* failure_text) {
  accounts::AuditRow row{action, "BrokerRegistration", Uuid(), u.ID, u.Edges.Tenant->ID, payload};
  if (Error e = accounts::WriteAuditRow(*s.db, c.RequestContext(), row)) {
    logger::FromCtx(c.RequestContext())
        .Warn(failure_text, {logger::String("tenant_id", u.Edges.Tenant->ID.String()),
                             logger::String("actor_id", u.ID.String()), logger::String("error", e.Message())});
  }
}

Error GetBrokerStatus(http::Ctx& c, const Services& s) {
  if (!Caller(c)) return http::Fail(401, "unauthenticated");
  return accounts::SendOrderedJSON(c, 200, StatusJSON(s.broker_state->Get(), s.identity->InstanceTenantID()));
}

Error PostBrokerBootstrap(http::Ctx& c, const Services& s) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  const std::string& broker = s.identity->broker_url;
  if (broker.empty()) return http::Fail(400, "broker is not configured (set --broker-url)");
  if (!OwnsInstanceKeyMaterial(u, *s.identity)) return http::Fail(403, kNotKeyOwnerText);
  if (Error e = Bootstrap(c.RequestContext(), *s.http, *s.identity, *s.broker_state, broker)) {
    Audit(c, s, *u, "bootstrap_failed", "error=" + e.Message(), "audit log: broker bootstrap failure");
    return http::Fail(502, "broker bootstrap failed: " + e.Message(), e);
  }
  Audit(c, s, *u, "bootstrap", "broker_url=" + broker, "audit log: broker bootstrap");
  return accounts::SendOrderedJSON(c, 200, StatusJSON(s.broker_state->Get(), s.identity->InstanceTenantID()));
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s, http::Handler org_admin) {
  if (!s.identity || !s.broker_state || !s.http || !s.db) return;
  api.Get("/identity/broker-status/", http::Bind(GetBrokerStatus, s));
  api.Post("/identity/broker-bootstrap/", std::move(org_admin), http::Bind(PostBrokerBootstrap, s));
}

}  // namespace nq::identity
