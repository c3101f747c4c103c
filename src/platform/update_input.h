// The changes that Update applies to the platform configuration record: one
// optional member per editable field, absent meaning "leave it". The same names
// are the keys of the admin PUT body.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nq::platform {

struct UpdateInput {
  using Object = std::map<std::string, nlohmann::json>;

  std::optional<std::string> stripe_secret_key;
  std::optional<std::string> stripe_webhook_secret;
  std::optional<std::string> stripe_publishable_key;
  std::optional<std::vector<Object>> nqx_packages;
  std::optional<double> platform_fee_pct;
  std::optional<std::string> forgejo_base_url;
  std::optional<std::string> forgejo_token;
  std::optional<std::string> forgejo_repo;
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> resend_api_key;
  std::optional<std::string> sentry_dsn;
  std::optional<std::string> sentry_webhook_secret;
  std::optional<std::string> marketplace_url;
  std::optional<std::string> svc_base_url;
  std::optional<std::string> svc_jwt_secret;
  std::optional<std::string> svc_callback_url;
  std::optional<std::string> yara_ci_token;
  std::optional<std::string> yara_ci_owner;
  std::optional<std::string> yara_ci_repo;
  std::optional<std::string> yara_ci_branch;
  std::optional<Object> bounty_pricing;
  std::optional<int64_t> rate_limit_login_per_min;
  std::optional<int64_t> rate_limit_query_per_min;
};

}  // namespace nq::platform
