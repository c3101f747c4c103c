// WebAuthn credentials of the signed-in user, under /profile/mfa/webauthn:
//   POST   /register/begin/     creation options
//   POST   /register/finish/    the new credential (?name= its label)
//   GET    /credentials/
//   DELETE /credentials/:id/    with the account password
// and the sign-in step that completes a password sign-in's challenge:
//   POST /login/mfa/webauthn/begin/    {"mfa_token"} -> request options
//   POST /login/mfa/webauthn/finish/   ?mfa_token=  the assertion
// A ceremony and a challenge are each consumed with compare-and-set, so one
// assertion completes at most one sign-in; an assertion whose counter did not
// grow (a cloned authenticator) is refused.
#include "accounts/mfa/mfa.h"
#include "accounts/slot.h"
#include "api/mfa/mfa_event.h"
#include "api/mfa/mfa_setup.h"
#include "accounts/signin/password.h"
#include "midware/request_locals.h"
#include "api/mfa/second_factor_routes.h"
#include "accounts/security_events/securityevent.h"
#include "api/signin/session_issue.h"
#include "accounts/signin/tokenutil.h"
#include "midware/user_event.h"
#include "accounts/mfa/webauthn_party.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/gen/web_authn_credential.h"
#include "http/app.h"
#include "http/bind.h"

#include <nlohmann/json.hpp>

namespace nq::accounts {
namespace {

// The relying party of the accounts module; null while WebAuthn is off.
accounts::WebAuthnParty* Party(const Services& s) { return s.accounts ? s.accounts->webauthn : nullptr; }

using CredentialRows = std::vector<std::shared_ptr<data::WebAuthnCredential>>;

// Shared by the four handlers that run a ceremony; listing and deletion only touch the database
// and work without a relying party.
constexpr const char* kNotConfigured = "WebAuthn not configured";

// Finds the rows through the credential's user edge, in no set order. No credentials is an empty
// list, not an error: registration goes on with it, while SignInBegin turns it into a 400.
Result<CredentialRows> CredentialsOf(const data::Client& db, const Context& ctx, const Uuid& user) {
  return db.WebAuthnCredential()
      .Query()
      .Where(data::webauthncredential::User.HasWith({data::user::ID.EQ(user)}))
      .All(ctx);
}

// Copies byte for byte with no encoding; SignInFinish builds a string from the stored bytes the
// same way to compare IDs.
data::Bytes ToBytes(const std::string& s) { return data::Bytes(s.begin(), s.end()); }

// ---- credentials of the signed-in user ----

Error RegisterBegin(http::Ctx& c, const Services& s) {
  if (!Party(s)) return http::Fail(503, kNotConfigured);
  // Dereferenced without a null check because these routes are mounted behind the authentication
  // guard, which must have set the local.
  const auto& caller = *c.Locals(kUserLocal);
  auto rows = CredentialsOf(*s.db, c.RequestContext(), caller->ID);
  if (!rows.ok()) return http::Fail(500, "failed to load credentials", rows.error());
  auto begun = webauthn::BeginRegistration(Party(s)->rp, WebAuthnUser(*caller, *rows));
  if (!begun.ok()) return http::Fail(500, "failed to begin registration", begun.error());
  // The session is kept on the server under the user's ID, and RegisterFinish reads it back by the
  // same key. Sign-in files its sessions in the same store under the same kind of key, so finish
  // must follow its own begin.
  Party(s)->ceremonies.Set(caller->ID, std::move(begun->session));
  return c.SendJSONText(begun->options.dump());
}

Error RegisterFinish(http::Ctx& c, const Services& s) {
  if (!Party(s)) return http::Fail(503, kNotConfigured);
  const data::Client& db = *s.db;
  const Context& ctx = c.RequestContext();
  const auto& caller = *c.Locals(kUserLocal);
  // Only reads the session; it is consumed further down, once the response has verified. A
  // response that fails to parse or verify returns before that point.
  auto session = Party(s)->ceremonies.Get(caller->ID);
  if (!session) return http::Fail(400, "no registration in progress or session expired");
  auto rows = CredentialsOf(db, ctx, caller->ID);
  if (!rows.ok()) return http::Fail(500, "failed to load credentials", rows.error());
  auto response = webauthn::ParseCreationResponse(c.Body());
  if (!response.ok()) return http::Fail(400, "failed to parse credential response", response.error());
  auto cred = webauthn::CreateCredential(Party(s)->rp, WebAuthnUser(*caller, *rows), *session, *response);
  if (!cred.ok()) return http::Fail(400, "registration verification failed", cred.error());
  // Names the challenge that was just verified, so of two requests finishing the same ceremony
  // only one gets past this line. It has to stand before the insert, or both could store a
  // credential.
  if (!Party(s)->ceremonies.Consume(caller->ID, session->challenge)) {
    return http::Fail(400, "no registration in progress or session expired");
  }
  std::string name = c.Query("name");
  if (name.empty()) name = "Security Key";
  nlohmann::json transports = nlohmann::json::array();
  for (const auto& t : cred->transports) transports.push_back(t);
  // Stores what later sign-ins are checked against: the credential ID and public key, plus the
  // signature counter and backup flags as they stood at registration.
  auto row = db.WebAuthnCredential()
                 .Create()
                 .SetCredentialID(ToBytes(cred->id))
                 .SetPublicKey(ToBytes(cred->public_key))
                 .SetAttestationType(cred->attestation_type)
                 .SetAaguid(ToBytes(cred->aaguid))
                 .SetSignCount(cred->sign_count)
                 .SetBackupEligible(cred->flags.backup_eligible)
                 .SetBackupState(cred->flags.backup_state)
                 .SetName(name)
                 .SetTransport(transports)
                 .SetUserID(caller->ID)
                 .Save(ctx);
  if (!row.ok()) return http::Fail(500, "failed to save credential", row.error());
  // The resource is the new credential's row ID, not the user's, so the audit row points at the
  // key that was added.
  RecordMFAEvent(c, db, caller.get(), "register_webauthn", "webauthn_registered", "WebauthnCredential", (*row)->ID);

  nlohmann::ordered_json out{{"id", (*row)->ID.String()}, {"name", name}};
  // The first second factor of a user who never had recovery codes brings ten.
  auto fresh = db.User().Get(ctx, caller->ID);
  // Looks at a fresh row, since the one in the request locals was loaded earlier. The credential
  // is already stored here, so when the read or the generation fails the reply simply goes out
  // without codes.
  if (fresh.ok() && (*fresh)->RecoveryCodes.empty()) {
    if (auto codes = mfa::GenerateRecoveryCodes(); codes.ok()) {
      if (Error e = db.User().UpdateOneID(caller->ID).SetRecoveryCodes(codes->hashes_json).Exec(ctx)) {
        return http::Fail(500, "failed to save recovery codes", e);
      }
      // The codes themselves appear only in this reply; the user row holds their hashes.
      out["recovery_codes"] = codes->codes;
    }
  }
  return c.JSON(201, out);
}

Error ListCredentials(http::Ctx& c, const Services& s) {
  const auto& caller = *c.Locals(kUserLocal);
  auto rows = CredentialsOf(*s.db, c.RequestContext(), caller->ID);
  if (!rows.ok()) return http::Fail(500, "failed to load credentials", rows.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : *rows) {
    // Only the ID, label and creation time go out; the public key, counter and flags stay on the
    // server.
    list.push_back(nlohmann::json{
        {"id", r->ID.String()}, {"name", r->Name}, {"created_at", r->CreatedAt.UTC().Truncate(1000000000).RFC3339()}});
  }
  return c.JSON(nlohmann::json{{"credentials", list}});
}

struct DeleteInput {
  std::string password;
};
NQ_BODY(DeleteInput, NQ_FIELD(password))

Error DeleteCredential(http::Ctx& c, const Services& s) {
  const data::Client& db = *s.db;
  const Context& ctx = c.RequestContext();
  DeleteInput in;
  // A body that cannot be parsed and one with an empty password get the same 400, before any
  // database read.
  if (reqbody::Parse(c, in) || in.password.empty()) return http::Fail(400, "password is required");
  auto u = LoadCaller(c, db);
  if (!u.ok()) return u.error();
  // Checked before the ID in the path is even parsed, so a caller without the password learns
  // nothing about which credentials exist.
  if (!CheckPassword((*u)->Password, in.password)) return http::Fail(401, "invalid password");
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid credential ID");
  // Ownership is part of the query, so another user's credential gets the same 404 as an ID that
  // does not exist. The delete below goes by ID alone and relies on this check.
  auto owned = db.WebAuthnCredential()
                   .Query()
                   .Where({data::webauthncredential::ID.EQ(*id),
                           data::webauthncredential::User.HasWith({data::user::ID.EQ((*u)->ID)})})
                   .Exist(ctx);
  if (!owned.ok()) return http::ServerFail("failed to look up credential", owned.error());
  if (!*owned) return http::Fail(404, "credential not found");
  if (Error e = db.WebAuthnCredential().DeleteOneID(*id).Exec(ctx)) {
    return http::Fail(500, "failed to delete credential", e);
  }
  RecordMFAEvent(c, db, u->get(), "delete_webauthn", "webauthn_removed", "WebauthnCredential", *id);
  return c.JSON(nlohmann::json{{"message", "credential deleted"}});
}

// ---- sign-in ----

// The enabled user whose live challenge `token` is (tenant loaded for the
// session issue); 401 otherwise.
Result<std::shared_ptr<data::User>> ChallengeUser(const data::Client& db, const Context& ctx, const std::string& token) {
  // The table holds only a hash of the token, so the incoming one is hashed before the comparison.
  // The expiry must lie strictly in the future: a challenge that expires at exactly the current
  // time no longer matches.
  auto found = db.User()
                   .Query()
                   .Where({data::user::MFAChallengeToken.EQ(tokenutil::Hash(token)),
                           data::user::MFAChallengeExpire.GT(Time::Now()), data::user::Enabled.EQ(true)})
                   .With(data::user::Tenant)
                   .Only(ctx);
  if (found.ok()) return *found;
  // No match and more than one match are both answered as a bad challenge, since neither names a
  // single user. Other errors are reported as server failures, so a database outage does not look
  // like an expired token.
  if (found.error().Kind() == ErrorKind::kNotFound || data::IsNotSingular(found.error())) {
    return Error(http::Fail(401, "invalid or expired MFA challenge"));
  }
  return Error(http::ServerFail("failed to look up MFA challenge", found.error()));
}

struct BeginInput {
  std::string mfa_token;
};
NQ_BODY(BeginInput, NQ_FIELD(mfa_token))

Error SignInBegin(http::Ctx& c, const Services& s) {
  if (!Party(s)) return http::Fail(503, kNotConfigured);
  BeginInput in;
  if (reqbody::Parse(c, in) || in.mfa_token.empty()) return http::Fail(400, "mfa_token is required");
  const Context& ctx = c.RequestContext();
  // The challenge is looked up but not cleared, because SignInFinish needs the same token again.
  auto u = ChallengeUser(*s.db, ctx, in.mfa_token);
  if (!u.ok()) return u.error();
  auto rows = CredentialsOf(*s.db, ctx, (*u)->ID);
  if (!rows.ok()) return http::ServerFail("failed to load credentials", rows.error());
  if (rows->empty()) return http::Fail(400, "no WebAuthn credentials registered");
  auto begun = webauthn::BeginLogin(Party(s)->rp, WebAuthnUser(**u, *rows));
  if (!begun.ok()) return http::Fail(500, "failed to begin WebAuthn login", begun.error());
  // Kept under the ID of the user the token led to; SignInFinish resolves the token again and
  // arrives at the same key.
  Party(s)->ceremonies.Set((*u)->ID, std::move(begun->session));
  return c.SendJSONText(begun->options.dump());
}

// Files the refusal as a failed sign-in of the user the challenge belongs to. The reason is
// recorded only here, as the client gets the same message as for any failed verification.
void RecordCloneRefusal(http::Ctx& c, const data::User& u) {
  securityevent::Input in = UserEvent(c, "login_failure", "warn", "failure", u);
  in.Details = std::map<std::string, std::string>{{"mfa_method", "webauthn"}, {"reason", "clone_warning"}};
  securityevent::Record(c, std::move(in));
}

Error SignInFinish(http::Ctx& c, const Services& s) {
  if (!Party(s)) return http::Fail(503, kNotConfigured);
  const data::Client& db = *s.db;
  // The request body is the assertion itself, so the token travels in the query string, unlike in
  // SignInBegin.
  const std::string token = c.Query("mfa_token");
  if (token.empty()) return http::Fail(400, "mfa_token query parameter is required");
  const Context& ctx = c.RequestContext();
  auto found = ChallengeUser(db, ctx, token);
  if (!found.ok()) return found.error();
  const data::User& u = **found;
  auto session = Party(s)->ceremonies.Get(u.ID);
  if (!session) return http::Fail(400, "no WebAuthn login in progress or session expired");
  auto rows = CredentialsOf(db, ctx, u.ID);
  if (!rows.ok()) return http::Fail(500, "failed to load credentials", rows.error());
  auto assertion = webauthn::ParseAssertionResponse(c.Body());
  if (!assertion.ok()) return http::Fail(400, "failed to parse assertion", assertion.error());
  // Checks the assertion against the user's stored credentials and the session's challenge. The
  // result carries the ID of the key that signed and its new counter, which the steps below use.
  auto cred = webauthn::ValidateLogin(Party(s)->rp, WebAuthnUser(u, *rows), *session, *assertion);
  if (!cred.ok()) return http::Fail(401, "WebAuthn verification failed", cred.error());
  if (cred->clone_warning) {
    // The counter went backwards or stood still: another copy of this key
    // signed since. The stored counter stays; the caller may try another key.
    RecordCloneRefusal(c, u);
    return http::Fail(401, "WebAuthn verification failed");
  }
  // Comes after verification and before any write, so a second request with the same assertion
  // stops here and changes neither the counter nor the challenge.
  if (!Party(s)->ceremonies.Consume(u.ID, session->challenge)) {
    return http::Fail(400, "no WebAuthn login in progress or session expired");
  }
  // Finds the row of the key that signed and moves its counter forward. With 41 stored and 42 in
  // the assertion, 42 is saved, and a later assertion that still says 42 is refused as a clone.
  // The backup state is refreshed too, as it can change during a key's life.
  for (const auto& row : *rows) {
    if (std::string(row->CredentialID.begin(), row->CredentialID.end()) != cred->id) continue;
    if (Error e = db.WebAuthnCredential()
                      .UpdateOneID(row->ID)
                      .SetSignCount(cred->sign_count)
                      .SetBackupState(cred->flags.backup_state)
                      .Exec(ctx)) {
      return http::Fail(500, "failed to update credential", e);
    }
    break;
  }
  // Clears the challenge only while it still holds this token's hash, and returns the number of
  // rows changed. The first request to finish gets 1; one that comes later, or after a newer
  // challenge replaced the token, gets 0 and is turned away below.
  auto cleared = db.User()
                     .Update()
                     .Where({data::user::ID.EQ(u.ID), data::user::MFAChallengeToken.EQ(tokenutil::Hash(token))})
                     .ClearMFAChallengeToken()
                     .ClearMFAChallengeExpire()
                     .Save(ctx);
  if (!cleared.ok()) return http::Fail(500, "failed to complete MFA challenge", cleared.error());
  if (*cleared != 1) return http::Fail(401, "invalid or expired MFA challenge");
  // Recorded only once the challenge is cleared, so a request that lost the race leaves no success
  // event.
  securityevent::Input in = UserEvent(c, "login_success", "info", "success", u);
  in.Details = std::map<std::string, std::string>{{"mfa_method", "webauthn"}};
  securityevent::Record(c, std::move(in));
  // Must stay last: a session is issued only after the assertion, the ceremony and the challenge
  // have all been settled. It uses the tenant that ChallengeUser loaded with the user.
  return IssueSessionAndRedirect(c, db, u, "");
}

}  // namespace

// Paths are relative to the /profile/mfa group, whose handler refusing API keys therefore covers
// these routes as well.
void RegisterWebAuthnCredentialRoutes(http::Router& mfa_group, const Services& s) {
  mfa_group.Post("/webauthn/register/begin/", http::Bind(RegisterBegin, s));
  mfa_group.Post("/webauthn/register/finish/", http::Bind(RegisterFinish, s));
  mfa_group.Get("/webauthn/credentials/", http::Bind(ListCredentials, s));
  mfa_group.Delete("/webauthn/credentials/:id/", http::Bind(DeleteCredential, s));
}

// The caller has no session yet, so the handlers identify the user by the mfa_token alone and
// never read the user local.
void RegisterWebAuthnSignInRoutes(http::Router& api, const Services& s) {
  api.Post("/login/mfa/webauthn/begin/", http::Bind(SignInBegin, s));
  api.Post("/login/mfa/webauthn/finish/", http::Bind(SignInFinish, s));
}

}  // namespace nq::accounts
