// Query builders: the statements they send, query contexts, interceptor
// chains, eager loading of every edge kind, projections, and the column checks.
#include "data/gen/bolo.h"
#include "data/gen/bolo_match.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_artifact.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/user.h"
#include "data/intercept.h"
#include "data_fixture.h"
#include "sql_log.h"

namespace nq::data {
namespace {

using testing::Contains;
using testing::DataTest;
using testing::SqlLog;
namespace cgs = communitygraphschema;

class DataQuery : public DataTest {
 protected:
  // Three rows named a, b and c, without a creator. The expected counts in the tests that call
  // this are worked out from these three.
  void ThreeSchemas() {
    for (const char* n : {"a", "b", "c"}) Must(client_.CommunityGraphSchema().Create().SetName(n).Save(ctx_));
  }
  // The email is derived from the name, so users made under different names differ in both email
  // and username.
  UserPtr NewUser(const std::string& name) {
    return Must(client_.User()
        .Create()
        .SetEmail(name + "@x")
        .SetUsername(name)
        .SetFirstName(name)
        .SetLastName(name)
        .SetPassword("hash")
        .SetEnabled(true)
        .SetSessionExpire(Time::Now())
        .Save(ctx_));
  }
};
NQ_DATA_BACKENDS(DataQuery);

TEST_P(DataQuery, StatementsOfLimitsOffsetsCountsAndTraversals) {
  auto user = NewUser("u");
  ThreeSchemas();
  // The three schemas now share one creator, so a traversal to users gives 1. It gives 1 with
  // Unique(false) as well, so in those cases it is the statement text that tells the two forms
  // apart.
  Must(client_.CommunityGraphSchema().Update().SetCreatedByID(user->ID).Exec(ctx_));
  SqlLog log;
  // Statements are recorded only for reads through lg; the setup above went through client_ and is
  // not in the log.
  Client lg = log.Over(client_);
  auto Q = [&] { return lg.CommunityGraphSchema().Query(); };
  struct Case {
    std::string name;
    // Where a case has no list to count, a yes-or-no outcome is turned into 1 or 0, as for First
    // finding a record and Only failing as not singular.
    std::function<int64_t()> run;  // the number of results
    int64_t results;
    std::vector<std::string> has, lacks;
  };
  // With 3 rows, offset 1 leaves 2 and offset 2 leaves 1. An offset alone goes out with a LIMIT of
  // 2147483647, the largest signed 32-bit number; SQLite accepts OFFSET only after a LIMIT. Limit
  // 0 means different things: All drops it and reads 3 rows, while IDs sends LIMIT 0 and gets
  // none. Only asks for 2 rows, enough to tell one match from several.
  std::vector<Case> cases{
      {"offset alone", [&] { return int64_t(Must(Q().Offset(1).All(ctx_)).size()); }, 2, {" LIMIT 2147483647 OFFSET 1"}, {}},
      {"offset and limit", [&] { return int64_t(Must(Q().Offset(1).Limit(1).All(ctx_)).size()); }, 1, {" LIMIT 1 OFFSET 1"}, {}},
      {"limit 0 reads every record", [&] { return int64_t(Must(Q().Limit(0).All(ctx_)).size()); }, 3, {}, {" LIMIT"}},
      {"limit 0 gives no id", [&] { return int64_t(Must(Q().Limit(0).IDs(ctx_)).size()); }, 0, {" LIMIT 0"}, {}},
      {"projection offset",
       [&] { return int64_t(Must(Q().Order(cgs::Name.Asc()).Offset(2).Select({"name"}).Strings(ctx_)).size()); }, 1,
       {" LIMIT 2147483647 OFFSET 2"}, {}},
      {"first reads one row", [&] { return int64_t(OrZero(Q().First(ctx_)) != nullptr); }, 1, {" LIMIT 1"}, {}},
      {"only reads two rows", [&] { return int64_t(IsNotSingular(Q().Only(ctx_).error())); }, 1, {" LIMIT 2"}, {}},
      {"count sends no order", [&] { return Must(Q().Order(cgs::Name.Asc()).Count(ctx_)); }, 3, {"COUNT("}, {"ORDER BY"}},
      {"plain ids", [&] { return int64_t(Must(Q().IDs(ctx_)).size()); }, 3, {}, {"DISTINCT"}},
      {"traversed ids are distinct", [&] { return int64_t(Must(Q().Query(cgs::CreatedBy).IDs(ctx_)).size()); }, 1,
       {"SELECT DISTINCT "}, {}},
      {"traversed ids without distinct",
       [&] { return int64_t(Must(Q().Query(cgs::CreatedBy).Unique(false).IDs(ctx_)).size()); }, 1, {}, {"DISTINCT"}},
      {"traversed count is distinct", [&] { return Must(Q().Query(cgs::CreatedBy).Count(ctx_)); }, 1, {"COUNT(DISTINCT "}, {}},
      {"traversed count without distinct", [&] { return Must(Q().Query(cgs::CreatedBy).Unique(false).Count(ctx_)); }, 1, {},
       {"DISTINCT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_EQ(c.run(), c.results);
    auto stmts = log.Statements();
    // This has to stop the case when it fails, since stmts[0] is read below; it also shows that
    // the read took a single statement.
    ASSERT_EQ(stmts.size(), 1u);
    for (const auto& h : c.has) EXPECT_TRUE(Contains(stmts[0], h)) << stmts[0];
    for (const auto& l : c.lacks) EXPECT_FALSE(Contains(stmts[0], l)) << stmts[0];
  }
}

TEST_P(DataQuery, ABuilderKeepsTheChangesOfItsReads) {
  ThreeSchemas();
  // The builder is held in a variable and read twice on purpose; a fresh builder would give All
  // its 3 rows.
  auto q = client_.CommunityGraphSchema().Query();
  ASSERT_NE(OrZero(q.First(ctx_)), nullptr);
  EXPECT_EQ(Must(q.All(ctx_)).size(), 1u);  // First set the limit

  auto base = client_.CommunityGraphSchema().Query().Where(cgs::Name.In({"a", "b"})).With(cgs::CreatedBy);
  // The clone adds its own predicate, limit and order. If these leaked back, the count of base
  // below would be 1 instead of 2.
  auto copy = base.Clone().Where(cgs::Name("a")).Limit(1).Order(cgs::Name.Asc());
  EXPECT_EQ(Must(copy.All(ctx_)).size(), 1u);
  EXPECT_EQ(Must(base.Count(ctx_)), 2);
  auto all = Must(base.All(ctx_));
  EXPECT_EQ(all.size(), 2u);
  // The flag is true although these schemas have no creator: it records that the edge was loaded,
  // not that a record was found.
  EXPECT_TRUE(all[0]->Edges.loadedTypes[0]);  // the clone's eager load is its own
}

TEST_P(DataQuery, ExistAndFailingDatabase) {
  ThreeSchemas();
  EXPECT_TRUE(Must(client_.CommunityGraphSchema().Query().Exist(ctx_)));
  // No match is a successful result holding false, not a "not found" error.
  auto none = client_.CommunityGraphSchema().Query().Where(cgs::Name("zz")).Exist(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // A separate driver is opened and closed at once, so the failure is certain and the fixture's
  // own connection stays usable.
  auto drv = pg() ? driver::Open("postgres", testing::PgDsn()).value() : driver::Open("sqlite3", ":memory:").value();
  ASSERT_FALSE(drv->Close());
  Client closed = Client::New({WithDriver(drv)});
  auto failed = closed.CommunityGraphSchema().Query().Exist(ctx_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "ent: check existence: sql: database is closed");
  // The cause can still be recognised through the "check existence" wrapping, so callers need not
  // compare message text.
  EXPECT_TRUE(failed.error().Is(driver::ErrDatabaseClosed()));
}

// Whatever the server's own zone, a session reads and compares times in UTC.
TEST_P(DataQuery, PostgresSessionsRunInUTC) {
  if (!pg()) GTEST_SKIP() << "PostgreSQL only";
  // The connection string asks for Europe/Berlin, so the test cannot pass merely because the
  // server already runs in UTC.
  auto drv = driver::Open("postgres", std::string(testing::PgDsn()) + " options='-c TimeZone=Europe/Berlin'").value();
  auto rs = drv->Query(ctx_, "SHOW TimeZone", {});
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  // The row count is asserted before rows[0][0] is read.
  ASSERT_EQ(rs->rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rs->rows[0][0]), "UTC");
  ASSERT_FALSE(drv->Close());
}

TEST_P(DataQuery, QueryContextNamesTheOutermostOperation) {
  // Exactly one row, because Only and OnlyID below fail on none and on several.
  Must(client_.CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  std::vector<std::pair<std::string, std::string>> seen;  // op, type
  client_.Intercept({InterceptFunc([&](Querier next) -> Querier {
    // The parameter next is copied into the returned function, which runs after the outer call has
    // ended; seen is captured by reference and belongs to the test body.
    return [&, next](const Context& c, QueryBase& q) {
      auto qc = QueryContextFrom(c);
      seen.emplace_back(qc ? qc->Op : "<none>", qc ? qc->Type : "<none>");
      return next(c, q);
    };
  })});
  auto Q = [&] { return client_.CommunityGraphSchema().Query(); };
  std::vector<std::pair<std::string, std::function<void()>>> cases{
      {"First", [&] { OrZero(Q().First(ctx_)); }},
      {"FirstID", [&] { OrZero(Q().FirstID(ctx_)); }},
      {"Only", [&] { Must(Q().Only(ctx_)); }},
      {"OnlyID", [&] { Must(Q().OnlyID(ctx_)); }},
      {"All", [&] { Must(Q().All(ctx_)); }},
      {"IDs", [&] { Must(Q().IDs(ctx_)); }},
      {"Count", [&] { Must(Q().Count(ctx_)); }},
      {"Exist", [&] { Must(Q().Exist(ctx_)); }},
      {"Select", [&] { Must(Q().Select({"name"}).Strings(ctx_)); }},
      {"GroupBy", [&] { Must(Q().GroupBy({"name"}).Strings(ctx_)); }},
  };
  for (const auto& [op, run] : cases) {
    seen.clear();
    run();
    // Each read passes the interceptor once, under the name of the method the caller used, so
    // First is not reported as All.
    ASSERT_EQ(seen.size(), 1u) << op;
    EXPECT_EQ(seen[0].first, op);
    EXPECT_EQ(seen[0].second, "CommunityGraphSchema");
  }

  // Under a call context that already carries a query context, that one names the query.
  auto outer = std::make_shared<QueryContext>();
  outer->Op = "Outer";
  seen.clear();
  auto q = Q();
  ASSERT_NE(OrZero(q.First(ctx_.WithValue(kQueryContextKey, outer))), nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "Outer");
  // Neither side is changed by the read: the caller's context keeps its name, and the builder's
  // own context is not given one.
  EXPECT_EQ(outer->Op, "Outer");
  EXPECT_EQ(q.ctx()->Op, "");

  // An eager load runs under the outer query's context.
  seen.clear();
  Must(Q().With(cgs::CreatedBy).All(ctx_));
  EXPECT_TRUE(seen.size() == 1u);  // no creator key: no second query
  // The row gets a creator, so the eager load now has a key to look up and sends its own query.
  Must(client_.CommunityGraphSchema().Update().SetCreatedByID(NewUser("u")->ID).Exec(ctx_));
  seen.clear();
  Must(Q().With(cgs::CreatedBy).All(ctx_));
  ASSERT_EQ(seen.size(), 2u);
  // The second query reads users, yet it is recorded with the operation and type of the outer one.
  // An interceptor that needs the entity being read must look at the query, not at the context's
  // Type.
  EXPECT_EQ(seen[1], std::make_pair(std::string("All"), std::string("CommunityGraphSchema")));
}

TEST_P(DataQuery, InterceptorsMayReplaceTheQueryOrTheResult) {
  ThreeSchemas();
  struct Case {
    std::string name;
    std::function<Result<std::any>(const Querier&, const Context&, QueryBase&)> fn;
    std::string want;  // error text, or the names read
  };
  // An interceptor may pass next a different query of the same entity, and the read returns that
  // query's rows. A query of another entity or a result of the wrong type comes back as an error
  // and not as a bad cast. The replacement is a local variable passed by reference, which is
  // enough because next has finished by the time the function returns.
  std::vector<Case> cases{
      {"another query of the entity",
       [&](const Querier& next, const Context& c, QueryBase&) {
         auto other = client_.CommunityGraphSchema().Query().Where(cgs::Name("b"));
         return next(c, other);
       },
       "b"},
      {"a query of another entity",
       [&](const Querier& next, const Context& c, QueryBase&) {
         auto other = client_.User().Query();
         return next(c, other);
       },
       "unexpected query type *data.UserQuery"},
      {"a result of another type",
       [](const Querier&, const Context&, QueryBase&) -> Result<std::any> { return std::any(int64_t{1}); },
       "unexpected type int returned from *data.CommunityGraphSchemaQuery. expected type: "
       "[]*data.CommunityGraphSchema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Interceptors stay on the client they were added to, so each case takes a new client;
    // otherwise the replacements would pile up. The shared driver still shows it the three rows
    // made above.
    Client fresh = Client::New({WithDriver(client_.config().driver)});
    // Both fn and next are copied into the function that is stored, so it does not depend on the
    // loop's variables.
    fresh.CommunityGraphSchema().Intercept({InterceptFunc([fn = c.fn](Querier next) -> Querier {
      return [fn, next](const Context& ctx, QueryBase& q) { return fn(next, ctx, q); };
    })});
    auto r = fresh.CommunityGraphSchema().Query().All(ctx_);
    std::string got;
    if (!r.ok()) {
      got = r.error().Message();
    } else {
      // Names are joined without a separator, so "b" means exactly one row; without the
      // replacement the text would hold a, b and c.
      for (const auto& s : *r) got += s->Name;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_P(DataQuery, EagerLoadingSendsOneStatementPerEdge) {
  auto a = NewUser("a");
  Must(client_.CommunityGraphSchema().Create().SetName("1").SetCreatedByID(a->ID).Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("2").SetCreatedByID(a->ID).Save(ctx_));
  // The third schema has no creator and stands for the edge that is loaded but empty.
  Must(client_.CommunityGraphSchema().Create().SetName("3").Save(ctx_));

  auto bolo = [&](const std::string& t) {
    return Must(client_.Bolo().Create().SetTitle(t).SetQuery("q").SetConsortiumID(Uuid::New()).SetCreatorTenantID(Uuid::New()).Save(ctx_));
  };
  auto b1 = bolo("b1"), b2 = bolo("b2");
  // b1 gets two matches and b2 one, so two of the three matches have to be joined to the same
  // bolo.
  for (const auto& b : {b1, b1, b2}) {
    Must(client_.BoloMatch().Create().SetBoloID(b->ID).SetMatchedNodeID(Uuid::New()).SetMatchedByTenantID(Uuid::New()).Save(ctx_));
  }

  // c1 gets two memberships and c2 none, which covers a filled and an empty list in one read.
  auto c1 = Must(client_.Consortium().Create().SetName("c1").SetSlug("c1").SetDescription("").Save(ctx_));
  Must(client_.Consortium().Create().SetName("c2").SetSlug("c2").SetDescription("").Save(ctx_));
  for (int i = 0; i < 2; ++i) {
    Must(client_.ConsortiumMembership().Create().SetJoinedAt(Time::Now()).SetRevokedAt(Time()).SetConsortiumID(c1->ID).Save(ctx_));
  }

  auto n1 = Must(client_.GraphNode().Create().SetTypeName("n1").Save(ctx_));
  auto n2 = Must(client_.GraphNode().Create().SetTypeName("n2").Save(ctx_));
  // n2 is cited by two insights, n1 by one, and the third insight cites nothing: this covers a
  // shared node and an empty list.
  Must(client_.Insight().Create().SetTitle("i1").SetReport("r").AddNodeIDs({n1->ID, n2->ID}).Save(ctx_));
  Must(client_.Insight().Create().SetTitle("i2").SetReport("r").AddNodeIDs({n2->ID}).Save(ctx_));
  Must(client_.Insight().Create().SetTitle("i3").SetReport("r").Save(ctx_));

  auto bounty = [&](const std::string& t) {
    return Must(client_.Bounty()
        .Create()
        .SetTitle(t)
        .SetDescription("d")
        .SetRewardAmount(1)
        .SetCurrency("NQX")
        .SetVisibility("public")
        .SetAwardedAt(Time())
        .SetIndicatorType("ioc")
        .SetDeadline(Time::Now())
        .SetHighPriority(false)
        .Save(ctx_));
  };
  auto with_art = bounty("with"), without = bounty("without");
  auto art = Must(client_.BountyArtifact().Create().SetObjectKey("k").SetPassword("pw").SetUploadedAt(Time::Now()).SetBountyID(with_art->ID).Save(ctx_));

  SqlLog log;
  Client lg = log.Over(client_);
  struct Case {
    std::string name;
    std::function<void()> check;
    // An empty text means that the arguments are not compared, as with the cases that look up
    // several ids.
    std::string second_args;  // the argument list of the loading statement, when it is fixed
  };
  std::vector<Case> cases{
      {"many-to-one, hidden key",
       [&] {
         // Ordering by name ties the indexes below to the rows: 0 and 1 have the creator, 2 has
         // none.
         auto all = Must(lg.CommunityGraphSchema().Query().With(cgs::CreatedBy).Order(cgs::Name.Asc()).All(ctx_));
         ASSERT_EQ(all.size(), 3u);
         EXPECT_EQ(all[0]->Edges.CreatedByOrErr().value()->ID, a->ID);
         // Both schemas point to the same user object, so a change made through one is seen
         // through the other. The expected arguments likewise hold the id once, not twice.
         EXPECT_EQ(all[1]->Edges.CreatedBy.get(), all[0]->Edges.CreatedBy.get());
         // A single edge that was loaded but has no record answers "not found"; "not loaded" is a
         // different error.
         EXPECT_TRUE(IsNotFound(all[2]->Edges.CreatedByOrErr().error()));
       },
       "args=[" + a->ID.String() + "]"},
      {"many-to-one, key field",
       [&] {
         auto all = Must(lg.BoloMatch().Query().With(bolomatch::Bolo).All(ctx_));
         ASSERT_EQ(all.size(), 3u);
         // Here the key is a visible field of the record, so each match can be checked against its
         // own BoloID.
         for (const auto& m : all) EXPECT_EQ(m->Edges.BoloOrErr().value()->ID, m->BoloID);
       },
       ""},
      {"many-to-one, key field of a query that selects fields",
       [&] {
         auto q = lg.BoloMatch().Query().With(bolomatch::Bolo);
         // The selection names only notified, yet each bolo is still found below, so the key the
         // edge needs is read along even when the caller leaves it out.
         q.AddFields({"notified"});
         auto all = Must(q.All(ctx_));
         ASSERT_EQ(all.size(), 3u);
         for (const auto& m : all) ASSERT_NE(m->Edges.Bolo, nullptr);
       },
       ""},
      {"one-to-many",
       [&] {
         auto all = Must(lg.Consortium().Query().With(consortium::Memberships).Order(consortium::Name.Asc()).All(ctx_));
         ASSERT_EQ(all.size(), 2u);
         EXPECT_EQ(all[0]->Edges.Memberships.size(), 2u);
         for (const auto& m : all[0]->Edges.Memberships) EXPECT_EQ(m->FkConsortiumMemberships(), c1->ID);
         // An empty list is a successful load, unlike a single edge without a record, which gives
         // an error. In JSON the empty edge is left out altogether.
         EXPECT_TRUE(all[1]->Edges.MembershipsOrErr().ok());
         EXPECT_TRUE(all[1]->Edges.Memberships.empty());
         EXPECT_FALSE(all[1]->ToJson()["edges"].contains("memberships"));
       },
       ""},
      {"many-to-many",
       [&] {
         auto all = Must(lg.Insight().Query().With(insight::Nodes).Order(insight::Title.Asc()).All(ctx_));
         ASSERT_EQ(all.size(), 3u);
         ASSERT_EQ(all[0]->Edges.Nodes.size(), 2u);
         ASSERT_EQ(all[1]->Edges.Nodes.size(), 1u);
         EXPECT_TRUE(all[2]->Edges.Nodes.empty());
         // The second insight has one node, so index 0 is certain here. The order of the first
         // insight's two nodes is not set by the query, so both positions are tried.
         auto shared = all[1]->Edges.Nodes[0];
         EXPECT_EQ(shared->ID, n2->ID);
         EXPECT_TRUE(all[0]->Edges.Nodes[0] == shared || all[0]->Edges.Nodes[1] == shared);  // made once
       },
       ""},
      {"one-to-one",
       [&] {
         // By title "with" sorts before "without", so index 0 has the artifact and index 1 does
         // not.
         auto all = Must(lg.Bounty().Query().With(bounty::Artifact).Order(bounty::Title.Asc()).All(ctx_));
         ASSERT_EQ(all.size(), 2u);
         EXPECT_EQ(all[0]->Edges.ArtifactOrErr().value()->ID, art->ID);
         EXPECT_EQ(all[0]->Edges.Artifact->Password, "pw");
         EXPECT_TRUE(IsNotFound(all[1]->Edges.ArtifactOrErr().error()));
       },
       ""},
      {"one-to-one, inverse",
       [&] {
         // The read through Only loads edges too, and the two statements expected below hold for
         // it as well.
         auto only = Must(lg.BountyArtifact().Query().With(bountyartifact::Bounty).Only(ctx_));
         EXPECT_EQ(only->Edges.BountyOrErr().value()->ID, with_art->ID);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    c.check();
    auto stmts = log.Statements();
    // One statement for the records and one for the edge, however many records there are; loading
    // three schemas record by record would take more.
    ASSERT_EQ(stmts.size(), 2u);
    if (!c.second_args.empty()) {
      // This is a suffix test. The length is compared first because the subtraction is unsigned:
      // for a shorter statement it would wrap to a huge position and substr would throw.
      EXPECT_TRUE(stmts[1].size() >= c.second_args.size() &&
                  stmts[1].substr(stmts[1].size() - c.second_args.size()) == c.second_args)
          << stmts[1];
    }
  }
  (void)without;
}

TEST_P(DataQuery, ProjectionsAndAggregates) {
  ThreeSchemas();
  // This is the one row with origin zell and with a revision; the three others keep the default
  // origin, local.
  Must(client_.CommunityGraphSchema().Create().SetName("z").SetOrigin(cgs::OriginZell).SetCatalogID("c").SetCatalogRevision(5).Save(ctx_));
  std::vector<Row> rows;
  // The groups are local with 3 rows and zell with 1, and the ascending order makes local rows[0].
  // Scan returns an Error, which is false on success.
  ASSERT_FALSE(client_.CommunityGraphSchema()
                   .Query()
                   .Order(Asc({"origin"}))
                   .GroupBy({"origin"})
                   .Aggregate({As(Count(), "n"), As(Sum("catalog_revision"), "total")})
                   .Scan(ctx_, rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["origin"], driver::Cell{std::string("local")});
  EXPECT_EQ(rows[0]["n"], driver::Cell{int64_t{3}});
  // Without a grouping the aggregate covers the whole table; z is the one row that sets a
  // revision, so the sum is 5.
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Aggregate({Sum("catalog_revision")}).Int(ctx_)), 5);

  SqlLog log;
  Client lg = log.Over(client_);
  // Strings turns one column into a list, so selecting two columns is refused.
  auto two = lg.CommunityGraphSchema().Query().Select({"name", "origin"}).Strings(ctx_);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "ent: Strings is not achievable when selecting more than 1 field");
  auto sum = lg.CommunityGraphSchema().Query().GroupBy({"origin"}).Aggregate({Sum("nope")}).ScanRows(ctx_);
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().Message(), "ent: unknown column \"nope\" for table \"community_graph_schemas\"");
  EXPECT_TRUE(log.Statements().empty());  // both failed before any statement

  // An unknown column in the order also fails the read, as a ValidationError whose Name() is the
  // column.
  auto order = client_.CommunityGraphSchema().Query().Order(Desc({"nope"})).All(ctx_);
  ASSERT_FALSE(order.ok());
  const auto* v = order.error().As<ValidationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Name(), "nope");
}

// Adds the condition draft = false to each node query it is given, unless the context asks for
// drafts. It returns an empty Error so that the query goes on. It is registered for nodes alone,
// yet it has to take effect when nodes are reached from another entity, which the cases below
// check.
Interceptor NodeDraftFilter() {
  return std::make_shared<intercept::TraverseGraphNode>([](const Context& c, GraphNodeQuery& q) {
    if (!intercept::DraftsIncluded(c)) q.Where(graphnode::Draft.EQ(false));
    return Error();
  });
}

TEST_P(DataQuery, DraftFilterReachesNodesAlongEdges) {
  // Three nodes, one of them a draft; the insight cites the first two. The edge between those two
  // is a draft as well, so edge counts go from 0 to 1 when drafts are included.
  auto n1 = Must(client_.GraphNode().Create().SetTypeName("kept").Save(ctx_));
  auto n2 = Must(client_.GraphNode().Create().SetTypeName("draft").SetDraft(true).Save(ctx_));
  Must(client_.GraphNode().Create().SetTypeName("uncited").Save(ctx_));
  auto ins = Must(client_.Insight().Create().SetTitle("t").SetReport("r").AddNodeIDs({n1->ID, n2->ID}).Save(ctx_));
  Must(client_.GraphEdge().Create().SetTypeName("rel").SetDraft(true).SetFromNodeID(n1->ID).SetToNodeID(n2->ID).Save(ctx_));

  client_.GraphNode().Intercept({NodeDraftFilter()});
  // Edges are an entity of their own, so their drafts need a separate interceptor; the node filter
  // does not apply to edge queries.
  client_.GraphEdge().Intercept({std::make_shared<intercept::TraverseGraphEdge>([](const Context& c, GraphEdgeQuery& q) {
    if (!intercept::DraftsIncluded(c)) q.Where(graphedge::Draft.EQ(false));
    return Error();
  })});

  // The wish to see drafts travels in the context. ctx_ itself is not changed, so the same client
  // and the same function can be counted both ways.
  Context drafts = intercept::WithDrafts(ctx_);
  struct Case {
    std::string name;
    std::function<int64_t(const Context&)> count;
    int64_t plain, with_drafts;
  };
  // Without drafts the nodes are "kept" and "uncited", so 2, and 3 with the draft. Along the
  // insight it is 1 and then 2, since "uncited" is not cited. HasWith with an empty list asks only
  // that some insight exists, which gives the same 1 and 2. Exist is turned into 0 or 1.
  std::vector<Case> cases{
      {"list", [&](const Context& c) { return int64_t(Must(client_.GraphNode().Query().All(c)).size()); }, 2, 3},
      {"count", [&](const Context& c) { return Must(client_.GraphNode().Query().Count(c)); }, 2, 3},
      {"exist", [&](const Context& c) { return int64_t(Must(client_.GraphNode().Query().Where(graphnode::ID(n2->ID)).Exist(c))); }, 0, 1},
      {"traversal", [&](const Context& c) { return int64_t(Must(QueryEdge(*ins, insight::Nodes).All(c)).size()); }, 1, 2},
      {"eager load", [&](const Context& c) { return int64_t(Must(client_.Insight().Query().With(insight::Nodes).Only(c))->Edges.Nodes.size()); }, 1, 2},
      {"edges", [&](const Context& c) { return Must(client_.GraphEdge().Query().Count(c)); }, 0, 1},
      {"edges along a node", [&](const Context& c) { return int64_t(Must(QueryEdge(*n1, graphnode::OutboundEdges).All(c)).size()); }, 0, 1},
      {"cited nodes", [&](const Context& c) { return Must(client_.GraphNode().Query().Where(graphnode::Insights.HasWith({})).Count(c)); }, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.count(ctx_), c.plain);
    EXPECT_EQ(c.count(drafts), c.with_drafts);
  }

  // A new client keeps the misplaced filter away from the fixture's client. Given a user query,
  // the node filter fails the read; it does not let the query through unfiltered.
  Client fresh = Client::New({WithDriver(client_.config().driver)});
  fresh.User().Intercept({NodeDraftFilter()});
  auto wrong = fresh.User().Query().All(ctx_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "unexpected query type *data.UserQuery. expect *data.GraphNodeQuery");
}

TEST(DataColumns, CheckColumnAndValidColumn) {
  struct Case {
    std::string table, column, want;
  };
  // An empty want means the column is accepted. Foreign key columns count as columns, and names
  // are compared with their case. The join table insight_nodes is unknown here. The table is
  // checked first: "nope" with an empty column reports the table.
  for (const Case& c : std::vector<Case>{
           {"graph_nodes", "semantic_label", ""},
           {"graph_nodes", "graph_node_org", ""},
           {"community_graph_schemas", "community_graph_schema_created_by", ""},
           {"graph_nodes", "Semantic_Label", "unknown column \"Semantic_Label\" for table \"graph_nodes\""},
           {"graph_nodes", "", "unknown column \"\" for table \"graph_nodes\""},
           {"insight_nodes", "insight_id", "unknown table \"insight_nodes\""},
           {"nope", "", "unknown table \"nope\""},
       }) {
    Error e = CheckColumn(c.table, c.column);
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.table << "." << c.column;
  }
  // ValidColumn accepts foreign keys such as graph_node_org beside the plain fields, so it covers
  // more than the entity's visible fields.
  for (const char* ok : {"graph_node_org", "labels", "id", "source_system"}) EXPECT_TRUE(graphnode::ValidColumn(ok)) << ok;
  // A key of another table, an edge's name, a different case and the empty text are refused.
  for (const char* bad : {"graph_edge_org", "edges", "TYPE_NAME", "Type_name", ""}) {
    EXPECT_FALSE(graphnode::ValidColumn(bad)) << bad;
  }
  // Adding or removing an entry in Columns changes this number, and the keys below are compared in
  // order.
  EXPECT_EQ(graphnode::Columns.size(), 17u);
  EXPECT_EQ(graphnode::ForeignKeys,
            (std::vector<std::string>{"graph_node_org", "graph_node_schema_version", "graph_node_consortium",
                                      "graph_node_created_by"}));
}

TEST(DataErrors, KindsAndTheirTests) {
  Error nf = MakeNotFound("community_graph_schema");
  // Wrap puts its text in front, so the outermost step comes first in the message, and the kind is
  // still found beneath two layers.
  Error twice = Wrap(Wrap(nf, "load schema: "), "sync: ");
  EXPECT_EQ(twice.Message(), "sync: load schema: ent: community_graph_schema not found");
  EXPECT_TRUE(IsNotFound(twice));
  EXPECT_FALSE(IsNotFound(MakeNotSingular("community_graph_schema")));
  // An empty Error means success and must not count as "not found".
  EXPECT_FALSE(IsNotFound(Error()));
  EXPECT_EQ(MakeNotSingular("user").Message(), "ent: user not singular");
  EXPECT_EQ(MakeNotLoaded("created_by").Message(), "ent: created_by edge was not loaded");
  EXPECT_EQ(OpString(OpUpdateOne), "OpUpdateOne");
  // A value without a name of its own is printed as its number.
  EXPECT_EQ(OpString(3), "Op(3)");
  // The second argument is a set of operations joined with |, and the test is whether the first is
  // one of them.
  EXPECT_TRUE(OpIs(OpDeleteOne, OpDelete | OpDeleteOne));
  EXPECT_FALSE(OpIs(OpCreate, OpUpdate | OpUpdateOne));
}

}  // namespace
}  // namespace nq::data
