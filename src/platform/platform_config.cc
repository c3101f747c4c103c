#include "platform/platform_config.h"

#include "core/mutex.h"
#include "core/strings.h"
#include "core/uuid.h"
#include "data/errors.h"
#include "data/gen/platform_config.h"
#include "platform/update_input.h"

#include <mutex>
#include <shared_mutex>
#include <set>

namespace nq::platform {
namespace {

namespace pc = data::platformconfig;

nlohmann::json DefaultPackages() {
  return nlohmann::json::array({
      {{"id", "pkg_1"}, {"label", "1 NQX Token — $1,000"}, {"nqx_amount", 100}, {"usd_cents", 100000}},
      {{"id", "pkg_5"}, {"label", "5 NQX Tokens — $4,500 (10% off)"}, {"nqx_amount", 500}, {"usd_cents", 450000}},
      {{"id", "pkg_10"}, {"label", "10 NQX Tokens — $8,000 (20% off)"}, {"nqx_amount", 1000}, {"usd_cents", 800000}},
  });
}

std::string NewSalt() {
  unsigned char raw[32];
  SecureRandom(raw, sizeof raw);
  return strings::Hex(raw, sizeof raw);
}

// Oldest first, the id breaking ties, so every reader takes the same row.
Result<ConfigPtr> FirstRow(const Context& ctx, const data::Client& db) {
  auto rows = db.PlatformConfig().Query().Order(pc::CreatedAt.Asc()).Order(pc::ID.Asc()).Limit(1).All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "querying platform config: ");
  if (rows->empty()) return ConfigPtr();
  return rows->front();
}

// Serialises the creation and the salt back-fill inside this process.
nq::Mutex create_mu;

Error ValidateBountyPricing(const UpdateInput::Object& p) {
  auto reject = [](std::string field, std::string msg) {
    return Error(std::make_shared<ValidationError>(std::move(field), std::move(msg)));
  };
  for (const char* key : {"base_nqx_cents", "priority_multiplier"}) {
    auto it = p.find(key);
    if (it != p.end() && (!it->second.is_number() || it->second.get<double>() < 0)) {
      return reject(key, std::string(key) + " must be a non-negative number");
    }
  }
  for (const char* key : {"tlp_multipliers", "engine_multipliers"}) {
    auto it = p.find(key);
    if (it == p.end()) continue;
    if (!it->second.is_object()) return reject(key, std::string(key) + " must be an object");
    for (const auto& [name, v] : it->second.items()) {
      if (!v.is_number() || v.get<double>() < 0) {
        return reject(std::string(key) + "." + name, "multiplier must be a non-negative number");
      }
    }
  }
  return Error();
}

}  // namespace

Result<ConfigPtr> GetOrCreate(const Context& ctx, const data::Client& db) {
  auto first = FirstRow(ctx, db);
  if (!first.ok()) return first.error();
  if (*first && !(*first)->AttributionSalt.empty()) return *first;

  nq::MutexLock lk(create_mu);
  first = FirstRow(ctx, db);
  if (!first.ok()) return first.error();
  if (*first && !(*first)->AttributionSalt.empty()) return *first;
  const std::string salt = NewSalt();
  if (*first) {
    auto updated = db.PlatformConfig().UpdateOne(*first).SetAttributionSalt(salt).Save(ctx);
    if (!updated.ok()) return Wrap(updated.error(), "backfilling attribution salt: ");
    return *updated;
  }
  auto created = db.PlatformConfig()
                     .Create()
                     .SetPlatformFeePct(15)
                     .SetNQXPackages(DefaultPackages())
                     .SetAttributionSalt(salt)
                     .Save(ctx);
  if (!created.ok()) return Wrap(created.error(), "creating default platform config: ");
  return *created;
}

Result<ConfigPtr> Update(const Context& ctx, const data::Client& db, const UpdateInput& in) {
  auto cur = GetOrCreate(ctx, db);
  if (!cur.ok()) return cur.error();
  auto up = db.PlatformConfig().UpdateOne(*cur);
  auto text = [&](const std::optional<std::string>& v, auto setter) {
    if (v) (up.*setter)(*v);
  };
  using U = data::PlatformConfigUpdateOne;
  text(in.stripe_secret_key, &U::SetStripeSecretKey);
  text(in.stripe_webhook_secret, &U::SetStripeWebhookSecret);
  text(in.stripe_publishable_key, &U::SetStripePublishableKey);
  if (in.nqx_packages) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& pkg : *in.nqx_packages) list.push_back(nlohmann::json(pkg));
    up.SetNQXPackages(list);
  }
  if (in.platform_fee_pct) {
    double fee = *in.platform_fee_pct;
    if (!(fee >= 0 && fee <= 100)) {
      return Error(std::make_shared<ValidationError>("platform_fee_pct", "platform_fee_pct must be 0-100"));
    }
    up.SetPlatformFeePct(fee);
  }
  text(in.forgejo_base_url, &U::SetForgejoBaseURL);
  text(in.forgejo_token, &U::SetForgejoToken);
  text(in.forgejo_repo, &U::SetForgejoRepo);
  text(in.google_client_id, &U::SetGoogleClientID);
  text(in.google_client_secret, &U::SetGoogleClientSecret);
  text(in.resend_api_key, &U::SetResendAPIKey);
  text(in.sentry_dsn, &U::SetSentryDsn);
  text(in.sentry_webhook_secret, &U::SetSentryWebhookSecret);
  text(in.marketplace_url, &U::SetMarketplaceURL);
  text(in.svc_base_url, &U::SetSvcBaseURL);
  text(in.svc_jwt_secret, &U::SetSvcJWTSecret);
  text(in.svc_callback_url, &U::SetSvcCallbackURL);
  text(in.yara_ci_token, &U::SetYARACiToken);
  text(in.yara_ci_owner, &U::SetYARACiOwner);
  text(in.yara_ci_repo, &U::SetYARACiRepo);
  text(in.yara_ci_branch, &U::SetYARACiBranch);
  if (in.bounty_pricing) {
    if (Error e = ValidateBountyPricing(*in.bounty_pricing)) return e;
    up.SetBountyPricing(nlohmann::json(*in.bounty_pricing));
  }
  auto limit = [&](const std::optional<int64_t>& v, const char* name, auto setter) -> Error {
    if (!v) return Error();
    if (*v < 0 || *v > kMaxRateLimitPerMin) {
      return Error(std::make_shared<ValidationError>(
          name, fmt::format("{} must be between 0 and {}", name, kMaxRateLimitPerMin)));
    }
    (up.*setter)(*v);
    return Error();
  };
  if (Error e = limit(in.rate_limit_login_per_min, "rate_limit_login_per_min", &U::SetRateLimitLoginPerMin)) return e;
  if (Error e = limit(in.rate_limit_query_per_min, "rate_limit_query_per_min", &U::SetRateLimitQueryPerMin)) return e;
  auto saved = up.Save(ctx);
  if (!saved.ok()) return Wrap(saved.error(), "saving platform config: ");
  return *saved;
}

std::vector<std::string> OperatorManagedFields() {
  static nq::SharedMutex mu;
  static const std::set<std::string> fields;
  nq::ReaderLock lk(mu);
  return std::vector<std::string>(fields.begin(), fields.end());
}

}  // namespace nq::platform
