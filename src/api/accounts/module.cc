// The identity services the account areas share: outgoing e-mail, the
// WebAuthn relying party, Google sign-in and the acceptance of an invitation
// by an account made through Google sign-in.
#include "accounts/email/sender.h"
#include "accounts/googleauth/googleauth.h"
#include "accounts/mfa/webauthn_party.h"
#include "accounts/slot.h"
#include "api/module/module.h"
#include "api/org/invitations.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/gen/platform_config.h"

#include <optional>

namespace nq::modules {
namespace {

struct AccountsState {
  std::optional<email::Mailer> mailer;
  std::unique_ptr<accounts::WebAuthnParty> webauthn;
  std::optional<googleauth::Client> google;
  accounts::Slot slot;
};

}  // namespace

Module Accounts() {
  return {
      .name = "accounts",
      .folders = {"accounts"},
      .depends = {},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto state = std::make_shared<AccountsState>();
        s.accounts = &state->slot;
        if (s.db) {
          state->slot.accept_invite = [db = s.db](const Context& ctx, const InviteAcceptance& in) {
            return accounts::AcceptInviteAnswering(ctx, *db, in);
          };
        }
        if (!s.options) return state;
        const ServeOptions& o = *s.options;
        state->webauthn =
            accounts::InitWebAuthn(accounts::WebAuthnBaseURL(o.deployment, o.public_url, static_cast<int>(o.port)));
        state->slot.webauthn = state->webauthn.get();
        if (!s.http) return state;
        state->slot.google = &state->google.emplace(
            *s.http, googleauth::Endpoints::Given(o.test_hooks.google_auth_url, o.test_hooks.google_token_url,
                                                  o.test_hooks.google_userinfo_url));
        if (!s.platform_config) return state;
        email::Mailer& mailer = state->mailer.emplace(*s.http, email::ResendBaseURL(o.test_hooks.resend_base_url),
                                                      email::ResendKeyFromRecord(s.platform_config));
        // The start-up mail sender, outside the local deployment; a local
        // installation sends as soon as the record holds a key (Mailer::Resolve).
        if (o.deployment != "local") {
          if (auto cfg = s.platform_config(Context::Background()); cfg.ok()) mailer.Init((*cfg)->ResendAPIKey);
        }
        state->slot.mailer = &mailer;
        return state;
      },
  };
}

}  // namespace nq::modules
