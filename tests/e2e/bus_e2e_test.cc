// The message bus of a running nqdb: its start-up lines, a validation request
// through the outbox, the bus and a fake validation service back to the
// submission, an outage of the bus database, a restart mid-stream, and a
// refused result holding back the later ones.
#include "e2e_backend.h"
#include "bus_database.h"
#include "fake_validator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace nq::e2e {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class BusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BackendServer::Available("postgres")) {
      if (NqPgRequired()) GTEST_FAIL() << "NQ_TEST_PG_DSN is not set but required";
      GTEST_SKIP() << "NQ_TEST_PG_DSN is not set";
    }
    busdb_ = std::make_unique<BusDatabase>();
    server_ = std::make_unique<BackendServer>("postgres", std::vector<std::string>{},
                                              Env{{"WYRT_BUS_DSN", busdb_->dsn()}});
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    validator_ = std::make_unique<FakeValidator>(busdb_->dsn());
  }
  void TearDown() override {
    validator_.reset();
    server_.reset();
    busdb_.reset();
  }

  // A bounty response row; its id.
  std::string NewSubmission() {
    const std::string id = Uuid::New().String();
    server_->Sql("INSERT INTO bounty_responses (id, created_at, updated_at, submission, submitted_at, decision_at, "
                 "payout_reference, quality_score, risk_assessment, confidence_level, svc_job_status, svc_job_id) VALUES ('" +
                 id + "', now(), now(), 'rule', now(), now(), '', 0, 0, 0, 'queued', '" + JobIDOf(id) + "')");
    return id;
  }
  // A validation request as the client writes it into the outbox.
  void Enqueue(const std::string& submission) {
    const std::string body = R"({"submission_id":")" + submission +
                             R"(","bounty_id":"5f0a0c1e-2b7d-4c1a-8e3f-9d6b7a2c4e11","engine":"yara","rule_text":"rule x {}","artifact_key":"k","artifact_password":"pw"})";
    std::string hex;  // the shell's quoting leaves hex digits alone
    for (unsigned char c : body) hex += fmt::format("{:02x}", c);
    server_->Sql("INSERT INTO outboxes (id, created_at, updated_at, topic, payload, scheduled_for) VALUES ('" +
                 Uuid::New().String() + "', now(), now(), 'bounty_validation.request', decode('" + hex +
                 "', 'hex'), now())");
  }
  std::string Status(const std::string& submission) {
    return server_->Sql("SELECT svc_job_status FROM bounty_responses WHERE id = '" + submission + "'");
  }
  bool AllPassed(const std::vector<std::string>& subs) {
    return std::all_of(subs.begin(), subs.end(), [&](const std::string& s) { return Status(s) == "passed"; });
  }
  std::string AllStderr() { return stderr_before_ + server_->process().Stderr(); }

  std::unique_ptr<BusDatabase> busdb_;
  std::unique_ptr<BackendServer> server_;
  std::unique_ptr<FakeValidator> validator_;
  std::string stderr_before_;
};

TEST(BusStartup, WithoutABusDatabaseTheBusIsOff) {
  for (const std::string backend : {"sqlite", "postgres"}) {
    if (!BackendServer::Available(backend)) continue;
    BackendServer server(backend);
    ASSERT_TRUE(server.ready()) << backend;
    EXPECT_TRUE(Eventually([&] {
      return server.process().Stderr().find(
                 "level=INFO msg=\"nq-bus disabled (WYRT_BUS_DSN unset) — HTTP svcclient path is canonical\"") !=
             std::string::npos;
    })) << backend << server.process().Stderr();
    EXPECT_EQ(server.process().Stderr().find("nq-bus active"), std::string::npos);
  }
}

TEST(BusStartup, ABusDatabaseThatCannotBeUsedLeavesTheBusOff) {
  const uint16_t closed = FreePort();  // nothing listens there
  struct Case {
    std::string dsn, line;
  };
  for (const Case& c : std::vector<Case>{
           {"host=127.0.0.1 port=" + std::to_string(closed) + " dbname=x connect_timeout=2",
            "level=WARN msg=\"wyrt bus ping failed; bus disabled\" err="},
           {"host='unterminated", "level=WARN msg=\"wyrt bus DSN open failed; bus disabled\" err="},
           // A password pasted without its key: the error must not echo it.
           {"host=127.0.0.1 s3cr3t-pw", "level=WARN msg=\"wyrt bus DSN open failed; bus disabled\" err="},
       }) {
    BackendServer server("sqlite", {}, Env{{"WYRT_BUS_DSN", c.dsn}});
    ASSERT_TRUE(server.ready()) << c.dsn;
    EXPECT_TRUE(Eventually([&] { return server.process().Stderr().find(c.line) != std::string::npos; }))
        << c.dsn << server.process().Stderr();
    EXPECT_EQ(server.process().Stderr().find("nq-bus active"), std::string::npos);
    EXPECT_EQ(server.process().Stderr().find("s3cr3t-pw"), std::string::npos) << server.process().Stderr();
  }
}

TEST_F(BusE2E, StartupLinesAndARequestAnsweredThroughTheBus) {
  EXPECT_TRUE(Eventually([&] { return AllStderr().find("msg=\"nq-bus active\" dsn_set=true") != std::string::npos; }));
  const std::string err = AllStderr();
  for (const char* line : {"msg=\"bus: active\" component=nq-bus", "msg=\"bus: relay started\" component=nq-bus poll=1s batch=50",
                           "msg=\"bus: subscriber started\" component=nq-bus topic=bounty_validation.result group=nq-backend-bv-result",
                           "level=INFO msg=\"bv result subscriber active\""}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  const std::string sub = NewSubmission();
  Enqueue(sub);
  ASSERT_TRUE(Eventually([&] { return Status(sub) == "passed"; })) << AllStderr();
  auto reqs = validator_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["submission_id"], sub);
  EXPECT_EQ(reqs[0]["artifact_password"], "pw");
  EXPECT_EQ(server_->Sql("SELECT count(*) FROM outboxes WHERE sent_at IS NOT NULL AND attempts = 0"), "1");
  EXPECT_NE(AllStderr().find("msg=\"bv result applied\" submission_id=" + sub + " status=passed"), std::string::npos);
}

TEST_F(BusE2E, RowsWaitOutAnOutageWithBackOffAndAreDelivered) {
  ASSERT_TRUE(Eventually([&] { return AllStderr().find("nq-bus active") != std::string::npos; }));
  busdb_->SetDown(true);
  const std::string sub = NewSubmission();
  Enqueue(sub);
  // Two failed forwards, the second one back-off later than the first.
  ASSERT_TRUE(Eventually([&] { return server_->Sql("SELECT attempts FROM outboxes") == "2"; })) << AllStderr();
  EXPECT_EQ(server_->Sql("SELECT scheduled_for > updated_at FROM outboxes"), "t");
  EXPECT_EQ(server_->Sql("SELECT last_error <> '' FROM outboxes"), "t");
  // One line per failed try; a third try may already be under way (its line
  // comes before its row is updated), so each try's own line is counted.
  const std::string row = server_->Sql("SELECT id FROM outboxes");
  for (const char* attempt : {"1", "2"}) {
    EXPECT_EQ(Count(AllStderr(), "msg=\"bus: forward failed\" component=nq-bus topic=bounty_validation.request outbox_id=" + row +
                                     " attempts=" + attempt + " err="),
              1u)
        << attempt << "\n" << AllStderr();
  }
  busdb_->SetDown(false);
  ASSERT_TRUE(Eventually([&] { return Status(sub) == "passed"; }, std::chrono::seconds(60))) << AllStderr();
  EXPECT_EQ(server_->Sql("SELECT attempts >= 2 AND sent_at IS NOT NULL FROM outboxes"), "t");
  EXPECT_EQ(validator_->Requests().size(), 1u);
}

TEST_F(BusE2E, ARestartMidStreamLosesNothingAndAppliesEachResultOnce) {
  ASSERT_TRUE(Eventually([&] { return AllStderr().find("nq-bus active") != std::string::npos; }));
  // A service that takes its time, so results are still coming while nqdb is down.
  validator_.reset();
  validator_ = std::make_unique<FakeValidator>(busdb_->dsn(), std::chrono::milliseconds(40));
  std::vector<std::string> subs;
  for (int i = 0; i < 30; ++i) subs.push_back(NewSubmission());
  for (int i = 0; i < 15; ++i) Enqueue(subs[i]);
  ASSERT_TRUE(Eventually([&] { return Count(AllStderr(), "msg=\"bv result applied\"") >= 3; })) << AllStderr();
  EXPECT_EQ(server_->process().Stop(SIGTERM), 0);
  stderr_before_ = server_->process().Stderr();  // the next start empties the file
  ASSERT_TRUE(server_->Restart());
  for (int i = 15; i < 30; ++i) Enqueue(subs[i]);
  ASSERT_TRUE(Eventually([&] { return AllPassed(subs); }, std::chrono::seconds(60))) << AllStderr();

  std::set<std::string> handled;
  for (const auto& r : validator_->Requests()) handled.insert(r["submission_id"].get<std::string>());
  EXPECT_EQ(handled.size(), 30u);
  EXPECT_EQ(validator_->Requests().size(), 30u);  // after deduplication, each once
  EXPECT_EQ(server_->Sql("SELECT count(*) FROM outboxes WHERE sent_at IS NULL"), "0");
  const std::string err = AllStderr();
  for (const auto& s : subs) EXPECT_EQ(Count(err, "msg=\"bv result applied\" submission_id=" + s), 1u) << s;
}

TEST_F(BusE2E, ARefusedResultHoldsBackLaterOnesUntilAccepted) {
  ASSERT_TRUE(Eventually([&] { return AllStderr().find("nq-bus active") != std::string::npos; }));
  const std::string a = NewSubmission(), b = NewSubmission();
  // The update of `a` fails while this check stands, so its result is refused.
  server_->Sql("ALTER TABLE bounty_responses ADD CONSTRAINT no_poison CHECK (svc_job_status IS DISTINCT FROM 'poison')");
  ASSERT_TRUE(validator_->PublishResult(a, "poison", "r-a").ok());
  ASSERT_TRUE(validator_->PublishResult(b, "passed", "r-b").ok());
  ASSERT_TRUE(Eventually([&] { return Count(AllStderr(), "msg=\"bus: handler returned error — nacking\"") >= 3; }))
      << AllStderr();
  EXPECT_EQ(Status(b), "queued");  // offered only after `a` is accepted
  EXPECT_NE(AllStderr().find("topic=bounty_validation.result group=nq-backend-bv-result msg_id="), std::string::npos);
  server_->Sql("ALTER TABLE bounty_responses DROP CONSTRAINT no_poison");
  ASSERT_TRUE(Eventually([&] { return Status(b) == "passed"; })) << AllStderr();
  EXPECT_EQ(Status(a), "poison");
}

// Only the result of the job a submission waits on is applied: one of another
// job is logged and acknowledged, as are nil and malformed messages, and a
// later result of the right job still lands.
TEST_F(BusE2E, AResultOfAnotherJobIsIgnoredAndMalformedOnesDropped) {
  const std::string sub = NewSubmission();
  ASSERT_TRUE(validator_->PublishResult(sub, "stale", "r-stale", Uuid::New().String()).ok());
  ASSERT_TRUE(validator_->PublishResult(Uuid().String(), "nil", "r-nil").ok());
  ASSERT_TRUE(validator_->PublishRaw(R"({"submission_id":12,"status":"x"})", "r-bad").ok());
  ASSERT_TRUE(validator_->PublishResult(sub, "passed", "r-ok").ok());
  ASSERT_TRUE(Eventually([&] { return Status(sub) == "passed"; })) << AllStderr();
  const std::string err = AllStderr();
  EXPECT_NE(err.find("msg=\"bv result subscriber: stale job_id ignored\" submission_id=" + sub), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"bv result subscriber: nil submission_id\""), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"bv result subscriber: drop malformed\""), std::string::npos) << err;
  EXPECT_EQ(server_->Sql("SELECT svc_job_id FROM bounty_responses WHERE id = '" + sub + "'"), JobIDOf(sub));
}

}  // namespace
}  // namespace nq::e2e
