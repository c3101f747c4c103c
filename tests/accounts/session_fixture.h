// A migrated database per test (SQLite in memory; PostgreSQL too when
// NQ_TEST_PG_DSN is set) with the security-event recorder over it, and an App
// on a loopback port carrying the sign-in routes, the authentication guard and
// a guarded GET /api/v1/whoami.
#pragma once

#include "core/services.h"
#include "accounts/signin/password.h"
#include "midware/request_locals.h"
#include "accounts/security_events/securityevent.h"
#include "api/signin/session_routes.h"
#include "data/data_fixture.h"
#include "data/gen/security_event.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "midware/auth.h"
#include "test_client.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nq::accounts::testing {

using http::testing::Fetch;
using http::testing::Headers;
using http::testing::Reply;

// Default for both NewUser and Login, so the two match when a test names no password. Some request
// bodies in the sign-in tests spell it out and must change with it.
inline const char* kPassword = "s3cret-pass";

class SessionTest : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // A skip or a fatal failure in the base SetUp does not end this one by itself. Returning here
    // leaves app_ null, which TearDown allows for.
    if (IsSkipped() || HasFatalFailure()) return;
    // The cache belongs to the process, not to the App, so sessions from an earlier test could
    // still answer.
    midware::ClearSessionCache();
    events_.Start(client_);
    http::AppOptions opts;
    opts.base_context = securityevent::WithRecorder(Context::Background(), &events_);  // requests record here
    app_ = std::make_unique<http::App>(opts);
    http::Router api = app_->Group("/api/v1");
    // Order decides what is guarded: the sign-in routes come before the two Use calls and need no
    // session, while logout and whoami come after them.
    RegisterSignInRoutes(api, Services{.db = &client_});
    api.Use(midware::EnforceAuthorization());
    api.Use(midware::InjectAuditContext());
    RegisterLogoutRoute(api, Services{.db = &client_});
    // Dereferences the user without a check because the guard has already refused requests that
    // have none.
    api.Get("/whoami", [](http::Ctx& c) -> Error {
      const auto* u = c.Locals(kUserLocal);
      return c.JSON(nlohmann::json{{"email", (*u)->Email},
                                   {"session_id", (*u)->SessionID},
                                   {"tenant", (*u)->Edges.Tenant ? (*u)->Edges.Tenant->Name : ""}});
    });
    // Port 0 lets the system pick a free port, which Do reads back through Port(). A true Error
    // means failure.
    ASSERT_FALSE(app_->Bind("127.0.0.1", 0));
    ASSERT_FALSE(app_->Start());
  }

  void TearDown() override {
    // Requests end first, then the recorder they write to, then the database under both.
    if (app_) app_->Shutdown(std::chrono::seconds(2));
    events_.Stop();
    DataTest::TearDown();
  }

  // The first call creates the tenant that all later users of the test share.
  std::shared_ptr<data::User> NewUser(const std::string& email, bool enabled = true,
                                      const std::string& password = kPassword) {
    if (!tenant_) tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_));
    auto c = client_.User().Create();
    c.SetEmail(email).SetUsername(email).SetFirstName("").SetLastName("").SetEnabled(enabled)
        .SetSessionExpire(Time()).SetTenantID(tenant_->ID).SetRoleType("operator");
    // An empty password is stored as an empty text, not as the hash of one, which gives a user
    // without a password.
    c.SetPassword(password.empty() ? "" : HashPassword(password).value());
    return Must(c.Save(ctx_));
  }
  std::shared_ptr<data::User> Stored(const Uuid& id) { return Must(client_.User().Get(ctx_, id)); }

  Reply Do(const std::string& method, const std::string& target, const Headers& h = {},
           const std::string& body = {}) {
    return Fetch(app_->Port(), method, target, h, body);
  }
  Reply Login(const std::string& email, const std::string& password = kPassword) {
    return Do("POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
              nlohmann::json{{"email", email}, {"password", password}}.dump());
  }
  Reply SecondStep(const std::string& token, const std::string& code) {
    return Do("POST", "/api/v1/login/mfa/", {{"Content-Type", "application/json"}},
              nlohmann::json{{"mfa_token", token}, {"code", code}}.dump());
  }
  Reply Whoami(const std::string& session_id, bool as_header = false) {
    if (as_header) return Do("GET", "/api/v1/whoami", {{"sessionid", session_id}});
    return Do("GET", "/api/v1/whoami", {{"Cookie", "sessionid=" + session_id}});
  }

  // The Set-Cookie header for `name`, "" when none.
  static std::string SetCookie(const Reply& r, const std::string& name) {
    auto [b, e] = r.headers.equal_range("set-cookie");
    for (auto it = b; it != e; ++it) {
      // Comparing with the "=" included keeps a longer cookie name with the same start from
      // matching.
      if (it->second.rfind(name + "=", 0) == 0) return it->second;
    }
    return "";
  }
  static std::string CookieValue(const Reply& r, const std::string& name) {
    std::string h = SetCookie(r, name);
    if (h.empty()) return "";
    // For "sessionid=abc; Path=/" the value starts at 10 and its length is 13 - 9 - 1 = 3.
    return h.substr(name.size() + 1, h.find(';') - name.size() - 1);
  }
  // Bad JSON gives a discarded value instead of an exception, so ErrorText can fall back to the
  // raw body.
  static nlohmann::json J(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  static std::string ErrorText(const Reply& r) {
    auto j = J(r);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }

  std::vector<std::shared_ptr<data::SecurityEvent>> Events(const std::string& type) {
    // Events are stored after the reply may have gone out, so a query without this wait could miss
    // them.
    EXPECT_TRUE(events_.WaitIdle(std::chrono::seconds(5)));
    return Must(client_.SecurityEvent().Query().Where(data::securityevent::EventType(type)).All(ctx_));
  }

  // Declared before app_, so it is destroyed after the App whose requests hold its address.
  securityevent::Recorder events_;
  std::unique_ptr<http::App> app_;
  std::shared_ptr<data::Tenant> tenant_;
};

}  // namespace nq::accounts::testing
