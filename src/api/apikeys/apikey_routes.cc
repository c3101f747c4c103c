/*
 * Lets organisation administrators create, list and revoke their tenant's API keys, and lets a key
 * holder trade a key for a bearer token. The three administration handlers start with the same
 * caller check, which also guarantees the loaded tenant they go on to use. The exchange handler
 * has no signed-in caller: the submitted credentials are its proof of identity, and refused and
 * successful exchanges are recorded as security events. A created key's id and secret are what the
 * exchange later takes as client_id and client_secret.
 */
#include "api/apikeys/apikey_routes.h"

#include "accounts/apikeys/apikey.h"
#include "accounts/org/caps_for_user.h"
#include "accounts/apikeys/keytoken.h"
#include "api/caller/org_caller.h"
#include "midware/request_locals.h"
#include "accounts/org/roles.h"
#include "accounts/security_events/securityevent.h"
#include "midware/user_event.h"
#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/api_key.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "core/services.h"
#include "http/bind.h"

#include <nlohmann/json.hpp>

namespace nq::accounts {
namespace {

using OJson = nlohmann::ordered_json;

// The message in the body rules below spells out 200 itself, so the two have to change together.
constexpr std::size_t kMaxKeyNameLength = 200;

Error SendOrdered(http::Ctx& c, int status, const OJson& j) { return SendJSON(c, status, j); }

// The caller with its tenant loaded, when an organisation administrator. The
// group's guard admits API administrators too; these routes want the narrower role.
Result<const data::User*> OrgAdminCaller(http::Ctx& c) {
  // The local may be absent, hold a null pointer, or hold a user whose tenant is not loaded; all
  // three answer 401. Callers rely on this check when they dereference Edges.Tenant without
  // testing it again.
  const auto* u = c.Locals(kUserLocal);
  if (!u || !*u || !(*u)->Edges.Tenant) return Error(http::Fail(401, "no tenant context"));
  if (!IsOrgAdmin(**u)) return Error(http::Fail(403, "org admin role required"));
  // A borrowed pointer: the request local keeps ownership, so the result must not be kept beyond
  // the request.
  return u->get();
}

struct CreateKeyInput {
  std::string name;
  std::vector<std::string> scopes;
  std::optional<Time> expires_at;
  std::optional<Uuid> consortium_membership_id;
};
NQ_BODY(CreateKeyInput,
        NQ_FIELD(name, Required("name is required"),
                 MaxLength(kMaxKeyNameLength, "name must be at most 200 characters"))
        NQ_FIELD(scopes, Required("scopes must not be empty"))
        NQ_FIELD(expires_at, Invalid("expires_at must be RFC3339"), Future("expires_at must be in the future"))
        NQ_FIELD(consortium_membership_id, Invalid("invalid consortium_membership_id")))

Error CreateKey(http::Ctx& c, const Services& s) {
  auto caller = OrgAdminCaller(c);
  if (!caller.ok()) return caller.error();
  const data::User* u = *caller;
  CreateKeyInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);

  // One pass over the scopes sets both flags, and a flag once set stays set. The rfind call with
  // position 0 is a prefix test: "bounty:x" matches, while "my-bounty:x" does not.
  bool wants_admin = false, wants_bounty = false;
  for (const auto& scope : in.scopes) {
    wants_admin = wants_admin || scope == "admin";
    wants_bounty = wants_bounty || scope.rfind("bounty:", 0) == 0;
  }
  // Being an organisation administrator is not enough for this scope; the caller's role
  // assignments must also pass the separate platform check.
  if (wants_admin && !IsAdmin(u->Edges.RoleAssignments)) {
    return http::Fail(403, "the admin scope is reserved for platform administrators");
  }
  // The capability only matters for "bounty:" scopes, so it is computed only then.
  if (wants_bounty && !ComputeCapsAndOperator(c.RequestContext(), *s.db, *u).caps.can_grant_bounty_scopes) {
    return http::Fail(400, "bounty scopes are unavailable on this install (marketplace not enabled)");
  }
  // Generated only after the scope checks, so a refused request creates no key material.
  auto gen = apikey::GenerateKey();
  if (!gen.ok()) return http::Fail(500, "could not generate key", gen.error());

  apikey::NewKey k;
  k.name = in.name;
  k.scopes = in.scopes;
  k.expires_at = in.expires_at;
  k.consortium_membership_id = in.consortium_membership_id;
  k.key_id = gen->key_id;
  k.tenant_id = u->Edges.Tenant->ID;
  k.creator_id = u->ID;
  // The record gets the hash and not the secret, so the plain secret is not among what is handed
  // to the store.
  k.hash = gen->hash;
  auto saved = apikey::CreateKey(*s.db, c.RequestContext(), k);
  if (!saved.ok()) return http::Fail(500, "could not create api key", saved.error());

  OJson out;
  out["id"] = (*saved)->ID.String();
  out["key_id"] = (*saved)->KeyID;
  // Taken from the generated key because the saved record was never given it. This reply is where
  // the client has to pick it up; the list route cannot show it later.
  out["secret"] = gen->secret;
  out["name"] = (*saved)->Name;
  out["scopes"] = (*saved)->Scopes;
  out["created_at"] = (*saved)->CreatedAt.RFC3339();
  // Both branches are wrapped in OJson because the conditional needs one common type. A key
  // without an expiry gets an explicit null, so the field is present either way.
  out["expires_at"] = k.expires_at ? OJson(k.expires_at->RFC3339()) : OJson(nullptr);
  return SendOrdered(c, 201, out);
}

Error ListKeys(http::Ctx& c, const Services& s) {
  auto caller = OrgAdminCaller(c);
  if (!caller.ok()) return caller.error();
  auto keys = apikey::ListKeys(*s.db, c.RequestContext(), (*caller)->Edges.Tenant->ID);
  if (!keys.ok()) return http::Fail(500, "could not list api keys", keys.error());
  // Starting from an array makes a tenant without keys answer [], where a default OJson would
  // answer null.
  OJson out = OJson::array();
  for (const auto& k : *keys) out.push_back(k->ToJSON());
  return SendOrdered(c, 200, out);
}

Error RevokeKey(http::Ctx& c, const Services& s) {
  auto caller = OrgAdminCaller(c);
  if (!caller.ok()) return caller.error();
  const data::User* u = *caller;
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid key id", id.error());
  // The caller's tenant goes along with the key id, since the id alone comes from the URL; the
  // caller's own id is passed as well.
  if (Error e = apikey::RevokeKey(*s.db, c.RequestContext(), *id, u->Edges.Tenant->ID, u->ID)) {
    // Only the not-found kind becomes a 404; other errors are reported as the server's.
    if (e.Kind() == ErrorKind::kNotFound) return http::Fail(404, "api key not found", e);
    return http::Fail(500, "could not revoke api key", e);
  }
  c.Status(204);
  return c.Send("");
}

// JSON strictly, or form fields of the same names (other form fields ignored).
struct ExchangeInput {
  std::string grant_type;
  std::string client_id;
  std::string client_secret;
};
// Used for both a missing and a wrong grant_type, so the client reads the same message in either
// case.
constexpr const char* kUnsupportedGrant = "unsupported grant_type \u2014 only client_credentials is supported";
NQ_BODY(ExchangeInput,
        NQ_FIELD(grant_type, Required(kUnsupportedGrant), OneOf({{"client_credentials"}, kUnsupportedGrant}))
        NQ_FIELD(client_id, Required("client_id and client_secret are required"))
        NQ_FIELD(client_secret, Required("client_id and client_secret are required")))

void RecordExchange(http::Ctx& c, bool ok, const std::string& client_id) {
  // Takes the client id but not the secret, so the secret cannot end up in the event's details.
  // One flag picks the type, severity and outcome together, which keeps the three consistent.
  securityevent::Input ev = securityevent::InputFromCtx(c);
  ev.EventType = ok ? "api_key_exchange" : "api_key_exchange_failure";
  ev.Severity = ok ? "info" : "warn";
  ev.Outcome = ok ? "success" : "failure";
  ev.Details = std::map<std::string, std::string>{{"client_id", client_id}};
  securityevent::Record(c, std::move(ev));
}

Error ExchangeToken(http::Ctx& c, const Services& s) {
  ExchangeInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto key = apikey::ValidateKey(*s.db, c.RequestContext(), in.client_id, in.client_secret, true,
                                  securityevent::RecorderOf(c));
  if (!key.ok()) {
    // Refused credentials look alike to the client; a failure to check them
    // (database down) is the server's and is not answered as a refusal.
    if (key.error().Kind() != ErrorKind::kUnauthenticated) {
      return http::Fail(http::KindStatus(key.error().Kind()), "failed to validate client credentials", key.error());
    }
    // Reached only for refused credentials: a failure to check them has returned above, so an
    // outage is not recorded here as a failed exchange.
    RecordExchange(c, false, in.client_id);
    return http::Fail(401, "invalid client credentials");
  }
  auto token = apikey::IssueToken(**key);
  if (!token.ok()) return http::Fail(500, "could not issue token", token.error());
  // Recorded only once a token exists; if issuing fails, the handler has already returned and no
  // success is logged.
  RecordExchange(c, true, in.client_id);
  OJson out;
  out["access_token"] = *token;
  out["token_type"] = "Bearer";
  // Given in seconds, as OAuth clients expect.
  out["expires_in"] = apikey::kTokenLifetimeSeconds;
  return SendOrdered(c, 200, out);
}

}  // namespace

void RegisterTokenExchangeRoute(http::Router& api, const Services& s) {
  api.Post("/auth/token/", http::Bind(ExchangeToken, s));
}

void RegisterAPIKeyRoutes(http::Router& auth_group, const Services& s) {
  auth_group.Post("/api-keys/", http::Bind(CreateKey, s));
  auth_group.Get("/api-keys/", http::Bind(ListKeys, s));
  auth_group.Delete("/api-keys/:id/", http::Bind(RevokeKey, s));
}

}  // namespace nq::accounts
