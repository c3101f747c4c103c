// The mutation record that hooks see (generic field and edge access, old
// values, ids, transaction) and the delete builders, told on the community
// graph schema entity.
#include "data/gen/community_graph_schema.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data_fixture.h"
#include "sql_log.h"

namespace nq::data {
namespace {

using testing::DataTest;
namespace cgs = communitygraphschema;

using testing::Counting;

// Reads a std::any that has to hold exactly a std::string; std::any_cast throws std::bad_any_cast
// on an empty or differently typed value, so a wrong type fails the test instead of passing as "".
std::string Text(const std::any& v) { return std::any_cast<std::string>(v); }

class DataMutation : public DataTest {};
NQ_DATA_BACKENDS(DataMutation);

TEST_P(DataMutation, GenericFieldAccess) {
  CommunityGraphSchemaMutation m(client_.config(), OpUpdate);
  // A known field that is not set gives its type's zero value and false. The id and unknown names
  // give an empty std::any instead, so a caller can tell "not set" from "no such field" by
  // has_value().
  auto [name, set] = m.Field("name");
  EXPECT_EQ(Text(name), "");
  EXPECT_FALSE(set);
  for (const char* none : {"id", "nope"}) {
    auto [v, ok] = m.Field(none);
    EXPECT_FALSE(v.has_value()) << none;
    EXPECT_FALSE(ok);
  }

  // Exact types only: an Origin, not a plain text; an int64, not an int.
  struct Case {
    const char* field;
    std::any value;
    std::string error;
  };
  // The rows run in order on one mutation, and a refused row has to leave it unchanged. The same
  // field is tried with a wrong type first and the exact type after it, so the later checks on
  // Fields() also show that the refusals stored nothing.
  const std::vector<Case> cases = {
      {"origin", std::string("zell"), "unexpected type string for field origin"},
      {"origin", cgs::OriginZell, ""},
      {"catalog_revision", 5, "unexpected type int32 for field catalog_revision"},
      {"catalog_revision", int64_t{5}, ""},
      {"published", std::string("true"), "unexpected type string for field published"},
      {"name", std::string("n"), ""},
      {"nope", std::string("x"), "unknown CommunityGraphSchema field nope"},
      {"id", Uuid::New(), "unknown CommunityGraphSchema field id"},
  };
  for (const auto& c : cases) {
    Error e = m.SetField(c.field, c.value);
    // An empty Error is false, so it is mapped to "" and accepted and refused rows go through one
    // comparison.
    EXPECT_EQ(e ? e.Message() : "", c.error) << c.field;
  }
  EXPECT_EQ(m.Get(cgs::OriginField), cgs::OriginZell);
  EXPECT_EQ(std::any_cast<cgs::Origin>(m.Field("origin").first), cgs::OriginZell);
  // The order is not the order of the calls: origin was set before name, yet name comes first. The
  // field published is absent because its text value was refused.
  EXPECT_EQ(m.Fields(), (std::vector<std::string>{"name", "origin", "catalog_revision"}));

  // Additions: pending sums, dropped by a later value and by a reset.
  m.Add(cgs::CatalogRevision, 2);
  // The sum is 2 + 3 = 5 and stands apart from the 5 that SetField stored above; counted together
  // they would give 10.
  m.Add(cgs::CatalogRevision, 3);
  EXPECT_EQ(m.Added(cgs::CatalogRevision), 5);
  EXPECT_EQ(m.AddedFields(), std::vector<std::string>{"catalog_revision"});
  EXPECT_EQ(std::any_cast<int64_t>(m.AddedField("catalog_revision").first), 5);
  EXPECT_FALSE(m.AddedField("name").first.has_value());
  // AddField looks among the numeric fields alone, so name, a real text field, is reported as
  // unknown. A delta of the wrong type for a numeric field gets the type error instead.
  EXPECT_EQ(m.AddField("name", int64_t{1}).Message(), "unknown CommunityGraphSchema numeric field name");
  EXPECT_EQ(m.AddField("catalog_revision", 1.5).Message(), "unexpected type float64 for field catalog_revision");
  EXPECT_FALSE(m.SetField("catalog_revision", int64_t{9}));
  EXPECT_FALSE(m.Added(cgs::CatalogRevision));
  m.Add(cgs::CatalogRevision, 1);
  // ResetField takes back both the value 9 and the 1 added after it, which is why the two reads
  // below are empty.
  EXPECT_FALSE(m.ResetField("catalog_revision"));
  EXPECT_FALSE(m.Get(cgs::CatalogRevision));
  EXPECT_FALSE(m.Added(cgs::CatalogRevision));

  // Clearing: only nullable fields; the cleared mark survives a later set.
  EXPECT_EQ(m.ClearField("name").Message(), "unknown CommunityGraphSchema nullable field name");
  // The refused clear left the stored value in place.
  EXPECT_EQ(m.Get(cgs::Name), "n");
  m.Set(cgs::CatalogID, "c");
  EXPECT_FALSE(m.ClearField("catalog_id"));
  EXPECT_EQ(m.ClearedFields(), std::vector<std::string>{"catalog_id"});
  EXPECT_TRUE(m.FieldCleared("catalog_id"));
  // Clearing took the pending value "c" out of the set fields, and catalog_revision left the list
  // with its reset above.
  EXPECT_EQ(m.Fields(), (std::vector<std::string>{"name", "origin"}));
  m.Set(cgs::CatalogID, "d");
  EXPECT_TRUE(m.Cleared(cgs::CatalogID));
  // Unlike a later Set, Reset does remove the cleared mark.
  m.Reset(cgs::CatalogID);
  EXPECT_FALSE(m.Cleared(cgs::CatalogID));
}

TEST_P(DataMutation, GenericEdgeAccess) {
  CommunityGraphSchemaMutation m(client_.config(), OpUpdate);
  // Edges are addressed by their own name, created_by. ClearEdge searches the unique edges and
  // ResetEdge the edges in general, hence the two wordings.
  EXPECT_EQ(m.ClearEdge("creator").Message(), "unknown CommunityGraphSchema unique edge creator");
  EXPECT_EQ(m.ResetEdge("creator").Message(), "unknown CommunityGraphSchema edge creator");
  Uuid u = Uuid::New();
  m.SetEdgeID(cgs::CreatedBy, u);
  // Clearing does not drop the id set just before: the edge is then listed as added and as
  // cleared, and u stays among its added ids.
  m.ClearEdge(cgs::CreatedBy);
  EXPECT_EQ(m.AddedEdges(), std::vector<std::string>{"created_by"});
  EXPECT_EQ(m.ClearedEdges(), std::vector<std::string>{"created_by"});
  EXPECT_EQ(m.AddedIDs("created_by"), std::vector<Uuid>{u});
  EXPECT_TRUE(m.RemovedEdges().empty());
  // One reset undoes both the added id and the cleared mark.
  EXPECT_FALSE(m.ResetEdge("created_by"));
  EXPECT_TRUE(m.AddedEdges().empty());
  EXPECT_FALSE(m.EdgeCleared("created_by"));

  // A many edge: removing takes an id out of the added set; it cannot be
  // cleared through the unique-edge operation.
  InsightMutation im(client_.config(), OpUpdate);
  Uuid a = Uuid::New(), b = Uuid::New();
  im.AddEdgeIDs(insight::Nodes, {a, b});
  // From added {a, b} the removal leaves {b} and records {a} as removed, so the edge appears in
  // both lists below.
  im.RemoveEdgeIDs(insight::Nodes, {a});
  EXPECT_EQ(im.EdgeIDs(insight::Nodes), std::vector<Uuid>{b});
  EXPECT_EQ(im.RemovedEdgeIDs(insight::Nodes), std::vector<Uuid>{a});
  EXPECT_EQ(im.AddedEdges(), std::vector<std::string>{"nodes"});
  EXPECT_EQ(im.RemovedEdges(), std::vector<std::string>{"nodes"});
  EXPECT_EQ(im.ClearEdge("nodes").Message(), "unknown Insight unique edge nodes");
}

TEST_P(DataMutation, OldValues) {
  auto s = Must(client_.CommunityGraphSchema().Create().SetName("before").Save(ctx_));

  CommunityGraphSchemaMutation create(client_.config(), OpCreate);
  EXPECT_EQ(create.Old(ctx_, cgs::Name).error().Message(), "OldName is only allowed on UpdateOne operations");
  // The operation is now the right one, but there is no id to read a row by.
  CommunityGraphSchemaMutation noid(client_.config(), OpUpdateOne);
  EXPECT_EQ(noid.Old(ctx_, cgs::CatalogRevision).error().Message(),
            "OldCatalogRevision requires an ID field in the mutation");
  // The field name is checked before the id: this mutation has no id either, yet the error is
  // about the name.
  EXPECT_EQ(noid.OldField(ctx_, "nope").error().Message(), "unknown CommunityGraphSchema field nope");

  // Asked twice before the save: one read; after the save: still the old value.
  int statements = 0;
  Client counted = Counting(client_, statements);
  auto u = counted.CommunityGraphSchema().UpdateOneID(s->ID).SetName("after");
  // The first question reads the row and keeps it in the mutation; the origin asked for next comes
  // from that same read, so the count stays at 1.
  EXPECT_EQ(u.Mutation()->Old(ctx_, cgs::Name).value(), "before");
  EXPECT_EQ(std::any_cast<cgs::Origin>(u.Mutation()->OldField(ctx_, "origin").value()), cgs::OriginLocal);
  EXPECT_EQ(statements, 1);
  Must(u.Save(ctx_));
  // The row now holds "after", so this answer can come only from the values kept before the save.
  EXPECT_EQ(u.Mutation()->Old(ctx_, cgs::Name).value(), "before");

  // First asked after the save: refused.
  auto late = client_.CommunityGraphSchema().UpdateOneID(s->ID).SetName("later");
  // Nothing was asked before this save, so no old row is kept, and a read now would return "later"
  // as if it were the old name.
  Must(late.Save(ctx_));
  EXPECT_EQ(late.Mutation()->Old(ctx_, cgs::Name).error().Message(),
            "querying old value for OldName: querying old values post mutation is not allowed");

  // A missing row: not found through the wrapping, and read once only.
  statements = 0;
  auto gone = counted.CommunityGraphSchema().UpdateOneID(Uuid::New());
  // The second turn gets the same error without a second statement: a failed read is remembered
  // like a successful one.
  for (int i = 0; i < 2; ++i) {
    auto r = gone.Mutation()->Old(ctx_, cgs::Name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "querying old value for OldName: ent: community_graph_schema not found");
    EXPECT_TRUE(IsNotFound(r.error()));
  }
  EXPECT_EQ(statements, 1);

  // Made from an entity: its own values, never a read.
  statements = 0;
  // By now the row holds "later" while s still holds "before". The answer follows the entity
  // handed in, even when the row has moved on since.
  auto fromEntity = counted.CommunityGraphSchema().UpdateOne(s);
  EXPECT_EQ(fromEntity.Mutation()->Old(ctx_, cgs::Name).value(), "before");
  EXPECT_EQ(statements, 0);
}

TEST_P(DataMutation, IdsOfAWrite) {
  auto a = Must(client_.CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("b").Save(ctx_));
  int statements = 0;
  Client counted = Counting(client_, statements);

  auto one = counted.CommunityGraphSchema().UpdateOneID(a->ID);
  // The id is already in the mutation, so no statement is needed to answer.
  EXPECT_EQ(one.Mutation()->IDs(ctx_).value(), std::vector<Uuid>{a->ID});
  EXPECT_EQ(statements, 0);

  CommunityGraphSchemaMutation create(client_.config(), OpCreate);
  EXPECT_EQ(create.IDs(ctx_).error().Message(), "IDs is not allowed on OpCreate operations");

  auto many = client_.CommunityGraphSchema().Update().Where(cgs::Name("a"));
  // An update of many rows has no id of its own, so the ids come from its predicates; "b" exists
  // too but does not match.
  EXPECT_EQ(many.Mutation()->IDs(ctx_).value(), std::vector<Uuid>{a->ID});
  CommunityGraphSchemaMutation del(client_.config(), OpDeleteOne);
  EXPECT_EQ(del.IDs(ctx_).value().size(), 2u);  // no id: every row the (absent) predicates select
}

TEST_P(DataMutation, TransactionAndClient) {
  CommunityGraphSchemaMutation outside(client_.config(), OpCreate);
  EXPECT_EQ(outside.Tx().error().Message(), "ent: mutation is not running in a transaction");
  // GetClient, unlike Tx, works for a mutation outside a transaction.
  EXPECT_EQ(Must(outside.GetClient().CommunityGraphSchema().Query().Count(ctx_)), 0);

  // A hook reaches the running transaction: what it writes commits with it.
  auto tx = client_.BeginTx(ctx_).value();
  bool committed = false;
  // The hook is registered on client_ after the transaction began, yet it runs for the create made
  // through tx.
  client_.CommunityGraphSchema().Use({BeforeHook([&](const Context&, Mutation& m) -> Error {
    auto t = m.Tx();
    if (!t.ok()) return t.error();
    (*t)->OnCommit([&](Committer next) {
      // The parameter next is copied because it is gone when the commit calls this function;
      // committed is captured by reference and lives in the test body, past the commit.
      return [&, next](const Context& cc, Tx& x) {
        // The flag is set before next does the commit, so it shows only that the hook ran; the
        // count at the end shows that the row was kept.
        committed = true;
        return next(cc, x);
      };
    });
    return Error();
  })});
  Must(tx->CommunityGraphSchema().Create().SetName("in tx").Save(ctx_));
  EXPECT_FALSE(committed);
  ASSERT_FALSE(tx->Commit());
  EXPECT_TRUE(committed);
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Count(ctx_)), 1);
}

TEST_P(DataMutation, ClientMutateRunsTheBuilderOfTheKind) {
  CommunityGraphSchemaMutation create(client_.config(), OpCreate);
  create.Set(cgs::Name, "via mutate");
  auto made = client_.Mutate(ctx_, create);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // The result holds an EntityPtr, and std::any_cast needs exactly that type. The cast down is
  // unchecked and relies on the mutation being one of this entity.
  auto rec = std::static_pointer_cast<CommunityGraphSchema>(std::any_cast<EntityPtr>(*made));
  EXPECT_EQ(rec->Name, "via mutate");
  EXPECT_EQ(rec->Origin, cgs::OriginLocal);  // defaults applied
  // The mutation passed in is itself updated: it receives the new id and the done flag.
  EXPECT_EQ(create.ID(), rec->ID);
  EXPECT_TRUE(create.done());

  CommunityGraphSchemaMutation noid(client_.config(), OpUpdateOne);
  noid.Set(cgs::Name, "x");
  auto r = client_.Mutate(ctx_, noid);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ent: missing \"CommunityGraphSchema.id\" for update");
  EXPECT_EQ(static_cast<const ValidationError*>(r.error().As<ValidationError>())->Name(), "id");

  CommunityGraphSchemaMutation gone(client_.config(), OpDeleteOne);
  gone.SetID(Uuid::New());
  gone.WhereP({cgs::ID(*gone.ID()).fn});
  // Through Mutate, deleting a missing row succeeds with a count of 0, while Exec on a DeleteOneID
  // builder reports "not found" for it.
  auto n = client_.Mutate(ctx_, gone);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::any_cast<int64_t>(*n), 0);
}

class DataDelete : public DataTest {};
NQ_DATA_BACKENDS(DataDelete);

TEST_P(DataDelete, RowsAndOneRow) {
  auto a = Must(client_.CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("b").Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("c").Save(ctx_));

  // The added predicate narrows the delete by id: row a exists but is not named "zz", so nothing
  // is deleted and the next line can still delete it.
  EXPECT_TRUE(IsNotFound(client_.CommunityGraphSchema().DeleteOneID(a->ID).Where(cgs::Name("zz")).Exec(ctx_)));
  EXPECT_EQ(client_.CommunityGraphSchema().DeleteOne(*a).Exec(ctx_), Error());
  Error again = client_.CommunityGraphSchema().DeleteOneID(a->ID).Exec(ctx_);
  EXPECT_TRUE(IsNotFound(again));
  EXPECT_EQ(again.Message(), "ent: community_graph_schema not found");
  // A delete of many rows returns how many went: three were made and a is already gone, which
  // leaves 2.
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Delete().Exec(ctx_)), 2);
}

TEST_P(DataDelete, HooksSeeTheKindAndTheDoneFlag) {
  auto a = Must(client_.CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  std::vector<std::string> seen;
  client_.CommunityGraphSchema().Use({BeforeHook([&](const Context&, Mutation& m) -> Error {
    if (OpIs(m.Op(), OpDeleteOne)) seen.push_back(OpString(m.Op()));
    // This refuses a delete of many rows that has no predicate, before its statement is sent; a
    // delete of one row is left alone.
    if (m.Op() == OpDelete && m.predicates().empty()) return NewError("refused");
    return Error();
  })});

  // The builder is kept in a variable so that its mutation can be looked at after Exec.
  auto refused = client_.CommunityGraphSchema().Delete();
  EXPECT_EQ(refused.Exec(ctx_).error().Message(), "refused");
  // The hook stopped the chain before the delete itself, so the flag stays false and the row
  // survives.
  EXPECT_FALSE(refused.mutation().done());
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Count(ctx_)), 1);

  // With a predicate the hook lets the delete pass, and matching no row is a count of 0, not an
  // error.
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Delete().Where(cgs::Name("zz")).Exec(ctx_)), 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(client_.CommunityGraphSchema().DeleteOneID(a->ID).Exec(ctx_));
  EXPECT_EQ(seen, std::vector<std::string>{"OpDeleteOne"});
}

TEST_P(DataDelete, ReferencedRowIsRefused) {
  // A membership refers to its consortium with NO ACTION.
  auto t = Must(client_.Tenant().Create().SetName("t").Save(ctx_));
  auto c = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_));
  Must(client_.ConsortiumMembership()
      .Create()
      .SetConsortiumID(c->ID)
      .SetTenantID(t->ID)
      .SetJoinedAt(Time::Now())
      .SetRevokedAt(Time())
      .Save(ctx_));

  // With no predicate the delete reaches the one consortium, which the membership above still
  // refers to.
  auto del = client_.Consortium().Delete();
  auto r = del.Exec(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsConstraintError(r.error())) << r.error().Message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // text after the prefix is not compared.
  EXPECT_EQ(r.error().Message().rfind("ent: constraint failed: ", 0), 0u);
  EXPECT_TRUE(del.mutation().done());  // set whether or not the statement succeeded
  EXPECT_EQ(Must(client_.Consortium().Query().Count(ctx_)), 1);
}

}  // namespace
}  // namespace nq::data
