// The role and scope guards: who passes, the exact refusals and their events.
#include "keys_fixture.h"
#include "midware/auth.h"

#include <map>

namespace nq::accounts::testing {
namespace {

// Sends requests through the role and scope guards on small routes that answer ok once a guard
// lets them pass. SetUp builds one user per kind of caller, and a middleware turns the X-User and
// X-Scopes headers into the request locals that authentication would leave behind. That middleware
// is registered before the guarded routes, so the guards find the caller in place. The tests then
// compare status, error text and the recorded denial events.
class AccountsGuards : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    auto t = NewTenant("acme");
    users_by_name_["org_admin"] = NewUser(t, "operator", "org_admin");
    users_by_name_["operator"] = NewUser(t, "operator");
    auto graph = NewUser(t, "operator");
    Grant(graph, "graph", t->ID, "rwa");
    // The user is loaded again because the object in hand was made before the grant was added.
    users_by_name_["graph_admin"] = Reload(graph->ID);
    auto platform = NewUser(t, "operator");
    // The grant's scope is a fresh id, not the user's own tenant, and /admin is still expected to
    // accept it.
    Grant(platform, "tenant", Uuid::New(), "rwa");
    users_by_name_["platform"] = Reload(platform->ID);
    users_by_name_["no_tenant"] = NewUser(nullptr, "operator");
    // An API-key caller: a bare record with the creator's id and the key's tenant.
    auto key = std::make_shared<data::User>();
    // Sharing the id of org_admin must not lend the key that user's role: /org answers 200 to the
    // user and 403 to the key.
    key->ID = users_by_name_["org_admin"]->ID;
    key->Edges.Tenant = t;
    users_by_name_["api_key"] = key;

    app().Use([this](http::Ctx& c) -> Error {
      // An empty or unknown name sets no user at all, which is how the 401 cases are produced.
      auto it = users_by_name_.find(std::string(c.Get("X-User")));
      if (it != users_by_name_.end()) c.Locals(kUserLocal, std::shared_ptr<const data::User>(it->second));
      if (it != users_by_name_.end() && it->first == "api_key") {
        std::vector<std::string> scopes;
        std::string s(c.Get("X-Scopes"));
        // Splits on commas: "a,b" gives "a" with p moving to 2, then "b" with p becoming npos,
        // which ends the loop. An empty header gives no scopes.
        for (std::size_t p = 0; !s.empty() && p != std::string::npos;) {
          std::size_t q = s.find(',', p);
          scopes.push_back(s.substr(p, q == std::string::npos ? q : q - p));
          p = q == std::string::npos ? q : q + 1;
        }
        // Set even when the list is empty, so a key without scopes stays distinct from a session,
        // which has no such local.
        c.Locals(kAPIKeyScopesLocal, scopes);
      }
      return c.Next();
    });
    const auto ok = [](http::Ctx& c) { return c.JSON(nlohmann::json{{"ok", true}}); };
    app().Get("/org", midware::EnforceOrgAdmin(), ok);
    app().Get("/api", midware::EnforceAPIAdmin(), ok);
    app().Get("/admin", midware::EnforceAdmin(), ok);
    app().Get("/graph", midware::EnforceGraphAdmin(), ok);
    app().Get("/consortium", midware::EnforceConsortiumAdmin(), ok);
    app().Get("/cluster", midware::EnforceClusterAdmin(), ok);
    // Registered on the prefix ahead of both handlers; the method picks the scope, graph:read for
    // GET and graph:write for POST.
    app().Use("/scoped", midware::EnforceScopeForMethod("graph:read", "graph:write"));
    app().Get("/scoped", ok);
    app().Post("/scoped", ok);
    Run();
  }
  std::map<std::string, std::shared_ptr<data::User>> users_by_name_;
};

TEST_F(AccountsGuards, RoleGuardsAnswerTheirTexts) {
  struct Case {
    const char* path;
    const char* user;
    int status;
    const char* error;  // "" when passed
    const char* required_role;  // "" when no event
  } cases[] = {
      {"/org", "", 401, "not authenticated", ""},
      {"/org", "org_admin", 200, "", ""},
      {"/org", "operator", 403, "org admin role required", "org_admin"},
      {"/org", "api_key", 403, "org admin role required", "org_admin"},
      {"/api", "org_admin", 200, "", ""},
      {"/api", "api_key", 403, "api admin role required", "api_admin"},
      {"/admin", "platform", 200, "", ""},
      {"/admin", "org_admin", 403, "unauthorized", "admin"},
      {"/graph", "graph_admin", 200, "", ""},
      {"/graph", "operator", 403, "graph admin role required", "graph_admin"},
      {"/graph", "no_tenant", 403, "no tenant context", ""},
      {"/consortium", "no_tenant", 403, "no tenant context", ""},
      {"/consortium", "graph_admin", 403, "consortium admin role required", "consortium_admin"},
      {"/cluster", "operator", 403, "cluster admin role required", "cluster_admin"},
      {"/cluster", "", 401, "not authenticated", ""},
  };
  std::map<std::string, int> want_events;
  for (const auto& c : cases) {
    Reply r = Do("GET", c.path, {{"X-User", c.user}});
    EXPECT_EQ(r.status, c.status) << c.path << " as " << c.user;
    if (*c.error) {
      EXPECT_EQ(J(r)["error"], c.error) << c.path << " as " << c.user;
    }
    // Refusals for a missing login or a missing tenant expect no event, so only role refusals are
    // counted: two for org_admin and one for each other role named.
    if (*c.required_role) ++want_events[c.required_role];
  }
  auto events = Events("rbac_denial");
  std::map<std::string, int> got;
  for (const auto& e : events) {
    EXPECT_EQ(e->Severity, "warn");
    EXPECT_EQ(e->Outcome, "denied");
    got[nlohmann::json::parse(e->Details)["required_role"]]++;
  }
  // Comparing whole maps also catches surplus events and roles that no case expected.
  EXPECT_EQ(got, want_events);
}

// Scopes match exactly and by case: write doesn't include read, "Graph:Write" is refused, and
// "admin" passes both /admin and /scoped.
TEST_F(AccountsGuards, AdminAndScopeGuardsForAPIKeys) {
  struct Case {
    const char* method;
    const char* path;
    const char* scopes;
    int status;
  } cases[] = {
      {"GET", "/admin", "admin", 200},       {"GET", "/admin", "graph:read", 403},
      {"GET", "/scoped", "graph:read", 200}, {"POST", "/scoped", "graph:read", 403},
      {"POST", "/scoped", "graph:write", 200}, {"GET", "/scoped", "graph:write", 403},
      {"POST", "/scoped", "admin", 200},     {"POST", "/scoped", "Graph:Write", 403},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.path, {{"X-User", "api_key"}, {"X-Scopes", c.scopes}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " with " << c.scopes;
  }
  EXPECT_EQ(Do("POST", "/scoped", {{"X-User", "operator"}}).status, 200) << "sessions carry no scopes";
  Reply r = Do("POST", "/scoped", {{"X-User", "api_key"}, {"X-Scopes", "graph:read"}});
  EXPECT_EQ(J(r)["error"], "missing required scope: graph:write");
  auto ev = Events("scope_denial");
  // Three refusals on /scoped in the table plus the single request above make four; the key
  // refused at /admin is not counted as a scope denial.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(ev[0]->Details)["required_scope"].get<std::string>().rfind("graph:", 0), 0u);
}

}  // namespace
}  // namespace nq::accounts::testing
