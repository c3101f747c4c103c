// The identity services the account areas share: outgoing e-mail and the
// acceptance of an invitation by an account made through Google sign-in.
#include "accounts/email/sender.h"
#include "api/module/module.h"
#include "api/org/invitations.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/gen/platform_config.h"

namespace nq::modules {

Module Accounts() {
  return {
      .name = "accounts",
      .folders = {"accounts"},
      .depends = {},
      .build = [](Services& s) -> std::shared_ptr<void> {
        if (s.db) {
          s.accept_invite = [db = s.db](const Context& ctx, const InviteAcceptance& in) {
            return accounts::AcceptInviteAnswering(ctx, *db, in);
          };
        }
        if (!s.http || !s.platform_config || !s.options) return nullptr;
        auto mailer = std::make_shared<email::Mailer>(*s.http, email::ResendBaseURL(s.options->test_hooks.resend_base_url),
                                                      email::ResendKeyFromRecord(s.platform_config));
        // The start-up mail sender, outside the local deployment; a local
        // installation sends as soon as the record holds a key (Mailer::Resolve).
        if (s.options->deployment != "local") {
          if (auto cfg = s.platform_config(Context::Background()); cfg.ok()) mailer->Init((*cfg)->ResendAPIKey);
        }
        s.mailer = mailer.get();
        return mailer;
      },
  };
}

}  // namespace nq::modules
