// Runs in flight when the process is killed: the next start marks them
// interrupted, finished at that start, so they neither read "running" for
// ever nor keep refusing the same run, on each database. A skill run is held
// open by a model service that never finishes its answer; an automation run
// by the fixture action "tag" with the argument "hold".
#include "e2e_session.h"
#include "tavik/fake_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <string>

namespace nq::e2e {
namespace {

using nlohmann::json;
using tavik::testing::FakeModel;
using tavik::testing::Reply;

// The entry of `id` in the array `rows`; null when absent.
json Entry(const json& rows, const std::string& id) {
  // A reply without the list gives the caller's default null, which is no array and so ends in the
  // null return below. Each row must be an object, because value() throws on anything else.
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (r.value("id", "") == id) return r;
    }
  }
  return json();
}

// A suite of its own, so that the database list below applies to the skill test alone.
class InterruptedSkillRunE2E : public BackendTest {};

TEST_P(InterruptedSkillRunE2E, ARunKilledInFlightIsInterruptedAfterTheRestart) {
  // Declared before the server and so destroyed after it: the stored base URL keeps answering
  // across the restart.
  FakeModel model;
  Reply stalled = Reply::Json("");
  stalled.end = Reply::End::kStall;
  model.Script({stalled});
  // The /32 admits exactly one address for outbound calls, the loopback one.
  BackendServer s(GetParam(), {"--test", "--outbound-allow-cidrs", "127.0.0.1/32"}, Env{{"NQDB_E2E_SKILLS", "1"}});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  probe::Headers admin = SignIn(s);
  const std::string tenant = s.Sql("SELECT id FROM tenants WHERE signing_public_key IS NOT NULL");
  const std::string user = s.Sql("SELECT id FROM users WHERE email = 'ops@example.com'");
  // The INSERT selects from the tenant's row, so the timestamps and flags take that row's values
  // in the form the database already uses. An empty tenant id would match no row and insert
  // nothing.
  s.Sql("INSERT INTO provider_configs (id, created_at, updated_at, tlp, archived, provider, api_key, base_url, "
        "model_map, last_test_ok, provider_config_tenant) SELECT '5d1c0f8e-2b7a-4f3e-8a61-0c9d7e6b5a41', "
        "created_at, updated_at, tlp, archived, 'openai', 'sk-test', '" + model.Base() +
        "', '{\\\"balanced\\\":\\\"gpt-5\\\",\\\"best\\\":\\\"gpt-5\\\"}', false, id FROM tenants WHERE id = '" +
        tenant + "'");
  probe::Reply made = s.Do("POST", "/api/v1/graph/nodes", admin,
                           json{{"type_name", "nbi"}, {"properties", {{"value", "bad.example"}, {"indicator_type", "domain"}}}}
                               .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string node = json::parse(made.body).value("id", "");
  // Kept in one constant because it is posted twice: the second dispatch has to be the same
  // request for its acceptance to mean anything.
  const json dispatch = {{"user_id", user}, {"skill", "auto-link"}, {"scopes", {"graph:write"}},
                         {"input", {{"node_ids", {node}}}}};
  // Sent without the admin's headers; the user and the scopes travel in the body.
  probe::Reply r = s.Do("POST", "/__e2e/skills/dispatch", {}, dispatch.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body).value("run_id", "");
  // The kill must hit a run that is really at work, so the test waits until the model has been
  // asked. From then on the stalled answer holds the status at "running", and one read of it is
  // enough.
  ASSERT_TRUE(Eventually([&] { return !model.Requests().empty(); })) << "the run never asked the model";
  ASSERT_EQ(s.Sql("SELECT run_status FROM runs WHERE id = '" + id + "'"), "running");

  // SIGKILL cannot be caught, so the dying process has no chance to close the run itself; the new
  // status can only come from the next start.
  ASSERT_TRUE(s.Restart(SIGKILL)) << s.process().Stderr();
  admin = SignIn(s);
  r = s.Do("GET", "/api/v1/runs", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  const json run = Entry(json::parse(r.body, nullptr, false).value("rows", json()), id);
  EXPECT_EQ(run.value("status", ""), "interrupted") << r.body;
  // Only the presence of the time is checked, not its value.
  EXPECT_TRUE(run.contains("finished_at")) << r.body;
  EXPECT_EQ(run.value("error", ""), "interrupted: the server stopped before the run finished") << r.body;
  // Cancelling a run that has ended is answered with 200, not an error, and the body says that
  // nothing was cancelled.
  r = s.Do("POST", "/api/v1/runs/" + id + "/cancel", admin);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"cancelled", false}, {"already_terminal", true}}));

  // The same skill runs again.
  model.Script({Reply::Json(json{{"choices", {{{"message", {{"content", R"({"links":[],"summary":"none"})"}}}}}}}.dump())});
  r = s.Do("POST", "/__e2e/skills/dispatch", {}, dispatch.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string again = json::parse(r.body).value("run_id", "");
  // Either end will do: the point is that the new run gets past "running", not what the skill
  // concludes. The message reads the status again to show where it stuck.
  EXPECT_TRUE(Eventually([&] {
    const std::string st = s.Sql("SELECT run_status FROM runs WHERE id = '" + again + "'");
    return st == "done" || st == "blocked";
  })) << s.Sql("SELECT run_status FROM runs WHERE id = '" + again + "'");
}

INSTANTIATE_TEST_SUITE_P(Backends, InterruptedSkillRunE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

class InterruptedAutomationRunE2E : public BackendTest {};

// The same kill as above for an automation run, plus two further checks: an identical query gets a
// new run, and the interrupted one can be dismissed.
TEST_P(InterruptedAutomationRunE2E, ARunKilledInFlightIsInterruptedAndCanRunAgain) {
  BackendServer s(GetParam(), {"--test"}, Env{}, NQDB_AUTOMATION_FIXTURE_BINARY);
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  probe::Headers admin = SignIn(s);
  json body{{"type_name", "hbi"}, {"properties", {{"value", "h1"}, {"hash_type", "md5"}}}};
  ASSERT_EQ(s.Do("POST", "/api/v1/graph/nodes", admin, body.dump()).status, 201);
  // Captures `admin` by reference, so the second call uses the headers renewed after the restart.
  // EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  auto start = [&] {
    probe::Reply r = s.Do("POST", "/api/v1/graph/query", admin, json{{"query", "auto.tag.hold { hbi }"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("automation", json());
  };
  json a = start();
  ASSERT_EQ(a.value("executed", false), true) << a.dump();
  const std::string id = a.value("run_id", "");
  // The row is polled because the reply to the query need not mean that the action has begun.
  ASSERT_TRUE(Eventually([&] { return s.Sql("SELECT run_status FROM automation_runs WHERE id = '" + id + "'") == "running"; }));

  ASSERT_TRUE(s.Restart(SIGKILL)) << s.process().Stderr();
  admin = SignIn(s);
  probe::Reply r = s.Do("GET", "/api/v1/automation/runs/", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  const json run = Entry(json::parse(r.body, nullptr, false).value("runs", json()), id);
  EXPECT_EQ(run.value("status", ""), "interrupted") << r.body;
  EXPECT_TRUE(run.contains("finished_at")) << r.body;
  // Within the minute that refuses an identical run, an interrupted one does
  // not: it did not do its work.
  a = start();
  EXPECT_EQ(a.value("executed", false), true) << a.dump();
  // A different id shows that a new run was started, not the old one handed back.
  EXPECT_NE(a.value("run_id", ""), id) << a.dump();
  EXPECT_EQ(s.Do("POST", "/api/v1/automation/runs/" + id + "/dismiss/", admin).status, 204);
}

INSTANTIATE_TEST_SUITE_P(Backends, InterruptedAutomationRunE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
