// A migrated in-memory database with the security-event recorder running over
// it, and an App on a free loopback port, for the API-key, token, rate-limit and
// security-event tests.
#pragma once

#include "midware/request_locals.h"
#include "accounts/org/grants.h"
#include "accounts/security_events/securityevent.h"
#include "core/logger.h"
#include "core/time.h"
#include "data/client.h"
#include "data/gen/role_assignment.h"
#include "data/gen/security_event.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/migrate/migrate.h"
#include "data/must.h"
#include "http/app.h"
#include "test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace nq::accounts::testing {

using http::testing::Fetch;
using http::testing::Headers;
using http::testing::Reply;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!data::seal::HasKey()) data::seal::SetKey(std::vector<uint8_t>(32, 7));
    db_ = data::Client::Open("sqlite3", ":memory:").value();
    if (Error e = db_.Schema().Create(ctx_)) FAIL() << e.Message();
    events_.Start(db_);
  }

  void TearDown() override {
    if (app_) app_->Shutdown(std::chrono::seconds(2));
    events_.Stop();
    (void)db_.Close();
  }

  std::shared_ptr<data::Tenant> NewTenant(const std::string& name) {
    return Must(db_.Tenant().Create().SetName(name).Save(ctx_));
  }

  // A stored user of `tenant` with the given role fields ("" leaves one unset),
  // loaded with its tenant and role assignments as the session check loads it.
  std::shared_ptr<data::User> NewUser(const std::shared_ptr<data::Tenant>& tenant, const std::string& role_type,
                                      const std::string& org_role = "") {
    std::string name = "u" + std::to_string(++users_);
    auto c = db_.User().Create();
    c.SetEmail(name + "@example.test").SetUsername(name).SetFirstName("").SetLastName("").SetPassword("")
        .SetEnabled(true).SetSessionExpire(Time());
    if (!role_type.empty()) c.SetRoleType(role_type);
    if (!org_role.empty()) c.SetOrgRole(org_role);
    if (tenant) c.SetTenantID(tenant->ID);
    auto u = Must(c.Save(ctx_));
    return Reload(u->ID);
  }

  std::shared_ptr<data::User> Reload(Uuid id) {
    auto u = Must(db_.User().Query().Where(data::user::ID(id)).With(data::user::Tenant).Only(ctx_));
    u->Edges.RoleAssignments = Must(LoadGrants(ctx_, db_, id));
    return u;
  }

  void Grant(const std::shared_ptr<data::User>& u, const std::string& scope_type, Uuid scope_id,
             const std::string& permission) {
    Must(db_.RoleAssignment().Create().SetScopeType(scope_type).SetScopeID(scope_id).SetPermission(permission)
        .SetUserID(u->ID).Save(ctx_));
  }

  // Every recorded security event of `type`, after the queue has drained.
  std::vector<std::shared_ptr<data::SecurityEvent>> Events(const std::string& type) {
    // Generous: a few thousand queued writes on a loaded machine.
    EXPECT_TRUE(events_.WaitIdle(std::chrono::seconds(30)));
    return Must(db_.SecurityEvent().Query().Where(data::securityevent::EventType(type)).All(ctx_));
  }

  http::App& app() {
    if (!app_) {
      http::AppOptions opts;
      opts.base_context = securityevent::WithRecorder(Context::Background(), &events_);  // requests record here
      app_ = std::make_unique<http::App>(opts);
    }
    return *app_;
  }
  // A middleware that puts `u` into the request as the authenticated user.
  static http::Handler AsUser(std::shared_ptr<data::User> u) {
    return [u](http::Ctx& c) -> Error {
      if (u) c.Locals(kUserLocal, std::shared_ptr<const data::User>(u));
      return c.Next();
    };
  }
  void Run() {
    ASSERT_FALSE(app().Bind("127.0.0.1", 0));
    ASSERT_FALSE(app().Start());
  }
  Reply Do(const std::string& method, const std::string& target, const Headers& h = {},
           const std::string& body = {}) {
    return Fetch(app().Port(), method, target, h, body);
  }
  static nlohmann::json J(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  Context ctx_ = Context::Background();
  data::Client db_;
  securityevent::Recorder events_;
  std::unique_ptr<http::App> app_;
  int users_ = 0;
};

}  // namespace nq::accounts::testing
