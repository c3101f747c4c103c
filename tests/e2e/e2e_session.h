// Signing in to a BackendServer, making more users like its administrator,
// reading the error text of an answer, and the fixtures of the tests run once
// per database.
#pragma once

#include "../pg_required.h"
#include "e2e_backend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace nq::e2e {

inline constexpr const char* kAdminEmail = "ops@example.com";
inline constexpr const char* kAdminPassword = "Correct-Horse-9";

// The answer to a sign-in with `email` and `password`.
inline probe::Reply LogIn(const BackendServer& s, const std::string& email = kAdminEmail,
                          const std::string& password = kAdminPassword) {
  return s.Do("POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
              nlohmann::json{{"email", email}, {"password", password}}.dump());
}

// The session id of a sign-in that is expected to succeed.
inline std::string SessionId(const BackendServer& s, const std::string& email = kAdminEmail,
                             const std::string& password = kAdminPassword) {
  probe::Reply in = LogIn(s, email, password);
  EXPECT_EQ(in.status, 200) << email << ": " << in.body;
  return nlohmann::json::parse(in.body, nullptr, false).value("sessionid", "");
}

// Headers of a signed-in JSON client (the session as the "sessionid" header).
inline probe::Headers SessionHeaders(const std::string& sid) {
  return {{"sessionid", sid}, {"Content-Type", "application/json"}};
}
inline probe::Headers SignIn(const BackendServer& s, const std::string& email = kAdminEmail,
                             const std::string& password = kAdminPassword) {
  return SessionHeaders(SessionId(s, email, password));
}

// A copy of the administrator's row (same password) under another id and
// e-mail, as an "operator" without an organisation role, in `tenant` (the
// administrator's own when empty), with clearance `tlp` (the administrator's
// when empty).
inline void AddOperator(const BackendServer& s, const std::string& id, const std::string& email,
                        const std::string& tenant = "", const std::string& tlp = "") {
  const std::string out = s.Sql(
      "INSERT INTO users (id, created_at, updated_at, tlp, archived, email, username, first_name, last_name, password, "
      "enabled, session_expire, stripe_account_ready, verified, totp_enabled, default_cluster_openness, "
      "preferred_currency, role_type, user_tenant) SELECT '" + id + "', created_at, updated_at, " +
      (tlp.empty() ? std::string("tlp") : "'" + tlp + "'") + ", archived, '" + email + "', '" + email +
      "', first_name, last_name, password, enabled, session_expire, stripe_account_ready, "
      "verified, totp_enabled, default_cluster_openness, preferred_currency, 'operator', " +
      (tenant.empty() ? std::string("user_tenant") : "'" + tenant + "'") + " FROM users WHERE email = '" +
      kAdminEmail + "'");
  EXPECT_TRUE(out.empty() || out == "INSERT 0 1") << out;
}

// The "error" member of a JSON answer, else the whole body.
inline std::string ErrorText(const probe::Reply& r) {
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

// Makes the database refuse every `op` ("INSERT", "UPDATE") on `table` with
// the error text `why`, through a trigger named `name`.
inline void RefuseWrites(const BackendServer& s, const std::string& name, const std::string& op,
                         const std::string& table, const std::string& why) {
  if (s.backend() == "postgres") {
    const std::string out = s.Sql("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RAISE "
                                  "EXCEPTION ''" + why + "''; END'; CREATE TRIGGER " + name + " BEFORE " + op +
                                  " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " + name + "();");
    EXPECT_EQ(out, "CREATE FUNCTION\nCREATE TRIGGER") << out;
  } else {
    const std::string out = s.Sql("CREATE TRIGGER " + name + " BEFORE " + op + " ON " + table +
                                  " BEGIN SELECT RAISE(ABORT, '" + why + "'); END;");
    EXPECT_EQ(out, "") << out;
  }
}

// A server error answered with the route's own text only: {"error": text},
// the database's or service's `cause` nowhere in the answer but in the log
// (the access log's "Server error" entry, or "request failed").
inline void ExpectServerError(BackendServer& s, const probe::Reply& r, int status, const std::string& text,
                              const std::string& cause) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, nlohmann::json({{"error", text}}).dump());
  // The access log's entry follows the answer.
  EXPECT_TRUE(Eventually([&] {
    return (s.process().Stdout() + s.process().Stderr()).find(cause) != std::string::npos;
  })) << "the cause is logged:\n" << s.process().Stdout() << s.process().Stderr();
}

// The top-level keys of a JSON object, in the order written (none when the
// text is no object).
inline std::vector<std::string> KeyOrder(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}
inline std::vector<std::string> KeyOrder(const probe::Reply& r) {
  return KeyOrder(nlohmann::ordered_json::parse(r.body, nullptr, false));
}

// One request of a table of cases and what it must answer: the status and
// the `error` text (the whole body when it has none).
struct Case {
  std::string method, path, body;
  int status;
  std::string error;
};

// `who` names the caller in failure messages when a test runs one table for
// several callers.
inline void Expect(const BackendServer& s, const probe::Headers& h, const std::vector<Case>& cases,
                   const std::string& who = "") {
  const std::string by = who.empty() ? "" : who + ": ";
  for (const auto& tc : cases) {
    probe::Reply r = s.Do(tc.method, tc.path, h, tc.body);
    EXPECT_EQ(r.status, tc.status) << by << tc.method << " " << tc.path << " " << tc.body << ": " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << by << tc.method << " " << tc.path << " " << tc.body;
  }
}

// A test run once per database ("sqlite", "postgres"); skipped on PostgreSQL
// when no server is configured.
class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!BackendServer::Available(GetParam())) NQ_SKIP_WITHOUT_PG();
  }
};

// A BackendTest with a server started in test mode and its administrator
// signed in.
class SignedInTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"});
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
  }

  // `method` on `path` below /api/v1 with the headers `h`.
  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  // A node created by `h` (the administrator by default); its id.
  std::string NewNode(const probe::Headers& h, const nlohmann::json& body) {
    probe::Reply r = Call(h, "POST", "/graph/nodes", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false).value("id", "");
  }
  std::string NewNode(const nlohmann::json& body) { return NewNode(admin_, body); }

  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
};

// The six-digit authenticator code (RFC 6238, SHA-1, 30 s steps) of a raw
// secret, `step_offset` steps from now.
inline std::string TOTPCode(const std::string& key, int64_t step_offset = 0) {
  uint64_t step = static_cast<uint64_t>(std::time(nullptr) / 30 + step_offset);
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i, step >>= 8) msg[i] = static_cast<unsigned char>(step & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  int off = mac[len - 1] & 0x0f;
  uint32_t bin = ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  char out[7];
  std::snprintf(out, sizeof out, "%06u", bin % 1000000u);
  return out;
}

}  // namespace nq::e2e
