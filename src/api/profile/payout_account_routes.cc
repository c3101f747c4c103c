// The user's payout account at the payment provider: opening it, its hosted
// onboarding link, and whether it can receive payouts.
#include "api/caller/handler_util.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/settings.h"
#include "data/client.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/errors.h"

namespace nq::accounts {
namespace {

// Where onboarding sends the browser back when the request names no origin
// and no front-end address is set.
constexpr const char* kFallbackFrontendOrigin = "https://app.norquill.com";

struct ConnectInput {
  std::string return_url;
  std::string refresh_url;
};
NQ_BODY_FIELDS(ConnectInput, return_url, refresh_url)

std::string FallbackOrigin(const Services& s) {
  std::string url = s.settings ? s.settings->host.FrontendURL() : std::string();
  return url.empty() ? kFallbackFrontendOrigin : url;
}

}  // namespace

Error StripeConnect(http::Ctx& c, const Services& s, const std::shared_ptr<const stripeutil::Client>& stripe) {
  auto caller = SessionUser(c);
  if (!caller.ok()) return caller.error();
  if (!stripeutil::IsConfigured(stripe.get())) return http::Fail(503, "Stripe is not configured on this server");
  ConnectInput in;
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message(), e);
  std::string origin(c.Get("Origin"));
  if (origin.empty()) origin = FallbackOrigin(s);
  const std::string return_url = in.return_url.empty() ? origin + "/profile?connect=done" : in.return_url;
  const std::string refresh_url = in.refresh_url.empty() ? origin + "/profile?connect=refresh" : in.refresh_url;

  const Context& ctx = c.RequestContext();
  // The row, not the cached record: a connect a moment ago may have stored an id.
  auto row = s.db->User().Get(ctx, (*caller)->ID);
  if (!row.ok()) return http::ServerFail("failed to load user", row.error());
  std::string account = (*row)->StripeAccountID;
  if (account.empty()) {
    // Keyed by the user, so two first calls at the same moment get the same
    // account from the provider instead of two.
    auto created = stripe->CreateExpressAccount(ctx, (*row)->Email, "connect-account-" + (*row)->ID.String());
    if (!created.ok()) {
      return http::Fail(500, "failed to create Stripe account: " + created.error().Message(), created.error());
    }
    account = *created;
    if (Error e = s.db->User().UpdateOneID((*row)->ID).SetStripeAccountID(account).Exec(ctx)) {
      return http::Fail(500, "failed to persist Stripe account id", e);
    }
  }
  auto link = stripe->CreateExpressAccountLink(ctx, account, return_url, refresh_url);
  if (!link.ok()) return http::Fail(500, "failed to build onboarding link: " + link.error().Message(), link.error());
  return SendJSON(c, 200, nlohmann::ordered_json{{"account_id", account}, {"onboarding_url", *link}});
}

Error StripeStatus(http::Ctx& c, const Services& s, const std::shared_ptr<const stripeutil::Client>& stripe) {
  auto caller = SessionUser(c);
  if (!caller.ok()) return caller.error();
  const Context& ctx = c.RequestContext();
  // The row when it can be read (the cached record lags behind a connect);
  // otherwise the signed-in record.
  std::shared_ptr<const data::User> u = *caller;
  if (auto row = s.db->User().Get(ctx, u->ID); row.ok()) u = *row;
  const bool configured = stripeutil::IsConfigured(stripe.get());
  const std::string& account = u->StripeAccountID;
  bool ready = u->StripeAccountReady;
  if (configured && !account.empty() && !ready) {
    // A failed look-up or save is not reported: the answer keeps what it has.
    if (auto acct = stripe->GetAccount(ctx, account); acct.ok() && acct->ReadyForPayouts()) {
      ready = true;
      (void)s.db->User().UpdateOneID(u->ID).SetStripeAccountReady(true).Exec(ctx);
    }
  }
  return SendJSON(c, 200,
                         nlohmann::ordered_json{{"account_id", account},
                                                {"connected", !account.empty()},
                                                {"ready", ready},
                                                {"stripe_configured", configured}});
}

}  // namespace nq::accounts
