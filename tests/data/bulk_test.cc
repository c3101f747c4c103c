// Big bulk creates: many rows through every row's hooks, split over several
// INSERT statements (the databases bound the parameters of one), atomically.
#include "data/gen/community_graph_schema.h"
#include "data_fixture.h"
#include "sql_log.h"

#include <string>
#include <vector>

namespace nq::data {
namespace {

using testing::DataTest;

// Each case starts from an empty table; the exact row counts below depend on that.
class DataBulk : public DataTest {};
NQ_DATA_BACKENDS(DataBulk);

using testing::Counting;

constexpr int kRows = 10000;

TEST_P(DataBulk, TenThousandRowsThroughHooks) {
  // Every row's hook wraps the next row's: all enter, the rows are written,
  // then all leave in reverse.
  std::vector<int> order;
  order.reserve(2 * kRows);
  // Each row's name is its index, so a hook can tell from the mutation which row it runs for.
  auto row = [](const Mutation& m) { return std::stoi(std::any_cast<std::string>(m.Field("name").first)); };
  client_.CommunityGraphSchema().Use({Hook{[&](const Context&, Mutation& m) -> Error {
                                             order.push_back(row(m));
                                             return Error();
                                           },
                                           [&](const Context&, Mutation& m, Error err) {
                                             // Leaving is logged as -1 - row, which keeps it apart
                                             // from entering even for row 0: 0 on the way in, -1
                                             // on the way out.
                                             order.push_back(-1 - row(m));
                                             return err;
                                           }}});
  int statements = 0;
  // The hooks were added through client_, yet they must run for builders of this counting client
  // too.
  Client counted = Counting(client_, statements);
  auto cl = counted.CommunityGraphSchema();
  std::vector<CommunityGraphSchemaCreate> builders;
  for (int i = 0; i < kRows; ++i) builders.push_back(cl.Create().SetName(std::to_string(i)).SetDescription("d"));
  auto recs = cl.CreateBulk(std::move(builders)).Save(ctx_);
  ASSERT_TRUE(recs.ok()) << recs.error().Message();

  ASSERT_EQ(recs->size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ((*recs)[i]->Name, std::to_string(i)) << i;
  ASSERT_EQ(order.size(), static_cast<size_t>(2 * kRows));
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(order[i], i);
    // Mirrors the first half: order[19999] is -1 for row 0, and order[10000] is -10000 for row
    // 9999.
    ASSERT_EQ(order[2 * kRows - 1 - i], -1 - i);
  }
  // Above one statement's parameter limit: several INSERTs in one transaction.
  EXPECT_GT(statements, 1);
  EXPECT_EQ(std::get<int64_t>(Sql("SELECT COUNT(*) FROM community_graph_schemas").rows[0][0]), kRows);
  // The last row went in with the last statement; reading it back shows that the splitting lost
  // nothing at the end.
  auto last = Must(client_.CommunityGraphSchema().Get(ctx_, (*recs)[kRows - 1]->ID));
  EXPECT_EQ(last->Name, std::to_string(kRows - 1));
  EXPECT_EQ(last->Description, "d");
}

TEST_P(DataBulk, AFailingLaterStatementKeepsNothing) {
  auto cl = client_.CommunityGraphSchema();
  // This id is already in the table, so a later row that uses it collides on the primary key.
  Uuid taken = Must(cl.Create().SetName("taken").Save(ctx_))->ID;
  std::vector<CommunityGraphSchemaCreate> builders;
  for (int i = 0; i < kRows; ++i) builders.push_back(cl.Create().SetName(std::to_string(i)));
  builders.back().SetID(taken);  // the last row sits in the last statement
  auto recs = cl.CreateBulk(std::move(builders)).Save(ctx_);
  ASSERT_FALSE(recs.ok());
  EXPECT_TRUE(IsConstraintError(recs.error())) << recs.error().Message();
  // Only the row named taken is left: the statements that had succeeded before the failing one are
  // undone as well.
  EXPECT_EQ(Must(cl.Query().Count(ctx_)), 1);
}

TEST_P(DataBulk, ManyRowsInsideATransaction) {
  // Inside an open transaction the bulk must join it and not commit by itself, even though it
  // needs several statements.
  auto tx = client_.BeginTx(ctx_).value();
  auto cl = tx->CommunityGraphSchema();
  std::vector<CommunityGraphSchemaCreate> builders;
  for (int i = 0; i < kRows; ++i) builders.push_back(cl.Create().SetName(std::to_string(i)));
  ASSERT_EQ(Must(cl.CreateBulk(std::move(builders)).Save(ctx_)).size(), static_cast<size_t>(kRows));
  // An Error is true when it holds a failure, so ASSERT_FALSE means the rollback worked. After it
  // none of the 10000 rows may remain.
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Count(ctx_)), 0);
}

}  // namespace
}  // namespace nq::data
