/*
 * Serves the installation's identity over HTTP: each handler resolves the signed-in user first,
 * does its work through the federation code, and answers JSON. Handlers that use or replace the
 * installation's own keys also require that the caller owns that key material. The two rotations
 * share one path: take the identity's rotation lock, make the new key, put it in force in the
 * shared identity object, then let FinishRotation publish it. Audit rows are written after the
 * action they describe, and a failed audit write is logged without changing the answer.
 * RegisterRoutes at the end binds the handlers to their paths and guards.
 */
#include "api/identity/identity_routes.h"

#include "accounts/org/audit_row.h"
#include "api/caller/handler_util.h"
#include "midware/request_locals.h"
#include "core/logger.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "consortium/key_rotation.h"
#include "consortium/writer.h"
#include "core/reqbody.h"
#include "data/gen/emergency_revocation_request.h"
#include "federation/backup.h"
#include "federation/instance.h"
#include "federation/keyfiles.h"
#include "federation/registration.h"
#include "federation/revocation.h"
#include "federation/rotation.h"
#include "federation/signed_text.h"
#include "federation/startup.h"
#include "federation/tenantkeys.h"
#include "http/bind.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <memory>

namespace nq::identity {
namespace {

using OJson = nlohmann::ordered_json;

// Gives null unless the request locals hold a user with its tenant edge loaded, so a handler that
// gets a pointer may read u->Edges.Tenant->ID without a further check. The pointer is borrowed
// from the locals; it must not be kept beyond the request.
const data::User* Caller(const http::Ctx& c) {
  const auto* u = c.Locals(accounts::kUserLocal);
  if (!u || !*u || !(*u)->Edges.Tenant) return nullptr;
  return u->get();
}

// Members without a value are left out instead of being sent empty. With a broker set, no attempt
// made yet and no tenant id, the answer holds just broker_url, configured=true and registered.
OJson StatusJSON(const federation::BrokerStatus& st, const std::string& tenant_id) {
  OJson j{{"broker_url", st.broker_url}, {"configured", !st.broker_url.empty()}, {"registered", st.registered}};
  if (!st.last_attempt.IsZero()) j["last_register_attempt"] = st.last_attempt.UTC().RFC3339();
  if (!st.last_error.empty()) j["last_register_error"] = st.last_error;
  if (!tenant_id.empty()) j["tenant_id"] = tenant_id;
  return j;
}

// Writes the audit row of a bootstrap attempt. A write error ends as a warning in the log and is
// not returned, because the attempt has already succeeded or failed by then and its answer must
// not change.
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
  return accounts::SendJSON(c, 200, StatusJSON(s.broker_state->Get(), s.identity->InstanceTenantID()));
}

Error PostBrokerBootstrap(http::Ctx& c, const Services& s) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  const std::string& broker = s.identity->broker_url;
  if (broker.empty()) return http::Fail(400, "broker is not configured (set --broker-url)");
  // Being an organisation administrator, which the route guard checks, is not enough: the
  // registration concerns the whole installation, so the caller must also own its key material.
  if (!OwnsInstanceKeyMaterial(u, *s.identity)) return http::Fail(403, kNotKeyOwnerText);
  if (Error e = Bootstrap(c.RequestContext(), *s.http, *s.identity, *s.broker_state, broker)) {
    // The failed attempt is audited before the 502 is returned, so both outcomes leave a row, told
    // apart by the action name.
    Audit(c, s, *u, "bootstrap_failed", "error=" + e.Message(), "audit log: broker bootstrap failure");
    return http::Fail(502, "broker bootstrap failed: " + e.Message(), e);
  }
  Audit(c, s, *u, "bootstrap", "broker_url=" + broker, "audit log: broker bootstrap");
  // The state is read again after Bootstrap, which was handed the same broker_state object, so the
  // answer is not a copy taken before the attempt.
  return accounts::SendJSON(c, 200, StatusJSON(s.broker_state->Get(), s.identity->InstanceTenantID()));
}

// The general form of Audit: the caller supplies the whole row. The extra log fields are used only
// when the write fails, and they are placed between actor_id and error; the vector is taken by
// value so that its items can be moved out.
void WriteAudit(http::Ctx& c, const Services& s, const data::User& u, const accounts::AuditRow& row,
                const char* failure_text, std::vector<logger::Field> extra = {}) {
  if (Error e = accounts::WriteAuditRow(*s.db, c.RequestContext(), row)) {
    std::vector<logger::Field> f{logger::String("tenant_id", u.Edges.Tenant->ID.String()),
                                 logger::String("actor_id", u.ID.String())};
    for (auto& x : extra) f.push_back(std::move(x));
    f.push_back(logger::String("error", e.Message()));
    logger::FromCtx(c.RequestContext()).Warn(failure_text, std::move(f));
  }
}

// ---- the public identity and its history ----

Error GetIdentity(http::Ctx& c, const Services& s) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  // The user's loaded tenant edge supplies just the id. The row itself is read again, so the keys
  // answered are the ones stored now, including one that a rotation has just written.
  auto t = s.db->Tenant().Get(c.RequestContext(), u->Edges.Tenant->ID);
  if (!t.ok()) return http::Fail(500, "tenant lookup failed", t.error());
  const data::Tenant& row = **t;
  return accounts::SendJSON(c, 200,
                                   OJson{{"encryption_public_key", row.EncryptionPublicKey},
                                         {"has_encryption_key", !row.EncryptionPublicKey.empty()},
                                         {"has_signing_key", !row.SigningPublicKey.empty()},
                                         {"signing_public_key", row.SigningPublicKey},
                                         {"tenant_id", row.ID.String()}});
}

Error GetKeyHistory(http::Ctx& c, const Services& s) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  const std::string tenant = u->Edges.Tenant->ID.String();
  auto h = tenantkeys::History(c.RequestContext(), *s.db, tenant);
  if (!h.ok()) return http::Fail(500, "history lookup failed", h.error());
  OJson keys = OJson::array();
  // Each entry arrives as JSON text and is parsed into an ordered object, which keeps the members
  // in the order they were written. The parse throws on malformed text, so HistoryEntryJSON must
  // yield one complete JSON value for each entry.
  for (const auto& e : *h) keys.push_back(OJson::parse(tenantkeys::HistoryEntryJSON(e)));
  return accounts::SendJSON(c, 200, OJson{{"keys", std::move(keys)}, {"tenant_id", tenant}});
}

// ---- the sealed backup ----

struct BackupInput {
  std::string passphrase;
  // Wipes the passphrase on every way out of the handler, early refusals included. OPENSSL_cleanse
  // is used because a plain memset on memory about to be freed may be removed by the optimiser.
  ~BackupInput() { OPENSSL_cleanse(passphrase.data(), passphrase.size()); }
};
NQ_BODY(BackupInput, NQ_FIELD(passphrase))

// The decoder's text for a body that is not JSON may quote the text around
// the fault, which here is the passphrase: only the fault is answered.
std::string WithoutExcerpt(std::string text) {
  // Everything from the marker on is cut: `x; last read: y` becomes `x`. A text without the marker
  // is returned whole, so this depends on the decoder keeping exactly that wording.
  const size_t at = text.find("; last read:");
  if (at != std::string::npos) text.resize(at);
  return text;
}

using Slots = std::shared_ptr<keys::DerivationSlots>;

// Refuses in order of cost: caller, body, passphrase length, configured key paths and key
// ownership are all settled before a derivation slot is taken and the export starts.
Error DownloadSealedBackup(http::Ctx& c, const Services& s, const Slots& slots) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  BackupInput in;
  if (Error e = reqbody::Parse(c, in)) return http::Fail(400, WithoutExcerpt(reqbody::Message(e)));
  // The length is counted in bytes of the decoded string: 11 ASCII letters are refused, 12 pass.
  if (in.passphrase.size() < 12) return http::Fail(400, "passphrase must be at least 12 characters");
  const federation::InstanceIdentity& id = *s.identity;
  if (id.identity_key_path.empty() || id.encryption_key_path.empty()) {
    return http::Fail(503, "server identity key paths are not configured");
  }
  if (!OwnsInstanceKeyMaterial(u, id)) return http::Fail(403, kNotKeyOwnerText);
  // The lambda bounds the life of the slot. It is held only during the export and given back on
  // return, so neither the audit write nor the sending of the answer keeps another backup from
  // using it.
  Result<keys::SealedBackup> sealed = [&] {
    keys::DerivationSlots::Held slot(*slots);
    return ExportSealedBackup(id.identity_key_path, id.encryption_key_path, in.passphrase);
  }();
  if (!sealed.ok()) return http::ServerFail("failed to seal backup", sealed.error());
  WriteAudit(c, s, *u, {"download", "IdentityBackup", Uuid(), u->ID, u->Edges.Tenant->ID, "sealed-backup issued"},
             "audit log: identity backup download");
  c.Set("Content-Type", "application/json");
  // Makes a browser save the answer as a file instead of showing it.
  c.Set("Content-Disposition", "attachment; filename=\"nqdb-identity-backup.json\"");
  return c.Status(200).Send(sealed->Compact());
}

// ---- key rotation ----

struct RotationTexts {
  const char* fanout_warning;
  const char* audit_warning;
  const char* column;         // "signing" or "encryption"
  const char* resource_type;  // of the audit row
};
constexpr RotationTexts kSigningTexts{"keyrotation: fanout to consortia (signing)", "audit log: signing key rotation",
                                      "signing", "SigningKey"};
constexpr RotationTexts kEncryptionTexts{"keyrotation: fanout to consortia (encryption)",
                                         "audit log: encryption key rotation", "encryption", "EncryptionKey"};

// Collects what a rotation needs from the services. Both rotation handlers call it with the
// rotation lock already held. signing_rotated may be empty, so it has to be tested before it is
// called.
keyrotation::Options RotationOptions(const Services& s) {
  const federation::InstanceIdentity& id = *s.identity;
  keyrotation::Options o;
  o.db = s.db;
  o.http = s.http;
  o.broker = id.broker_url;
  o.identity_key_path = id.identity_key_path;
  o.encryption_key_path = id.encryption_key_path;
  o.instance_tenant_id = id.InstanceTenantID();
  o.signing_rotated = s.signing_key_rotated;
  return o;
}

// Steps after the key is in force: the tenant row, the consortia, the audit
// row and the answer.
Error FinishRotation(http::Ctx& c, const Services& s, const data::User& u, const keyrotation::Result& r,
                     const RotationTexts& t) {
  const Context& ctx = c.RequestContext();
  const Uuid tenant = u.Edges.Tenant->ID;
  // The key type selects which argument of the update carries the new key: a signing rotation to K
  // passes (K, ""), an encryption rotation passes ("", K).
  const bool signing = r.KeyType == "signing";
  // This is the one step here whose failure ends the sequence with an error. The fanout and the
  // audit below only log a warning, since the new key is already in force and the tenant row names
  // it.
  if (Error e = keyrotation::UpdateTenantPublicKeys(ctx, *s.db, tenant.String(), signing ? r.NewPublicKey : "",
                                                    signing ? "" : r.NewPublicKey)) {
    return http::ServerFail("failed to update tenant row", e);
  }
  // The consortia get the payload and signature of the transition made during the rotation;
  // nothing is signed anew here.
  auto fanned = consortium::FanoutKeyRotation(ctx, consortium::Federation::Of(s), s.identity->broker_url,
                                              r.Transition.Signature, tenant, r.Transition.Payload);
  if (!fanned.ok()) {
    logger::FromCtx(ctx).Warn(t.fanout_warning, {logger::String("tenant_id", tenant.String()),
                                                 logger::String("error", fanned.error().Message())});
  }
  WriteAudit(c, s, u,
             {"rotate", t.resource_type, Uuid(), u.ID, tenant,
              "rotation issued_at=" + signedtext::Timestamp(r.IssuedAt)},
             t.audit_warning);
  return accounts::SendJSON(c, 201,
                                   OJson{{"key_type", r.KeyType},
                                         {"new_public_key", r.NewPublicKey},
                                         {"issued_at", signedtext::Timestamp(r.IssuedAt)},
                                         {"archived_old_key", r.ArchivedOldKey}});
}

// A rotation tried too soon after the last one is a conflict the caller can resolve by waiting, so
// it gets 409 with its own text. Other failures are answered as server errors under a general
// text.
Error RotationFailed(const Error& e) {
  if (e.Is(keyrotation::ErrRotatedTooRecently())) return http::Fail(409, e.Message());
  // Where a staged key was left is in the log line of the rotation.
  return http::ServerFail("key rotation failed", e);
}

Error RotateSigningKey(http::Ctx& c, const Services& s) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  federation::InstanceIdentity& id = *s.identity;
  if (!id.SigningKey()) return http::Fail(503, "signing key not initialised");
  if (!OwnsInstanceKeyMaterial(u, id)) return http::Fail(403, kNotKeyOwnerText);
  // Held until the handler returns, FinishRotation included. Two rotations therefore cannot
  // interleave: without the lock both could start from the same old key, or the tenant row could
  // end up with the earlier of two new keys.
  MutexLock lock(id.KeyRotationLock());
  // Read again under the lock, because another rotation may have replaced the key since the check
  // above. The handle also keeps the previous key at hand for the re-encryption step, after the
  // identity has moved on to the new one.
  auto old_key = id.SigningKey();
  const keyrotation::Options o = RotationOptions(s);
  auto done = keyrotation::RotateSigning(c.RequestContext(), u->Edges.Tenant->ID.String(), old_key, o);
  if (!done.ok()) return RotationFailed(done.error());
  // From here on the running process uses the new key. This happens only after RotateSigning has
  // succeeded, so a failed rotation leaves the old key in place.
  id.SetSigningKey(done->second);
  // Stored secrets depend on the signing key, so the callback gets both keys, old and new. An
  // error is logged and the rotation still completes, as the new key is already in use.
  if (o.signing_rotated) {
    if (Error e = o.signing_rotated(*old_key, *done->second)) {
      logger::FromCtx(c.RequestContext()).Warn("keyrotation: re-encrypting stored secrets failed", {logger::Err(e)});
    }
  }
  return FinishRotation(c, s, *u, done->first, kSigningTexts);
}

Error RotateEncryptionKey(http::Ctx& c, const Services& s) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  federation::InstanceIdentity& id = *s.identity;
  // The signing key is required as well, because RotateEncryption takes it along with the
  // encryption key being replaced.
  if (!id.SigningKey() || !id.EncryptionKey()) return http::Fail(503, "identity keys not initialised");
  if (!OwnsInstanceKeyMaterial(u, id)) return http::Fail(403, kNotKeyOwnerText);
  MutexLock lock(id.KeyRotationLock());
  // Both keys are read with the lock held, so a rotation that finished while this one waited is
  // taken into account. Unlike the signing rotation, no re-encryption callback follows.
  auto done = keyrotation::RotateEncryption(c.RequestContext(), u->Edges.Tenant->ID.String(), id.SigningKey(),
                                            id.EncryptionKey(), RotationOptions(s));
  if (!done.ok()) return RotationFailed(done.error());
  id.SetEncryptionKey(done->second);
  return FinishRotation(c, s, *u, done->first, kEncryptionTexts);
}

// ---- emergency revocation requests ----

struct RevocationInput {
  std::string key_type, public_key, reason;
};
NQ_BODY(RevocationInput, NQ_FIELD(key_type) NQ_FIELD(public_key) NQ_FIELD(reason))

Error CreateEmergencyRevocationRequest(http::Ctx& c, const Services& s) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  RevocationInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  const std::string tenant = u->Edges.Tenant->ID.String();
  // The handler does not check the fields itself. File judges them and marks unacceptable input
  // with kInvalidInput, which becomes a 400 with its text; every other kind is answered as a
  // server error.
  auto row = revocation::File(c.RequestContext(), *s.db, {tenant, in.key_type, in.public_key, in.reason, u->ID.String()});
  if (!row.ok()) {
    if (row.error().Kind() == ErrorKind::kInvalidInput) return http::Fail(400, row.error().Message(), row.error());
    return http::ServerFail("failed to queue request", row.error());
  }
  // Unlike the backup and rotation rows, this one names a stored record, so it carries that
  // record's id, and a failed audit write logs the id as request_id.
  WriteAudit(c, s, *u,
             {"request", "EmergencyRevocationRequest", (*row)->ID, u->ID, u->Edges.Tenant->ID, "key_type=" + in.key_type},
             "audit log: emergency revocation request", {logger::String("request_id", (*row)->ID.String())});
  return accounts::SendJSON(c, 201, revocation::FiledJSON(**row));
}

Error ListEmergencyRevocationRequests(http::Ctx& c, const Services& s) {
  const data::User* u = Caller(c);
  if (!u) return http::Fail(401, "unauthenticated");
  const std::string tenant = u->Edges.Tenant->ID.String();
  auto rows = revocation::List(c.RequestContext(), *s.db, tenant);
  if (!rows.ok()) return http::Fail(500, "query failed", rows.error());
  return accounts::SendJSON(c, 200, revocation::ListedJSON(tenant, *rows));
}

}  // namespace

// Registers nothing when one of these four services is absent. The handlers dereference them
// without checking, so a handler that needs a further service must have it added to this test.
void RegisterRoutes(http::Router& api, const Services& s, http::Handler org_admin) {
  if (!s.identity || !s.broker_state || !s.http || !s.db) return;
  // One object shared by all backup requests; making it inside the handler would give each request
  // its own slots and limit nothing.
  const Slots slots = std::make_shared<keys::DerivationSlots>();
  api.Get("/identity/", http::Bind(GetIdentity, s));
  api.Get("/identity/history/", http::Bind(GetKeyHistory, s));
  api.Post("/identity/backup/", org_admin, http::Bind(DownloadSealedBackup, s, slots));
  api.Post("/identity/rotate/signing/", org_admin, http::Bind(RotateSigningKey, s));
  api.Post("/identity/rotate/encryption/", org_admin, http::Bind(RotateEncryptionKey, s));
  api.Post("/identity/emergency-revoke-request/", org_admin, http::Bind(CreateEmergencyRevocationRequest, s));
  api.Get("/identity/emergency-revoke-requests/", http::Bind(ListEmergencyRevocationRequests, s));
  api.Get("/identity/broker-status/", http::Bind(GetBrokerStatus, s));
  // The guard is moved here because this is its last use. A guarded route added below this line
  // would receive a moved-from handler, so new ones belong above it.
  api.Post("/identity/broker-bootstrap/", std::move(org_admin), http::Bind(PostBrokerBootstrap, s));
}

}  // namespace nq::identity
