// Transactions: commit and rollback with their hooks, writes that leave
// nothing behind when rolled back, nesting, and records bound to a transaction.
#include "data/gen/community_graph_schema.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data_fixture.h"

namespace nq::data {
namespace {

using testing::DataTest;
namespace cgs = communitygraphschema;

// Starts a transaction with Begin(), writes through the builders of the Tx, ends it, and then
// looks through the plain client to see what remained. The tests go from simple commit and
// rollback to hooks around the end, builders that would open their own transaction, and attempts
// to nest. The last ones check the error for a start on a closed database and the rebinding of a
// record once its transaction is over. Commit and Rollback return an Error that is false on
// success, hence the many ASSERT_FALSE checks.
class DataTx : public DataTest {
 protected:
  // Counts through the plain client, outside any open Tx, so it is called after the transaction
  // has ended.
  int64_t Schemas() { return Must(client_.CommunityGraphSchema().Query().Count(ctx_)); }
  std::shared_ptr<Tx> Begin() { return client_.BeginTx(ctx_).value(); }
};
NQ_DATA_BACKENDS(DataTx);

TEST_P(DataTx, CommitKeepsAndRollbackDropsTheUnit) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    // The commit pass leaves its two rows behind; without this delete the rollback pass would
    // count 2 where it expects 0.
    Must(client_.CommunityGraphSchema().Delete().Exec(ctx_));
    auto tx = Begin();
    Must(tx->CommunityGraphSchema().Create().SetName("a").Save(ctx_));
    Must(tx->CommunityGraphSchema().Create().SetName("b").Save(ctx_));
    EXPECT_EQ(Must(tx->CommunityGraphSchema().Query().Count(ctx_)), 2);  // the unit sees its own writes
    ASSERT_FALSE(commit ? tx->Commit() : tx->Rollback());
    EXPECT_EQ(Schemas(), commit ? 2 : 0);
  }
}

// Hooks A then B around the end of a transaction: A outermost.
TEST_P(DataTx, EndHooksRunTheFirstRegisteredOutermost) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Must(client_.CommunityGraphSchema().Delete().Exec(ctx_));
    // Declared before the transaction because the hooks hold a reference to it and run when the
    // transaction ends.
    std::vector<std::string> trace;
    auto tx = Begin();
    Must(tx->CommunityGraphSchema().Create().SetName("a").Save(ctx_));
    for (std::string name : {"A", "B"}) {
      // A hook takes the next step and returns a function that wraps it. name and next are
      // captured by value, since the returned function runs long after this call and the loop
      // variable are gone.
      auto hook = [&trace, name](std::function<Error(const Context&, Tx&)> next) {
        return [&trace, name, next](const Context& c, Tx& t) {
          trace.push_back(name + "<");
          Error e = next(c, t);
          trace.push_back(name + (e ? ">failed" : ">"));
          return e;
        };
      };
      if (commit) {
        tx->OnCommit(hook);
      } else {
        tx->OnRollback(hook);
      }
    }
    ASSERT_FALSE(commit ? tx->Commit() : tx->Rollback());
    // A was registered first, so it starts first and finishes last, with B and the real commit or
    // rollback inside it.
    EXPECT_EQ(trace, (std::vector<std::string>{"A<", "B<", "B>", "A>"}));
    EXPECT_EQ(Schemas(), commit ? 1 : 0);
  }
}

TEST_P(DataTx, ACommitHookThatStopsCommitsNothing) {
  const Error held = NewError("held");
  auto tx = Begin();
  Must(tx->CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  bool inner = false;
  // Returns held without calling next, so neither the second hook nor the real commit is reached.
  tx->OnCommit([&](Committer) -> Committer { return [&](const Context&, Tx&) { return held; }; });
  tx->OnCommit([&](Committer next) -> Committer {
    return [&, next](const Context& c, Tx& t) {
      inner = true;
      return next(c, t);
    };
  });
  EXPECT_TRUE(tx->Commit().Is(held));
  EXPECT_FALSE(inner);
  // The stopped commit left the transaction open, so it still has to be ended, and this rollback
  // succeeds.
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(Schemas(), 0);
}

TEST_P(DataTx, RollbackAfterCommitRunsItsHooksAndFails) {
  auto tx = Begin();
  Must(tx->CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  int rollback_hooks = 0;
  tx->OnRollback([&](Rollbacker next) -> Rollbacker {
    return [&, next](const Context& c, Tx& t) {
      ++rollback_hooks;
      return next(c, t);
    };
  });
  ASSERT_FALSE(tx->Commit());
  // The hook runs before the driver finds that the transaction has ended, so a rollback hook must
  // not assume that anything was undone: here it counts 1 while the row stays committed.
  Error e = tx->Rollback();
  EXPECT_EQ(rollback_hooks, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "sql: transaction has already been committed or rolled back");
  // A second commit fails with the same message as the late rollback.
  EXPECT_EQ(tx->Commit().Message(), e.Message());
  EXPECT_EQ(Schemas(), 1);
}

// An update of one row and creates that write edges kept in other rows open a
// transaction of their own; inside a Tx that joins it and commits nothing.
TEST_P(DataTx, RolledBackBuilderTransactionsLeaveNothing) {
  // These rows are written outside the transaction, so they must survive the rollback; the final
  // checks compare against them.
  auto schema = Must(client_.CommunityGraphSchema().Create().SetName("kept").Save(ctx_));
  Must(client_.Consortium().Create().SetName("home").SetSlug("h").SetDescription("").Save(ctx_));
  auto node = Must(client_.GraphNode().Create().SetTypeName("hbi").Save(ctx_));

  auto tx = Begin();
  // The builder reports success and returns the new name, but that holds only within tx until it
  // commits.
  auto changed = tx->CommunityGraphSchema().UpdateOneID(schema->ID).SetName("changed").Save(ctx_);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_EQ((*changed)->Name, "changed");
  auto added = tx->Consortium()
                   .Create()
                   .SetName("new")
                   .SetSlug("n")
                   .SetDescription("")
                   .Save(ctx_);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  auto cited = tx->Insight().Create().SetTitle("t").SetReport("r").AddNodeIDs({node->ID}).Save(ctx_);
  ASSERT_TRUE(cited.ok()) << cited.error().Message();
  // The link row is visible inside the transaction before it is rolled back.
  EXPECT_EQ(Must(tx->Insight().Query().Query(insight::Nodes).Count(ctx_)), 1);
  ASSERT_FALSE(tx->Rollback());

  EXPECT_EQ(Must(client_.CommunityGraphSchema().Get(ctx_, schema->ID))->Name, "kept");
  EXPECT_EQ(Must(client_.Consortium().Query().Count(ctx_)), 1);
  EXPECT_EQ(Must(client_.Insight().Query().Count(ctx_)), 0);
  // Looks at the link table directly: with the insight gone, an edge query could not reveal a link
  // row left behind.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM insight_nodes").rows[0][0], driver::Cell{int64_t{0}});
}

TEST_P(DataTx, NoTransactionInsideATransaction) {
  auto tx = Begin();
  Client inside = tx->GetClient();
  // Compares driver pointers, so a new wrapper made for each call would fail here.
  EXPECT_EQ(tx->GetClient().config().driver, inside.config().driver);  // the same client each call

  // Both ways of starting give the same message, but only the one without options matches
  // ErrTxStarted. Callers that test with Is() cannot rely on it for the form that takes TxOptions.
  auto a = inside.BeginTx(ctx_);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "ent: cannot start a transaction within a transaction");
  EXPECT_TRUE(a.error().Is(ErrTxStarted()));
  auto b = inside.BeginTx(ctx_, driver::TxOptions{});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "ent: cannot start a transaction within a transaction");
  EXPECT_FALSE(b.error().Is(ErrTxStarted()));

  // Closing the bound client leaves the transaction open.
  EXPECT_FALSE(inside.Close());
  // Writing through the client after its Close, and then committing, shows that the transaction
  // was not ended by it.
  Must(inside.CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(Schemas(), 1);
}

TEST_P(DataTx, StartFailureIsWrapped) {
  auto drv = pg() ? driver::Open("postgres", testing::PgDsn()).value() : driver::Open("sqlite3", ":memory:").value();
  // Closed before the client is built, so the failure comes from BeginTx. The message gains a
  // prefix, while Is() still finds the driver's own error.
  ASSERT_FALSE(drv->Close());
  Client closed = Client::New({WithDriver(drv)});
  auto tx = closed.BeginTx(ctx_);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().Message(), "ent: starting a transaction: sql: database is closed");
  EXPECT_TRUE(tx.error().Is(driver::ErrDatabaseClosed()));
}

TEST_P(DataTx, UnwrapRebindsARecordToThePlainDriver) {
  auto tx = Begin();
  auto rec = Must(tx->CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  // A record saved in a transaction keeps that transaction's driver, which stops being usable once
  // the commit is done.
  EXPECT_NE(dynamic_cast<TxDriver*>(rec->config().driver.get()), nullptr);
  ASSERT_FALSE(tx->Commit());
  // Changes the record in place; its driver is afterwards the very one the plain client holds.
  rec->Unwrap();
  EXPECT_EQ(rec->config().driver, client_.config().driver);
  // Builders started from the record now run outside the ended transaction.
  EXPECT_EQ(Must(rec->Update().SetDescription("d").Save(ctx_))->Description, "d");

  auto plain = Must(client_.CommunityGraphSchema().Query().Only(ctx_));
  try {
    // This record was read through the plain client, so there is nothing to unwrap, and the call
    // reports misuse with an exception instead of an Error.
    plain->Unwrap();
    ADD_FAILURE() << "Unwrap outside a transaction did not throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ent: CommunityGraphSchema is not a transactional entity");
  }
}

}  // namespace
}  // namespace nq::data
