// Retention of audit rows: which rows one pass deletes, and when the task runs.
#include "audit/retention.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "support/fake_clock.h"
#include "data/data_fixture.h"
#include "data/gen/audit_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace nq::audit {
namespace {

// In nanoseconds, 86,400,000,000,000 in all. The int64_t on the first factor makes the whole
// product 64-bit, since it would not fit a 32-bit int.
constexpr int64_t kDay = int64_t{24} * 3600 * 1000000000;

class AuditRetention : public data::testing::DataTest {
 protected:
  // Sets the creation time itself, so a test can place a row on either side of a cutoff. The note
  // is the label that Left() reports back.
  void Row(const std::string& note, Time created) {
    Must(client_.AuditLog().Create().SetAction("update").SetResourceType("Cluster").SetResourceID(Uuid())
             .SetPayload("{}").SetLedgerTxID(0).SetNote(note).SetCreatedAt(created).Save(ctx_));
  }
  // Notes come back oldest first, so an expected list has to be written in creation order.
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    for (const auto& r : Must(client_.AuditLog().Query().Order(data::auditlog::CreatedAt.Asc()).All(ctx_))) {
      out.push_back(r->Note);
    }
    return out;
  }
};

TEST_P(AuditRetention, DeletesRowsStrictlyOlderThanTheCutoff) {
  // Whole seconds lose nothing if a backend stores times with less precision than nanoseconds, so
  // the row at the cutoff compares equal to it.
  const Time now = Time::Now().Truncate(1000000000);
  Row("a second past the cutoff", now.Add(-30 * kDay - 1000000000));
  Row("exactly at the cutoff", now.Add(-30 * kDay));
  Row("yesterday", now.Add(-kDay));
  // The cases run in order on the same rows, so deletions add up: the second 30-day pass finds
  // nothing left, and the 1-day pass then removes the 30-day-old row. A million days is about
  // 8.64e19 ns, beyond the int64 limit of about 9.22e18, and must delete nothing instead of
  // wrapping round to a wrong cutoff.
  const struct {
    int64_t days;
    int64_t deleted;
    std::vector<std::string> left;
  } cases[] = {
      {0, 0, {"a second past the cutoff", "exactly at the cutoff", "yesterday"}},
      {-5, 0, {"a second past the cutoff", "exactly at the cutoff", "yesterday"}},
      {1000000, 0, {"a second past the cutoff", "exactly at the cutoff", "yesterday"}},
      {30, 1, {"exactly at the cutoff", "yesterday"}},
      {30, 0, {"exactly at the cutoff", "yesterday"}},
      {1, 1, {"yesterday"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(Must(PruneOnce(ctx_, client_, c.days, now)), c.deleted);
    EXPECT_EQ(Left(), c.left);
  }
}

TEST_P(AuditRetention, DaysOfZeroTouchNoDatabase) {
  (void)client_.Close();  // any statement would fail now
  EXPECT_EQ(Must(PruneOnce(ctx_, client_, 0, Time::Now())), 0);
  EXPECT_EQ(Must(PruneOnce(ctx_, client_, -1, Time::Now())), 0);
  // The control for the two calls above: with one day the closed client does cause an error, so
  // their zeros came without a statement.
  EXPECT_FALSE(PruneOnce(ctx_, client_, 1, Time::Now()).ok());
}

using testsupport::FakeClock;

// Polls `cond` for up to 10 s, only so that a broken build cannot hang.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return cond();
}

// No task and no line for an interval of 0 or less; otherwise the start line,
// the first pass one interval after start, a line only for a pass that deleted
// rows or failed, both at information level.
TEST_P(AuditRetention, RunsOnceAnIntervalAndLogsWhatItDid) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The writer captures local variables by reference and can be called from another thread than
  // the test's, hence the lock here and in logged(), which hands out a copy.
  linelog::SetWriter([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto logged = [&] {
    std::lock_guard lk(mu);
    return lines;
  };
  FakeClock clock;
  scheduler::Scheduler s(clock);
  EXPECT_EQ(ScheduleRetention(s, client_, 0, 365), nullptr);
  EXPECT_EQ(ScheduleRetention(s, client_, -10, 365), nullptr);
  EXPECT_TRUE(logged().empty());

  // 400 and 10 days lie far on either side of the 365-day limit, so the few days the fake clock
  // moves do not change which row goes.
  Row("old", Time::Now().Add(-400 * kDay));
  Row("recent", Time::Now().Add(-10 * kDay));
  const scheduler::TimePoint start = clock.Now();
  // The interval is in minutes, the age in days: 1440 minutes are the 24 hours checked below.
  auto h = ScheduleRetention(s, client_, 1440, 365);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Eventually([&] { return h->NextRun().has_value(); }));
  EXPECT_EQ(*h->NextRun(), start + std::chrono::hours(24));
  EXPECT_EQ(h->Passes(), 0u);

  clock.Advance(std::chrono::hours(24));
  // Waiting for the pass before the next Advance keeps two intervals from falling into one pass.
  ASSERT_TRUE(Eventually([&] { return h->Passes() == 1; }));
  clock.Advance(std::chrono::hours(24));  // nothing left to delete
  ASSERT_TRUE(Eventually([&] { return h->Passes() == 2; }));
  EXPECT_EQ(Left(), std::vector<std::string>{"recent"});
  (void)client_.Close();
  clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(Eventually([&] { return h->Passes() == 3; }));
  // Stopping first means no pass can still be logging when the writer, which refers to locals, is
  // removed.
  s.Stop();
  linelog::SetWriter(nullptr);

  const auto got = logged();
  // Three passes but three lines in all, one of them the start line: the second pass deleted
  // nothing and stayed silent.
  ASSERT_EQ(got.size(), 3u);
  const char* want[] = {"[INFO] [-] audit-retention: starting (interval 24h0m0s)",
                        "[INFO] [-] audit-retention: pruned 1 audit_log rows",
                        "[INFO] [!] audit-retention: prune failed: "};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(want[i]), std::string::npos) << got[i];
}

NQ_DATA_BACKENDS(AuditRetention);

}  // namespace
}  // namespace nq::audit
