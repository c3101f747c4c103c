#include "accounts/apikey_routes.h"

#include "accounts/apikey.h"
#include "accounts/caps_for_user.h"
#include "accounts/keytoken.h"
#include "accounts/request_locals.h"
#include "accounts/roles.h"
#include "accounts/securityevent.h"
#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/api_key.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/url.h"

#include <nlohmann/json.hpp>

namespace nq::accounts {
namespace {

using OJson = nlohmann::ordered_json;

Error SendOrdered(http::Ctx& c, int status, const OJson& j) {
  c.Status(status);
  c.Set("Content-Type", "application/json");
  return c.Send(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The caller with its tenant loaded, or null after answering 401/403.
const data::User* OrgAdminCaller(http::Ctx& c, Error& answered) {
  const auto* u = c.Locals(kUserLocal);
  if (!u || !*u || !(*u)->Edges.Tenant) {
    answered = c.JSONError(401, "no tenant context");
    return nullptr;
  }
  if (!IsOrgAdmin(**u)) {
    answered = c.JSONError(403, "org admin role required");
    return nullptr;
  }
  return u->get();
}

struct CreateKeyInput {
  std::string name;
  std::vector<std::string> scopes;
  std::optional<std::string> expires_at;
  std::optional<std::string> consortium_membership_id;
};
NQ_BODY_FIELDS(CreateKeyInput, name, scopes, expires_at, consortium_membership_id)

Error CreateKeyHandler(const data::Client& db, http::Ctx& c) {
  Error answered;
  const data::User* u = OrgAdminCaller(c, answered);
  if (!u) return answered;
  CreateKeyInput in;
  if (Error e = reqbody::Parse(c, in)) return c.JSONError(400, reqbody::Message(e));
  if (in.name.empty()) return c.JSONError(400, "name is required");
  if (in.scopes.empty()) return c.JSONError(400, "scopes must not be empty");

  bool wants_admin = false, wants_bounty = false;
  for (const auto& s : in.scopes) {
    wants_admin = wants_admin || s == "admin";
    wants_bounty = wants_bounty || s.rfind("bounty:", 0) == 0;
  }
  if (wants_admin && !IsAdmin(u->Edges.RoleAssignments)) {
    return c.JSONError(403, "the admin scope is reserved for platform administrators");
  }
  // The capability only matters for "bounty:" scopes, so it is computed only then.
  if (wants_bounty && !ComputeCapsAndOperator(c.RequestContext(), db, *u).caps.can_grant_bounty_scopes) {
    return c.JSONError(400, "bounty scopes are unavailable on this install (marketplace not enabled)");
  }
  apikey::NewKey k;
  if (in.expires_at && !in.expires_at->empty()) {
    auto t = Time::ParseRFC3339(*in.expires_at);
    if (!t.ok()) return c.JSONError(400, "expires_at must be RFC3339");
    k.expires_at = *t;
  }
  if (in.consortium_membership_id && !in.consortium_membership_id->empty()) {
    auto id = Uuid::Parse(*in.consortium_membership_id);
    if (!id.ok()) return c.JSONError(400, "invalid consortium_membership_id");
    k.consortium_membership_id = *id;
  }
  auto gen = apikey::GenerateKey();
  if (!gen.ok()) return c.JSONError(500, "could not generate key");

  k.name = in.name;
  k.scopes = in.scopes;
  k.key_id = gen->key_id;
  k.tenant_id = u->Edges.Tenant->ID;
  k.creator_id = u->ID;
  k.hash = gen->hash;
  auto saved = apikey::CreateKey(db, c.RequestContext(), k);
  if (!saved.ok()) return c.JSONError(500, "could not create api key");

  OJson out;
  out["id"] = (*saved)->ID.String();
  out["key_id"] = (*saved)->KeyID;
  out["secret"] = gen->secret;
  out["name"] = (*saved)->Name;
  out["scopes"] = (*saved)->Scopes;
  out["created_at"] = (*saved)->CreatedAt.RFC3339();
  out["expires_at"] = k.expires_at ? OJson(k.expires_at->RFC3339()) : OJson(nullptr);
  return SendOrdered(c, 201, out);
}

Error ListKeysHandler(const data::Client& db, http::Ctx& c) {
  Error answered;
  const data::User* u = OrgAdminCaller(c, answered);
  if (!u) return answered;
  auto keys = apikey::ListKeys(db, c.RequestContext(), u->Edges.Tenant->ID);
  if (!keys.ok()) return c.JSONError(500, "could not list api keys");
  OJson out = OJson::array();
  for (const auto& k : *keys) out.push_back(k->ToJSON());
  return SendOrdered(c, 200, out);
}

Error RevokeKeyHandler(const data::Client& db, http::Ctx& c) {
  Error answered;
  const data::User* u = OrgAdminCaller(c, answered);
  if (!u) return answered;
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return c.JSONError(400, "invalid key id");
  if (Error e = apikey::RevokeKey(db, c.RequestContext(), *id, u->Edges.Tenant->ID)) {
    if (data::IsNotFound(e)) return c.JSONError(404, "api key not found");
    return c.JSONError(500, "could not revoke api key");
  }
  c.Status(204);
  return c.Send("");
}

struct ExchangeInput {
  std::string grant_type;
  std::string client_id;
  std::string client_secret;
};
NQ_BODY_FIELDS(ExchangeInput, grant_type, client_id, client_secret)

bool IsFormContentType(std::string_view ct) {
  std::string_view base = ct.substr(0, ct.find(';'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string lower(base);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "application/x-www-form-urlencoded";
}

// JSON bodies strictly; URL-encoded forms by field name (others ignored).
Error DecodeExchange(const http::Ctx& c, ExchangeInput& in) {
  const std::string_view ct = c.Get("Content-Type");
  if (reqbody::IsJsonContentType(ct) || !IsFormContentType(ct)) return reqbody::Parse(c, in);
  if (c.Body().find_first_not_of(" \t\r\n") == std::string_view::npos) return reqbody::ErrMissingBody();
  for (auto& [k, v] : http::ParseQuery(c.Body())) {
    if (k == "grant_type") in.grant_type = v;
    else if (k == "client_id") in.client_id = v;
    else if (k == "client_secret") in.client_secret = v;
  }
  return Error();
}

void RecordExchange(http::Ctx& c, bool ok, const std::string& client_id) {
  securityevent::Input ev = securityevent::InputFromCtx(c);
  ev.EventType = ok ? "api_key_exchange" : "api_key_exchange_failure";
  ev.Severity = ok ? "info" : "warn";
  ev.Outcome = ok ? "success" : "failure";
  ev.Details = std::map<std::string, std::string>{{"client_id", client_id}};
  securityevent::Record(std::move(ev));
}

Error ExchangeTokenHandler(const data::Client& db, http::Ctx& c) {
  ExchangeInput in;
  if (Error e = DecodeExchange(c, in)) return c.JSONError(400, reqbody::Message(e));
  if (in.grant_type != "client_credentials") {
    return c.JSONError(400, "unsupported grant_type \u2014 only client_credentials is supported");
  }
  if (in.client_id.empty() || in.client_secret.empty()) {
    return c.JSONError(400, "client_id and client_secret are required");
  }
  auto key = apikey::ValidateKey(db, c.RequestContext(), in.client_id, in.client_secret);
  if (!key.ok()) {
    RecordExchange(c, false, in.client_id);
    return c.JSONError(401, "invalid client credentials");
  }
  auto token = apikey::IssueToken(**key);
  if (!token.ok()) return c.JSONError(500, "could not issue token");
  RecordExchange(c, true, in.client_id);
  OJson out;
  out["access_token"] = *token;
  out["token_type"] = "Bearer";
  out["expires_in"] = apikey::kTokenLifetimeSeconds;
  return SendOrdered(c, 200, out);
}

}  // namespace

void RegisterTokenExchangeRoute(http::Router& api, data::Client db) {
  api.Post("/auth/token/", [db](http::Ctx& c) { return ExchangeTokenHandler(db, c); });
}

void RegisterAPIKeyRoutes(http::Router& auth_group, data::Client db) {
  auth_group.Post("/api-keys/", [db](http::Ctx& c) { return CreateKeyHandler(db, c); });
  auth_group.Get("/api-keys/", [db](http::Ctx& c) { return ListKeysHandler(db, c); });
  auth_group.Delete("/api-keys/:id/", [db](http::Ctx& c) { return RevokeKeyHandler(db, c); });
}

}  // namespace nq::accounts
