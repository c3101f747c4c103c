// The validation-service client over the outbox, and the receiver of its
// results.
#include "bus_fixture.h"
#include "data/gen/bounty_response.h"
#include "data/gen/outbox.h"
#include "svcclient/client.h"
#include "svcclient/results.h"

#include <gtest/gtest.h>

namespace nq::svcclient {
namespace {

using data::testing::DataTest;
using bus::testing::LogCapture;

// Exercises the two halves of the validation exchange against a test database: requests going out
// as outbox rows, and results coming back onto bounty responses. Enqueue calls go through a
// publisher built on the fixture's bus, and the tests read the rows back through client_. Results
// skip the bus: the handler is called directly with messages built by hand, so each outcome can be
// checked as soon as the call returns. A job id computed from the submission's id ties a result to
// its row, and an outbox id in the metadata tells a redelivery from a new result.
const Uuid kSubmission = Uuid::MustParse("0b7c3a52-7a8e-4d4f-9a39-2f7f1b3f1c11");
const Uuid kBounty = Uuid::MustParse("5f0a0c1e-2b7d-4c1a-8e3f-9d6b7a2c4e11");

class SvcClientTest : public DataTest {
 protected:
  // The base runs first because the bus is built over the client_ it provides.
  void SetUp() override {
    DataTest::SetUp();
    bus_ = bus::Bus::New(&client_, nullptr, workers_).value();
    client_bus_ = std::make_shared<BusClient>(std::make_shared<OutboxPublisher>(*bus_), "nq-backend");
  }
  // Oldest first, so rows[0] is the row of the earliest enqueue.
  std::vector<std::shared_ptr<data::Outbox>> Rows() {
    return client_.Outbox().Query().Order(data::outbox::CreatedAt.Asc()).All(ctx_).value();
  }
  std::shared_ptr<data::BountyResponse> Response(const std::string& status) {
    return client_.BountyResponse()
        .Create()
        .SetSubmission("rule")
        .SetSubmittedAt(Time::Now())
        .SetDecisionAt(Time())
        .SetPayoutReference("")
        .SetQualityScore(0)
        .SetRiskAssessment(0)
        .SetConfidenceLevel(0)
        .SetSvcJobStatus(status)
        .Save(ctx_)
        .value();
  }
  // Reads the row again from the database, since the pointer returned by Response does not follow
  // what the handler stores later.
  std::string StatusOf(const Uuid& id) { return client_.BountyResponse().Get(ctx_, id).value()->SvcJobStatus; }

  // Members are destroyed in reverse order, so the scheduler handed to the bus outlives both the
  // bus and the client built on it.
  scheduler::Scheduler workers_;
  std::unique_ptr<bus::Bus> bus_;
  std::shared_ptr<BusClient> client_bus_;
};

TEST_P(SvcClientTest, EnqueueWritesOneOutboxRowPerCallUnderOneJobID) {
  // Each id is left nil in turn while the other is set; both give the same error, and neither call
  // may leave a row behind.
  EnqueueInput in{kSubmission, Uuid(), "yara", "rule x {}", "blobs/a.zip", "pw", "", ""};
  EXPECT_EQ(client_bus_->Enqueue(ctx_, in).error().Message(), "submission_id and bounty_id required");
  in.BountyID = kBounty;
  in.SubmissionID = Uuid();
  EXPECT_EQ(client_bus_->Enqueue(ctx_, in).error().Message(), "submission_id and bounty_id required");
  EXPECT_TRUE(Rows().empty());

  in.SubmissionID = kSubmission;
  auto a = client_bus_->Enqueue(ctx_, in).value();
  auto b = client_bus_->Enqueue(ctx_, in).value();
  // The literal pins how the id is computed. Enqueueing the same input twice writes two rows but
  // gives one id, so the repeats can be recognised as the same job.
  EXPECT_EQ(a.ID, Uuid::MustParse("0a459486-2d71-54fd-92cc-d7e83dacac5a"));
  EXPECT_EQ(b.ID, a.ID);
  EXPECT_EQ(a.SubmissionID, kSubmission);
  EXPECT_EQ(a.BountyID, kBounty);
  EXPECT_EQ(a.Engine, "yara");
  EXPECT_EQ(a.Status, "queued");
  EXPECT_EQ(a.Attempts, 0);
  EXPECT_FALSE(a.FinishedAt.has_value());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->Topic, "bounty_validation.request");
  EXPECT_EQ(std::string(rows[0]->Payload.begin(), rows[0]->Payload.end()), BusEnqueueEvent(in));

  // An id that was never enqueued still answers "queued" with a nil submission, so a successful
  // Get does not prove that the job exists.
  auto got = client_bus_->Get(ctx_, Uuid::New()).value();
  EXPECT_EQ(got.Status, "queued");
  EXPECT_TRUE(got.SubmissionID.IsNil());
}

TEST(SvcClientEvent, KeysInOrderCallbackLeftOutWhenEmpty) {
  EnqueueInput in{kSubmission, kBounty, "sigma", "r", "k", "p", "", ""};
  // The closing brace is left off so that both expectations can extend the same text. The
  // comparison is on the string, so key order and spacing count.
  const std::string head = R"({"submission_id":"0b7c3a52-7a8e-4d4f-9a39-2f7f1b3f1c11","bounty_id":")" +
                           kBounty.String() + R"(","engine":"sigma","rule_text":"r","artifact_key":"k","artifact_password":"p")";
  EXPECT_EQ(BusEnqueueEvent(in), head + "}");
  in.CallbackURL = "https://x.example/cb";
  in.CallbackIssuer = "nq";
  EXPECT_EQ(BusEnqueueEvent(in), head + R"(,"callback_url":"https://x.example/cb","callback_issuer":"nq"})");
}

TEST(SvcClientSlot, EmptyUntilABusClientIsInstalled) {
  Slot slot;
  EXPECT_EQ(slot.Get(), nullptr);
  auto c = std::make_shared<BusClient>(nullptr, "nq-backend");
  slot.UseBus(c);
  EXPECT_EQ(slot.Get(), c);
}

TEST_P(SvcClientTest, ResultsSetTheStatusOnceAndDropWhatCannotApply) {
  LogCapture log;
  EXPECT_EQ(SubscribeResults(ctx_, nullptr, client_).Message(), "SubscribeResults: bus is nil");
  auto resp = Response("queued");
  // The handler compares a result's job_id with the one on the row, so the row needs the id that
  // the good message below carries.
  ASSERT_TRUE(client_.BountyResponse().UpdateOneID(resp->ID).SetSvcJobID(JobIDOf(resp->ID)).Save(ctx_).ok());
  ResultHandler h(client_);
  // An empty outbox id leaves the metadata key out altogether, which is how the dropped messages
  // below are sent.
  auto msg = [](std::string body, std::string outbox_id) {
    bus::Message m{"m-" + outbox_id, {}, std::move(body)};
    if (!outbox_id.empty()) m.metadata["nq_outbox_id"] = outbox_id;
    return m;
  };
  const std::string ok = R"({"job_id":")" + JobIDOf(resp->ID).String() + R"(","submission_id":")" + resp->ID.String() +
                         R"(","bounty_id":")" + kBounty.String() + R"(","status":"passed","result":{"hits":1}})";
  struct Case {
    std::string body, line;
  };
  // The last case names the right submission and fails on the job id alone. Its mixed array under
  // "result" does not make it malformed.
  for (const Case& c : std::vector<Case>{
           {"not json", "bv result subscriber: drop malformed"},
           {R"({"submission_id":"not-a-uuid","status":"x"})", "bv result subscriber: drop malformed"},
           {R"({"status":"x"})", "bv result subscriber: nil submission_id"},
           {R"({"submission_id":")" + Uuid::New().String() + R"(","status":"x"})", "no such submission"},
           {R"({"job_id":")" + Uuid::New().String() + R"(","submission_id":")" + resp->ID.String() +
                R"(","status":"x","result":[1,"a"]})",
            "bv result subscriber: stale job_id ignored"},
       }) {
    EXPECT_TRUE(h(ctx_, msg(c.body, "")).ok()) << c.body;  // acked: it would never apply
    EXPECT_EQ(log.With({c.line}).empty(), false) << c.body;
  }
  EXPECT_EQ(StatusOf(resp->ID), "queued");

  ASSERT_TRUE(h(ctx_, msg(ok, "o1")).ok());
  EXPECT_EQ(StatusOf(resp->ID), "passed");
  EXPECT_EQ(log.With({"level=INFO", "bv result applied", "submission_id=" + resp->ID.String(), "status=passed"}).size(), 1u);
  // A second delivery of the same outbox row is not applied again.
  ASSERT_TRUE(client_.BountyResponse().UpdateOneID(resp->ID).SetSvcJobStatus("reviewed").Save(ctx_).ok());
  ASSERT_TRUE(h(ctx_, msg(ok, "o1")).ok());
  EXPECT_EQ(StatusOf(resp->ID), "reviewed");
  // The same body under a new outbox id is applied and overwrites "reviewed": repeats are
  // recognised by outbox id, not by content or job.
  ASSERT_TRUE(h(ctx_, msg(ok, "o2")).ok());
  EXPECT_EQ(StatusOf(resp->ID), "passed");
}

NQ_DATA_BACKENDS(SvcClientTest);

}  // namespace
}  // namespace nq::svcclient
