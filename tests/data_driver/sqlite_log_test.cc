// The write-ahead log of a SQLite file under constant reading: the checkpoint
// task keeps it bounded, and emptying it never holds a writer past its busy
// time-out.
#include "core/uuid.h"
#include "data/driver/driver.h"
#include "data/driver/log_checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace nq::data::driver::testing {
namespace {

const Context kBg = Context::Background();
constexpr int64_t kMiB = int64_t{1} << 20;

struct LogDb {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nq-wal-" + Uuid::New().String());
  LogDb() { std::filesystem::create_directories(dir); }
  ~LogDb() { std::filesystem::remove_all(dir); }
  std::string Dsn(int busy_ms) const {
    return "file:" + (dir / "t.db").string() + "?_busy_timeout=" + std::to_string(busy_ms);
  }
};

// Readers that always overlap: each reads the newest few MiB of the table,
// and a new one starts before the last has ended.
class Readers {
 public:
  Readers(Driver& db, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([&db, this] {
        while (!stop_.load()) {
          (void)db.Query(kBg, "SELECT COUNT(*), SUM(LENGTH(v)) FROM (SELECT v FROM t ORDER BY id DESC LIMIT 2000)", {});
        }
      });
    }
  }
  ~Readers() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(SqliteLog, StaysBoundedUnderConstantReadsWhileTheTaskRuns) {
  LogDb scratch;
  auto db = Open("sqlite3", scratch.Dsn(5000)).value();
  db->Exec(kBg, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}).value();
  LogCheckpointer task(8 * kMiB);
  scheduler::Scheduler s;
  task.Start(s, db);
  const Readers readers(*db, 6);
  // About 150 MiB of rows, in commits of 1 MiB.
  const std::string row(4000, 'x');
  for (int commit = 0; commit < 150; ++commit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    auto tx = db->BeginTx(kBg).value();
    for (int i = 0; i < 250; ++i) tx->Exec(kBg, "INSERT INTO t (v) VALUES (?)", {Cell(row)}).value();
    ASSERT_FALSE(tx->Commit());
  }
  // The readers go on overlapping: without the task the log keeps every
  // frame written (SQLite's own checkpoint never restarts it while a reader
  // is present). With it the log is emptied and stays under the bound. How
  // soon depends on the machine's load, so the wait is generous.
  int64_t now = db->LogBytes().value_or(0);
  for (int i = 0; i < 600 && (task.Truncations() == 0 || now >= 64 * kMiB); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = db->LogBytes().value_or(0);
  }
  s.Stop();
  EXPECT_GT(task.Truncations(), 0u);
  EXPECT_LT(now, 64 * kMiB) << "the log grew with the writes";
  std::string metrics;
  task.WriteMetrics(metrics);
  EXPECT_NE(metrics.find("# TYPE nq_sqlite_wal_bytes gauge\nnq_sqlite_wal_bytes "), std::string::npos) << metrics;
}

// A reader keeps older pages in use: the checkpoint that would empty the log
// gives up after a short wait, and the writes meanwhile pass within their
// busy time-out. Once the reader is done, the log is emptied.
TEST(SqliteLog, EmptyingItNeverHoldsWritersPastTheirTimeOut) {
  LogDb scratch;
  auto db = Open("sqlite3", scratch.Dsn(500)).value();
  db->Exec(kBg, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}).value();
  for (int i = 0; i < 20; ++i) db->Exec(kBg, "INSERT INTO t (v) VALUES (?)", {Cell(std::string(4000, 'a'))}).value();

  std::atomic<bool> reading{false}, release{false};
  std::thread reader([&] {
    (void)db->QueryEach(kBg, "SELECT id FROM t", {}, [&](const RowView&) {
      reading.store(true);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Error();
    });
  });
  while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  db->Exec(kBg, "INSERT INTO t (v) VALUES ('after the reader began')", {}).value();

  std::atomic<bool> writing{true};
  std::vector<Error> failures;
  std::thread writer([&] {
    while (writing.load()) {
      auto r = db->Exec(kBg, "INSERT INTO t (v) VALUES ('beside the checkpoint')", {});
      if (!r.ok()) failures.push_back(r.error());
    }
  });
  std::vector<LogCheckpoint> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(db->CheckpointLog(kBg, 0).value().value());
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the pause between attempts
  }
  writing.store(false);
  writer.join();
  for (const Error& e : failures) ADD_FAILURE() << e.Message();
  for (const LogCheckpoint& c : held) {
    EXPECT_FALSE(c.truncated);
    EXPECT_TRUE(c.deferred);
    EXPECT_GT(c.bytes, 0);
  }

  release.store(true);
  reader.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  LogCheckpoint done = db->CheckpointLog(kBg, 0).value().value();
  EXPECT_TRUE(done.truncated);
  EXPECT_EQ(done.bytes, 0);
  EXPECT_EQ(db->LogBytes(), 0);
}

// Long reads on several connections that always overlap (each holds its
// snapshot for a few hundred milliseconds, and the next starts before it
// ends) while a writer appends: no moment comes when no reader holds older
// pages, so only a drain of the reads lets the log be emptied. It is, within
// a few attempts, and the writes meanwhile pass within their busy time-out.
TEST(SqliteLog, OverlappingLongReadsAreDrainedSoTheLogIsEmptied) {
  LogDb scratch;
  auto db = Open("sqlite3", scratch.Dsn(1000)).value();
  db->Exec(kBg, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}).value();
  for (int i = 0; i < 8; ++i) db->Exec(kBg, "INSERT INTO t (v) VALUES (?)", {Cell(std::string(4000, 'a'))}).value();

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60 * i));  // staggered
      while (!stop.load()) {
        // The newest rows, one every 80 ms: about 320 ms in the snapshot.
        auto e = db->QueryEach(kBg, "SELECT id FROM t ORDER BY id DESC LIMIT 4", {}, [&](const RowView&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(80));
          return Error();
        });
        if (!e) reads.fetch_add(1);
      }
    });
  }
  std::vector<Error> failures;
  std::thread writer([&] {
    const std::string row(4000, 'w');
    while (!stop.load()) {
      auto r = db->Exec(kBg, "INSERT INTO t (v) VALUES (?)", {Cell(row)});
      if (!r.ok()) failures.push_back(r.error());
    }
  });
  (void)db->CheckpointLog(kBg, 64 * kMiB).value();  // opens the checkpoint's connection, which finds the log
  while (db->LogBytes().value_or(0) < 2 * kMiB) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Passes as the task makes them, until one empties the log: a failed
  // attempt waits two seconds for the next, so 120 passes are several
  // attempts even on a loaded machine.
  std::optional<LogCheckpoint> emptied;
  int passes = 0;
  for (; passes < 120 && !emptied; ++passes) {
    LogCheckpoint c = db->CheckpointLog(kBg, kMiB).value().value();
    if (c.truncated) emptied = c;
    std::this_thread::sleep_for(LogCheckpointer::kPeriod);
  }
  const int reads_before = reads.load();
  while (reads.load() < reads_before + 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.store(true);
  writer.join();
  for (auto& t : readers) t.join();
  ASSERT_TRUE(emptied.has_value()) << "not emptied in " << passes << " passes";
  EXPECT_EQ(emptied->drain, LogDrain::kDone);
  for (const Error& e : failures) ADD_FAILURE() << e.Message();
}

// A thread that holds a read and opens another on a second connection while
// a drain is on is not stuck: the drain waits for the first read, which
// does not end before the drain has, and gives up after its wait; the second
// read then goes on.
TEST(SqliteLog, AReadOpenedInsideAnotherOutlastsTheDrain) {
  LogDb scratch;
  auto db = Open("sqlite3", scratch.Dsn(5000)).value();
  db->Exec(kBg, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}).value();
  db->Exec(kBg, "INSERT INTO t (v) VALUES ('a'), ('b')", {}).value();

  std::atomic<bool> outer_open{false}, checkpointing{false}, checkpointed{false};
  std::atomic<int> inner_rows{-1};
  std::thread reader([&] {
    (void)db->QueryEach(kBg, "SELECT id FROM t LIMIT 1", {}, [&](const RowView&) {
      outer_open.store(true);
      while (!checkpointing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely within the drain
      auto rows = db->Query(kBg, "SELECT COUNT(*) FROM t", {});
      inner_rows.store(rows.ok() ? static_cast<int>(rows->rows.size()) : 0);
      while (!checkpointed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Error();
    });
  });
  while (!outer_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  db->Exec(kBg, "INSERT INTO t (v) VALUES ('after the reader began')", {}).value();
  checkpointing.store(true);
  LogCheckpoint c = db->CheckpointLog(kBg, 0).value().value();
  checkpointed.store(true);
  reader.join();
  EXPECT_EQ(inner_rows.load(), 1);
  EXPECT_FALSE(c.truncated);
  EXPECT_EQ(c.drain, LogDrain::kGivenUp);
}

TEST(SqliteLog, NoLogWithoutAFile) {
  auto db = Open("sqlite3", ":memory:").value();
  EXPECT_FALSE(db->CheckpointLog(kBg, 0).value().has_value());
  EXPECT_FALSE(db->LogBytes().has_value());
}

}  // namespace
}  // namespace nq::data::driver::testing
