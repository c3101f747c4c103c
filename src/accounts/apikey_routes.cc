/*
 * Serves HTTP requests that create, list and revoke a tenant's API keys, and one that trades a key
 * id and secret for a bearer token. The management handlers first pass through OrgAdminCaller,
 * then act on the caller's own tenant through the apikey functions. The exchange handler takes no
 * user from the request: it decodes a JSON or form body, has the key validated, issues the token
 * and records a security event. Handlers keep no state between requests beyond the database client
 * captured at registration.
 */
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

// Takes ordered JSON so that fields go out in the order they were inserted. The replace handler
// turns invalid UTF-8, for instance in a stored name, into U+FFFD; the default handler would throw
// from dump.
Error SendOrdered(http::Ctx& c, int status, const OJson& j) {
  c.Status(status);
  c.Set("Content-Type", "application/json");
  return c.Send(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The caller with its tenant loaded, or null after answering 401/403.
const data::User* OrgAdminCaller(http::Ctx& c, Error& answered) {
  // The local may be absent, hold an empty pointer, or hold a user without a loaded tenant; all
  // three give 401. Past this check callers may dereference Edges.Tenant freely.
  const auto* u = c.Locals(kUserLocal);
  if (!u || !*u || !(*u)->Edges.Tenant) {
    answered = c.JSONError(401, "no tenant context");
    return nullptr;
  }
  if (!IsOrgAdmin(**u)) {
    answered = c.JSONError(403, "org admin role required");
    return nullptr;
  }
  // The request local keeps ownership, so the raw pointer must not outlive the request.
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
  // OrgAdminCaller has already written the response when it returns null, so its result must be
  // returned as it is, without sending again.
  Error answered;
  const data::User* u = OrgAdminCaller(c, answered);
  if (!u) return answered;
  CreateKeyInput in;
  if (Error e = reqbody::Parse(c, in)) return c.JSONError(400, reqbody::Message(e));
  if (in.name.empty()) return c.JSONError(400, "name is required");
  if (in.scopes.empty()) return c.JSONError(400, "scopes must not be empty");

  // "admin" must match exactly, while "bounty:" counts only as a prefix: rfind with position 0
  // tests just the start. The scopes "bounty:x" and "admin" set both flags; "bounty" without the
  // colon sets neither.
  bool wants_admin = false, wants_bounty = false;
  for (const auto& s : in.scopes) {
    wants_admin = wants_admin || s == "admin";
    wants_bounty = wants_bounty || s.rfind("bounty:", 0) == 0;
  }
  // A stricter test than IsOrgAdmin above: it looks at the caller's role assignments, so an org
  // admin alone cannot hand a key the admin scope.
  if (wants_admin && !IsAdmin(u->Edges.RoleAssignments)) {
    return c.JSONError(403, "the admin scope is reserved for platform administrators");
  }
  // The capability only matters for "bounty:" scopes, so it is computed only then.
  if (wants_bounty && !ComputeCapsAndOperator(c.RequestContext(), db, *u).caps.can_grant_bounty_scopes) {
    return c.JSONError(400, "bounty scopes are unavailable on this install (marketplace not enabled)");
  }
  apikey::NewKey k;
  // An empty string counts as absent, here and for the membership id below, so the key is stored
  // without that value.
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
  // Generated after the input checks, so a refused request does not pay for the deliberately slow
  // password hash.
  auto gen = apikey::GenerateKey();
  if (!gen.ok()) return c.JSONError(500, "could not generate key");

  k.name = in.name;
  k.scopes = in.scopes;
  k.key_id = gen->key_id;
  // Tenant and creator come from the signed-in user, not from the body, so a caller cannot create
  // a key for another tenant.
  k.tenant_id = u->Edges.Tenant->ID;
  k.creator_id = u->ID;
  k.hash = gen->hash;
  auto saved = apikey::CreateKey(db, c.RequestContext(), k);
  if (!saved.ok()) return c.JSONError(500, "could not create api key");

  OJson out;
  out["id"] = (*saved)->ID.String();
  out["key_id"] = (*saved)->KeyID;
  // Taken from the generated key because the saved row holds just the hash; once this response is
  // lost the secret cannot be recovered.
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
  // Starting from an array makes a tenant without keys answer [] instead of null.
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
    // An unknown id, another tenant's key and an already revoked key look alike here, so repeating
    // a successful DELETE answers 404.
    if (data::IsNotFound(e)) return c.JSONError(404, "api key not found");
    return c.JSONError(500, "could not revoke api key");
  }
  c.Status(204);
  return c.Send("");
}

// Fields that a form does not send stay empty, which the handler's checks then refuse.
struct ExchangeInput {
  std::string grant_type;
  std::string client_id;
  std::string client_secret;
};
NQ_BODY_FIELDS(ExchangeInput, grant_type, client_id, client_secret)

std::string LowerBase(std::string_view ct) {
  // Without a semicolon find gives npos and substr keeps the whole text. "Multipart/Form-Data ;
  // boundary=x" becomes "multipart/form-data".
  std::string_view base = ct.substr(0, ct.find(';'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string lower(base);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower;
}

// The fields of a multipart/form-data body as (name, value); files are fields too.
std::optional<std::vector<std::pair<std::string, std::string>>> MultipartFields(std::string_view ct,
                                                                                std::string_view body) {
  std::size_t at = ct.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  // 9 is the length of "boundary=". From boundary="ab"; charset=x this leaves "ab" with its
  // quotes, and the steps below reduce it to ab.
  std::string_view b = ct.substr(at + 9);
  b = b.substr(0, b.find(';'));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty()) return std::nullopt;
  const std::string delim = "--" + std::string(b);
  std::vector<std::pair<std::string, std::string>> out;
  // Text before the first delimiter is skipped as preamble.
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  for (;;) {
    pos += delim.size();
    // At the end of the body substr yields fewer than two characters, so a truncated body matches
    // neither test and is refused.
    if (body.substr(pos, 2) == "--") return out;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    std::size_t next = body.find("\r\n" + delim, pos);
    // If the blank line lies beyond the next delimiter, this part has no end to its headers and
    // the match belongs to a later part.
    if (head_end == std::string_view::npos || next == std::string_view::npos || head_end > next) return std::nullopt;
    std::string_view headers = body.substr(pos, head_end - pos);
    std::size_t n = headers.find("name=\"");
    if (n != std::string_view::npos) {
      std::size_t close = headers.find('"', n + 6);
      if (close == std::string_view::npos) return std::nullopt;
      // 6 is the length of name=" with its quote. With n at 32 and close at 47, the name starts at
      // 38 and has 47 - 32 - 6 = 9 characters, as client_id does. The value runs from after the
      // blank line to the line break before the next delimiter.
      out.emplace_back(std::string(headers.substr(n + 6, close - n - 6)),
                       std::string(body.substr(head_end + 4, next - head_end - 4)));
    }
    // Skips the CRLF so that pos stands on the delimiter again, as the top of the loop expects.
    pos = next + 2;
  }
}

// JSON bodies strictly; URL-encoded and multipart forms by field name (other
// fields ignored); any other type is refused.
Error DecodeExchange(const http::Ctx& c, ExchangeInput& in) {
  const std::string_view ct = c.Get("Content-Type");
  const std::string base = LowerBase(ct);
  // Types other than the two form kinds also go to reqbody::Parse, which decides how to answer
  // them.
  if (reqbody::IsJsonContentType(ct) ||
      (base != "application/x-www-form-urlencoded" && base != "multipart/form-data")) {
    return reqbody::Parse(c, in);
  }
  if (c.Body().find_first_not_of(" \t\r\n") == std::string_view::npos) return reqbody::ErrMissingBody();
  std::vector<std::pair<std::string, std::string>> fields;
  if (base == "multipart/form-data") {
    auto parsed = MultipartFields(ct, c.Body());
    if (!parsed) return NewError("malformed multipart body");
    fields = std::move(*parsed);
  } else {
    fields = http::ParseQuery(c.Body());
  }
  // When a field is repeated, the last value wins.
  for (auto& [k, v] : fields) {
    if (k == "grant_type") in.grant_type = v;
    else if (k == "client_id") in.client_id = v;
    else if (k == "client_secret") in.client_secret = v;
  }
  return Error();
}

// Details carry the client id but not the secret, which must stay out of the event log.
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
  // The caller gets one answer whatever the reason, so it does not reveal whether the key id
  // exists. Requests refused before this point record no event.
  if (!key.ok()) {
    RecordExchange(c, false, in.client_id);
    return c.JSONError(401, "invalid client credentials");
  }
  auto token = apikey::IssueToken(**key);
  if (!token.ok()) return c.JSONError(500, "could not issue token");
  // Success is recorded only once a token exists; a failed issue leaves no event.
  RecordExchange(c, true, in.client_id);
  OJson out;
  out["access_token"] = *token;
  out["token_type"] = "Bearer";
  out["expires_in"] = apikey::kTokenLifetimeSeconds;
  return SendOrdered(c, 200, out);
}

}  // namespace

// The lambda holds its own copy of the client, so the route does not depend on the caller's object
// staying alive.
void RegisterTokenExchangeRoute(http::Router& api, data::Client db) {
  api.Post("/auth/token/", [db](http::Ctx& c) { return ExchangeTokenHandler(db, c); });
}

// These handlers read the user from the request locals, so something ahead of them on auth_group
// must set kUserLocal; otherwise they answer 401.
void RegisterAPIKeyRoutes(http::Router& auth_group, data::Client db) {
  auth_group.Post("/api-keys/", [db](http::Ctx& c) { return CreateKeyHandler(db, c); });
  auth_group.Get("/api-keys/", [db](http::Ctx& c) { return ListKeysHandler(db, c); });
  auth_group.Delete("/api-keys/:id/", [db](http::Ctx& c) { return RevokeKeyHandler(db, c); });
}

}  // namespace nq::accounts
