// Signing in to a BackendServer, making more users like its administrator,
// and reading the error text of an answer.
#pragma once

#include "e2e_backend.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nq::e2e {

inline constexpr const char* kAdminEmail = "ops@example.com";
inline constexpr const char* kAdminPassword = "Correct-Horse-9";

// Headers of a signed-in JSON client (the session as the "sessionid" header).
inline probe::Headers SignIn(const BackendServer& s, const std::string& email = kAdminEmail) {
  probe::Reply in = s.Do("POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
                         nlohmann::json{{"email", email}, {"password", kAdminPassword}}.dump());
  EXPECT_EQ(in.status, 200) << email << ": " << in.body;
  return {{"sessionid", nlohmann::json::parse(in.body, nullptr, false).value("sessionid", "")},
          {"Content-Type", "application/json"}};
}

// A copy of the administrator's row (same password) under another id and
// e-mail, as an "operator" without an organisation role, in `tenant` (the
// administrator's own when empty).
inline void AddOperator(const BackendServer& s, const std::string& id, const std::string& email,
                        const std::string& tenant = "") {
  const std::string out = s.Sql(
      "INSERT INTO users (id, created_at, updated_at, tlp, archived, email, username, first_name, last_name, password, "
      "enabled, session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, "
      "preferred_currency, role_type, user_tenant) SELECT '" + id + "', created_at, updated_at, tlp, archived, '" +
      email + "', '" + email + "', first_name, last_name, password, enabled, session_expire, stripe_account_ready, "
      "verified, totp_enabled, default_cluster_openness, preferred_currency, 'operator', " +
      (tenant.empty() ? std::string("user_tenant") : "'" + tenant + "'") + " FROM users WHERE email = '" +
      kAdminEmail + "'");
  EXPECT_TRUE(out.empty() || out == "INSERT 0 1") << out;
}

// The "error" member of a JSON answer, else the whole body.
inline std::string ErrorText(const probe::Reply& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
}

}  // namespace nq::e2e
