// GET and PUT /config/ of the platform administrator: the record with its
// secrets reduced to "configured" flags, and validated changes.
#include "api/platform/platform_config_routes.h"

#include "core/json.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "http/bind.h"
#include "data/gen/platform_config.h"
#include "platform/platform_config.h"
#include "platform/update_input.h"

#include <algorithm>
#include <cctype>

namespace nq::platform {

// Maps JSON keys to the members of UpdateInput. The pointer parameter has no name and is not read;
// only its type counts, to choose this overload. A new setting needs an entry here before a body
// can fill it.
inline const reqbody::Fields<UpdateInput>& BodyFields(const UpdateInput*) {
  using T = UpdateInput;
  // Built once, on the first call, and shared by later ones, so the returned reference stays
  // valid.
  static const auto f = reqbody::Fields<T>()
                             .Add("stripe_secret_key", &T::stripe_secret_key)
                             .Add("stripe_webhook_secret", &T::stripe_webhook_secret)
                             .Add("stripe_publishable_key", &T::stripe_publishable_key)
                             .Add("nqx_packages", &T::nqx_packages)
                             .Add("platform_fee_pct", &T::platform_fee_pct)
                             .Add("forgejo_base_url", &T::forgejo_base_url)
                             .Add("forgejo_token", &T::forgejo_token)
                             .Add("forgejo_repo", &T::forgejo_repo)
                             .Add("google_client_id", &T::google_client_id)
                             .Add("google_client_secret", &T::google_client_secret)
                             .Add("resend_api_key", &T::resend_api_key)
                             .Add("sentry_dsn", &T::sentry_dsn)
                             .Add("sentry_webhook_secret", &T::sentry_webhook_secret)
                             .Add("marketplace_url", &T::marketplace_url)
                             .Add("svc_base_url", &T::svc_base_url)
                             .Add("svc_jwt_secret", &T::svc_jwt_secret)
                             .Add("svc_callback_url", &T::svc_callback_url)
                             .Add("yara_ci_token", &T::yara_ci_token)
                             .Add("yara_ci_owner", &T::yara_ci_owner)
                             .Add("yara_ci_repo", &T::yara_ci_repo)
                             .Add("yara_ci_branch", &T::yara_ci_branch)
                             .Add("bounty_pricing", &T::bounty_pricing)
                             .Add("rate_limit_login_per_min", &T::rate_limit_login_per_min)
                             .Add("rate_limit_query_per_min", &T::rate_limit_query_per_min);
  return f;
}

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kMemoryStore = "in-memory (non-durable — tests / unconfigured deployment)";

// The bounty pricing in force: stored values above 0 over the defaults.
OJson EffectivePricing(const nlohmann::json& stored) {
  // These defaults stand wherever nothing usable is stored. With {"tlp_multipliers": {"RED": 2,
  // "green": 0}} stored, red becomes 2, while green keeps 1.1 because 0 is not positive, and the
  // other values stay as listed.
  double base = 10000, priority = 1.5;
  std::map<std::string, double> tlp{{"white", 1.0}, {"green", 1.1}, {"amber", 1.3}, {"red", 1.5}};
  std::map<std::string, double> engine{{"yara", 1.0}, {"snort", 1.0}, {"sigma", 1.1}, {"markdown", 0.5}};
  // The type is tested first because get<double>() throws on a value that is not a number, such as
  // a string.
  auto positive = [](const nlohmann::json& v) { return v.is_number() && v.get<double>() > 0; };
  auto lower = [](std::string s) {
    // The unsigned char parameter is needed: tolower has undefined behaviour for negative values,
    // which a plain char can hold for bytes outside ASCII.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // A stored null, or a value of another type, leaves all defaults in force.
  if (stored.is_object()) {
    if (auto it = stored.find("base_nqx_cents"); it != stored.end() && positive(*it)) base = it->get<double>();
    if (auto it = stored.find("priority_multiplier"); it != stored.end() && positive(*it)) priority = it->get<double>();
    // Both tables follow the same rule, so one loop fills them through a pointer to the target
    // map. A table that is missing or is not an object is skipped without touching the other.
    for (auto [key, target] : {std::pair{"tlp_multipliers", &tlp}, std::pair{"engine_multipliers", &engine}}) {
      auto it = stored.find(key);
      if (it == stored.end() || !it->is_object()) continue;
      for (const auto& [name, v] : it->items()) {
        // Names are lowered so that "RED" overrides "red" instead of standing beside it. A name
        // without a default is added as a new entry.
        if (positive(v)) (*target)[lower(name)] = v.get<double>();
      }
    }
  }
  OJson out = OJson::object();
  // The cast drops a fraction: 12500.9 is answered as 12500. The multipliers stay floating point.
  out["base_nqx_cents"] = static_cast<int64_t>(base);
  out["tlp_multipliers"] = OJson(tlp);
  out["engine_multipliers"] = OJson(engine);
  out["priority_multiplier"] = priority;
  return out;
}

}  // namespace

// Builds the answer for both the read and the update, with keys in the order they are set. A new
// secret must be added as a flag only, never through text_if, which copies the stored text into
// the answer.
std::string ConfigAnswerJson(const data::PlatformConfig& c, const std::string& blob_store) {
  OJson a = OJson::object();
  // An empty text is left out altogether, so a client has to treat a missing key as not set.
  auto text_if = [&](const char* key, const std::string& v) {
    if (!v.empty()) a[key] = v;
  };
  a["stripe_configured"] = !c.StripeSecretKey.empty();
  text_if("stripe_publishable_key", c.StripePublishableKey);
  a["webhook_configured"] = !c.StripeWebhookSecret.empty();
  // Dumping and parsing again carries the value from the record's JSON type over into the ordered
  // one; null stays null.
  a["nqx_packages"] = c.NQXPackages.is_null() ? OJson(nullptr) : OJson::parse(c.NQXPackages.dump());
  a["platform_fee_pct"] = c.PlatformFeePct;
  // A flag is true only when every part it names is stored. With a token and a base URL but no
  // repository it is false, though forgejo_base_url still appears.
  a["forgejo_configured"] = !c.ForgejoToken.empty() && !c.ForgejoBaseURL.empty() && !c.ForgejoRepo.empty();
  text_if("forgejo_base_url", c.ForgejoBaseURL);
  text_if("forgejo_repo", c.ForgejoRepo);
  a["google_oauth_configured"] = !c.GoogleClientID.empty() && !c.GoogleClientSecret.empty();
  text_if("google_client_id", c.GoogleClientID);
  a["sentry_configured"] = !c.SentryDsn.empty();
  text_if("sentry_dsn", c.SentryDsn);
  a["sentry_webhook_configured"] = !c.SentryWebhookSecret.empty();
  a["marketplace_configured"] = !c.MarketplaceURL.empty();
  text_if("marketplace_url", c.MarketplaceURL);
  a["svc_configured"] = !c.SvcBaseURL.empty() && !c.SvcJWTSecret.empty() && !c.SvcCallbackURL.empty();
  text_if("svc_base_url", c.SvcBaseURL);
  text_if("svc_callback_url", c.SvcCallbackURL);
  // The branch is not needed for the flag; it is only shown when set.
  a["yara_ci_configured"] = !c.YARACiToken.empty() && !c.YARACiOwner.empty() && !c.YARACiRepo.empty();
  text_if("yara_ci_owner", c.YARACiOwner);
  text_if("yara_ci_repo", c.YARACiRepo);
  text_if("yara_ci_branch", c.YARACiBranch);
  a["managed_fields"] = OperatorManagedFields();
  // Shows the pricing with defaults filled in, not the stored record, so a client cannot tell from
  // it which values were set.
  a["bounty_pricing"] = EffectivePricing(c.BountyPricing);
  a["rate_limit_login_per_min"] = c.RateLimitLoginPerMin;
  a["rate_limit_query_per_min"] = c.RateLimitQueryPerMin;
  a["blob_store"] = blob_store;
  return DumpJson(a);
}

namespace {

std::string DescribeStore(const Services& s) {
  // The hook is optional; without it the fixed in-memory text is given.
  return s.describe_blob_store ? s.describe_blob_store() : std::string(kMemoryStore);
}

Error GetConfig(http::Ctx& c, const Services& s) {
  auto cfg = GetOrCreate(c.RequestContext(), *s.db);
  if (!cfg.ok()) return http::Fail(500, "failed to load config", cfg.error());
  return c.SendJSONText(ConfigAnswerJson(**cfg, DescribeStore(s)));
}

Error UpdateConfig(http::Ctx& c, const Services& s) {
  UpdateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto saved = Update(c.RequestContext(), *s.db, in);
  if (!saved.ok()) {
    // A validation error is the client's, so its own message goes out with 400. Other failures
    // give a fixed text with 500.
    if (auto* v = saved.error().As<ValidationError>()) return http::Fail(400, v->Message(), saved.error());
    return http::Fail(500, "failed to save config", saved.error());
  }
  // Runs after a successful save, so a rejected change leaves the running limits as they were.
  // Both the limits object and its configure hook may be absent.
  if ((in.rate_limit_login_per_min || in.rate_limit_query_per_min) && s.limits && s.limits->configure) {
    // Both values come from the saved record, so when a request changes only the login limit, the
    // query limit is passed on with its stored value instead of being reset.
    s.limits->configure(static_cast<int>((*saved)->RateLimitLoginPerMin),
                        static_cast<int>((*saved)->RateLimitQueryPerMin));
  }
  return c.SendJSONText(ConfigAnswerJson(**saved, DescribeStore(s)));
}

}  // namespace

// Sets no guard of its own, so the router passed in must already be limited to platform
// administrators.
void RegisterPlatformConfigRoutes(http::Router& admin, const Services& s) {
  admin.Get("/config/", http::Bind(GetConfig, s));
  admin.Put("/config/", http::Bind(UpdateConfig, s));
}

}  // namespace nq::platform
