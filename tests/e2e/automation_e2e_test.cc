// Automation statements through the query route on both databases, against
// the fixture binary whose registry holds the actions "tag" (write
// permission) and "sandbox" (capability can_submit_samples).
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;

class AutomationE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"}, Env{},
                                         NQDB_AUTOMATION_FIXTURE_BINARY);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
  }

  probe::Reply Query(const probe::Headers& h, const std::string& text, bool confirm = false) {
    json body{{"query", text}};
    if (confirm) body["confirm"] = true;
    return s_->Do("POST", "/api/v1/graph/query", h, body.dump());
  }
  // The automation object of a 200 answer.
  json Automation(const probe::Headers& h, const std::string& text, bool confirm = false) {
    probe::Reply r = Query(h, text, confirm);
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    return json::parse(r.body, nullptr, false).value("automation", json());
  }
  void NewHashes(int n) {
    for (int i = 0; i < n; ++i) {
      json body{{"type_name", "hbi"}, {"properties", {{"value", "h" + std::to_string(i)}, {"hash_type", "md5"}}}};
      ASSERT_EQ(s_->Do("POST", "/api/v1/graph/nodes", admin_, body.dump()).status, 201) << i;
    }
  }
  std::string Runs(const std::string& where = "1=1") {
    return s_->Sql("SELECT count(*) FROM automation_runs WHERE " + where);
  }
  // The run's status once it has left queued and running.
  std::string Finished(const std::string& id) {
    std::string status;
    for (int i = 0; i < 500; ++i) {
      status = s_->Sql("SELECT run_status FROM automation_runs WHERE id = '" + id + "'");
      if (status == "succeeded" || status == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
  }

  // A member whose one role assignment is read-only on the organisation,
  // signed in.
  probe::Headers Viewer() {
    AddOperator(*s_, kViewer, "viewer@example.com");
    s_->Sql("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, "
            "role_assignment_user) SELECT '10000000-0000-4000-8000-0000000000e2', created_at, updated_at, tlp, archived, "
            "'org_read', user_tenant, 'r', id FROM users WHERE id = '" + std::string(kViewer) + "'");
    return SignIn(*s_, "viewer@example.com");
  }
  static constexpr const char* kViewer = "00000000-0000-4000-8000-0000000000e2";

  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
};

TEST_P(AutomationE2E, ConfirmationThresholdRunsAndDuplicates) {
  NewHashes(51);

  // Over 50 matches nothing runs until the caller confirms.
  json a = Automation(admin_, "auto.tag.x { hbi }");
  EXPECT_EQ(a, (json{{"action", "tag"}, {"args", {"x"}}, {"match_count", 51}, {"requires_confirmation", true},
                     {"threshold", 50}}));
  EXPECT_EQ(Runs(), "0");
  a = Automation(admin_, "auto.tag.x { hbi }", true);
  ASSERT_EQ(a.value("executed", false), true) << a.dump();
  const std::string confirmed = a.value("run_id", "");
  EXPECT_EQ(a["match_count"], 51);
  EXPECT_EQ(Finished(confirmed), "succeeded");
  EXPECT_EQ(s_->Sql("SELECT total_nodes || ' ' || completed_nodes || ' ' || failed_nodes || ' ' || trigger || ' ' || "
                    "query FROM automation_runs WHERE id = '" + confirmed + "'"),
            "51 51 0 query auto.tag.x { hbi }");

  // Fifty run at once; the answer still lists the matched nodes.
  probe::Reply r = Query(admin_, "auto.tag.y { hbi } limit 50");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["nodes"].size(), 50u);
  EXPECT_EQ(j["automation"].value("executed", false), true) << r.body;
  EXPECT_EQ(j["automation"]["match_count"], 50);
  const std::string fifty = j["automation"].value("run_id", "");
  EXPECT_EQ(Finished(fifty), "succeeded");

  a = Automation(admin_, R"(auto.tag { hbi.value = "nothing" })");
  EXPECT_EQ(a, (json{{"action", "tag"}, {"args", json::array()}, {"match_count", 0}, {"executed", false},
                     {"message", "no matching nodes"}}));

  // The same statement again within a minute is skipped with the first run's id.
  a = Automation(admin_, "auto.tag.y { hbi } limit 50");
  EXPECT_EQ(a, (json{{"action", "tag"},
                     {"args", {"y"}},
                     {"match_count", 50},
                     {"executed", false},
                     {"deduped", true},
                     {"run_id", fifty},
                     {"message", "Skipped \u2014 an identical enrichment is already running or just ran."}}));
  EXPECT_EQ(Runs(), "2");
}

TEST_P(AutomationE2E, Refusals) {
  NewHashes(2);
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000e1", "member@example.com");
  const probe::Headers member = SignIn(*s_, "member@example.com");
  auto key = [&](const std::string& scopes) {
    probe::Reply created = s_->Do("POST", "/api/v1/auth/api-keys/", admin_, R"({"name":"ci","scopes":)" + scopes + "}");
    EXPECT_EQ(created.status, 201) << created.body;
    json k = json::parse(created.body, nullptr, false);
    return probe::Headers{{"Authorization", "Basic " + probe::Base64(k.value("key_id", "") + ":" + k.value("secret", ""))},
                          {"Content-Type", "application/json"}};
  };
  const probe::Headers reader = key(R"(["graph:read"])");
  // A member whose one role assignment is read-only on the organisation may not write.
  const probe::Headers viewer = Viewer();

  struct Case {
    const probe::Headers* who;
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {&admin_, "auto.nope { hbi }", 400, "unknown automation action: nope"},
      {&admin_, "auto.Tag { hbi }", 400, "unknown automation action: Tag"},
      {&admin_, "auto.tag.ok.bad { hbi }", 400, "unknown tag \"bad\""},
      {&member, "auto.sandbox { hbi }", 403, "not permitted to run sandbox (missing capability)"},
      {&reader, "auto.tag { hbi }", 403, "missing required scope: graph:write"},
      {&reader, "auto.nope { hbi }", 403, "missing required scope: graph:write"},
      {&viewer, "auto.tag { hbi }", 403, "write permission required"},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Query(*tc.who, tc.query);
    EXPECT_EQ(r.status, tc.status) << tc.query << ": " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.query;
  }
  EXPECT_EQ(Runs(), "0");

  // The capability's holder and a member who may write start their runs.
  EXPECT_EQ(Automation(admin_, "auto.sandbox { hbi }").value("executed", false), true);
  EXPECT_EQ(Automation(member, "auto.tag { hbi }").value("executed", false), true);
  EXPECT_EQ(Runs(), "2");
}

// A watch query's action runs in the background as the user who ran the
// query, checked when the run starts: a member who may not write to the graph
// starts nothing, though the query itself runs.
TEST_P(AutomationE2E, BackgroundRunsNeedTheOwnersRights) {
  NewHashes(1);
  const probe::Headers viewer = Viewer();
  // "fail" makes a run that starts leave its failure in the log.
  probe::Reply made = s_->Do("POST", "/api/v1/detection/bolos/", admin_,
                             R"({"name":"w","query":"hbi","on_match_action":"tag","on_match_args":["fail"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string run = "/api/v1/detection/bolos/" + json::parse(made.body).value("id", "") + "/run/";
  auto logged = [&](const std::string& what) {
    return Eventually([&] { return (s_->process().Stdout() + s_->process().Stderr()).find(what) != std::string::npos; });
  };

  probe::Reply r = s_->Do("POST", run, viewer, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(logged("automation: action skipped")) << s_->process().Stderr();
  const std::string log = s_->process().Stdout() + s_->process().Stderr();
  EXPECT_NE(log.find(std::string("actor=") + kViewer), std::string::npos) << log;
  EXPECT_NE(log.find("the owner may not write to the graph"), std::string::npos) << log;
  EXPECT_EQ(log.find("automation: action failed"), std::string::npos) << log;
  probe::Reply metrics = s_->Do("GET", "/metrics");
  EXPECT_NE(metrics.body.find("\nnq_automation_background_skips_total 1\n"), std::string::npos) << metrics.body;

  r = s_->Do("POST", run, admin_, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(logged("pin failed for 1 nodes")) << s_->process().Stderr();
  EXPECT_EQ(Runs(), "0") << "background runs record no run";

  // Nor may such a member save an action of that kind into a watch query.
  const std::string id = json::parse(made.body).value("id", "");
  struct Save {
    std::string method, path, body;
  } saves[] = {
      {"POST", "/api/v1/detection/bolos/", R"({"name":"v","query":"hbi","on_match_action":"tag"})"},
      {"PUT", "/api/v1/detection/bolos/" + id + "/", R"({"on_match_action":"tag","on_match_args":["x"]})"},
  };
  for (const auto& sv : saves) {
    probe::Reply refused = s_->Do(sv.method, sv.path, viewer, sv.body);
    EXPECT_EQ(refused.status, 403) << sv.method << " " << refused.body;
    EXPECT_NE(refused.body.find("write permission required"), std::string::npos) << refused.body;
  }
  probe::Reply plain = s_->Do("POST", "/api/v1/detection/bolos/", viewer, R"({"name":"v","query":"hbi"})");
  EXPECT_EQ(plain.status, 201) << plain.body;
}

// A member whose one role assignment is read-only writes the graph through
// none of the routes that import, compose or share nodes.
TEST_P(AutomationE2E, ReadOnlyMembersWriteNoNodes) {
  const probe::Headers viewer = Viewer();
  probe::Headers taxii = viewer;
  taxii.push_back({"Accept", "application/taxii+json;version=2.1"});
  const std::string none = "00000000-0000-4000-8000-000000000001";
  struct Case {
    const probe::Headers* who;
    std::string path, body;
  } cases[] = {
      {&viewer, "/api/v1/insight/compose/", R"({"title":"t"})"},
      {&viewer, "/api/v1/insight/" + none + "/share/", R"({"consortium_id":")" + none + R"("})"},
      {&viewer, "/api/v1/detection/import/", "{}"},
      {&viewer, "/api/v1/detection/import/splunk/", "{}"},
      {&viewer, "/api/v1/detection/bolos/" + none + "/publish/", "{}"},
      {&taxii, "/api/v1/taxii2/nq/collections/indicators/objects/", R"({"objects":[{"type":"indicator"}]})"},
  };
  const std::string before = s_->Sql("SELECT count(*) FROM graph_nodes");
  for (const auto& tc : cases) {
    probe::Reply r = s_->Do("POST", tc.path, *tc.who, tc.body);
    EXPECT_EQ(r.status, 403) << tc.path << ": " << r.body;
    EXPECT_NE(r.body.find("write permission required"), std::string::npos) << tc.path << ": " << r.body;
  }
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes"), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, AutomationE2E, ::testing::Values("sqlite", "postgres"));

// The real binary does not know the fixture's actions.
class ProductionAutomationE2E : public SignedInTest {};

TEST_P(ProductionAutomationE2E, UnknownActions) {
  for (const std::string name : {"tag", "sandbox"}) {
    probe::Reply r = Call(admin_, "POST", "/graph/query", json{{"query", "auto." + name + " { hbi }"}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ErrorText(r), "unknown automation action: " + name);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ProductionAutomationE2E, ::testing::Values("sqlite"));

}  // namespace
}  // namespace nq::e2e
