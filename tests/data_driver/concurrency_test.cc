// Many threads writing through one pool, alone and in transactions.
#include "backend_fixture.h"

#include <atomic>
#include <thread>

namespace nq::data::driver::testing {
namespace {

TEST_P(DriverBackend, ManyThreadsInsertThroughThePool) {
  const Context bg = Context::Background();
  // What this checks is that no write is lost or deadlocked, not how long 16
  // writers queue for the lock: on a loaded machine that can pass the default
  // time-out of 5 s.
  if (GetParam() == "sqlite_file") {
    db_ = Open("sqlite3", "file:" + file().string() + "?_fk=1&_busy_timeout=60000").value();
  }
  db_->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY, worker INTEGER NOT NULL)", {}).value();
  constexpr int kThreads = 16, kRows = 40;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  auto fail = [&](const Error& e) {
    if (failures++ == 0) {
      std::lock_guard lock(mu);
      first_failure = e.Message();
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRows; ++i) {
        int64_t id = w * kRows + i;
        if (i % 4 == 0) {  // every fourth row in a transaction that also reads
          auto tx = db_->BeginTx(bg);
          if (!tx.ok()) {
            fail(tx.error());
            continue;
          }
          auto n = (*tx)->Query(bg, "SELECT COUNT(*) FROM t WHERE worker = $1", {int64_t{w}});
          auto r = (*tx)->Exec(bg, "INSERT INTO t (id, worker) VALUES ($1, $2)", {id, int64_t{w}});
          Error e = !n.ok() ? n.error() : !r.ok() ? r.error() : (*tx)->Commit();
          if (e) fail(e);
        } else if (auto r = db_->Exec(bg, "INSERT INTO t (id, worker) VALUES ($1, $2)", {id, int64_t{w}}); !r.ok()) {
          fail(r.error());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(Count("t"), kThreads * kRows);
}

}  // namespace
}  // namespace nq::data::driver::testing
