/*
 * Wraps an in-memory SQLite driver so that every step writes a line to a callback, and compares
 * those lines with the exact text expected. The statements really run on the database underneath,
 * so the tables they name must exist. A transaction gets a random id when it starts, which is read
 * from its first line to predict the later ones. The other tests call the text functions for
 * arguments directly, and check the names that Open refuses and the dialects carry.
 */
#include "backend_fixture.h"

#include <gmock/gmock.h>

#include <limits>

namespace nq::data::driver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const Context bg = Context::Background();

TEST(DriverLogging, WritesOneLineAheadOfEveryStep) {
  std::vector<std::string> lines;
  auto db = NewLoggingDriver(Open("sqlite3", ":memory:").value(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(db->dialect(), Dialect::SQLite);
  db->Exec(bg, "CREATE TABLE t (a TEXT, b INTEGER, c BOOLEAN)", {}).value();
  db->Query(bg, "SELECT a FROM t WHERE b = ?", {int64_t{1}}).value();
  auto tx = db->BeginTx(bg).value();
  tx->Exec(bg, "INSERT INTO t VALUES (?, ?, ?)", {std::string("a"), int64_t{1}, true}).value();
  tx->Query(bg, "SELECT a FROM t", {}).value();
  EXPECT_FALSE(tx->Commit());
  auto tx2 = db->BeginTxWithOptions(bg, TxOptions{}).value();
  EXPECT_FALSE(tx2->Rollback());

  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::string id = "([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})";
  // Two statements on the driver, four lines for the first transaction (start, insert, select,
  // commit) and two for the second make eight.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "driver.ExecContext: query=CREATE TABLE t (a TEXT, b INTEGER, c BOOLEAN) args=[]");
  EXPECT_EQ(lines[1], "driver.QueryContext: query=SELECT a FROM t WHERE b = ? args=[1]");
  EXPECT_THAT(lines[2], MatchesRegex("driver\\.Tx\\(" + id + "\\): started"));
  // "driver.Tx(" is 10 characters long and a UUID 36. The longer "driver.BeginTx(" moves the start
  // to 15 for the second transaction.
  std::string tx_id = lines[2].substr(10, 36);
  EXPECT_EQ(lines[3], "Tx(" + tx_id + ").ExecContext: query=INSERT INTO t VALUES (?, ?, ?) args=[a 1 true]");
  EXPECT_EQ(lines[4], "Tx(" + tx_id + ").QueryContext: query=SELECT a FROM t args=[]");
  EXPECT_EQ(lines[5], "Tx(" + tx_id + "): committed");
  EXPECT_THAT(lines[6], MatchesRegex("driver\\.BeginTx\\(" + id + "\\): started"));
  EXPECT_NE(lines[6].substr(15, 36), tx_id);
  EXPECT_EQ(lines[7], "Tx(" + lines[6].substr(15, 36) + "): rollbacked");
}

TEST(DriverLogging, ArgumentsPrintAsGoPrintsThem) {
  struct Case {
    Cell cell;
    std::string want;
  };
  // Floats switch to an exponent at both ends: 123456 stays plain but 1e6 becomes 1e+06, and
  // 0.0001 stays plain but 0.00001 becomes 1e-05. A time prints in its own offset: 10:00 UTC with
  // 7200 seconds reads 12:00, and the offset stands in for the missing zone name.
  const Case cases[] = {
      {Cell(), "<nil>"},
      {Cell(false), "false"},
      {Cell(int64_t{-42}), "-42"},
      {Cell(1.5), "1.5"},
      {Cell(123456.0), "123456"},
      {Cell(1e6), "1e+06"},
      {Cell(1234567.5), "1.2345675e+06"},
      {Cell(0.0001), "0.0001"},
      {Cell(0.00001), "1e-05"},
      {Cell(std::numeric_limits<double>::infinity()), "+Inf"},
      {Cell(std::string("two words")), "two words"},
      {Cell(Bytes{104, 105}), "[104 105]"},
      {Cell(Time::FromUnix(1709287200, 500000000)), "2024-03-01 10:00:00.5 +0000 UTC"},
      {Cell(Time::FromUnix(1709287200, 0, 7200)), "2024-03-01 12:00:00 +0200 +0200"},
  };
  for (const Case& c : cases) EXPECT_EQ(CellText(c.cell), c.want);
  // Arguments are joined by single spaces without quotes, so a text containing a space looks like
  // two arguments in the log.
  EXPECT_EQ(ArgsText({std::string("a"), int64_t{1}, true, Cell()}), "[a 1 true <nil>]");
  EXPECT_EQ(ArgsText({}), "[]");
}

TEST(DriverOpen, UnknownDriverNames) {
  // "sqlite" is refused although "sqlite3" is a known name: the match is exact.
  for (std::string name : {"mysql", "sqlite", ""}) {
    auto r = Open(name, "whatever");
    EXPECT_EQ(r.error().Message(), "sql: unknown driver \"" + name + "\" (forgotten import?)");
  }
  EXPECT_STREQ(DialectName(Dialect::SQLite), "sqlite3");
  EXPECT_STREQ(DialectName(Dialect::Postgres), "postgres");
}

}  // namespace
}  // namespace nq::data::driver::testing
