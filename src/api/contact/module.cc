// The contact form, behind its own limiter.
#include "accounts/email/sender.h"
#include "api/contact/contact_route.h"
#include "api/module/module.h"
#include "core/serve_options.h"
#include "core/services.h"

namespace nq::modules {
namespace {

// The contact form's mail sender: a client over the Resend key the platform
// configuration holds at each submission; none while it holds none.
accounts::SenderResolver ContactSender(const Services& s) {
  if (!s.http || !s.platform_config) return nullptr;
  const std::string given = s.options ? s.options->test_hooks.resend_base_url : std::string();
  auto mailer = std::make_shared<email::Mailer>(*s.http, email::ResendBaseURL(given),
                                                email::ResendKeyFromRecord(s.platform_config));
  return [mailer](const Context& ctx) { return mailer->Resolve(ctx); };
}

}  // namespace

Module Contact() {
  return {
      .name = "contact",
      .folders = {},
      .depends = {"accounts", "platform"},
      .routes = {{Zone::kSignIn, false,
                  [](http::Router& api, const Services& s) { accounts::RegisterContactRoute(api, ContactSender(s)); }}},
  };
}

}  // namespace nq::modules
