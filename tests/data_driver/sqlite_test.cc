// What only SQLite has: data source parameters and per-connection settings.
#include "backend_fixture.h"
#include "data/driver/sqlite_dsn.h"

#include <chrono>

namespace nq::data::driver::testing {
namespace {

const Context bg = Context::Background();

TEST(DriverSqliteDsn, DriverParametersAreTakenOut) {
  struct Case {
    std::string dsn;
    std::string filename;
    int busy_ms;
    std::string journal;
    bool memory;
    bool single;
  };
  const Case cases[] = {
      {":memory:", ":memory:", 5000, "", true, true},
      {"nq.db", "nq.db", 5000, "WAL", false, false},
      {"nq.db?_fk=1&_busy_timeout=250", "nq.db", 250, "WAL", false, false},
      {"file:nq.db?_fk=1&mode=rwc&_journal_mode=delete", "file:nq.db?mode=rwc", 5000, "DELETE", false, false},
      {"file::memory:?_foreign_keys=true", "file::memory:", 5000, "", true, true},
      {"file:mem1?mode=memory&cache=shared&_fk=1", "file:mem1?mode=memory&cache=shared", 5000, "", true, false},
      {"file:nq.db?cache=shared&_fk=1", "file:nq.db", 5000, "WAL", false, false},
      {"file:x.db?_busy_timeout=%31%30#frag", "file:x.db", 10, "WAL", false, false},
      {"", "", 5000, "", true, true},
  };
  for (const Case& c : cases) {
    auto d = ParseSqliteDsn(c.dsn).value();
    EXPECT_EQ(d.filename, c.filename) << c.dsn;
    EXPECT_EQ(d.busy_timeout_ms, c.busy_ms) << c.dsn;
    EXPECT_EQ(d.journal_mode, c.journal) << c.dsn;
    EXPECT_EQ(d.memory, c.memory) << c.dsn;
    EXPECT_EQ(d.SingleConnection(), c.single) << c.dsn;
  }
}

TEST(DriverSqliteDsn, BadDriverParametersFailTheOpen) {
  EXPECT_EQ(Open("sqlite3", "x.db?_busy_timeout=soon").error().Message(), "sqlite3: invalid _busy_timeout \"soon\"");
  // The journal mode goes into a statement: only the known modes pass.
  EXPECT_EQ(Open("sqlite3", "file:x.db?_journal_mode=wal;DROP").error().Message(),
            "sqlite3: invalid _journal_mode \"wal;DROP\"");
}

int64_t PragmaInt(Conn& c, const std::string& name) {
  auto rs = c.Query(bg, "PRAGMA " + name, {}).value();
  return std::get<int64_t>(rs.rows.at(0).at(0));
}

TEST_P(DriverSqliteBackend, EveryConnectionHasForeignKeysAndBusyTimeout) {
  // Hold one connection in a transaction so that the pool must open another.
  auto tx = db_->BeginTxWithOptions(bg, TxOptions{TxOptions::Isolation::Default, true}).value();
  std::vector<Conn*> conns = {tx.get()};
  if (!single_connection()) conns.push_back(db_.get());
  for (Conn* c : conns) {
    EXPECT_EQ(PragmaInt(*c, "foreign_keys"), 1);
    EXPECT_EQ(PragmaInt(*c, "busy_timeout"), 5000);
    auto mode = c->Query(bg, "PRAGMA journal_mode", {}).value();
    EXPECT_EQ(mode.rows.at(0).at(0), Cell(std::string(single_connection() ? "memory" : "wal")));
  }
}

TEST_P(DriverSqliteBackend, TransactionEndedBySqliteStaysEnded) {
  db_->Exec(bg, "CREATE TABLE t (id INTEGER)", {}).value();
  auto tx = db_->BeginTx(bg).value();
  tx->Exec(bg, "INSERT INTO t VALUES (1)", {}).value();
  // An interrupted write makes SQLite roll the whole transaction back.
  auto [ctx, stop] = WithTimeout(bg, std::chrono::milliseconds(50));
  auto endless = tx->Exec(ctx, "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", {});
  EXPECT_TRUE(endless.error().Is(Context::DeadlineExceeded())) << endless.error().Message();
  stop();
  // Later statements must not slip out one by one as commits of their own.
  EXPECT_FALSE(tx->Exec(bg, "INSERT INTO t VALUES (2)", {}).ok());
  EXPECT_FALSE(tx->Commit().ok());
  EXPECT_EQ(Count("t"), 0);
}

// A database file in a directory of its own, removed afterwards.
struct ScratchDb {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nq-drv-" + Uuid::New().String());
  ScratchDb() { std::filesystem::create_directories(dir); }
  ~ScratchDb() { std::filesystem::remove_all(dir); }
  // The data source of the file, with a short busy time-out.
  std::string Dsn() const { return "file:" + (dir / "t.db").string() + "?_busy_timeout=50"; }
};

// A writer that waits past the busy time-out may pass later; the failure is
// the database's state, not the statement's.
TEST(DriverSqlite, BusyWriterIsUnavailable) {
  ScratchDb scratch;
  {
    auto db = Open("sqlite3", scratch.Dsn()).value();
    db->Exec(bg, "CREATE TABLE t (id INTEGER)", {}).value();
    auto tx = db->BeginTx(bg).value();
    tx->Exec(bg, "INSERT INTO t VALUES (1)", {}).value();
    auto r = db->Exec(bg, "INSERT INTO t VALUES (2)", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kUnavailable) << r.error().Message();
    ASSERT_FALSE(tx->Commit());
  }
}

// Read-write transactions take turns on one connection with a large page
// cache; reads keep small caches and run beside a write transaction.
TEST(DriverSqlite, WriteTransactionsTakeTurnsOnTheWriterConnection) {
  ScratchDb scratch;
  {
    auto db = Open("sqlite3", scratch.Dsn()).value();
    db->Exec(bg, "CREATE TABLE t (id INTEGER)", {}).value();
    auto tx = db->BeginTx(bg).value();
    tx->Exec(bg, "INSERT INTO t VALUES (1)", {}).value();
    EXPECT_EQ(PragmaInt(*tx, "cache_size"), -(16 << 10));
    auto read = db->BeginTxWithOptions(bg, TxOptions{TxOptions::Isolation::Default, true}).value();
    for (Conn* c : {static_cast<Conn*>(read.get()), static_cast<Conn*>(tx.get())}) {
      EXPECT_EQ(PragmaInt(*c, "wal_autocheckpoint"), 8192);
    }
    EXPECT_EQ(PragmaInt(*read, "cache_size"), -2000);
    EXPECT_EQ(std::get<int64_t>(read->Query(bg, "SELECT COUNT(*) FROM t", {}).value().rows.at(0).at(0)), 0);
    ASSERT_FALSE(read->Commit());

    // A second writer waits its turn for the busy time-out, then gives up.
    auto second = db->BeginTx(bg);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Kind(), ErrorKind::kUnavailable) << second.error().Message();
    ASSERT_FALSE(tx->Commit());

    // The writer's turn passes on, its cache kept.
    auto next = db->BeginTx(bg).value();
    EXPECT_EQ(PragmaInt(*next, "cache_size"), -(16 << 10));
    next->Exec(bg, "INSERT INTO t VALUES (2)", {}).value();
    ASSERT_FALSE(next->Commit());
    EXPECT_EQ(std::get<int64_t>(db->Query(bg, "SELECT COUNT(*) FROM t", {}).value().rows.at(0).at(0)), 2);
  }
}

TEST(DriverSqlite, SharedCacheMemoryDatabaseOutlivesIdleConnections) {
  auto db = Open("sqlite3", "file:drvshared?mode=memory&cache=shared").value();
  db->Exec(bg, "CREATE TABLE t (id INTEGER)", {}).value();
  {
    auto tx = db->BeginTx(bg).value();  // a second connection while the first is idle
    tx->Exec(bg, "INSERT INTO t VALUES (1)", {}).value();
    ASSERT_TRUE(tx->Commit().ok());
  }
  auto rs = db->Query(bg, "SELECT COUNT(*) FROM t", {}).value();
  EXPECT_EQ(rs.rows.at(0).at(0), Cell(int64_t{1}));
}

INSTANTIATE_TEST_SUITE_P(Driver, DriverSqliteBackend, ::testing::Values("sqlite_memory", "sqlite_file"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::data::driver::testing
