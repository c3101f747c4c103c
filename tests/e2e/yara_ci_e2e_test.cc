// The CI of submitted YARA rules against the fake code host on both
// databases: the commit with its exact headers and body, the outcomes of
// scripted check runs (success, failure, pending, error), the existing
// file's sha and the conflict retry, a refused commit's text (without the
// token), no CI when unconfigured or for another engine, and the runs a
// restart interrupted; with the message bus, the validation request a green
// run leaves in the outbox and the validator's answer.
#include "bounty_e2e.h"
#include "bus_database.h"
#include "fake_codehost.h"
#include "fake_validator.h"

namespace nq::e2e {
namespace {

// Configure saves this token, the commit is expected to carry it as a Bearer header, and one test
// puts it into a refusal's text to see it redacted, so these places have to share one constant.
constexpr const char* kToken = "ghp_e2e_secret_token";

// The default of 100 ms lets a run complete well before the 1500 ms limit that ServerEnv sets.
json CheckRunOf(const std::string& name, const std::string& conclusion, int done_ms = 100) {
  return json{{"name", name}, {"conclusion", conclusion}, {"start_ms", 0}, {"done_ms", done_ms}};
}
// The argument changes just the first run: Required("action_required") is one bad run beside two
// good ones. The order matters as well, because a test attaches annotations by index, and index 1
// is "False Positives".
json Required(const std::string& conclusion = "success") {
  return json::array({CheckRunOf("Rules Analysis", conclusion), CheckRunOf("False Positives", "success"),
                      CheckRunOf("False Negatives", "success")});
}

// A test scripts the host's runs, submits a rule through the API, waits in Ended for the outcome
// in the database, and then checks both the stored summary and the requests that the host
// recorded.
class YaraCIE2E : public MarketTest {
 protected:
  // The fake host is a member, so it exists and has its address before SetUp runs. The short tick
  // and limit (1500 / 50 = 30 ticks) keep a run that never completes from holding up the suite.
  Env ServerEnv() const override {
    return {{"NQDB_YARA_CI_BASE_URL", host_.URL()},
            {"NQDB_E2E_YARA_CI_TICK_MS", "50"},
            {"NQDB_E2E_YARA_CI_LIMIT_MS", "1500"}};
  }
  void SetUp() override {
    // Checked before the server is set up, so a fake host that did not come up fails here and not
    // later as a puzzling CI outcome.
    ASSERT_TRUE(host_.ready());
    MarketTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function, so it has
    // to be asked about here; otherwise the calls below would go on without a usable server.
    if (IsSkipped() || HasFatalFailure()) return;
    Balance(tenant_a_, 1000000);
    bounty_ = Post(op_a_, {{"title", "Loader"}});
  }
  // The repository settings, in force from the next start.
  void Configure() {
    probe::Reply r = s_->Do("PUT", "/api/v1/admin/config/", SignIn(*s_),
                            json{{"yara_ci_token", kToken}, {"yara_ci_owner", "acme"}, {"yara_ci_repo", "rules"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
    // The session is made anew against the restarted server, and SubmitRule uses it from here on.
    res_ = SignIn(*s_, "res@example.com");
  }
  // The returned id is the key for everything that follows: Column and Summary look the row up by
  // it, and the committed file is named after it.
  std::string SubmitRule(const std::string& rule, const std::string& engine = "yara") {
    return Submit(res_, bounty_, {{"rule_text", rule}, {"rule_engine", engine}});
  }
  // NULL and the empty string both come back as "", so a test can write "no CI" or "no commit" as
  // a comparison with "" on either database. The cast gives columns of other types the same text
  // form.
  std::string Column(const std::string& id, const std::string& col) {
    return s_->Sql("SELECT coalesce(CAST(" + col + " AS TEXT), '') FROM bounty_responses WHERE id='" + id + "'");
  }
  // Waits until the submission's CI ended; its status.
  std::string Ended(const std::string& id) {
    // The empty status counts as "not ended yet", so waiting here for a submission that gets no CI
    // would run into the timeout; such tests read Column directly. The variable lives outside the
    // lambda so that the last value seen is still there for the failure text and the return value.
    std::string status;
    EXPECT_TRUE(Eventually([&] {
      status = Column(id, "ci_status");
      return status != "" && status != "queued" && status != "running";
    })) << status;
    return status;
  }
  // Parsing without exceptions turns an empty or broken column into a discarded value, so the read
  // itself does not throw.
  json Summary(const std::string& id) { return json::parse(Column(id, "ci_summary"), nullptr, false); }

  FakeCodeHost host_;
  std::string bounty_;
};

TEST_P(YaraCIE2E, AGreenRunIsCommittedWithItsHeadersAndCondensed) {
  Configure();
  json runs = Required();
  // "Lint" is not one of the three required names. It has to appear in the summary all the same,
  // and its neutral conclusion must not spoil the success.
  runs.push_back(CheckRunOf("Lint", "neutral"));
  // Index 1 is "False Positives" here, and by coincidence also in the summary, where sorting by
  // name puts it after "False Negatives".
  runs[1]["annotations"] = json::array({{{"path", "x.yar"}, {"start_line", 3}, {"end_line", 3},
                                         {"annotation_level", "warning"}, {"message", "matches goodware"}}});
  // The runs are scripted before the rule is submitted, because the submission itself sets the CI
  // going.
  host_.Runs(runs);
  const std::string rule = "rule demo { strings: $a = \"evil\" condition: $a }";
  const std::string id = SubmitRule(rule);
  ASSERT_EQ(Ended(id), "success");
  const std::string path = "submissions/" + id + ".yar";
  EXPECT_EQ(Column(id, "ci_path"), path);

  // One commit is two requests on the same path: a GET that asks whether the file exists, then the
  // PUT that writes it. Configure names no branch, yet both the look-up's ref and the commit's
  // branch are "main".
  auto look = host_.Requests("/contents/");
  ASSERT_EQ(look.size(), 2u);
  EXPECT_EQ(look[0]["method"], "GET");
  EXPECT_EQ(look[0]["path"], "/repos/acme/rules/contents/" + path);
  EXPECT_EQ(look[0]["query"], "ref=main");
  const json& put = look[1];
  EXPECT_EQ(put["method"], "PUT");
  // The first element spells out its type because a nested braced list cannot be deduced; the
  // entries after it convert to that same pair.
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"Authorization", std::string("Bearer ") + kToken},
                             {"Accept", "application/vnd.github+json"},
                             {"X-GitHub-Api-Version", "2022-11-28"},
                             {"User-Agent", "nqdb-yaraci/1"},
                             {"Content-Type", "application/json"}}) {
    // A missing header reads as "", so it shows up as a mismatch under its name instead of an
    // exception.
    EXPECT_EQ(put["headers"].value(k, ""), v) << k;
  }
  EXPECT_FALSE(look[0]["headers"].contains("Content-Type")) << "no body, no type";
  const json body = json::parse(put["body"].get<std::string>());
  EXPECT_EQ(body["message"], "nqx: submission " + id);
  EXPECT_EQ(body["branch"], "main");
  EXPECT_EQ(body["content"], probe::Base64(rule));
  EXPECT_FALSE(body.contains("sha")) << "a new file";

  const json sum = Summary(id);
  const std::string sha = Column(id, "ci_commit_sha");
  EXPECT_EQ(sum["overall_status"], "success");
  EXPECT_EQ(sum["commit_sha"], sha);
  EXPECT_EQ(sum["commit_url"], host_.URL() + "/acme/rules/commit/" + sha);
  // A constant can be expected here because the time is taken from the host's answer and not from
  // the server's clock.
  EXPECT_EQ(sum["completed_at"], "2026-01-01T00:01:00Z");
  ASSERT_EQ(sum["checks"].size(), 4u);
  // The runs were scripted as Rules Analysis, False Positives, False Negatives, Lint; the summary
  // has them sorted by name, which makes the indexes below dependable.
  std::vector<std::string> names;
  for (const auto& c : sum["checks"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"False Negatives", "False Positives", "Lint", "Rules Analysis"}));
  EXPECT_EQ(sum["checks"][1]["annotations"][0]["message"], "matches goodware");
  // A run without annotations lacks the key altogether; it does not carry an empty array.
  EXPECT_FALSE(sum["checks"][0].contains("annotations"));
  EXPECT_EQ(Column(id, "svc_job_status"), "") << "no bus, no validation job";
}

TEST_P(YaraCIE2E, ScriptedRunsEndInTheirOutcomes) {
  Configure();
  // The three required runs are green, but "Slow" is still open when the limit is reached, so the
  // outcome is "pending" and not a success. Ended accepts that status as final.
  json pending = Required();
  pending.push_back(json{{"name", "Slow"}, {"start_ms", 0}});  // never completes
  // "skipped" and "neutral" count as good conclusions, so this set ends as a success even though
  // only one run says so.
  json skipped = json::array({CheckRunOf("Rules Analysis", "skipped"), CheckRunOf("False Positives", "neutral"),
                              CheckRunOf("False Negatives", "success")});
  // The second argument ties a script to the rule that contains that marker, so each of the five
  // submissions gets its own runs. "action_required" is expected to end as "failure".
  host_.Runs(Required("action_required"), "case-failure");
  host_.Runs(pending, "case-pending");
  host_.Runs(skipped, "case-skipped");
  host_.Runs(json::array(), "case-none");
  // Required names that never appear: every other run completes, so the
  // limit ends it as a success.
  host_.Runs(json::array({CheckRunOf("Other", "success")}), "case-unnamed");
  struct Case {
    std::string marker, status;
    bool completed_at;
  };
  // completed_at is expected where the outcome rests on completed runs. It is absent for
  // "pending", where one run is still open, and for "error", where there were no runs.
  const std::vector<Case> cases = {{"case-failure", "failure", true},  {"case-pending", "pending", false},
                                   {"case-skipped", "success", true},  {"case-none", "error", false},
                                   {"case-unnamed", "success", true}};
  std::vector<std::string> ids;
  // The marker travels in a trailing YARA comment, which leaves the rule itself valid. All five go
  // in before the first is awaited, so that their waits for the limit can overlap instead of
  // adding up.
  for (const auto& c : cases) ids.push_back(SubmitRule("rule r { condition: true } // " + c.marker));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Ended(ids[i]), cases[i].status) << cases[i].marker;
    const json sum = Summary(ids[i]);
    EXPECT_EQ(sum["overall_status"], cases[i].status) << cases[i].marker;
    EXPECT_EQ(sum.contains("completed_at"), cases[i].completed_at) << cases[i].marker << sum;
  }
  EXPECT_TRUE(Summary(ids[3])["checks"].is_null()) << "no check runs at all";
}

TEST_P(YaraCIE2E, AnExistingFileIsReplacedAndConflictsRetriedWithTheFreshSha) {
  Configure();
  host_.Runs(Required());
  // The look-up reports a file whose sha then no longer matches: the host
  // answers 409 and the write is retried with what the look-up says now.
  host_.Force("contents_get", json::array({{{"status", 200}, {"body", {{"sha", "stale-sha"}}}}}));
  const std::string id = SubmitRule("rule a { condition: true }");
  ASSERT_EQ(Ended(id), "success");
  // The list holds look-ups and writes together, in order: GET with the forced sha, PUT refused
  // with 409, GET again, PUT. That makes four requests, with the writes at 1 and 3. The second
  // look-up finds no file, because the forced answer served one request, so the last write carries
  // no sha.
  auto puts = host_.Requests("/contents/");
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(json::parse(puts[1]["body"].get<std::string>())["sha"], "stale-sha");
  EXPECT_FALSE(json::parse(puts[3]["body"].get<std::string>()).contains("sha"));

  // A refused commit: its text, the start of the answer, never the token.
  host_.Force("put", json::array({{{"status", 422}, {"body", {{"message", std::string("bad token ") + kToken}}}}}));
  const std::string bad = SubmitRule("rule b { condition: true }");
  ASSERT_EQ(Ended(bad), "error");
  // The whole object is compared, so a refused commit must leave no commit_sha, commit_url or
  // checks behind. The error text is the failed step, the HTTP status and the host's answer with
  // the token replaced.
  EXPECT_EQ(Summary(bad),
            json({{"overall_status", "error"},
                  {"error", R"(yaraci PutFile: http 422: {"message": "bad token [redacted]"})"}}));
  EXPECT_EQ(Column(bad, "ci_commit_sha"), "");

  // Rate limited, then let through: the commit waits and goes on.
  host_.Force("put", json::array({{{"status", 429}, {"headers", {{"Retry-After", "0"}}}}}));
  EXPECT_EQ(Ended(SubmitRule("rule c { condition: true }")), "success");
}

TEST_P(YaraCIE2E, NoCIWithoutSettingsOrForAnotherEngine) {
  // Submitted before the settings exist. Configuring and restarting afterwards must not start a CI
  // for it.
  const std::string unconfigured = SubmitRule("rule a { condition: true }");
  Configure();
  // The engine name is matched by its exact case: "YARA" gets no CI where "yara" does.
  const std::string upper = SubmitRule("rule b { condition: true }", "YARA");
  host_.Runs(Required());
  // Something that does not happen cannot be awaited, so this later submission is run to its end
  // first; by then the two earlier ones had their chance to show a status. The two requests
  // counted below are its look-up and its write.
  const std::string done = SubmitRule("rule c { condition: true }");
  ASSERT_EQ(Ended(done), "success");
  EXPECT_EQ(Column(unconfigured, "ci_status"), "");
  EXPECT_EQ(Column(upper, "ci_status"), "");
  EXPECT_EQ(host_.Requests("/contents/").size(), 2u) << "only the configured yara submission";
}

TEST_P(YaraCIE2E, ARestartEndsWhatWasInProgress) {
  Configure();
  const std::string a = SubmitRule("rule a { condition: true }");
  const std::string b = SubmitRule("rule b { condition: true }");
  // Both runs have to be over before their status is overwritten, or a live run could write its
  // own outcome over the planted one. Which outcome they reach does not matter here.
  Ended(a);
  Ended(b);
  s_->Sql("UPDATE bounty_responses SET ci_status='running' WHERE id='" + a + "'");
  s_->Sql("UPDATE bounty_responses SET ci_status='queued' WHERE id='" + b + "'");
  ASSERT_TRUE(s_->Restart());
  for (const auto& id : {a, b}) {
    // Read without waiting: the interrupted runs must already be closed when Restart returns. The
    // earlier summary is replaced as a whole, so no checks of the finished run remain.
    EXPECT_EQ(Column(id, "ci_status"), "error");
    EXPECT_EQ(Summary(id), json({{"overall_status", "error"}, {"error", "interrupted by restart"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, YaraCIE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The same server with the message bus on its own PostgreSQL database.
class YaraCIBusE2E : public YaraCIE2E {
 protected:
  Env ServerEnv() const override {
    Env env = YaraCIE2E::ServerEnv();
    // Without a bus database the variable is left out, and the server starts as it does for the
    // base fixture.
    if (busdb_) env.emplace_back("WYRT_BUS_DSN", busdb_->dsn());
    return env;
  }
  void SetUp() override {
    // Must come before the base SetUp, because ServerEnv reads the DSN from this object when the
    // server is started.
    if (BackendServer::Available("postgres")) busdb_ = std::make_unique<BusDatabase>();
    YaraCIE2E::SetUp();
  }
  // The order matters: the validator and the server both use the bus database, so they have to be
  // gone before it is dropped.
  void TearDown() override {
    validator_.reset();
    s_.reset();
    busdb_.reset();
  }
  std::unique_ptr<BusDatabase> busdb_;
  std::unique_ptr<FakeValidator> validator_;
};

// A green run of a bounty with an artifact: one sealed outbox row, the job id
// derived from the submission, "queued", then the validator's status.
TEST_P(YaraCIBusE2E, AGreenRunLeavesOneValidationRequestInTheOutbox) {
  Configure();
  host_.Runs(Required());
  // The artifact is uploaded before the rule, because the validation request carries its object
  // key and password.
  ASSERT_EQ(Upload(op_a_, bounty_, ArtifactForm("file", "sample.bin", "MZ sample")).status, 201);
  const json art = Body(Call(op_a_, "GET", "/bounty/" + bounty_ + "/artifact/"));
  const std::string password = art.value("password", "");
  ASSERT_FALSE(password.empty()) << art;
  const std::string rule = "rule demo { strings: $a = \"evil\" condition: $a }";
  const std::string id = SubmitRule(rule);
  ASSERT_EQ(Ended(id), "success");
  // The job status is awaited separately, as it may follow the CI's success a little later. No
  // validator runs yet, so "queued" holds still while the outbox row is examined.
  ASSERT_TRUE(Eventually([&] { return Column(id, "svc_job_status") == "queued"; })) << s_->process().Stderr();
  EXPECT_EQ(Column(id, "svc_job_id"), JobIDOf(id));
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM outboxes WHERE topic = 'bounty_validation.request'"), "1");
  // position yields 0 when nothing is found. The payload is binary, so the password is converted
  // to bytes before the search.
  EXPECT_EQ(s_->Sql("SELECT position(convert_to('" + password + "', 'UTF8') IN payload) FROM outboxes"), "0")
      << "the payload is sealed at rest";

  validator_ = std::make_unique<FakeValidator>(busdb_->dsn());
  ASSERT_TRUE(Eventually([&] { return Column(id, "svc_job_status") == "passed"; })) << s_->process().Stderr();
  const auto reqs = validator_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The expected order is not alphabetical, so this pins the order of the fields in the message as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : reqs[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"submission_id", "bounty_id", "engine", "rule_text", "artifact_key",
                                            "artifact_password"}));
  EXPECT_EQ(reqs[0]["submission_id"], id);
  EXPECT_EQ(reqs[0]["bounty_id"], bounty_);
  EXPECT_EQ(reqs[0]["engine"], "yara");
  EXPECT_EQ(reqs[0]["rule_text"], rule);
  EXPECT_EQ(reqs[0]["artifact_key"], art.value("object_key", ""));
  EXPECT_EQ(reqs[0]["artifact_password"], password);
  EXPECT_EQ(s_->process().Stderr().find(password), std::string::npos) << "no payload in the log";
}

// PostgreSQL only, since the fixture puts the bus on a database of that kind.
INSTANTIATE_TEST_SUITE_P(Bus, YaraCIBusE2E, ::testing::Values("postgres"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
