// Retention of audit rows: which rows one pass deletes, and when the task runs.
#include "audit/retention.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "data/data_fixture.h"
#include "data/gen/audit_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace nq::audit {
namespace {

constexpr int64_t kDay = int64_t{24} * 3600 * 1000000000;

class AuditRetention : public data::testing::DataTest {
 protected:
  void Row(const std::string& note, Time created) {
    Must(client_.AuditLog().Create().SetAction("update").SetResourceType("Cluster").SetResourceID(Uuid())
             .SetPayload("{}").SetLedgerTxID(0).SetNote(note).SetCreatedAt(created).Save(ctx_));
  }
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    for (const auto& r : Must(client_.AuditLog().Query().Order(data::auditlog::CreatedAt.Asc()).All(ctx_))) {
      out.push_back(r->Note);
    }
    return out;
  }
};

TEST_P(AuditRetention, DeletesRowsStrictlyOlderThanTheCutoff) {
  const Time now = Time::Now().Truncate(1000000000);
  Row("a second past the cutoff", now.Add(-30 * kDay - 1000000000));
  Row("exactly at the cutoff", now.Add(-30 * kDay));
  Row("yesterday", now.Add(-kDay));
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
  EXPECT_FALSE(PruneOnce(ctx_, client_, 1, Time::Now()).ok());
}

// The start line, and no task and no line for an interval of 0 or less. The
// first pass comes one interval after start, so none runs here.
TEST_P(AuditRetention, StartsOnlyWithAnInterval) {
  std::mutex mu;
  std::vector<std::string> lines;
  linelog::SetWriter([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  Row("old", Time::Now().Add(-400 * kDay));
  scheduler::Scheduler s;
  EXPECT_EQ(ScheduleRetention(s, client_, 0, 365), nullptr);
  EXPECT_EQ(ScheduleRetention(s, client_, -10, 365), nullptr);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_NE(ScheduleRetention(s, client_, 1440, 365), nullptr);
  s.Stop();
  linelog::SetWriter(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[-] audit-retention: starting (interval 24h0m0s)"), std::string::npos) << lines[0];
  EXPECT_EQ(Left(), std::vector<std::string>{"old"});
}

NQ_DATA_BACKENDS(AuditRetention);

}  // namespace
}  // namespace nq::audit
