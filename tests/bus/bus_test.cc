// The outbox bus over each local database, with a bus database on PostgreSQL.
#include "bus/bus.h"
#include "bus_fixture.h"
#include "data/gen/outbox.h"

#include <gtest/gtest.h>

#include <atomic>

namespace nq::bus {
namespace {

using data::testing::DataTest;
using testing::BusDatabase;
using testing::Eventually;
using testing::LogCapture;
namespace ob = data::outbox;

// The local database comes from the backend parameter, while the bus database is made only when a
// test calls Active, so tests of an inactive bus need no PostgreSQL. Tests publish into the local
// outbox, drive the relay by hand or through the scheduler, and then read both sides.
class BusTest : public DataTest {
 protected:
  // An active bus over a fresh bus database.
  std::unique_ptr<Bus> Active() {
    // Create fails without a DSN or when the database cannot be made; the null result is what
    // NEED_BUS turns into a skip.
    if (!busdb_.Create()) return nullptr;
    return Bus::New(&client_, busdb_.db(), workers_).value();
  }
  // Ordered by creation, so rows[i] is the i-th message the test published.
  std::vector<std::shared_ptr<data::Outbox>> Rows() {
    return client_.Outbox().Query().Order(ob::CreatedAt.Asc()).All(ctx_).value();
  }
  void MakeDue(const Uuid& id) {
    // Time offsets are in nanoseconds, so this puts the row one millisecond in the past and spares
    // the test the real back-off.
    ASSERT_TRUE(client_.Outbox().UpdateOneID(id).SetScheduledFor(Time::Now().Add(-1000000)).Save(ctx_).ok());
  }

  BusDatabase busdb_;
  scheduler::Scheduler workers_;
};

// A macro, because it declares the bus under the given name in the test's own scope.
#define NEED_BUS(b)                   \
  auto b = Active();                  \
  if (!b) NQ_SKIP_WITHOUT_PG()

TEST_P(BusTest, InactiveBusStoresRowsAndStartsNothing) {
  // Installed before the bus is made, or the line logged about the inactive bus would be missed.
  LogCapture log;
  EXPECT_EQ(Bus::New(nullptr, nullptr, workers_).error().Message(), "bus.New: LocalClient is nil");
  auto b = Bus::New(&client_, nullptr, workers_).value();
  EXPECT_FALSE(b->Active());
  EXPECT_EQ(log.With({"level=INFO", "bus: inactive (no bus DB configured)", "component=nq-bus"}).size(), 1u);
  EXPECT_TRUE(b->Start(ctx_, {}).ok());
  // The null handler passes here because an inactive bus subscribes nothing; an active one refuses
  // it.
  EXPECT_TRUE(b->Subscribe(ctx_, "t", "g", nullptr).ok());
  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", R"({"x":1})").ok());
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(b->Close().ok());
}

TEST_P(BusTest, PublishChecksAndTheSealedPayload) {
  auto b = Bus::New(&client_, nullptr, workers_).value();
  EXPECT_EQ(b->PublishViaTx(ctx_, nullptr, "t", "{}").Message(), "bus: PublishViaTx requires a non-nil tx");
  auto tx = client_.BeginTx(ctx_).value();
  EXPECT_EQ(b->PublishViaTx(ctx_, tx.get(), "", "{}").Message(), "bus: topic must not be empty");
  // In the caller's transaction: gone with its rollback.
  ASSERT_TRUE(b->PublishViaTx(ctx_, tx.get(), "t", "{}").ok());
  ASSERT_TRUE(tx->Rollback().ok());
  EXPECT_EQ(b->PublishViaOutbox(ctx_, "", "{}").Message(), "bus: topic must not be empty");
  EXPECT_TRUE(Rows().empty());

  const std::string secret = R"({"artifact_password":"hunter2"})";
  // The option edits the row's builder before it is saved, which is how a caller adds metadata or
  // a later schedule.
  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", secret, {[](data::CreateBuilder<data::Outbox>& r) {
                                    r.SetMetadata(data::Json{{"trace", "1"}});
                                  }}).ok());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::string(rows[0]->Payload.begin(), rows[0]->Payload.end()), secret);
  EXPECT_EQ(rows[0]->Attempts, 0);
  EXPECT_FALSE(rows[0]->SentAt.has_value());
  EXPECT_EQ(rows[0]->Metadata, (data::Json{{"trace", "1"}}));
  // Reading through the client gave the plain payload back, so raw SQL is needed to see what is
  // really stored.
  auto raw = Sql("SELECT payload FROM outboxes");
  ASSERT_EQ(raw.rows.size(), 1u);
  const auto& cell = raw.rows[0][0];
  // The cell may arrive as bytes or as text, depending on the database.
  const auto* bytes = std::get_if<data::driver::Bytes>(&cell);
  const std::string stored = bytes ? std::string(bytes->begin(), bytes->end()) : data::driver::CellText(cell);
  EXPECT_EQ(stored.rfind("nqs1:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
}

TEST_P(BusTest, RelayPassForwardsDueRowsWithTheirOutboxID) {
  NEED_BUS(b);
  auto own = [](data::CreateBuilder<data::Outbox>& r) { r.SetMetadata(data::Json{{"nq_outbox_id", "mine"}, {"a", "b"}}); };
  auto later = [](data::CreateBuilder<data::Outbox>& r) { r.SetScheduledFor(Time::Now().Add(int64_t{3600} * 1000000000)); };
  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", "not json").ok());  // fails: the table takes JSON only
  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", R"({"n":1})").ok());
  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", R"({"n":2})", {own}).ok());
  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", R"({"n":3})", {later}).ok());
  auto before = Rows();

  // The count covers rows tried, not rows sent: the bad payload and the two good ones make 3, and
  // the row scheduled an hour ahead is left out. The failure comes first in order and must not
  // stop those behind it.
  EXPECT_EQ(b->RelayPass(ctx_, {}).value(), 3);
  auto rows = Rows();
  EXPECT_FALSE(rows[0]->SentAt.has_value());
  EXPECT_EQ(rows[0]->Attempts, 1);
  EXPECT_NE(rows[0]->LastError.find("json"), std::string::npos) << rows[0]->LastError;
  EXPECT_TRUE(rows[1]->SentAt.has_value());
  EXPECT_TRUE(rows[2]->SentAt.has_value());
  EXPECT_FALSE(rows[3]->SentAt.has_value());  // not due
  // The relay adds the outbox row's ID to the metadata only where the caller has not set that key,
  // hence "mine" survives. The rejected payload leaves nothing in the topic's table.
  EXPECT_EQ(busdb_.Column("SELECT payload::text || ' ' || metadata::text FROM \"nq_bus_msg_t\" ORDER BY \"offset\""),
            (std::vector<std::string>{R"({"n":1} {"nq_outbox_id":")" + before[1]->ID.String() + R"("})",
                                      R"({"n":2} {"a":"b","nq_outbox_id":"mine"})"}));
  EXPECT_EQ(b->RelayPass(ctx_, {}).value(), 0);  // the failed row waits for its back-off
}

TEST_P(BusTest, FailedRowBacksOffAndIsGivenUpAfterFiveAttempts) {
  NEED_BUS(b);
  LogCapture log;
  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", "not json").ok());
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const Uuid id = Rows()[0]->ID;
    MakeDue(id);
    EXPECT_EQ(b->RelayPass(ctx_, {}).value(), 1) << attempt;
    auto row = Rows()[0];
    EXPECT_EQ(row->Attempts, attempt);
    // The next try is 1 s, 2 s, 4 s, 8 s after the failure was recorded.
    const int64_t delay_ms = row->ScheduledFor.Sub(row->UpdatedAt) / 1000000;
    // The wait is 2^(attempt - 1) seconds, so the fifth failure still records 16 s although no
    // further try follows. The 200 ms allow for the gap between setting the schedule and stamping
    // the update.
    EXPECT_NEAR(delay_ms, (int64_t{1} << (attempt - 1)) * 1000, 200) << attempt;
  }
  // Made due once more, so that the 0 below can only come from the spent attempts and not from the
  // schedule.
  MakeDue(Rows()[0]->ID);
  EXPECT_EQ(b->RelayPass(ctx_, {}).value(), 0);
  EXPECT_EQ(Rows()[0]->Attempts, 5);
  EXPECT_FALSE(Rows()[0]->LastError.empty());
  EXPECT_EQ(log.With({"level=WARN", "bus: forward failed", "component=nq-bus", "attempts=5", "outbox_id="}).size(), 1u);
  EXPECT_EQ(log.With({"level=ERROR", "bus: outbox row given up", "attempts=5"}).size(), 1u);
}

TEST(BusRetryDelay, DoublesFromOneSecondToFiveMinutes) {
  // Four failures give 2^3 = 8 s; ten would give 512 and are capped at 300. Zero counts as one.
  // For 64 the cap must apply before the power is formed, as 2^63 does not fit an int64_t.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 1}, {1, 1}, {2, 2}, {4, 8}, {9, 256}, {10, 300}, {64, 300}};
  for (auto [failures, secs] : cases) EXPECT_EQ(RetryDelay(failures).count(), secs) << failures;
}

TEST_P(BusTest, RelayAndSubscriptionOnTheScheduler) {
  NEED_BUS(b);
  LogCapture log;
  // Close must also succeed on an active bus that was never started.
  EXPECT_TRUE(Bus::New(&client_, busdb_.db(), workers_).value()->Close().ok());  // nothing running
  EXPECT_EQ(b->Subscribe(ctx_, "", "g", [](auto&, auto&) { return Error(); }).Message(),
            "bus: topic and consumerGroup must not be empty");
  EXPECT_EQ(b->Subscribe(ctx_, "t", "g", nullptr).Message(), "bus: Subscribe requires a non-nil handler");

  nq::Mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> refusals{2};
  ASSERT_TRUE(b->Subscribe(ctx_, "t", "g", [&](const Context&, const Message& m) {
                 {
                   nq::MutexLock l(mu);
                   // Recorded before the verdict, so refused deliveries are counted too: three of
                   // the first message and one of the second make the 4 awaited below. The lock is
                   // needed because the test polls the same vector.
                   seen.push_back(m.payload);
                 }
                 // fetch_sub returns the value before the subtraction: 2 and 1 refuse, 0 accepts.
                 // The payload is compared first, so the second message never uses up a refusal.
                 if (m.payload == R"({"n":1})" && refusals.fetch_sub(1) > 0) return NewError("not yet");
                 return Error();
               }).ok());
  ASSERT_TRUE(b->Start(ctx_, {}).ok());
  EXPECT_EQ(b->Start(ctx_, {}).Message(), "bus: relay already started");
  EXPECT_EQ(log.With({"level=INFO", "bus: relay started", "poll=1s", "batch=50"}).size(), 1u);

  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", R"({"n":1})").ok());
  ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", R"({"n":2})").ok());
  ASSERT_TRUE(Eventually([&] {
    nq::MutexLock l(mu);
    return seen.size() == 4;
  })) << seen.size();
  {
    nq::MutexLock l(mu);
    // Refused twice, then accepted; the later message only after that.
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":1})", R"({"n":1})", R"({"n":1})", R"({"n":2})"}));
  }
  EXPECT_EQ(log.With({"level=WARN", "bus: handler returned error — nacking", "topic=t", "group=g", "msg_id=", "err=\"not yet\""}).size(), 2u);
  EXPECT_TRUE(b->Close().ok());
}

TEST_P(BusTest, SentRowsArePrunedAfterSevenDays) {
  // Pruning works on the local outbox alone, so no bus database is needed.
  auto b = Bus::New(&client_, nullptr, workers_).value();
  const Time now = Time::Now();
  const int64_t day = int64_t{24} * 3600 * 1000000000;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->PublishViaOutbox(ctx_, "t", "{}").ok());
  auto rows = Rows();
  ASSERT_TRUE(client_.Outbox().UpdateOneID(rows[0]->ID).SetSentAt(now.Add(-8 * day)).Save(ctx_).ok());
  ASSERT_TRUE(client_.Outbox().UpdateOneID(rows[1]->ID).SetSentAt(now.Add(-6 * day)).Save(ctx_).ok());
  // The same instant that dated the rows is passed in, so their ages are exactly 8 and 6 days
  // however slowly the test runs.
  EXPECT_EQ(PruneSentOutbox(ctx_, client_, now).value(), 1);
  auto left = Rows();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->ID, rows[1]->ID);
  EXPECT_EQ(left[1]->ID, rows[2]->ID);  // never sent: kept
}

NQ_DATA_BACKENDS(BusTest);

}  // namespace
}  // namespace nq::bus
