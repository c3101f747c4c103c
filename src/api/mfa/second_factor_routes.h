// Second factors and Google sign-in: the signed-in user's own second-factor
// settings (authenticator app, recovery codes, WebAuthn credentials), and the
// public sign-in steps that use them (WebAuthn) or replace the password
// (Google).
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::accounts {

// /profile/mfa/... (status, authenticator, recovery codes, WebAuthn
// credentials); needs the authentication guard in front of it. API-key
// callers are refused on the whole group.
void RegisterMFASetupRoutes(http::Router& api, const Services& s);

// POST /login/mfa/webauthn/begin/ and /finish/; public.
void RegisterWebAuthnSignInRoutes(http::Router& api, const Services& s);

// GET /auth/google/start and /auth/google/callback; public.
void RegisterGoogleSignInRoutes(http::Router& api, const Services& s);

}  // namespace nq::accounts
