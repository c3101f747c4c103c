/*
 * Runs the server side of WebAuthn registration and sign-in, each in three steps. A Begin function
 * draws a random challenge and returns browser options together with SessionData; a Parse function
 * turns the browser's JSON into decoded bytes within size limits; CreateCredential or
 * ValidateLogin then checks those bytes against the session, the user and the relying party.
 * Nothing here holds state, so the caller has to keep SessionData between the steps and store the
 * returned Credential. Errors made by Refuse carry a Fault that FaultOf reads back.
 */
#include "accounts/webauthn/webauthn.h"

#include "accounts/webauthn/attestation.h"
#include "accounts/webauthn/auth_data.h"
#include "accounts/webauthn/b64url.h"
#include "accounts/webauthn/cbor.h"
#include "accounts/webauthn/cose.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace nq::webauthn {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kChallengeBytes = 32;
constexpr size_t kMaxUserHandle = 64;
// This limit and the next three count decoded bytes, not base64url characters; BytesMember
// enforces them.
constexpr size_t kMaxClientData = 16 * 1024;
constexpr size_t kMaxAttestationObject = 64 * 1024;
constexpr size_t kMaxAuthData = 16 * 1024;
constexpr size_t kMaxSignature = 2048;
constexpr size_t kMaxTransports = 16;
constexpr size_t kMaxTransportLength = 32;

Error Malformed(std::string why) { return Refuse(Fault::kMalformed, std::move(why)); }

std::string Sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Compares in a time that does not depend on where the bytes differ; a difference in length
// returns at once. Two empty strings are equal, so a caller for which empty means unset must test
// that first.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsDomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  // Runs one step past the end so that the last label is checked like those before a dot. At i = 0
  // `label` is 0, so a leading dot returns before s[i - 1] is read. For "a.-b" the end comes at i
  // = 4 with label = 2, s[2] is '-', and the name is refused.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (label == 0 || label > 63 || s[i - 1] == '-' || s[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

Result<std::string> NewChallenge() {
  unsigned char b[kChallengeBytes];
  if (RAND_bytes(b, sizeof b) != 1) return NewError("reading random challenge failed");
  return B64URLEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The member `key` of `obj` as a string; nullopt when absent or not a string.
std::optional<std::string> StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The base64url member `key` of `obj`, decoded, at most `max` bytes.
Result<std::string> BytesMember(const nlohmann::json& obj, const char* key, size_t max) {
  auto text = StringMember(obj, key);
  if (!text) return Malformed(std::string("missing ") + key);
  // Bounds the text first, so that an oversized member costs no decoding. For max = 64 the limit
  // is 66 / 3 * 4 + 2 = 90 characters, enough for the 86 that 64 bytes take without padding; the
  // exact limit is tested on the decoded size below.
  if (text->size() > (max + 2) / 3 * 4 + 2) return Malformed(std::string(key) + " too long");
  auto bytes = B64URLDecode(*text);
  if (!bytes) return Malformed(std::string(key) + " is not base64url");
  if (bytes->size() > max) return Malformed(std::string(key) + " too long");
  return std::move(*bytes);
}

// Parses the members every public-key credential has: `id`, `rawId`, `type`
// and the `response` object with its `clientDataJSON`; the response object is
// returned for the members of each ceremony.
Result<nlohmann::json> ResponseObject(std::string_view body, std::string* id, std::string* raw_id,
                                      std::string* client_data_json) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Malformed("body is not a JSON object");
  auto text_id = StringMember(doc, "id");
  if (!text_id || text_id->empty()) return Malformed("missing id");
  auto raw = BytesMember(doc, "rawId", kMaxCredentialIdLength);
  if (!raw) return raw.error();
  if (raw->empty() || B64URLDecode(*text_id) != *raw) return Malformed("id and rawId differ");
  if (StringMember(doc, "type") != "public-key") return Malformed("type is not \"public-key\"");
  auto resp = doc.find("response");
  if (resp == doc.end() || !resp->is_object()) return Malformed("missing response");
  auto cdj = BytesMember(*resp, "clientDataJSON", kMaxClientData);
  if (!cdj) return cdj.error();
  *client_data_json = std::move(*cdj);
  *id = std::move(*text_id);
  *raw_id = std::move(*raw);
  // The outputs are set only after the checks above have passed. `resp` points into `doc`, so the
  // object is moved out before `doc` is destroyed.
  return std::move(*resp);
}

// Client data checks shared by both ceremonies.
Error CheckClientData(std::string_view client_data_json, const char* want_type, const RelyingParty& rp,
                      const SessionData& session) {
  auto doc = nlohmann::json::parse(client_data_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Malformed("clientDataJSON is not a JSON object");
  auto type = StringMember(doc, "type");
  auto challenge = StringMember(doc, "challenge");
  auto origin = StringMember(doc, "origin");
  if (!type || !challenge || !origin) return Malformed("clientDataJSON lacks type, challenge or origin");
  if (*type != want_type) return Refuse(Fault::kType, "client data type \"" + *type + "\" is not " + want_type);
  // Both sides are base64url text and are compared without decoding. An empty session challenge is
  // refused first, as it would otherwise equal an empty one from the client.
  if (session.challenge.empty() || !SameBytes(*challenge, session.challenge))
    return Refuse(Fault::kChallenge, "client data challenge does not match the ceremony");
  // This is an exact string match: scheme, host and port must be spelled as in the configured
  // origin.
  if (std::find(rp.origins.begin(), rp.origins.end(), *origin) == rp.origins.end())
    return Refuse(Fault::kOrigin, "origin \"" + *origin + "\" is not allowed");
  return {};
}

// Ties the ceremony to the arguments: a session begun for one user or relying party cannot be
// finished with another.
Error CheckSession(const RelyingParty& rp, const User& user, const SessionData& session) {
  if (session.rp_id != rp.id) return Refuse(Fault::kRelyingParty, "ceremony is for another relying party");
  if (!SameBytes(session.user_handle, user.handle)) return Refuse(Fault::kUser, "ceremony is for another user");
  return {};
}

// Relying-party id hash and user presence of authenticator data.
Error CheckAuthData(const AuthData& auth, const RelyingParty& rp) {
  if (!SameBytes(auth.rp_id_hash, Sha256(rp.id)))
    return Refuse(Fault::kRelyingParty, "authenticator data is for another relying party");
  if (!auth.flags.user_present) return Refuse(Fault::kUserPresence, "user was not present");
  return {};
}

}  // namespace

Error Refuse(Fault fault, std::string msg) { return Error(std::make_shared<VerifyError>(fault, std::move(msg))); }

// Gives nullopt for an error that holds no VerifyError, so a caller can tell a refused response
// from another failure.
std::optional<Fault> FaultOf(const Error& err) {
  if (const auto* v = err.As<VerifyError>()) return v->fault();
  return std::nullopt;
}

Result<RelyingParty> NewRelyingParty(std::string id, std::string display_name, std::vector<std::string> origins) {
  if (!IsDomain(id)) return NewError("relying party id " + Quote(id) + " is not a valid domain string");
  if (origins.empty()) return NewError("relying party needs at least one origin");
  for (const auto& o : origins)
    if (o.empty()) return NewError("relying party origin is empty");
  return RelyingParty{std::move(id), std::move(display_name), std::move(origins)};
}

Result<RelyingParty> RelyingPartyForURL(const url::Url& base, std::string display_name) {
  return NewRelyingParty(base.Hostname(), std::move(display_name), {base.scheme + "://" + base.host});
}

Result<Begun> BeginRegistration(const RelyingParty& rp, const User& user) {
  // WebAuthn limits the user handle to 64 bytes; ParseAssertionResponse applies the same limit
  // when the handle comes back.
  if (user.handle.empty() || user.handle.size() > kMaxUserHandle) return NewError("user handle must be 1 to 64 bytes");
  auto challenge = NewChallenge();
  if (!challenge) return challenge.error();
  ojson params = ojson::array();
  for (int64_t alg : kAlgorithms) params.push_back(ojson{{"type", "public-key"}, {"alg", alg}});
  ojson options = {{"publicKey",
                    {{"rp", {{"name", rp.display_name}, {"id", rp.id}}},
                     {"user", {{"name", user.name}, {"displayName", user.display_name}, {"id", B64URLEncode(user.handle)}}},
                     {"challenge", *challenge},
                     {"pubKeyCredParams", std::move(params)},
                     {"timeout", kTimeoutMs}}}};
  // The session holds the same challenge text as the options, for CheckClientData to compare
  // later. The allowed ids stay empty, since CreateCredential does not read them.
  return Begun{std::move(options), SessionData{*challenge, rp.id, user.handle, {}}};
}

Result<Begun> BeginLogin(const RelyingParty& rp, const User& user) {
  if (user.credentials.empty()) return NewError("the user has no credentials");
  auto challenge = NewChallenge();
  if (!challenge) return challenge.error();
  ojson allow = ojson::array();
  // The session keeps raw ids while the options carry them as base64url; ValidateLogin compares
  // the raw form.
  std::vector<std::string> ids;
  for (const auto& c : user.credentials) {
    ojson entry = {{"type", "public-key"}, {"id", B64URLEncode(c.id)}};
    if (!c.transports.empty()) entry["transports"] = c.transports;
    allow.push_back(std::move(entry));
    ids.push_back(c.id);
  }
  ojson options = {{"publicKey",
                    {{"challenge", *challenge}, {"timeout", kTimeoutMs}, {"rpId", rp.id}, {"allowCredentials", allow}}}};
  return Begun{std::move(options), SessionData{*challenge, rp.id, user.handle, std::move(ids)}};
}

Result<CreationResponse> ParseCreationResponse(std::string_view body) {
  CreationResponse out;
  auto resp = ResponseObject(body, &out.id, &out.raw_id, &out.client_data_json);
  if (!resp) return resp.error();
  const nlohmann::json& r = *resp;
  auto att = BytesMember(r, "attestationObject", kMaxAttestationObject);
  if (!att) return att.error();
  out.attestation_object = std::move(*att);
  // Absent and null transports both leave the list empty; a value of another kind is refused.
  if (auto t = r.find("transports"); t != r.end() && !t->is_null()) {
    if (!t->is_array() || t->size() > kMaxTransports) return Malformed("transports is not a short list");
    for (const auto& v : *t) {
      if (!v.is_string() || v.get_ref<const std::string&>().size() > kMaxTransportLength)
        return Malformed("transport is not a short string");
      out.transports.push_back(v.get<std::string>());
    }
  }
  return out;
}

Result<Credential> CreateCredential(const RelyingParty& rp, const User& user, const SessionData& session,
                                    const CreationResponse& response) {
  if (Error e = CheckSession(rp, user, session)) return e;
  if (Error e = CheckClientData(response.client_data_json, "webauthn.create", rp, session)) return e;

  auto object = cbor::Decode(response.attestation_object);
  if (!object) return Malformed("attestationObject: " + object.error().Message());
  auto fmt = cbor::Find(object->get(), "fmt");
  auto stmt = cbor::Find(object->get(), "attStmt");
  auto auth_item = cbor::Find(object->get(), "authData");
  if (!fmt || !stmt || !auth_item) return Malformed("attestationObject is not a map of unique keys");
  auto format = cbor::Text(*fmt);
  auto auth_raw = cbor::Bytes(*auth_item);
  // `fmt` and `authData` are tested through their decoded values; `attStmt` is handed on
  // undecoded, so its pointer is tested here.
  if (!format || !auth_raw || *stmt == nullptr) return Malformed("attestationObject lacks fmt, attStmt or authData");

  auto auth = ParseAuthData(*auth_raw);
  if (!auth) return auth.error();
  if (Error e = CheckAuthData(*auth, rp)) return e;
  if (!auth->attested) return Malformed("authenticator data holds no attested credential data");
  // The id outside the attestation object is only the browser's copy. It must agree with the id
  // inside the authenticator data, which is the one stored.
  if (auth->credential_id != response.raw_id)
    return Refuse(Fault::kCredential, "credential id differs from the response's");
  auto key = ParseCoseKey(auth->public_key);
  if (!key) return key.error();

  // Takes the raw authenticator data beside the parsed form, since the signature of a packed
  // statement covers those exact bytes followed by the client data hash.
  auto att = VerifyAttestation(*format, *stmt, *auth, *auth_raw, Sha256(response.client_data_json), *key);
  if (!att) return att.error();

  Credential c;
  c.id = auth->credential_id;
  c.public_key = auth->public_key;
  c.attestation_type = att->type;
  c.attestation_format = att->format;
  c.transports = response.transports;
  c.aaguid = auth->aaguid;
  c.sign_count = auth->sign_count;
  c.flags = auth->flags;
  return c;
}

Result<AssertionResponse> ParseAssertionResponse(std::string_view body) {
  AssertionResponse out;
  auto resp = ResponseObject(body, &out.id, &out.raw_id, &out.client_data_json);
  if (!resp) return resp.error();
  const nlohmann::json& r = *resp;
  auto auth = BytesMember(r, "authenticatorData", kMaxAuthData);
  if (!auth) return auth.error();
  auto sig = BytesMember(r, "signature", kMaxSignature);
  if (!sig) return sig.error();
  out.authenticator_data = std::move(*auth);
  out.signature = std::move(*sig);
  // Null counts as absent and is skipped here, because BytesMember would refuse it as not being a
  // string.
  if (auto h = r.find("userHandle"); h != r.end() && !h->is_null()) {
    auto handle = BytesMember(r, "userHandle", kMaxUserHandle);
    if (!handle) return handle.error();
    out.user_handle = std::move(*handle);
  }
  return out;
}

Result<Credential> ValidateLogin(const RelyingParty& rp, const User& user, const SessionData& session,
                                 const AssertionResponse& response) {
  if (Error e = CheckSession(rp, user, session)) return e;
  if (!response.user_handle.empty() && !SameBytes(response.user_handle, user.handle))
    return Refuse(Fault::kUser, "user handle is not the user's");
  auto stored = std::find_if(user.credentials.begin(), user.credentials.end(),
                             [&](const Credential& c) { return c.id == response.raw_id; });
  if (stored == user.credentials.end()) return Refuse(Fault::kCredential, "credential is not one of the user's");
  // Needed besides the user's current list: the session fixes the ids offered by BeginLogin, so a
  // credential added since then is refused here, while one removed since then has already failed
  // above.
  if (std::find(session.allowed_credential_ids.begin(), session.allowed_credential_ids.end(), response.raw_id) ==
      session.allowed_credential_ids.end())
    return Refuse(Fault::kCredential, "credential is not allowed in this ceremony");
  if (Error e = CheckClientData(response.client_data_json, "webauthn.get", rp, session)) return e;

  auto auth = ParseAuthData(response.authenticator_data);
  if (!auth) return auth.error();
  if (Error e = CheckAuthData(*auth, rp)) return e;
  // Backup eligibility is fixed when a credential is made, so a change means that the data does
  // not fit the stored credential. The backup state may change and is copied below.
  if (auth->flags.backup_eligible != stored->flags.backup_eligible)
    return Refuse(Fault::kBackupFlags, "backup eligibility differs from the registered credential's");

  auto key = ParseCoseKey(stored->public_key);
  if (!key) return key.error();
  // The authenticator signs its data followed by the hash of the client data, so both are used as
  // received. Writing the parsed JSON out again could change its bytes, and with them the hash.
  std::string signed_data = response.authenticator_data + Sha256(response.client_data_json);
  if (Error e = VerifySignature(key->alg, key->key.get(), signed_data, response.signature)) return e;

  // Reached only once the signature has verified, so the flags and counter copied below come from
  // signed data. `user` itself is not changed; the caller has to store the returned copy.
  Credential out = *stored;
  out.flags = auth->flags;
  out.clone_warning = false;
  // With 5 stored, a 6 is taken over, while a 5 or a 0 keeps the stored 5 and sets the warning.
  // Zero on both sides is what an authenticator without a counter gives, and raises no warning.
  // The login succeeds either way, so the caller has to look at `clone_warning`.
  if (auth->sign_count > stored->sign_count || (auth->sign_count == 0 && stored->sign_count == 0))
    out.sign_count = auth->sign_count;
  else
    out.clone_warning = true;
  return out;
}

}  // namespace nq::webauthn
