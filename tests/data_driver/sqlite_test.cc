// What only SQLite has: data source parameters and per-connection settings.
#include "backend_fixture.h"
#include "data/driver/sqlite_dsn.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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
    // The driver's own commit hook copies the log instead of SQLite's
    // auto-checkpoint (see sqlite_log_test.cc).
    for (Conn* c : {static_cast<Conn*>(read.get()), static_cast<Conn*>(tx.get())}) {
      EXPECT_EQ(PragmaInt(*c, "wal_autocheckpoint"), 0);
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

// How many times the process maps the file at `path`.
int MapsOf(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = std::filesystem::canonical(path).string();
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++n;
  }
  return n;
}

// Readers of one pool read the file through one map however often others
// commit, and read what was committed: as the file grows past what was seen
// before, and after it shrinks.
TEST(DriverSqlite, ReadersShareOneMapOfTheFile) {
  ScratchDb scratch;
  auto db = Open("sqlite3", scratch.Dsn()).value();
  db->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {}).value();
  const TxOptions read_only{TxOptions::Isolation::Default, true};
  // Several readers at once, each on its own connection, each reading every
  // page of the table.
  auto read = [&](int64_t rows, const std::string& last) {
    std::vector<std::shared_ptr<Tx>> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(db->BeginTxWithOptions(bg, read_only).value());
    for (auto& r : readers) {
      auto rs = r->Query(bg, "SELECT COUNT(*), SUM(LENGTH(v)), (SELECT v FROM t ORDER BY id DESC LIMIT 1) FROM t", {})
                    .value();
      EXPECT_EQ(rs.rows.at(0).at(0), Cell(rows));
      EXPECT_EQ(rs.rows.at(0).at(1), rows ? Cell(rows * 3000) : Cell());
      EXPECT_EQ(rs.rows.at(0).at(2), last.empty() ? Cell() : Cell(last));
      ASSERT_FALSE(r->Commit());
    }
  };
  int64_t rows = 0;
  std::string last;
  for (int round = 0; round < 6; ++round) {
    auto tx = db->BeginTx(bg).value();
    last = std::string(3000, static_cast<char>('a' + round));
    for (int i = 0; i < 300; ++i) tx->Exec(bg, "INSERT INTO t (v) VALUES (?)", {Cell(last)}).value();
    ASSERT_FALSE(tx->Commit());
    rows += 300;
    read(rows, last);  // from the log
    db->Exec(bg, "PRAGMA wal_checkpoint(TRUNCATE)", {}).value();
    read(rows, last);  // from the file
  }
  db->Exec(bg, "DELETE FROM t WHERE id > 300", {}).value();
  db->Exec(bg, "VACUUM", {}).value();
  db->Exec(bg, "PRAGMA wal_checkpoint(TRUNCATE)", {}).value();
  read(300, std::string(3000, 'a'));
  EXPECT_EQ(MapsOf(scratch.dir / "t.db"), 1);
  {
    // A second pool of the same file reads through the same map.
    auto second = Open("sqlite3", scratch.Dsn()).value();
    EXPECT_EQ(second->Query(bg, "SELECT COUNT(*) FROM t", {}).value().rows.at(0).at(0), Cell(int64_t{300}));
    EXPECT_EQ(MapsOf(scratch.dir / "t.db"), 1);
  }
  db.reset();  // the file's last connection: its map goes with it
  EXPECT_EQ(MapsOf(scratch.dir / "t.db"), 0);
  // Registering the VFS initialises SQLite; the allocation counter, whose
  // one mutex every allocation would take, was switched off before that.
  EXPECT_EQ(sqlite3_memory_used(), 0);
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
