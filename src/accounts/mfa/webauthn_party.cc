/*
 * Chooses the address for WebAuthn, builds the relying party from it, keeps ceremonies in progress
 * in memory and converts stored users into the form the webauthn code takes. InitWebAuthn may
 * return null, which callers must test for. Within a ceremony, Set stores the session data, Get
 * hands out a copy without ending it, and Consume ends it, its result telling whether this caller
 * was the one to do so.
 */
#include "accounts/mfa/webauthn_party.h"

#include "core/linelog.h"
#include "core/url.h"
#include "data/gen/user.h"
#include "data/gen/web_authn_credential.h"

#include <mutex>

namespace nq::accounts {

void CeremonyStore::Set(const Uuid& user, webauthn::SessionData data) {
  nq::WriterLock lock(mu_);
  // An expired entry stays in the map until the user's next Set overwrites it, which is why Get
  // and Consume both test the time.
  entries_[user] = Entry{std::move(data), Time::Now().Add(kLifetimeNs)};
}

std::optional<webauthn::SessionData> CeremonyStore::Get(const Uuid& user) const {
  nq::ReaderLock lock(mu_);
  auto it = entries_.find(user);
  if (it == entries_.end() || !(Time::Now() < it->second.expires)) return std::nullopt;
  return it->second.data;
}

bool CeremonyStore::Consume(const Uuid& user, std::string_view challenge) {
  nq::WriterLock lock(mu_);
  auto it = entries_.find(user);
  // Test and removal happen under one writer lock, so two finish steps cannot both succeed. If a
  // newer Set has changed the challenge, the older step gets false and the new ceremony stays.
  if (it == entries_.end() || it->second.data.challenge != challenge || !(Time::Now() < it->second.expires)) {
    return false;
  }
  entries_.erase(it);
  return true;
}

std::string WebAuthnBaseURL(std::string_view deployment, std::string_view public_url, int port) {
  if (deployment == "local") return "http://localhost:" + std::to_string(port);
  return std::string(public_url);
}

std::unique_ptr<WebAuthnParty> InitWebAuthn(std::string_view base_url) {
  if (base_url.empty()) {
    linelog::Warn("[webauthn] no public URL configured -- WebAuthn disabled");
    return nullptr;
  }
  auto u = url::Parse(base_url);
  // A text can parse and still lack a scheme or host, so the log line takes the parser's message
  // only when parsing failed.
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    linelog::Error("[webauthn] invalid public URL \"{}\": {}", base_url,
                   u.ok() ? std::string("no scheme or host") : u.error().Message());
    return nullptr;
  }
  auto rp = webauthn::RelyingPartyForURL(*u, "Norquill");
  if (!rp.ok()) {
    linelog::Error("[webauthn] failed to create WebAuthn config: {}", rp.error().Message());
    return nullptr;
  }
  auto party = std::make_unique<WebAuthnParty>();
  party->rp = std::move(*rp);
  // `rp` has been moved from, so the values are read from the party.
  linelog::Info("[webauthn] configured for RP {} (origin {})", party->rp.id, party->rp.origins.front());
  return party;
}

webauthn::User WebAuthnUser(const data::User& u, const std::vector<std::shared_ptr<data::WebAuthnCredential>>& rows) {
  webauthn::User out;
  const auto& id = u.ID.bytes();
  // The handle is the raw bytes of the id, not its printed form.
  out.handle.assign(reinterpret_cast<const char*>(id.data()), id.size());
  out.name = u.Email;
  out.display_name = u.DisplayName.empty() ? u.Username : u.DisplayName;
  for (const auto& row : rows) {
    webauthn::Credential c;
    c.id.assign(row->CredentialID.begin(), row->CredentialID.end());
    c.public_key.assign(row->PublicKey.begin(), row->PublicKey.end());
    c.attestation_type = row->AttestationType;
    // Transport is free-form JSON: a value that is not an array, or entries that are not strings,
    // are passed over and the credential is still included.
    if (row->Transport.is_array()) {
      for (const auto& t : row->Transport) {
        if (t.is_string()) c.transports.push_back(t.get<std::string>());
      }
    }
    c.aaguid.assign(row->Aaguid.begin(), row->Aaguid.end());
    c.sign_count = row->SignCount;
    c.flags.backup_eligible = row->BackupEligible;
    c.flags.backup_state = row->BackupState;
    out.credentials.push_back(std::move(c));
  }
  return out;
}

}  // namespace nq::accounts
