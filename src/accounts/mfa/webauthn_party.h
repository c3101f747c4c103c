// The relying party of this server and the store of ceremonies in progress
// (registration and sign-in share one slot per user, live for 5 minutes).
// Made once at start-up; absent when WebAuthn is off.
#pragma once

#include "core/mutex.h"
#include "accounts/webauthn/webauthn.h"
#include "core/time.h"
#include "core/uuid.h"

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace nq::data {
class User;
class WebAuthnCredential;
}  // namespace nq::data

namespace nq::accounts {

class CeremonyStore {
 public:
  static constexpr int64_t kLifetimeNs = 5LL * 60 * 1000000000;

  // Replaces the user's ceremony; it lives for 5 minutes.
  void Set(const Uuid& user, webauthn::SessionData data);
  // A copy of the user's live ceremony.
  std::optional<webauthn::SessionData> Get(const Uuid& user) const;
  // Removes the user's ceremony only if it is still the one with `challenge`
  // (and live): of two finish steps with one ceremony, one consumes it.
  bool Consume(const Uuid& user, std::string_view challenge);

 private:
  struct Entry {
    webauthn::SessionData data;
    Time expires;
  };
  mutable nq::SharedMutex mu_;
  std::map<Uuid, Entry> entries_ GUARDED_BY(mu_);
};

struct WebAuthnParty {
  webauthn::RelyingParty rp;
  CeremonyStore ceremonies;
};

// The relying party of a server reached at `base_url` (its host name as id,
// scheme "://" host as the one origin); null, with a line on standard error
// saying why, when the URL is empty or unusable.
std::unique_ptr<WebAuthnParty> InitWebAuthn(std::string_view base_url);
// The address WebAuthn ceremonies are bound to: http://localhost:<port> in
// the local deployment, else the public URL as given (empty: WebAuthn off).
std::string WebAuthnBaseURL(std::string_view deployment, std::string_view public_url, int port);

// The user as the relying party sees it: the 16 bytes of its id as handle,
// its e-mail as name, its display name (or user name), and its credentials.
webauthn::User WebAuthnUser(const data::User& u, const std::vector<std::shared_ptr<data::WebAuthnCredential>>& rows);

}  // namespace nq::accounts
