// GET /billing/balance/, GET /billing/packages/, POST /billing/checkout/ and
// the payment webhook POST /billing/webhook at the root, with its two events:
// a completed (or later paid) payment session and a connected account's change.
#include "api/bounty/routes.h"
#include "api/caller/request.h"
#include "bounty/billing.h"
#include "bounty/nqx.h"
#include "bounty/stripeutil/stripeutil.h"
#include "core/linelog.h"
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "core/strings.h"
#include "core/url.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

#include <charconv>

namespace nq::bountyroutes {
namespace billinghandlers {
namespace {

using OJson = nlohmann::ordered_json;

// An empty string stands for a missing field; CreateCheckout refuses each one that is empty.
struct CheckoutInput {
  std::string package_id, success_url, cancel_url;
};
NQ_BODY_FIELDS(CheckoutInput, package_id, success_url, cancel_url)

// The host name of a "host[:port]" text, lower-cased in ASCII only.
std::string HostName(std::string_view host) {
  // "Example.com:8080" becomes "example.com"; a text without a colon is only lower-cased.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return strings::Lower(host);
}

// The host the request reached: a trusted proxy's X-Forwarded-Host (its
// first value), else the Host header.
std::string RequestHost(const http::Ctx& c, const Services& s) {
  // With no trusted proxies configured the forwarded header is never looked at.
  if (s.options && !s.options->trusted_proxies.empty()) {
    const std::string& peer = c.IP();
    std::string_view list = s.options->trusted_proxies;
    bool trusted = false;
    // Walks the comma-separated list and stops at the first match. Running up to and including
    // size() covers an empty list tail, and the last step sets at to size() + 1, which ends the
    // loop.
    for (size_t at = 0; at <= list.size() && !trusted;) {
      size_t comma = list.find(',', at);
      if (comma == std::string_view::npos) comma = list.size();
      trusted = strings::Trim(list.substr(at, comma - at)) == peer;
      at = comma + 1;
    }
    std::string_view fwd = c.Get("X-Forwarded-Host");
    // "a.example, b.example" gives "a.example"; without a comma the whole value is taken.
    if (trusted && !fwd.empty()) return std::string(strings::Trim(fwd.substr(0, fwd.find(','))));
  }
  return std::string(c.Hostname());
}

// Why a redirect address is refused, or empty when it is fine.
std::string RedirectRefusal(const http::Ctx& c, const Services& s, const std::string& raw) {
  // The returned text is a sentence ending: the caller puts the field's name in front, as in
  // "success_url must be http(s)".
  auto u = url::Parse(raw);
  if (!u.ok()) return "must be a valid URL";
  if (u->scheme != "http" && u->scheme != "https") return "must be http(s)";
  // An at sign anywhere in the authority counts, an empty user name included.
  const size_t start = raw.find("//");
  if (start != std::string::npos) {
    const size_t end = raw.find_first_of("/?#", start + 2);
    if (raw.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2).find('@') !=
        std::string::npos) {
      return "must not embed userinfo";
    }
  }
  if (!u->userinfo.empty()) return "must not embed userinfo";
  if (u->host.empty()) return "must include a host";
  // Only host names are compared, in lower case and without their ports; the scheme was settled
  // above and is not matched against the request's.
  if (HostName(u->host) != HostName(RequestHost(c, s))) return "must be same-origin";
  return {};
}

Error GetBalance(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto bal = nqx::GetBalance(c.RequestContext(), *s.db, who->tenant->ID);
  if (!bal.ok()) return http::Fail(500, "failed to load balance", bal.error());
  // Both balance fields come from the same amount in cents: one as the bare integer, one formatted
  // for display.
  return api::SendJSON(c, 200,
                       OJson{{"balance_cents", *bal},
                             {"balance_nqx", billing::FormatNQX(*bal)},
                             {"stripe_ready", stripeutil::IsConfigured(s.stripe)},
                             {"publishable_key", stripeutil::PublishableKey(s.stripe)}});
}

Error ListPackages(http::Ctx& c, const Services& s) {
  return api::SendJSON(c, 200, billing::ListPackages(c.RequestContext(), *s.db));
}

Error CreateCheckout(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  const std::string& role = who->user->RoleType;
  if (role != "operator" && role != "admin") return http::Fail(403, "only operator operators can purchase credits");
  CheckoutInput in;
  // An unreadable body and a missing package_id get the same answer.
  if (Error e = reqbody::Parse(c, in); e || in.package_id.empty()) return http::Fail(400, "package_id is required");
  const Context& ctx = c.RequestContext();
  // The package is looked up by id on the server, so its price is never taken from the request
  // body.
  auto pkg = billing::FindPackage(ctx, *s.db, in.package_id);
  if (!pkg) return http::Fail(400, "unknown package_id");
  if (in.success_url.empty() || in.cancel_url.empty()) {
    return http::Fail(400, "success_url and cancel_url are required");
  }
  // Both addresses are checked before a session is made, since the payment page sends the user's
  // browser to them afterwards.
  if (std::string why = RedirectRefusal(c, s, in.success_url); !why.empty()) return http::Fail(400, "success_url " + why);
  if (std::string why = RedirectRefusal(c, s, in.cancel_url); !why.empty()) return http::Fail(400, "cancel_url " + why);
  // Comes after the input checks, so a bad request gets its 400 even where payments are not set
  // up, and before s.stripe is used.
  if (!stripeutil::IsConfigured(s.stripe)) return http::Fail(503, "Stripe is not configured on this server");
  // Nothing is credited here. The balance changes only when the webhook reports a paid session,
  // whose metadata must name the tenant and the amount.
  auto session = s.stripe->CreateCheckoutSession(ctx, *pkg, in.success_url, in.cancel_url, who->tenant->BillingEmail,
                                                 who->tenant->ID.String());
  if (!session.ok()) {
    if (session.error().Is(stripeutil::ErrNotConfigured())) return http::Fail(503, "Stripe not configured");
    return http::Fail(500, "failed to create checkout session");
  }
  return api::SendJSON(c, 200, OJson{{"session_id", session->id}, {"checkout_url", session->url}, {"stripe_ready", true}});
}

// The credit of a payment session; only a paid session credits, once.
Error CheckoutCompleted(http::Ctx& c, const Services& s, const stripeutil::Event& ev) {
  // Parsing is told not to throw; bad JSON gives a discarded value, which the next line tests.
  auto obj = nlohmann::json::parse(ev.object, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return http::Fail(400, "decode session: data object is not a JSON object");
  std::string id, paid, tenant_text, amount_text;
  // A missing id is let through here and refused further down, while one of the wrong type is
  // refused at once.
  if (auto it = obj.find("id"); it != obj.end()) {
    if (!it->is_string()) return http::Fail(400, "decode session: id must be a string");
    id = it->get<std::string>();
  }
  // A missing or non-string status leaves paid empty, which counts as not paid: the event is
  // acknowledged and nothing is credited.
  if (auto it = obj.find("payment_status"); it != obj.end() && it->is_string()) paid = it->get<std::string>();
  if (auto md = obj.find("metadata"); md != obj.end() && !md->is_null()) {
    if (!md->is_object()) return http::Fail(400, "decode session: metadata must be an object");
    // Each key is paired with the variable it fills. An absent or null key leaves its text empty,
    // to be caught by the test after the loop.
    for (auto [key, field] : {std::pair{"tenant_id", &tenant_text}, {"nqx_amount", &amount_text}}) {
      auto it = md->find(key);
      if (it == md->end() || it->is_null()) continue;
      if (!it->is_string()) return http::Fail(400, std::string("decode session: metadata ") + key + " must be a string");
      *field = it->get<std::string>();
    }
  }
  if (tenant_text.empty() || amount_text.empty()) {
    return http::Fail(400, "missing tenant_id or nqx_amount in session metadata");
  }
  auto tenant = Uuid::Parse(tenant_text);
  if (!tenant.ok()) return http::Fail(400, "invalid tenant_id in metadata");
  // Starts at 0 because from_chars leaves it alone when the number does not fit, so an oversized
  // amount fails the "< 1" test.
  int64_t amount = 0;
  const char* end = amount_text.data() + amount_text.size();
  // The text must be digits to its end: "500" gives 500, while "500x", "0" and "-3" are refused.
  if (std::from_chars(amount_text.data(), end, amount).ptr != end || amount < 1) {
    return http::Fail(400, "invalid nqx_amount in metadata");
  }
  if (id.empty()) return http::Fail(400, "decode session: session without an id");
  // An asynchronous payment completes the session before the money arrives;
  // its own later event credits it.
  if (paid != "paid" && paid != "no_payment_required") return c.SendStatus(200);
  // The session id goes along as the mark of this purchase, which is why an empty one was refused
  // above.
  auto credited = billing::CreditPurchase(c.RequestContext(), *s.db, *tenant, amount, id);
  if (!credited.ok()) {
    // An amount over the limit is answered with its own message; other failures are logged and
    // answered with a general 500.
    if (nqx::AsOverLimit(credited.error())) return http::Fail(400, credited.error().Message());
    linelog::Info("[billing] credit tenant {} failed: {}", tenant->String(), credited.error().Message());
    return http::Fail(500, "failed to credit balance");
  }
  // *credited is false when this call added nothing; that is still answered with 200, only without
  // the log line.
  if (*credited) linelog::Info("[billing] credited {} NQX cents to tenant {} (session {})", amount, tenant->String(), id);
  return c.SendStatus(200);
}

// A connected account's readiness for payouts, both ways.
Error AccountUpdated(http::Ctx& c, const Services& s, const stripeutil::Event& ev) {
  auto obj = nlohmann::json::parse(ev.object, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return http::Fail(400, "decode account: data object is not a JSON object");
  std::string id;
  // A flag that is absent or null stays false, so an account counts as ready only when all three
  // are sent as true.
  bool flags[3] = {false, false, false};
  if (auto it = obj.find("id"); it != obj.end()) {
    if (!it->is_string()) return http::Fail(400, "decode account: id must be a string");
    id = it->get<std::string>();
  }
  int i = 0;
  for (const char* key : {"charges_enabled", "payouts_enabled", "details_submitted"}) {
    if (auto it = obj.find(key); it != obj.end() && !it->is_null()) {
      if (!it->is_boolean()) return http::Fail(400, std::string("decode account: ") + key + " must be a boolean");
      flags[i] = it->get<bool>();
    }
    // Stands outside the test for the key, so each flag keeps its place when an earlier key is
    // missing.
    ++i;
  }
  if (id.empty()) return c.SendStatus(200);
  const Context& ctx = c.RequestContext();
  auto user = s.db->User().Query().Where(data::user::StripeAccountID(id)).First(ctx);
  if (!user.ok()) return c.SendStatus(200);
  // With charges and payouts enabled but details not submitted this is false, and a user who was
  // ready before is set back.
  const bool ready = flags[0] && flags[1] && flags[2];
  // An unchanged state skips both the write and the log line, so a repeated event has no effect.
  if (ready == (*user)->StripeAccountReady) return c.SendStatus(200);
  if (Error e = s.db->User().UpdateOneID((*user)->ID).SetStripeAccountReady(ready).Exec(ctx)) {
    linelog::Info("[billing] update stripe_account_ready failed for user {}: {}", (*user)->ID.String(), e.Message());
    return http::Fail(500, "failed to update user");
  }
  linelog::Info("[billing] user {} stripe_account_ready = {}", (*user)->ID.String(), ready);
  return c.SendStatus(200);
}

// There is no signed-in caller here; the signature takes that place, so nothing from the body may
// be acted on before it is verified.
Error Webhook(http::Ctx& c, const Services& s) {
  if (!stripeutil::IsConfigured(s.stripe)) return c.SendStatus(200);
  // The signature covers the body's exact bytes, so the raw body is passed and not a parsed form.
  // The current time lets the signature's timestamp be judged.
  auto ev = s.stripe->VerifyWebhook(c.Body(), c.Get("Stripe-Signature"), Time::Now().Unix());
  if (!ev.ok()) {
    linelog::Info("[billing] webhook signature verify failed: {}", ev.error().Message());
    return http::Fail(400, "invalid signature");
  }
  // A delayed payment sends both events: the first arrives unpaid and is only acknowledged, the
  // second credits. A card payment is already paid at the first.
  if (ev->type == "checkout.session.completed" || ev->type == "checkout.session.async_payment_succeeded") {
    return CheckoutCompleted(c, s, *ev);
  }
  if (ev->type == "account.updated") return AccountUpdated(c, s, *ev);
  // Other event types are acknowledged, since the sender repeats deliveries that get an error
  // status.
  return c.SendStatus(200);
}

}  // namespace

// Declared outside the unnamed namespace; inside it this would name a different function, local to
// this file, and the definition would not be found.
void RegisterTransactionHistory(http::Router& api, const Services& s);  // billing_history.cc

}  // namespace billinghandlers

void RegisterBillingRoutes(http::Router& api, const Services& s) {
  api.Get("/billing/balance/", http::Bind(billinghandlers::GetBalance, s));
  api.Get("/billing/packages/", http::Bind(billinghandlers::ListPackages, s));
  api.Post("/billing/checkout/", http::Bind(billinghandlers::CreateCheckout, s));
  billinghandlers::RegisterTransactionHistory(api, s);
}

// Takes the root router, so the path has no API prefix; the address set up at the payment service
// has to match it.
void RegisterBillingWebhook(http::Router& root, const Services& s) {
  root.Post("/billing/webhook", http::Bind(billinghandlers::Webhook, s));
}

}  // namespace nq::bountyroutes
