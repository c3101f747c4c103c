// Skill runs through the binary, on each database, against a fake model
// service on loopback: the model calls link_evidence, and the edge is staged
// on the run (pending_writes) unless the tenant's policy for the skill
// approves writes, in which case it is committed with a provenance row of six
// members. The provider's base address is a tenant's: without the operator's
// ranges the run cannot reach it.
#include "e2e_session.h"
#include "tavik/fake_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>

namespace nq::e2e {
namespace {

using nlohmann::json;
using tavik::testing::FakeModel;
using tavik::testing::Reply;

class SkillRunsE2E : public BackendTest {
 protected:
  // `proxy`: the proxy the process's environment names for outbound HTTP.
  void Start(bool admit_loopback, const std::string& proxy = "") {
    std::vector<std::string> args = {"--test"};
    if (admit_loopback) args.insert(args.end(), {"--outbound-allow-cidrs", "127.0.0.1/32"});
    Env env{{"NQDB_E2E_SKILLS", "1"}};
    if (!proxy.empty()) env.insert(env.end(), {{"http_proxy", proxy}, {"HTTP_PROXY", proxy}, {"no_proxy", ""}});
    s_ = std::make_unique<BackendServer>(GetParam(), args, env);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
    tenant_ = s_->Sql("SELECT id FROM tenants WHERE signing_public_key IS NOT NULL");
    user_ = s_->Sql("SELECT id FROM users WHERE email = 'ops@example.com'");
    ASSERT_EQ(user_.size(), 36u) << user_;
    s_->Sql("INSERT INTO provider_configs (id, created_at, updated_at, tlp, archived, provider, api_key, base_url, "
            "model_map, last_test_ok, provider_config_tenant) SELECT '5d1c0f8e-2b7a-4f3e-8a61-0c9d7e6b5a41', "
            "created_at, updated_at, tlp, archived, 'openai', 'sk-test', '" + model_.Base() +
            "', '{\\\"balanced\\\":\\\"gpt-5\\\",\\\"best\\\":\\\"gpt-5\\\"}', false, id FROM tenants WHERE id = '" +
            tenant_ + "'");
    from_ = Node(json{{"type_name", "nbi"}, {"properties", {{"value", "bad.example"}, {"indicator_type", "domain"}}}});
    to_ = Node(json{{"type_name", "cluster"}, {"properties", {{"name", "Harbour Fox"}}}});
  }
  std::string Node(const json& body) {
    probe::Reply r = s_->Do("POST", "/api/v1/graph/nodes", admin_, body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // The model links the two nodes, then answers.
  void ScriptLink() {
    const json args = {{"from_id", from_}, {"to_id", to_}, {"edge_type", "forms"}};
    const json call = {{"choices", {{{"message", {{"content", ""}, {"tool_calls", {{{"id", "c1"}, {"type", "function"},
        {"function", {{"name", "link_evidence"}, {"arguments", args.dump()}}}}}}}}}}}};
    const json answer = {{"links", json::array()}, {"summary", "One forms edge from the domain to its cluster."}};
    const json done = {{"choices", {{{"message", {{"content", answer.dump()}}}}}}};
    model_.Script({Reply::Json(call.dump()), Reply::Json(done.dump())});
  }
  json Dispatch(const std::string& as = "") {
    probe::Reply r = s_->Do("POST", "/__e2e/skills/dispatch", {},
                            json{{"user_id", as.empty() ? user_ : as}, {"skill", "auto-link"}, {"scopes", {"graph:write"}},
                                 {"input", {{"node_ids", {from_}}}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = json::parse(r.body, nullptr, false).value("run_id", "");
    json run;
    EXPECT_TRUE(Eventually([&] {
      run = json::parse(s_->Do("GET", "/__e2e/skills/runs/" + id).body, nullptr, false);
      const std::string st = run.value("status", "");
      return st == "done" || st == "blocked" || st == "cancelled";
    })) << run.dump();
    run["id"] = id;
    return run;
  }
  FakeModel model_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
  std::string tenant_, user_, from_, to_;
};

TEST_P(SkillRunsE2E, AModelsEdgeIsStagedThenCommittedUnderAutoApproval) {
  Start(true);
  ScriptLink();
  json run = Dispatch();
  ASSERT_EQ(run["status"], "done") << run.dump();
  ASSERT_EQ(run["pending_writes"].size(), 1u) << run.dump();
  EXPECT_EQ(run["pending_writes"][0],
            (json{{"kind", "edge"}, {"tool", "link_evidence"}, {"type_name", "forms"}, {"from_id", from_},
                  {"to_id", to_}, {"confidence", "moderate"}, {"label", "forms: " + from_ + " -> " + to_}}));
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "0") << "staged, not written";
  EXPECT_NE(run["tool_calls"][0]["output"].get<std::string>().find("staged_for_confirmation"), std::string::npos)
      << run.dump();
  const auto& requests = model_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");

  s_->Sql("INSERT INTO skill_policies (id, created_at, updated_at, tlp, archived, skill_name, auto_approve_writes, "
          "skill_policy_tenant) SELECT '7a1c0f8e-2b7a-4f3e-8a61-0c9d7e6b5a42', created_at, updated_at, tlp, archived, "
          "'auto-link', true, id FROM tenants WHERE id = '" + tenant_ + "'");
  ScriptLink();
  run = Dispatch();
  ASSERT_EQ(run["status"], "done") << run.dump();
  EXPECT_TRUE(run["pending_writes"].empty()) << run.dump();
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "1");
  const std::string prov = s_->Sql("SELECT provenance FROM immutable_ledger_entries WHERE resource_type = 'GraphEdge'");
  json p = json::parse(prov, nullptr, false);
  ASSERT_TRUE(p.is_object()) << prov;
  EXPECT_EQ(p.size(), 6u) << prov;
  EXPECT_EQ(p["run_id"], run["id"]);
  EXPECT_EQ(p["skill_name"], "auto-link");
  EXPECT_EQ(p["provider"], "openai");
}

// The provider's key is sealed under a key derived from the signing key: a
// rotation re-seals it, and a start after a rotation whose re-seal never ran
// re-seals it from the key the rotation archived.
TEST_P(SkillRunsE2E, TheProvidersKeyOpensAfterSigningRotations) {
  Start(true);
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();  // seals the plain key
  admin_ = SignIn(*s_);
  const auto key = [&] { return s_->Sql("SELECT api_key FROM provider_configs"); };
  const auto used = [&] {
    ScriptLink();
    const json run = Dispatch();
    EXPECT_EQ(run["status"], "done") << run.dump();
    const auto& requests = model_.Requests();
    return requests.empty() ? std::string() : requests.back().headers.at("authorization");
  };
  const std::string first = key();
  ASSERT_EQ(first.rfind("nqenc:v1:", 0), 0u) << first;

  probe::Reply r = s_->Do("POST", "/api/v1/identity/rotate/signing/", admin_);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string second = key();
  EXPECT_EQ(second.rfind("nqenc:v1:", 0), 0u) << second;
  EXPECT_NE(second, first) << "re-sealed under the new key";
  EXPECT_EQ(used(), "Bearer sk-test");

  // As if the re-seal of a second rotation had failed: the row still holds
  // the key sealed under the key that rotation archived.
  // (Rotations of one key type are at least a second apart.)
  ASSERT_TRUE(Eventually([&] {
    r = s_->Do("POST", "/api/v1/identity/rotate/signing/", admin_);
    return r.status != 409;
  }));
  ASSERT_EQ(r.status, 201) << r.body;
  s_->Sql("UPDATE provider_configs SET api_key = '" + second + "'");
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  EXPECT_NE(s_->process().Stderr().find("provider api_key re-sealing: re-sealed 1 key(s) under the signing key in force"),
            std::string::npos)
      << s_->process().Stderr();
  EXPECT_NE(key(), second);
  admin_ = SignIn(*s_);
  EXPECT_EQ(used(), "Bearer sk-test");
}

// Two confirmations of one run at once: the run is claimed before anything is
// written, so one commits the staged edge and the other is refused.
TEST_P(SkillRunsE2E, ConcurrentConfirmationsWriteOnce) {
  Start(true);
  ScriptLink();
  json run = Dispatch();
  ASSERT_EQ(run["status"], "done") << run.dump();
  const std::string path = "/__e2e/skills/runs/" + run["id"].get<std::string>() + "/confirm";
  const std::string body = json{{"user_id", user_}}.dump();
  probe::Reply a, b;
  std::thread t1([&] { a = s_->Do("POST", path, {}, body); });
  std::thread t2([&] { b = s_->Do("POST", path, {}, body); });
  t1.join();
  t2.join();
  std::multiset<int> statuses = {a.status, b.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << a.body << " | " << b.body;
  const probe::Reply& won = a.status == 200 ? a : b;
  json result = json::parse(won.body, nullptr, false);
  ASSERT_EQ(result["edges"].size(), 1u) << won.body;
  EXPECT_EQ(result["edges"][0]["from_id"], from_);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "1");
  EXPECT_EQ(s_->Do("POST", path, {}, body).status, 409) << "a later confirmation is refused too";
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM immutable_ledger_entries WHERE resource_type = 'GraphEdge'"), "1");
}

// A model writes only with the rights of a user who may write the graph: a
// read-only member's run under automatic approval writes nothing, and a
// read-only member cannot confirm another run's staged write.
TEST_P(SkillRunsE2E, AReadOnlyMembersRightsCommitNothing) {
  Start(true);
  const std::string reader = "00000000-0000-4000-8000-0000000000d1";
  AddOperator(*s_, reader, "reader@example.com");
  s_->Sql("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, "
          "role_assignment_user) SELECT '10000000-0000-4000-8000-0000000000d1', created_at, updated_at, tlp, archived, "
          "'org_read', '" + tenant_ + "', 'r', id FROM users WHERE id = '" + reader + "'");
  ScriptLink();
  json staged = Dispatch();
  ASSERT_EQ(staged["pending_writes"].size(), 1u) << staged.dump();
  const std::string confirm = "/__e2e/skills/runs/" + staged["id"].get<std::string>() + "/confirm";
  probe::Reply r = s_->Do("POST", confirm, {}, json{{"user_id", reader}}.dump());
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("write permission required"), std::string::npos) << r.body;
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "0");

  s_->Sql("INSERT INTO skill_policies (id, created_at, updated_at, tlp, archived, skill_name, auto_approve_writes, "
          "skill_policy_tenant) SELECT '7a1c0f8e-2b7a-4f3e-8a61-0c9d7e6b5a42', created_at, updated_at, tlp, archived, "
          "'auto-link', true, id FROM tenants WHERE id = '" + tenant_ + "'");
  ScriptLink();
  const json denied = Dispatch(reader);
  ASSERT_FALSE(denied["tool_calls"].empty()) << denied.dump();
  EXPECT_NE(denied["tool_calls"][0].dump().find("write permission required"), std::string::npos) << denied.dump();
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "0");

  // The staged run is still there for an analyst who may write.
  r = s_->Do("POST", confirm, {}, json{{"user_id", user_}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "1");
}

// An ingest run: the model fetches the post (HTML reduced to text), proposes
// three indicators, one already known, and two clusters; the tenant's
// automatic approval commits it once the run is done, and a confirmation
// after that is refused.
TEST_P(SkillRunsE2E, AnIngestProposalIsCommittedAutomaticallyOnce) {
  FakeModel page;
  Reply post = Reply::Json("<html><body><script>x()</script><p>Fox &amp; friends</p><p>c2 at bad[.]example</p></body></html>");
  post.content_type = "text/html";
  page.Script({post});
  // A proxy named by the environment would dial the addresses the guard
  // checked in its own name: the guarded client goes past it.
  FakeModel proxy;
  Start(true, proxy.Base());
  const json fetch = {{"url", page.Base() + "/post"}};
  const json call = {{"choices", {{{"message", {{"content", ""}, {"tool_calls", {{{"id", "c1"}, {"type", "function"},
      {"function", {{"name", "fetch_url"}, {"arguments", fetch.dump()}}}}}}}}}}}};
  const json proposal = {
      {"source_url", page.Base() + "/post"},
      {"summary", "The post ties two domains and an address to the Fox group and its loader."},
      {"indicators", {{{"type", "domain"}, {"value", "bad.example"}, {"confidence", "high"}, {"already_known", true}},
                      {{"type", "domain"}, {"value", "c2.example"}, {"confidence", "high"}, {"cluster", "Loader"}},
                      {{"type", "ipv4"}, {"value", "203.0.113.5"}, {"confidence", "medium"}}}},
      {"clusters", {{{"name", "Loader"}, {"kind", "malware_family"}}, {{"name", "Fox"}, {"kind", "threat_group"}}}},
      {"evidence", {{"tlp", "green"}}}};
  const json answer = {{"choices", {{{"message", {{"content", proposal.dump()}}}}}}};
  const json verdict = {{"choices", {{{"message", {{"content", R"({"pass":true,"reason":"coherent"})"}}}}}}};
  model_.Script({Reply::Json(call.dump()), Reply::Json(answer.dump()), Reply::Json(verdict.dump())});

  probe::Reply r = s_->Do("POST", "/__e2e/skills/dispatch", {},
                          json{{"user_id", user_}, {"skill", "ingest-osint-blog"}, {"auto_approve_ingest", true},
                               {"input", {{"url", page.Base() + "/post"}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body).value("run_id", "");
  (void)Eventually([&] {
    const std::string st = json::parse(s_->Do("GET", "/__e2e/skills/runs/" + id).body, nullptr, false).value("status", "");
    return st == "blocked" || st == "cancelled" || s_->Sql("SELECT count(*) FROM graph_edges") == "3";
  }, std::chrono::seconds(60));
  ASSERT_EQ(s_->Sql("SELECT count(*) FROM graph_edges"), "3") << s_->Do("GET", "/__e2e/skills/runs/" + id).body;
  json run = json::parse(s_->Do("GET", "/__e2e/skills/runs/" + id).body);
  EXPECT_EQ(run["status"], "done");
  const std::string fetched = run["tool_calls"][0]["output"];
  EXPECT_NE(fetched.find("Fox & friends\\nc2 at bad[.]example"), std::string::npos) << fetched;
  EXPECT_EQ(fetched.find("x()"), std::string::npos) << fetched;
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes WHERE tlp = 'green' AND type_name IN ('nbi', 'cluster')"), "4")
      << "bad.example was already known";
  // c2.example forms Loader, the address forms the main cluster Fox, and Loader relates to Fox.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'forms'"), "2");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges WHERE type_name = 'related_to'"), "1");
  EXPECT_EQ(s_->Do("POST", "/__e2e/skills/runs/" + id + "/confirm", {}, json{{"user_id", user_}}.dump()).status, 409);
  EXPECT_TRUE(proxy.Requests().empty()) << "the model service and the page were dialled directly";
}

TEST_P(SkillRunsE2E, ATenantsModelAddressOnLoopbackIsRefusedWithoutTheOperatorsRanges) {
  Start(false);
  ScriptLink();
  json run = Dispatch();
  EXPECT_EQ(run["status"], "blocked") << run.dump();
  EXPECT_NE(run["error"].get<std::string>().find("refused"), std::string::npos) << run.dump();
  EXPECT_TRUE(model_.Requests().empty()) << "the guarded client never dials it";
}

INSTANTIATE_TEST_SUITE_P(Backends, SkillRunsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
