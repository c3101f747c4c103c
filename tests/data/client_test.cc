// The database client: opening, statement logging, the shared hook and
// interceptor lists, and the hook chain every write runs through.
#include "data/gen/community_graph_schema.h"
#include "data_fixture.h"
#include "sql_log.h"

namespace nq::data {
namespace {

using testing::Contains;
using testing::DataTest;
using testing::SqlLog;
namespace cgs = communitygraphschema;

TEST(DataClientOpen, RefusesDriverNamesWithoutOpeningAnything) {
  struct Case {
    std::string name, want;
  };
  // Names are matched exactly, case included: SQLite3 is refused although sqlite3 opens.
  for (const Case& c : std::vector<Case>{
           {"sqlite", "unsupported driver: \"sqlite\""},
           {"SQLite3", "unsupported driver: \"SQLite3\""},
           {"", "unsupported driver: \"\""},
           // "mysql" passes the name check and fails where no driver serves it.
           {"mysql", "sql: unknown driver \"mysql\" (forgotten import?)"},
       }) {
    auto r = Client::Open(c.name, ":memory:");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(DataClientOpen, UsesItsOwnPoolOverADriverOption) {
  // A driver closed beforehand serves as the probe. If Open used the one from the options,
  // creating the schema below would fail.
  auto closed = driver::Open("sqlite3", ":memory:").value();
  ASSERT_FALSE(closed->Close());
  auto c = Client::Open("sqlite3", ":memory:", {WithDriver(closed)});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_NE(c->config().driver, closed);
  EXPECT_FALSE(c->Schema().Create(Context::Background()));
  EXPECT_FALSE(c->Close());
}

class DataClient : public DataTest {
 protected:
  // Must unwraps the result, so helpers like this are for writes and reads expected to succeed.
  CommunityGraphSchemaPtr NewSchema(const std::string& name) {
    return Must(client_.CommunityGraphSchema().Create().SetName(name).Save(ctx_));
  }
  int64_t Schemas() { return Must(client_.CommunityGraphSchema().Query().Count(ctx_)); }
};
NQ_DATA_BACKENDS(DataClient);

TEST_P(DataClient, DebugLogsEveryStatementThroughTheLogFunction) {
  SqlLog log;
  // A log function alone logs nothing; statements reach it only once debugging is on.
  Client base = Client::New({WithDriver(client_.config().driver), WithLog(log.Func())});
  Must(base.CommunityGraphSchema().Query().All(ctx_));
  EXPECT_TRUE(log.lines().empty());

  Client dbg = base.Debug();
  Must(dbg.CommunityGraphSchema().Query().Where(cgs::Name("x")).All(ctx_));
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string& line = log.lines()[0];
  // rfind with position 0 looks only at the start of the line, so this is a prefix test.
  EXPECT_EQ(line.rfind("driver.QueryContext: query=SELECT ", 0), 0u) << line;
  EXPECT_TRUE(Contains(line, " FROM \"community_graph_schemas\" WHERE ")) << line;
  // " args=[x]" is 9 characters long. The size check comes first because a shorter line would make
  // the subtraction wrap around.
  EXPECT_TRUE(line.size() > 9 && line.substr(line.size() - 9) == " args=[x]") << line;

  // The client it was made from stays unlogged.
  Must(base.CommunityGraphSchema().Query().All(ctx_));
  EXPECT_EQ(log.lines().size(), 1u);

  // Transaction steps and statements carry the transaction's id.
  log.Clear();
  auto tx = dbg.BeginTx(ctx_).value();
  Must(tx->CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  ASSERT_FALSE(tx->Commit());
  // At least a start line, one INSERT and the commit line.
  ASSERT_GE(log.lines().size(), 3u);
  const std::string& start = log.lines().front();
  ASSERT_EQ(start.rfind("driver.Tx(", 0), 0u) << start;
  // The id begins after the 10 characters of "driver.Tx(" and takes the 36 characters of a UUID's
  // text.
  std::string id = start.substr(10, 36);
  EXPECT_EQ(start, "driver.Tx(" + id + "): started");
  EXPECT_TRUE(Uuid::Parse(id).ok());
  EXPECT_EQ(id, Uuid::Parse(id).value().String());  // lower-case canonical text
  // Skips the first and last lines, which are the start and the commit and have their own form.
  for (size_t i = 1; i + 1 < log.lines().size(); ++i) {
    EXPECT_EQ(log.lines()[i].rfind("Tx(" + id + ").", 0), 0u) << log.lines()[i];
    EXPECT_TRUE(Contains(log.lines()[i], "Context: query=")) << log.lines()[i];
  }
  EXPECT_EQ(log.Last(), "Tx(" + id + "): committed");

  log.Clear();
  // Passing options, even default ones, changes the start line to driver.BeginTx, whose prefix is
  // 15 characters long. The id is taken from there.
  auto tx2 = dbg.BeginTx(ctx_, driver::TxOptions{}).value();
  ASSERT_FALSE(tx2->Rollback());
  ASSERT_EQ(log.lines().size(), 2u);
  std::string id2 = log.lines()[0].substr(15, 36);
  EXPECT_NE(id2, id);
  EXPECT_EQ(log.lines()[0], "driver.BeginTx(" + id2 + "): started");
  EXPECT_EQ(log.lines()[1], "Tx(" + id2 + "): rollbacked");
}

TEST_P(DataClient, DebugOfALoggingClientIsThatClient) {
  SqlLog log;
  Client dbg = Client::New({WithDriver(client_.config().driver), WithLog(log.Func()), WithDebug()});
  Client again = dbg.Debug();
  // Wrapping the driver a second time would log each statement twice, so Debug must keep the very
  // same driver object.
  EXPECT_EQ(again.config().driver, dbg.config().driver);
  Must(again.CommunityGraphSchema().Query().Count(ctx_));
  EXPECT_EQ(log.lines().size(), 1u);  // logged once, not twice
}

TEST_P(DataClient, HooksAndInterceptorsAreSharedByDerivedClients) {
  int debug_hook = 0, tx_hook = 0, queries = 0;
  // The debug client is a temporary that is gone after this statement. The hook still runs for
  // client_ because both use one list.
  client_.Debug().CommunityGraphSchema().Use({BeforeHook([&](const Context&, Mutation&) {
    ++debug_hook;
    return Error();
  })});
  client_.Debug().Intercept({InterceptFunc([&](Querier next) -> Querier {
    // next is captured by value because the returned querier is called after the InterceptFunc
    // callback has ended; a reference to the parameter would dangle.
    return [&, next](const Context& c, QueryBase& q) {
      ++queries;
      return next(c, q);
    };
  })});
  NewSchema("a");
  EXPECT_EQ(debug_hook, 1);
  Schemas();
  // The create in between did not pass the interceptor: only the count did.
  EXPECT_EQ(queries, 1);

  auto tx = client_.BeginTx(ctx_).value();
  // Added to the whole client and not to one kind of entity, and from inside the transaction.
  tx->GetClient().Use({BeforeHook([&](const Context&, Mutation&) {
    ++tx_hook;
    return Error();
  })});
  Must(tx->CommunityGraphSchema().Create().SetName("in-tx").Save(ctx_));  // the client's hooks run inside
  EXPECT_EQ(debug_hook, 2);
  EXPECT_EQ(tx_hook, 1);
  ASSERT_FALSE(tx->Commit());
  NewSchema("b");  // and the transaction client's hook reaches the client
  EXPECT_EQ(tx_hook, 2);
  EXPECT_EQ(debug_hook, 3);

  // Using empty lists must leave the chains as they are: no hook is added, and the one interceptor
  // stays alone.
  size_t before = client_.CommunityGraphSchema().Hooks().size();
  client_.Use({});
  client_.Intercept({});
  EXPECT_EQ(client_.CommunityGraphSchema().Hooks().size(), before);
  EXPECT_EQ(client_.CommunityGraphSchema().Interceptors().size(), 1u);
}

TEST_P(DataClient, BuildersKeepTheListsTheyWereMadeWith) {
  int hooked = 0, intercepted = 0;
  // Both builders are made before the hook and the interceptor exist and run after they were
  // added.
  auto early = client_.CommunityGraphSchema().Create().SetName("early");
  auto early_query = client_.CommunityGraphSchema().Query();
  client_.Use({BeforeHook([&](const Context&, Mutation&) {
    ++hooked;
    return Error();
  })});
  client_.Intercept({InterceptFunc([&](Querier next) -> Querier {
    return [&, next](const Context& c, QueryBase& q) {
      ++intercepted;
      return next(c, q);
    };
  })});
  ASSERT_TRUE(early.Save(ctx_).ok());
  // The query was built before the row was written but runs now, so it counts that row. Only its
  // interceptor list dates from earlier.
  EXPECT_EQ(Must(early_query.Count(ctx_)), 1);
  EXPECT_EQ(hooked, 0);
  EXPECT_EQ(intercepted, 0);
  NewSchema("late");
  EXPECT_EQ(Schemas(), 2);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(intercepted, 1);
}

TEST_P(DataClient, HookChainRunsTheFirstHookOutermost) {
  std::vector<std::string> trace;
  // The name is captured by value, since both callbacks outlive this call; trace is shared by
  // reference.
  auto traced = [&](std::string name) {
    return Hook{[&trace, name](const Context&, Mutation&) {
                  trace.push_back(name + "<");
                  return Error();
                },
                [&trace, name](const Context&, Mutation&, Error err) {
                  trace.push_back(name + ">");
                  return err;
                }};
  };
  client_.CommunityGraphSchema().Use({traced("A"), traced("B")});
  NewSchema("a");
  EXPECT_EQ(trace, (std::vector<std::string>{"A<", "B<", "B>", "A>"}));
}

TEST_P(DataClient, AfterHooksSeeTheOutcomeAndMayFailIt) {
  // The after of a hook sees the write's error; one whose before refused the
  // write does not run, the ones outside it do.
  std::vector<std::string> seen;
  // Records the outcome and hands the error on unchanged, so these hooks watch without altering
  // the result.
  auto after = [&](std::string name) {
    return [&seen, name](const Context&, Mutation&, Error err) {
      seen.push_back(name + (err ? ": " + err.Message() : ": ok"));
      return err;
    };
  };
  // A client made by New over the same driver has lists of its own but works on the same tables,
  // so client_ can count the rows later.
  Client fresh = Client::New({WithDriver(client_.config().driver)});
  fresh.CommunityGraphSchema().Use({AfterHook(after("outer")),
                                    Hook{[](const Context&, Mutation& m) -> Error {
                                           // The second part of Field tells whether the name was
                                           // set.
                                           if (m.Field("name").second) return Error();
                                           return NewError("no name");
                                         },
                                         after("inner")}});
  Uuid id = Uuid::New();
  ASSERT_TRUE(fresh.CommunityGraphSchema().Create().SetID(id).SetName("a").Save(ctx_).ok());
  EXPECT_TRUE(IsConstraintError(fresh.CommunityGraphSchema().Create().SetID(id).SetName("b").Save(ctx_).error()));
  // The hook refuses before the builder checks required fields, so its own message appears and not
  // the one for a missing name.
  EXPECT_EQ(fresh.CommunityGraphSchema().Create().Save(ctx_).error().Message(), "no name");
  // Two entries each for the save that worked and the one that collided, and one for the refused
  // save, where the inner after did not run: 2 + 2 + 1.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "inner: ok");
  EXPECT_EQ(seen[1], "outer: ok");
  EXPECT_EQ(seen[2].rfind("inner: ent: constraint failed", 0), 0u) << seen[2];
  EXPECT_EQ(seen[4], "outer: no name");

  // An after may fail a write that went through; the row stays written.
  fresh.CommunityGraphSchema().Use({AfterHook([](const Context&, Mutation&, Error err) -> Error {
    // Passes on an existing error and makes one only for a write that succeeded.
    return err ? err : NewError("checked afterwards");
  })});
  EXPECT_EQ(fresh.CommunityGraphSchema().Create().SetName("c").Save(ctx_).error().Message(), "checked afterwards");
  // The rows a and c. The second insert collided on the id, and the nameless one never reached the
  // database.
  EXPECT_EQ(Schemas(), 2);
}

TEST_P(DataClient, HookChainFailures) {
  int ran = 0;
  Hook counting = BeforeHook([&](const Context&, Mutation&) {
    ++ran;
    return Error();
  });
  const Error held = NewError("held by hook");
  struct Case {
    std::string name;
    std::vector<Hook> hooks;
    std::string want;
  };
  // In the first case a working hook stands before the null one. It must not run either: the chain
  // is checked as a whole before any hook starts.
  std::vector<Case> cases{
      {"null second hook", {counting, Hook{}}, "ent: uninitialized hook (forgotten import ent/runtime?)"},
      {"hook's own error", {BeforeHook([&](const Context&, Mutation&) { return held; })}, "held by hook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client fresh = Client::New({WithDriver(client_.config().driver)});
    fresh.CommunityGraphSchema().Use(c.hooks);
    ran = 0;
    auto r = fresh.CommunityGraphSchema().Create().SetName("x").Save(ctx_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(ran, 0);
  }
  Client fresh = Client::New({WithDriver(client_.config().driver)});
  fresh.CommunityGraphSchema().Use({BeforeHook([&](const Context&, Mutation&) { return held; })});
  // The error comes back with its identity kept, so a caller can compare it with the one the hook
  // returned and need not match text.
  EXPECT_TRUE(fresh.CommunityGraphSchema().Create().SetName("x").Save(ctx_).error().Is(held));
  EXPECT_EQ(Schemas(), 0);

  // A null interceptor is found when a query runs, not when it is added.
  fresh.CommunityGraphSchema().Intercept({nullptr});
  auto q = fresh.CommunityGraphSchema().Query().All(ctx_);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "ent: uninitialized interceptor (forgotten import ent/runtime?)");
}

TEST_P(DataClient, MutateRunsAMutationThroughTheBuilderOfItsKind) {
  auto create = client_.CommunityGraphSchema().Create().SetName("m");
  // The mutation is taken from its builder and run by the client, which has to find the right
  // builder from the mutation's kind and operation.
  auto r = client_.Mutate(ctx_, *create.Mutation());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The pointer form of any_cast gives null on a type mismatch where the value form would throw,
  // so the test can fail cleanly on the next line.
  auto* rec = std::any_cast<EntityPtr>(&*r);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Get(ctx_, (*rec)->IdValue()))->Name, "m");

  // A delete of one row that is already gone counts 0 and is no error.
  auto del = client_.CommunityGraphSchema().Delete().Where(cgs::ID(Uuid::New()));
  // Turns a delete by condition into the one-row operation. Through DeleteOneID a missing row
  // would be not found; through Mutate it is a count.
  del.m().SetOp(OpDeleteOne);
  auto d = client_.Mutate(ctx_, del.m());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(std::any_cast<int64_t>(*d), 0);

  auto odd = client_.CommunityGraphSchema().Create().SetName("odd");
  // 64 is no operation this entity knows, and the number reappears in the message.
  odd.Mutation()->SetOp(64);
  auto o = client_.Mutate(ctx_, *odd.Mutation());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "ent: unknown CommunityGraphSchema mutation op: \"Op(64)\"");
  // Only m was written; the mutation with the unknown operation left nothing behind.
  EXPECT_EQ(Schemas(), 1);
}

}  // namespace
}  // namespace nq::data
