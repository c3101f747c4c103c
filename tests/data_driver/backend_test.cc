// Behaviour every backend shares: values, errors, transactions, contexts.
#include "backend_fixture.h"

#include <chrono>
#include <limits>
#include <type_traits>

namespace nq::data::driver::testing {
namespace {

const Context bg = Context::Background();

// Writes one row of nulls, one of extreme values and one of empty values, then compares each cell
// with what went in. The backends differ for booleans and times, so those are checked per backend.
TEST_P(DriverBackend, EveryCellKindRoundTrips) {
  db_->Exec(bg, Sql("CREATE TABLE kinds (id INTEGER PRIMARY KEY, b BOOLEAN, i INTEGER, f REAL, s TEXT, x BLOB, t DATETIME, u DATETIME)",
                    "CREATE TABLE kinds (id BIGINT PRIMARY KEY, b BOOLEAN, i BIGINT, f DOUBLE PRECISION, s TEXT, x BYTEA, t TIMESTAMPTZ,"
                    " u TIMESTAMP)"),
            {}).value();
  // The offset of 7200 seconds makes this a time outside UTC, so the conversion to UTC is tested
  // as well.
  const Time t = Time::FromUnix(1709287200, 123456000, 7200);  // microseconds: PostgreSQL's precision
  // The second row has both int64 and text trouble spots: the largest integer, a two-byte UTF-8
  // character, quotes, a backslash and a zero byte in the blob. The third has an empty text, an
  // empty blob and a zero time, which must come back as values and not as null.
  const std::vector<Args> rows = {
      {int64_t{1}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
       std::monostate{}},
      {int64_t{2}, true, std::numeric_limits<int64_t>::max(), 1.5, std::string("h\xC3\xA9llo 'q' \\"), Bytes{0, 1, 255}, t, t},
      {int64_t{3}, false, std::numeric_limits<int64_t>::min(), -0.25, std::string(), Bytes{}, Time(), Time()},
  };
  for (const Args& r : rows) {
    auto res = db_->Exec(bg, "INSERT INTO kinds (id, b, i, f, s, x, t, u) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)", r).value();
    EXPECT_EQ(res.rows_affected, 1);
  }
  auto rs = db_->Query(bg, "SELECT id, b, i, f, s, x, t, u FROM kinds ORDER BY id", {}).value();
  EXPECT_EQ(rs.columns, (std::vector<std::string>{"id", "b", "i", "f", "s", "x", "t", "u"}));
  ASSERT_EQ(rs.rows.size(), 3u);
  // Column 0 is the id, the one cell of this row that is not null, so the loop starts at 1.
  for (size_t c = 1; c < 8; ++c) EXPECT_EQ(rs.rows[0][c], Cell{}) << "column " << c;
  for (size_t r = 1; r < 3; ++r) {
    const Args& in = rows[r];
    const auto& out = rs.rows[r];
    EXPECT_EQ(out[2], in[2]);
    EXPECT_EQ(out[3], in[3]);
    EXPECT_EQ(out[4], in[4]);
    EXPECT_EQ(out[5], in[5]);
    if (pg()) {
      EXPECT_EQ(out[1], in[1]);
      EXPECT_EQ(out[6], in[6]);
      EXPECT_EQ(out[7], in[7]) << "a timestamp without zone holds UTC";
    } else {  // SQLite keeps what it was given: 0/1 and the sortable UTC text
      // SQLite has no boolean storage type, so true is read back as the integer 1 and false as 0.
      EXPECT_EQ(out[1], Cell(int64_t{std::get<bool>(in[1]) ? 1 : 0}));
      EXPECT_EQ(out[6], Cell(std::get<Time>(in[6]).SortableUTC()));
      // The same Time was bound to both columns, so their texts must be equal whatever the
      // declared column type.
      EXPECT_EQ(out[7], out[6]);
    }
  }
}

// A row view is the row's only while the call lasts: nothing can keep a copy.
static_assert(!std::is_copy_constructible_v<RowView> && !std::is_move_constructible_v<RowView> &&
              !std::is_copy_assignable_v<RowView>);

TEST_P(DriverBackend, QueryEachHandsOnTheRowsQueryGives) {
  db_->Exec(bg, "CREATE TABLE each_rows (id INTEGER PRIMARY KEY, s TEXT, n INTEGER)", {}).value();
  // A long text, then none, then a short one: the reused cells must not keep
  // anything of the row before.
  const std::vector<Args> rows = {{int64_t{1}, std::string(100, 'a'), int64_t{7}},
                                  {int64_t{2}, std::monostate{}, std::monostate{}},
                                  {int64_t{3}, std::string("b"), int64_t{-1}},
                                  {int64_t{4}, std::string(), int64_t{0}}};
  for (const Args& r : rows) db_->Exec(bg, "INSERT INTO each_rows (id, s, n) VALUES ($1, $2, $3)", r).value();
  const std::string query = "SELECT id, s, n FROM each_rows WHERE id > $1 ORDER BY id";
  // The rows from Query are the reference: QueryEach has to hand on the same cells in the same
  // order.
  const auto want = db_->Query(bg, query, {int64_t{0}}).value().rows;
  ASSERT_EQ(want.size(), rows.size());

  // Takes a Conn so that the same steps run on the pool and inside a transaction. An ASSERT in
  // here leaves just the lambda, not the whole test.
  auto check = [&](Conn* conn) {
    std::vector<std::vector<Cell>> got;
    ASSERT_FALSE(conn->QueryEach(bg, query, {int64_t{0}}, [&](const RowView& row) {
      // Cells() gives a vector that is kept past the call, which the view itself must not be. The
      // empty Error returned below means "go on".
      got.push_back(row.Cells());
      return Error();
    }));
    EXPECT_EQ(got, want);

    // A failure of the callback ends the read with it; the statement can run again.
    got.clear();
    // The callback fails on its second row, so rows 3 and 4 must not be delivered: two rows
    // collected out of four.
    Error stop = conn->QueryEach(bg, query, {int64_t{0}}, [&](const RowView& row) {
      got.push_back(row.Cells());
      return got.size() == 2 ? NewError("enough") : Error();
    });
    EXPECT_EQ(stop.Message(), "enough");
    EXPECT_EQ(got.size(), 2u);
    // Ids above 2 are 3 and 4, hence two rows. This also shows that the read cut short above left
    // the connection usable.
    EXPECT_EQ(conn->Query(bg, query, {int64_t{2}}).value().rows.size(), 2u);
    // Errors of the statement itself come back as from Query.
    EXPECT_TRUE(conn->QueryEach(bg, "SELECT nope FROM each_rows", {}, [](const RowView&) { return Error(); }));
  };
  check(db_.get());
  // Begun after the pool has been checked: in-memory SQLite has one connection, and while the
  // transaction holds it a call through the pool would wait.
  auto tx = db_->BeginTx(bg).value();  // a transaction reads through Query first
  // The last step of check is a failing statement, after which PostgreSQL refuses further ones in
  // the same transaction. Nothing but the rollback may follow.
  check(tx.get());
  EXPECT_FALSE(tx->Rollback());  // PostgreSQL has ended it with the failed statement
}

TEST_P(DriverBackend, ConstraintViolationsAreFlagged) {
  db_->Exec(bg,
            "CREATE TABLE parents (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
            "CREATE TABLE children (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parents (id),"
            " n INTEGER CHECK (n > 0))",
            {}).value();
  // This row is what the unique and primary key cases collide with, and the parent that the check
  // case refers to.
  db_->Exec(bg, "INSERT INTO parents (id, name) VALUES (1, 'a')", {}).value();
  // The flag says whether the error must count as a constraint violation. The text is the full
  // message expected from SQLite; PostgreSQL is judged by prefix and code instead.
  struct Case {
    const char* what;
    std::string sql;
    Args args;
    bool constraint;
    std::string sqlite_text;
  };
  // Each case breaks a single rule, so the message is certain. The primary key case uses the free
  // name 'b', for instance, and the check case points to the existing parent 1 so that the foreign
  // key holds.
  const Case cases[] = {
      {"unique", "INSERT INTO parents (id, name) VALUES (2, $1)", {std::string("a")}, true,
       "UNIQUE constraint failed: parents.name"},
      {"primary key", "INSERT INTO parents (id, name) VALUES ($1, 'b')", {int64_t{1}}, true,
       "UNIQUE constraint failed: parents.id"},
      {"not null", "INSERT INTO parents (id, name) VALUES (3, $1)", {std::monostate{}}, true,
       "NOT NULL constraint failed: parents.name"},
      {"foreign key", "INSERT INTO children (id, parent_id) VALUES (1, $1)", {int64_t{99}}, true,
       "FOREIGN KEY constraint failed"},
      {"check", "INSERT INTO children (id, parent_id, n) VALUES (2, 1, $1)", {int64_t{0}}, true,
       "CHECK constraint failed: n > 0"},
      {"syntax", "INSERT INTO nowhere VALUES ($1)", {int64_t{1}}, false, "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    auto r = db_->Exec(bg, c.sql, c.args);
    ASSERT_FALSE(r.ok()) << c.what;
    // As gives null when the error is not a DbError, so this must be tested before the flag and
    // the code are read.
    const DbError* e = r.error().As<DbError>();
    ASSERT_NE(e, nullptr) << c.what << ": " << r.error().Message();
    EXPECT_EQ(e->constraint(), c.constraint) << c.what;
    EXPECT_NE(r.error().Kind(), ErrorKind::kUnavailable) << c.what << ": the statement's fault, not the server's";
    if (pg()) {
      EXPECT_EQ(r.error().Message().rfind("pq: ", 0), 0u) << r.error().Message();
      // The first two characters of an SQLSTATE are its class: 23 is an integrity constraint
      // violation, 42 a syntax or access error, which includes an unknown table.
      EXPECT_EQ(e->code().substr(0, 2), c.constraint ? "23" : "42") << c.what;
    } else {
      EXPECT_EQ(r.error().Message(), c.sqlite_text);
    }
  }
  // Just the parent inserted at the start is left, so none of the refused statements wrote a row.
  EXPECT_EQ(Count("parents"), 1);
  EXPECT_EQ(Count("children"), 0);
}

TEST_P(DriverBackend, ArgumentCountMustMatchThePlaceholders) {
  db_->Exec(bg, "CREATE TABLE t (a INTEGER, b INTEGER)", {}).value();
  // One argument too few and one too many for two placeholders. SQLite itself reads an unbound
  // parameter as NULL, so without a check of the count the short list would insert a row.
  for (const Args& args : {Args{int64_t{1}}, Args{int64_t{1}, int64_t{2}, int64_t{3}}}) {
    EXPECT_FALSE(db_->Exec(bg, "INSERT INTO t (a, b) VALUES ($1, $2)", args).ok()) << args.size();
  }
  EXPECT_EQ(Count("t"), 0);
}

TEST_P(DriverBackend, TransactionsCommitOrRollBack) {
  db_->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY)", {}).value();

  auto tx = db_->BeginTx(bg).value();
  tx->Exec(bg, "INSERT INTO t (id) VALUES ($1)", {int64_t{1}}).value();
  EXPECT_EQ(Count("t", tx.get()), 1);
  // With in-memory SQLite the transaction holds the only connection, and a count through the pool
  // would wait for it without end.
  if (!single_connection()) {
    EXPECT_EQ(Count("t"), 0) << "uncommitted row visible outside";
  }
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Count("t"), 1);

  // The second option is the read-only flag; false leaves the transaction writable, as the insert
  // below needs.
  auto tx2 = db_->BeginTxWithOptions(bg, TxOptions{TxOptions::Isolation::Serializable, false}).value();
  tx2->Exec(bg, "INSERT INTO t (id) VALUES (2)", {}).value();
  ASSERT_TRUE(tx2->Rollback().ok());
  EXPECT_EQ(Count("t"), 1);

  // Every call on an ended transaction fails the same way; the committed row stays.
  for (Tx* ended : {tx.get(), tx2.get()}) {
    EXPECT_TRUE(ended->Exec(bg, "INSERT INTO t (id) VALUES (3)", {}).error().Is(ErrTxDone()));
    EXPECT_TRUE(ended->Query(bg, "SELECT 1", {}).error().Is(ErrTxDone()));
    EXPECT_EQ(ended->Commit().Message(), "sql: transaction has already been committed or rolled back");
    EXPECT_TRUE(ended->Rollback().Is(ErrTxDone()));
  }
  // Had an ended transaction passed its insert on to the connection, row 3 would have been stored
  // outside any transaction and counted here.
  EXPECT_EQ(Count("t"), 1);
}

TEST_P(DriverBackend, AbandonedTransactionRollsBackAndFreesItsConnection) {
  db_->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY)", {}).value();
  {
    // Neither committed nor rolled back: leaving the block destroys the handle, and that has to
    // undo the insert.
    auto tx = db_->BeginTx(bg).value();
    tx->Exec(bg, "INSERT INTO t (id) VALUES (1)", {}).value();
  }
  // The count goes through the pool. On in-memory SQLite it can finish only if the dropped
  // transaction gave its connection back.
  EXPECT_EQ(Count("t"), 0);
}

TEST_P(DriverBackend, FailedStatementInsideATransaction) {
  db_->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY)", {}).value();
  auto tx = db_->BeginTx(bg).value();
  tx->Exec(bg, "INSERT INTO t (id) VALUES (1)", {}).value();
  // The same key again. What this failure does to the first insert depends on the backend, and the
  // commit below shows it.
  EXPECT_FALSE(tx->Exec(bg, "INSERT INTO t (id) VALUES (1)", {}).ok());
  Error commit = tx->Commit();
  if (pg()) {
    // PostgreSQL aborts the whole transaction: the commit must not look successful.
    EXPECT_EQ(commit.Message(), "pq: Could not complete operation in a failed transaction");
    EXPECT_EQ(Count("t"), 0);
  } else {
    // SQLite undoes just the failed statement, so the transaction lives on and the first row is
    // committed.
    EXPECT_TRUE(commit.ok()) << commit.Message();
    EXPECT_EQ(Count("t"), 1);
  }
}

TEST_P(DriverBackend, ReadOnlyTransactionRefusesWrites) {
  db_->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY)", {}).value();
  auto tx = db_->BeginTxWithOptions(bg, TxOptions{TxOptions::Isolation::Default, true}).value();
  // Reading is allowed. It comes before the refused write because that write aborts the
  // transaction on PostgreSQL.
  EXPECT_EQ(Count("t", tx.get()), 0);
  EXPECT_FALSE(tx->Exec(bg, "INSERT INTO t (id) VALUES (1)", {}).ok());
  EXPECT_FALSE(tx->Rollback());
  // The connection is writable again afterwards.
  db_->Exec(bg, "INSERT INTO t (id) VALUES (1)", {}).value();
  EXPECT_EQ(Count("t"), 1);
}

TEST_P(DriverBackend, EndedContextsStopStatementsAndTransactions) {
  db_->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY)", {}).value();
  auto [cancelled, cancel] = WithCancel(bg);
  cancel();
  // The context has ended before the call, so the insert must not take effect; the count of 0
  // further down confirms it.
  EXPECT_TRUE(db_->Exec(cancelled, "INSERT INTO t (id) VALUES (1)", {}).error().Is(Context::Canceled()));

  // A long statement is stopped at the deadline, and the pool stays usable.
  auto [short_ctx, stop] = WithTimeout(bg, std::chrono::milliseconds(200));
  // Both statements run far longer than the 200 ms allowed: the recursion has no end and the sleep
  // lasts 30 s. Only an interruption from outside can bring them back in time.
  auto slow = db_->Query(short_ctx,
                         Sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                             "SELECT pg_sleep(30)"),
                         {});
  EXPECT_TRUE(slow.error().Is(Context::DeadlineExceeded())) << slow.error().Message();
  stop();
  EXPECT_EQ(Count("t"), 0);

  // A transaction whose context ends before the commit is rolled back.
  auto [tx_ctx, tx_cancel] = WithCancel(bg);
  auto tx = db_->BeginTx(tx_ctx).value();
  tx->Exec(bg, "INSERT INTO t (id) VALUES (1)", {}).value();
  tx_cancel();
  // The commit reports why the context ended, not that the transaction is done. It ends the
  // transaction all the same, so the rollback after it finds nothing left to do.
  EXPECT_TRUE(tx->Commit().Is(Context::Canceled()));
  EXPECT_TRUE(tx->Rollback().Is(ErrTxDone()));
  EXPECT_EQ(Count("t"), 0);
}

TEST_P(DriverBackend, ClosedPoolRefusesStatements) {
  // This closes the fixture's own pool. TearDown closes it a second time and ignores the result.
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_TRUE(db_->Exec(bg, "SELECT 1", {}).error().Is(ErrDatabaseClosed()));
  EXPECT_EQ(db_->Exec(bg, "SELECT 1", {}).error().Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(db_->BeginTx(bg).error().Message(), "sql: database is closed");
}

// The value picks the branch in SetUp and doubles as the test's name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Driver, DriverBackend, ::testing::Values("sqlite_memory", "sqlite_file", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::data::driver::testing
