// What only PostgreSQL has: lazy connecting, connection strings, broken
// connections and the text forms of its values.
#include "../pg_required.h"
#include "backend_fixture.h"
#include "data/driver/pg_values.h"

#include <cmath>
#include <limits>

namespace nq::data::driver::testing {
namespace {

const Context bg = Context::Background();

TEST(DriverPostgres, OpeningDoesNotConnectAndErrorsHideThePassword) {
  // Nothing listens on port 1; the failure comes with the first statement.
  auto db = Open("postgres", "host=127.0.0.1 port=1 user=u password=s3cr3t-pw dbname=x connect_timeout=2").value();
  EXPECT_EQ(db->dialect(), Dialect::Postgres);
  auto r = db->Exec(bg, "SELECT 1", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("pq: ", 0), 0u) << r.error().Message();
  // The password is part of the connection string, so a message that quoted the string would carry
  // it into logs.
  EXPECT_EQ(r.error().Message().find("s3cr3t-pw"), std::string::npos) << r.error().Message();

  // The quote is never closed, so the string cannot be parsed. This fails in Open already, without
  // a connection, and the message repeats nothing of the string.
  auto bad = Open("postgres", "host=x password='s3cr3t-pw");
  EXPECT_EQ(bad.error().Message(), "pq: invalid connection string");
}

// Failures of the connection rather than of the statement may pass later.
TEST(DriverPostgres, RefusedAndEndedConnectionsAreUnavailable) {
  // This half needs no server, so it comes before the skip.
  auto refused = Open("postgres", "host=127.0.0.1 port=1 user=u dbname=x connect_timeout=2").value();
  EXPECT_EQ(refused->Exec(bg, "SELECT 1", {}).error().Kind(), ErrorKind::kUnavailable);

  if (!PgDsn()) NQ_SKIP_WITHOUT_PG();
  auto db = Open("postgres", PgDsn()).value();
  auto admin = Open("postgres", PgDsn()).value();
  auto tx = db->BeginTx(bg).value();
  // The transaction stays on one connection, so this is the process that will serve its next
  // statement too.
  auto pid = tx->Query(bg, "SELECT pg_backend_pid()", {}).value().rows.at(0).at(0);
  // The second argument makes PostgreSQL wait up to 5000 ms for the process to be gone. Without it
  // the next statement could still reach the old process.
  admin->Exec(bg, "SELECT pg_terminate_backend($1, 5000)", {pid}).value();
  // A fresh connection would not have the open transaction, so the statement must fail here
  // instead of being run elsewhere. Compare ConnectionKilledByTheServerIsReplaced, where no
  // transaction is open.
  auto r = tx->Exec(bg, "SELECT 1", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kUnavailable) << r.error().Message();
  // An unknown table is the statement's fault: trying again later would not help, so the kind must
  // differ from a lost connection.
  EXPECT_EQ(admin->Exec(bg, "SELECT * FROM nowhere", {}).error().Kind(), ErrorKind::kInternal);
}

TEST(DriverPostgres, ConnInfoQuotesEveryValue) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string want;
  };
  const Case cases[] = {
      {{{"host", "db.local"}, {"port", "5432"}}, "host='db.local' port='5432'"},
      {{{"user", "u"}, {"password", ""}, {"dbname", "d"}}, "user='u' dbname='d'"},
      {{{"password", "a b host=evil"}}, "password='a b host=evil'"},
      {{{"password", "it's\\"}}, "password='it\\'s\\\\'"},
  };
  for (const Case& c : cases) EXPECT_EQ(PostgresConnInfo(c.params), c.want);
}

TEST(DriverPostgres, QuotedValuesReachTheServerIntact) {
  if (!PgDsn()) NQ_SKIP_WITHOUT_PG();
  // The test server trusts every login, so a password cannot be checked;
  // application_name is echoed back and shows the same quoting at work.
  const std::string weird = "it's a \\ test dbname=nothere sslmode=require";
  std::string dsn = std::string(PgDsn()) + " " +
                    PostgresConnInfo({{"application_name", weird}, {"password", "p w' host=nowhere"}});
  auto db = Open("postgres", dsn).value();
  auto rs = db->Query(bg, "SELECT current_setting('application_name'), current_database()", {}).value();
  EXPECT_EQ(rs.rows.at(0).at(0), Cell(weird));
  // The database must still be the one from the DSN, which for this test has to be "postgres".
  EXPECT_EQ(rs.rows.at(0).at(1), Cell(std::string("postgres")));
}

TEST(DriverPostgres, ConnectionKilledByTheServerIsReplaced) {
  if (!PgDsn()) NQ_SKIP_WITHOUT_PG();
  auto db = Open("postgres", PgDsn()).value();
  auto admin = Open("postgres", PgDsn()).value();
  // The query is finished, so its connection goes back to the pool and is idle when the other pool
  // ends it.
  auto pid = db->Query(bg, "SELECT pg_backend_pid()", {}).value().rows.at(0).at(0);
  admin->Exec(bg, "SELECT pg_terminate_backend($1, 5000)", {pid}).value();
  // The pool notices that its idle connection is dead and opens a fresh one.
  auto now = db->Query(bg, "SELECT pg_backend_pid()", {});
  ASSERT_TRUE(now.ok()) << now.error().Message();
  // Each connection has its own server process, so another pid shows that the connection is a new
  // one.
  EXPECT_NE(now->rows.at(0).at(0), pid);
}

TEST_P(DriverPostgresBackend, CellTypesFollowTheColumnType) {
  auto rs = db_->Query(bg,
                       "SELECT 7::int2, 8::int4, 2.5::numeric, 0.5::float4, "
                       "'6f1c54f8-2a8c-4c6e-9a4e-3a0c5b8e1f00'::uuid, '{\"a\": 1}'::jsonb, "
                       "'2024-03-01 10:00:00.5'::timestamp, '2024-03-01 10:00:00+05:30'::timestamptz, "
                       "'\\x00ff'::bytea, 'NaN'::float8, 'Infinity'::float8",
                       {})
                .value();
  ASSERT_EQ(rs.rows.size(), 1u);
  const auto& r = rs.rows[0];
  EXPECT_EQ(r[0], Cell(int64_t{7}));
  EXPECT_EQ(r[1], Cell(int64_t{8}));
  // 2.5 and 0.5 have exact binary forms, so numeric and float4 can be compared as doubles without
  // a tolerance.
  EXPECT_EQ(r[2], Cell(2.5));
  EXPECT_EQ(r[3], Cell(0.5));
  // Types without a cell kind of their own, here uuid and jsonb, arrive as the server's text.
  EXPECT_EQ(r[4], Cell(std::string("6f1c54f8-2a8c-4c6e-9a4e-3a0c5b8e1f00")));
  EXPECT_EQ(r[5], Cell(std::string("{\"a\": 1}")));
  EXPECT_EQ(r[6], Cell(Time::FromUnix(1709287200, 500000000)));
  // 10:00 at +05:30 is 04:30 UTC, so the offset of 5 h 30 min is taken off the Unix time.
  EXPECT_EQ(r[7], Cell(Time::FromUnix(1709287200 - 5 * 3600 - 1800)));
  EXPECT_EQ(r[8], Cell(Bytes{0, 255}));
  // NaN is not equal to itself, so it cannot be compared through a Cell.
  EXPECT_TRUE(std::isnan(std::get<double>(r[9])));
  EXPECT_EQ(r[10], Cell(std::numeric_limits<double>::infinity()));
}

TEST_P(DriverPostgresBackend, PreparedStatementsFollowTableChanges) {
  db_->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)", {}).value();
  const std::string select = "SELECT * FROM t WHERE id = $1";
  // The first run lets the statement be prepared while the table has one column. PostgreSQL
  // refuses to run a prepared SELECT * once its result columns have changed, so the later runs
  // depend on it being prepared again.
  EXPECT_EQ(db_->Query(bg, select, {int64_t{1}}).value().columns.size(), 1u);
  // Changed through the same pool, and behind its back (another pool).
  db_->Exec(bg, "ALTER TABLE t ADD COLUMN a TEXT", {}).value();
  EXPECT_EQ(db_->Query(bg, select, {int64_t{1}}).value().columns.size(), 2u);
  // The same schema through a separate pool, so db_ sees nothing of the change it makes.
  auto other = Open("postgres", std::string(PgDsn()) + " options='-c search_path=" + schema() + "'").value();
  other->Exec(bg, "ALTER TABLE t ADD COLUMN b TEXT", {}).value();
  auto rs = db_->Query(bg, select, {int64_t{1}});
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  EXPECT_EQ(rs->columns, (std::vector<std::string>{"id", "a", "b"}));
}

// A held session: the caller's own transaction across several batches, each
// batch ending at its first failure.
TEST_P(DriverPostgresBackend, HeldSessionRunsBatchesInTheCallersTransaction) {
  db_->Exec(bg, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)", {}).value();
  const std::string ins = "INSERT INTO t VALUES ($1, $2)";
  {
    auto held = db_->HoldSession(bg).value();
    // The batch returns the rows of its last statement. The select finds the uncommitted row
    // because it runs in the same transaction.
    auto rs = held->Batch(bg, {{"BEGIN", {}}, {ins, {int64_t{1}, "a"}}, {"SELECT v FROM t WHERE id = $1", {int64_t{1}}}});
    ASSERT_TRUE(rs.ok()) << rs.error().Message();
    EXPECT_EQ(rs->rows, (std::vector<std::vector<Cell>>{{Cell(std::string("a"))}}));
    EXPECT_EQ(Count("t"), 0);  // not committed yet
    // The transaction begun in the first batch is still open here, so this commit stores both
    // rows.
    ASSERT_TRUE(held->Batch(bg, {{ins, {int64_t{2}, "b"}}, {"COMMIT", {}}}).ok());
    EXPECT_EQ(Count("t"), 2);

    // A failure ends the batch: the insert after it does not run, and the
    // session goes on with its next batch.
    auto bad = held->Batch(bg, {{"BEGIN", {}}, {ins, {int64_t{1}, "dup"}}, {ins, {int64_t{3}, "c"}}, {"COMMIT", {}}});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().As<DbError>() && bad.error().As<DbError>()->constraint()) << bad.error().Message();
    // The transaction has failed: a commit is a rollback, and says so.
    auto commit = held->Batch(bg, {{"COMMIT", {}}});
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error().Message(), "pq: Could not complete operation in a failed transaction");
    // Still rows 1 and 2: the insert of id 3 came after the failing one and was not run.
    EXPECT_EQ(Count("t"), 2);

    // Left open when the handle is dropped: rolled back.
    ASSERT_TRUE(held->Batch(bg, {{"BEGIN", {}}, {ins, {int64_t{4}, "d"}}}).ok());
  }
  // Row 4 was inserted but not committed when the handle went away, so the count stays at 2.
  EXPECT_EQ(Count("t"), 2);

  // Prepared within a batch, and prepared again once the table changed.
  auto held = db_->HoldSession(bg).value();
  // Two columns now, id and v; the ALTER below makes it three. It runs through the pool, not
  // through the held session.
  const Statement select{"SELECT * FROM t WHERE id = $1", {int64_t{1}}};
  EXPECT_EQ(held->Batch(bg, {select}).value().columns.size(), 2u);
  db_->Exec(bg, "ALTER TABLE t ADD COLUMN w TEXT", {}).value();
  // The same statement twice in one batch: both runs must cope with the changed table, since one
  // failure would end the batch.
  auto rs = held->Batch(bg, {select, select});
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  EXPECT_EQ(rs->columns.size(), 3u);

  // A held session exists for PostgreSQL alone; SQLite answers with an error.
  auto sqlite = Open("sqlite3", ":memory:").value();
  EXPECT_FALSE(sqlite->HoldSession(bg).ok());
}

TEST(DriverPostgres, TimestampTexts) {
  struct Case {
    std::string text;
    int64_t unix;
    int32_t nsec;
    int32_t offset;
  };
  // An offset east of UTC is subtracted to get the Unix time and one to the west is added: +05:30
  // takes off 19800 seconds, -08 adds 28800. Offsets of old dates can have seconds, as in
  // +00:53:28, which is 3208.
  const Case cases[] = {
      {"2024-03-01 10:00:00", 1709287200, 0, 0},
      {"2024-03-01 10:00:00.123456+00", 1709287200, 123456000, 0},
      {"2024-03-01 10:00:00+05:30", 1709287200 - 19800, 0, 19800},
      {"2024-03-01 10:00:00-08", 1709287200 + 28800, 0, -28800},
      {"1890-01-01 00:00:00+00:53:28", -2524521600 - 3208, 0, 3208},
  };
  for (const Case& c : cases) {
    Time t = ParsePgTimestamp(c.text).value();
    // Equality looks at the instant alone, since the expected time has offset 0. The offset
    // therefore needs the check of its own below.
    EXPECT_EQ(t, Time::FromUnix(c.unix, c.nsec)) << c.text;
    EXPECT_EQ(t.Offset(), c.offset) << c.text;
  }
  // An infinite time, an offset with a single digit and a year before Christ are refused with an
  // error rather than turned into some other time.
  for (std::string bad : {"infinity", "2024-03-01 10:00:00+5", "0044-03-15 12:00:00 BC"}) {
    EXPECT_FALSE(ParsePgTimestamp(bad).ok()) << bad;
  }
}

TEST(DriverPostgres, ArgumentTexts) {
  EXPECT_EQ(PgParamText(Cell(Bytes{0, 0xab})).value(), std::optional<std::string>("\\x00ab"));
  EXPECT_EQ(PgParamText(Cell(true)).value(), std::optional<std::string>("true"));
  EXPECT_EQ(PgParamText(Cell(0.1)).value(), std::optional<std::string>("0.1"));
  // The argument is sent in UTC: the offset of 3600 seconds does not appear, and 5000 ns become
  // .000005.
  EXPECT_EQ(PgParamText(Cell(Time::FromUnix(1709287200, 5000, 3600))).value(),
            std::optional<std::string>("2024-03-01T10:00:00.000005Z"));
  // Null has no text. It is a successful result without a value, which keeps it apart from an
  // empty string and from a failure.
  EXPECT_EQ(PgParamText(Cell()).value(), std::nullopt);
  // PostgreSQL text cannot hold a zero byte, so this is an error and not a cut-off value. The
  // length 3 is needed, or the string would end at the zero byte.
  EXPECT_FALSE(PgParamText(Cell(std::string("a\0b", 3))).ok());
}

// The single value sends SetUp to its PostgreSQL branch, which needs NQ_TEST_PG_DSN.
INSTANTIATE_TEST_SUITE_P(Driver, DriverPostgresBackend, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::data::driver::testing
