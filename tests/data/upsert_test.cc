// Upserts: one row and many, the conflict target as columns or a named
// constraint, and the actions (new values, ignore, do nothing, own steps).
#include "data/gen/community_graph_schema.h"
#include "data_fixture.h"

#include <string>

namespace nq::data {
namespace {

using testing::DataTest;
namespace cgs = communitygraphschema;

// Stored and Colliding both use catalog id "c1" and leave the origin alone, so saving the second
// after the first breaks the unique pair (origin, catalog id).
class DataUpsert : public DataTest {
 protected:
  // A stored row with a catalog id (origin and catalog id are unique together).
  std::shared_ptr<CommunityGraphSchema> Stored() {
    return Must(client_.CommunityGraphSchema()
        .Create()
        .SetName("old")
        .SetDescription("old d")
        .SetCatalogID("c1")
        .SetCreatedAt(Time::ParseRFC3339("2020-01-02T03:04:05Z").value())
        .Save(ctx_));
  }
  // Gives back a builder that has not run, so each test can add its own conflict clause before
  // executing it. It sets no creation time and no description.
  CommunityGraphSchemaCreate Colliding(const std::string& name) {
    return client_.CommunityGraphSchema().Create().SetName(name).SetCatalogID("c1");
  }
};
NQ_DATA_BACKENDS(DataUpsert);

TEST_P(DataUpsert, OneRowActions) {
  auto cl = client_.CommunityGraphSchema();
  {
    SCOPED_TRACE("update new values keeps the id and the immutable fields");
    auto old = Stored();
    // The new row's own id is dropped on a conflict, so ID must report the id of the row that was
    // updated.
    Uuid id = Must(Colliding("new").OnConflictColumns({cgs::FieldOrigin, cgs::FieldCatalogID}).UpdateNewValues().ID(ctx_));
    EXPECT_EQ(id, old->ID);
    auto got = Must(cl.Get(ctx_, old->ID));
    EXPECT_EQ(got->Name, "new");
    // Stored put the creation time in 2020 and Colliding sets none, so a time filled in during the
    // upsert would show up here as a difference.
    EXPECT_EQ(got->CreatedAt.Unix(), old->CreatedAt.Unix());
    EXPECT_EQ(Must(cl.Query().Count(ctx_)), 1);
    // Every block but the last empties the table, because the next one calls Stored again and a
    // leftover "c1" row would make that plain insert fail.
    Must(cl.Delete().Exec(ctx_));
  }
  {
    SCOPED_TRACE("ignore leaves the row and gives its id");
    auto old = Stored();
    // Unlike DoNothing in the next block, Ignore still yields an id on a conflict, and it is that
    // of the row already there.
    EXPECT_EQ(Must(Colliding("new").OnConflictColumns({cgs::FieldOrigin, cgs::FieldCatalogID}).Ignore().ID(ctx_)),
              old->ID);
    EXPECT_EQ(Must(cl.Get(ctx_, old->ID))->Name, "old");
    Must(cl.Delete().Exec(ctx_));
  }
  {
    SCOPED_TRACE("do nothing: no row changes, so no id");
    auto old = Stored();
    // For a single row, Exec reports the skipped insert as an error too, so a caller can tell it
    // from a row that was written.
    EXPECT_EQ(Colliding("new").OnConflictColumns({cgs::FieldOrigin, cgs::FieldCatalogID}).DoNothing().Exec(ctx_)
                  .Message(),
              "sql: no rows in result set");
    auto id = Colliding("new").OnConflictColumns({cgs::FieldOrigin, cgs::FieldCatalogID}).DoNothing().ID(ctx_);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(), "sql: no rows in result set");
    EXPECT_EQ(Must(cl.Get(ctx_, old->ID))->Name, "old");
    Must(cl.Delete().Exec(ctx_));
  }
  {
    SCOPED_TRACE("own steps: one field set, one taken from the new row");
    auto old = Stored();
    // Just the steps in the callback are applied. The name becomes "chosen", not the offered
    // "new", and the offered description "new d" is dropped, so "old d" stays.
    Must(Colliding("new")
        .SetDescription("new d")
        .OnConflictColumns({cgs::FieldOrigin, cgs::FieldCatalogID})
        .Update([](CommunityGraphSchemaUpsert& u) { u.Set(cgs::Name, "chosen"); })
        .Exec(ctx_));
    auto got = Must(cl.Get(ctx_, old->ID));
    EXPECT_EQ(got->Name, "chosen");
    EXPECT_EQ(got->Description, "old d");
    Must(cl.Delete().Exec(ctx_));
  }
  {
    SCOPED_TRACE("no conflict: a plain insert");
    // Nothing is stored at this point and "c9" is a new catalog id, so the conflict clause has no
    // effect and ID gives the id of the inserted row.
    Uuid id = Must(cl.Create().SetName("fresh").SetCatalogID("c9").OnConflictColumns({cgs::FieldID}).UpdateNewValues().ID(
        ctx_));
    EXPECT_EQ(Must(cl.Get(ctx_, id))->Name, "fresh");
  }
}

TEST_P(DataUpsert, Errors) {
  auto old = Stored();
  // Options are required, and a target without an action cannot be written.
  EXPECT_EQ(Colliding("x").OnConflict({}).Exec(ctx_).Message(),
            "ent: missing options for CommunityGraphSchemaCreate.OnConflict");
  EXPECT_EQ(Colliding("x").OnConflict({ConflictColumns({cgs::FieldID})}).Exec(ctx_).Message(),
            "ent: missing action for the ON CONFLICT clause");
  // A conflict on another unique key than the target is still a violation.
  Error e = Colliding("x").OnConflictColumns({cgs::FieldID}).UpdateNewValues().Exec(ctx_);
  // The row collides on (origin, catalog id) while the clause names just the id column, so the
  // database does not apply the update and reports the violation.
  EXPECT_TRUE(IsConstraintError(e)) << e.Message();
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Get(ctx_, old->ID))->Name, "old");
}

TEST_P(DataUpsert, OnNamedConstraint) {
  auto old = Stored();
  // The stored id is set by hand so that the insert hits the primary key. No catalog id is given,
  // which leaves the primary key as the one conflict. PostgreSQL names that constraint after the
  // table, with "_pkey" at the end.
  auto up = client_.CommunityGraphSchema()
                .Create()
                .SetID(old->ID)
                .SetName("by key")
                .OnConflict({ConflictConstraint("community_graph_schemas_pkey")})
                .UpdateNewValues();
  auto id = up.ID(ctx_);
  // The statement has already run once above; the two branches judge the same result.
  if (!pg()) {
    // SQLite has no named conflict targets: the statement is refused, not run as an insert.
    EXPECT_FALSE(id.ok());
    EXPECT_EQ(Must(client_.CommunityGraphSchema().Get(ctx_, old->ID))->Name, "old");
    return;
  }
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, old->ID);
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Get(ctx_, old->ID))->Name, "by key");
}

TEST_P(DataUpsert, Bulk) {
  auto cl = client_.CommunityGraphSchema();
  auto old = Stored();
  // A lambda, so that every use below starts from freshly made builders instead of a bulk that has
  // already run.
  auto rows = [&] {
    return cl.CreateBulk({Colliding("new"), cl.Create().SetName("b").SetCatalogID("c2"),
                          cl.Create().SetName("c").SetCatalogID("c3")});
  };
  // "c1" collides and updates the stored row, while "c2" and "c3" are inserted: one row before,
  // three after.
  Must(rows().OnConflictColumns({cgs::FieldOrigin, cgs::FieldCatalogID}).UpdateNewValues().Exec(ctx_));
  EXPECT_EQ(Must(cl.Query().Count(ctx_)), 3);
  EXPECT_EQ(Must(cl.Get(ctx_, old->ID))->Name, "new");

  // Again with every row colliding: nothing is added.
  Must(rows().OnConflictColumns({cgs::FieldOrigin, cgs::FieldCatalogID}).DoNothing().Exec(ctx_));
  Must(rows().OnConflictColumns({cgs::FieldOrigin, cgs::FieldCatalogID}).Ignore().Exec(ctx_));
  // Both calls above had to succeed although no row was added. In a bulk, DoNothing without a
  // changed row is thus no error, unlike the single-row case in OneRowActions.
  EXPECT_EQ(Must(cl.Query().Count(ctx_)), 3);

  EXPECT_EQ(rows().OnConflict({}).Exec(ctx_).Message(),
            "ent: missing options for CommunityGraphSchemaCreateBulk.OnConflict");
  std::vector<CommunityGraphSchemaCreate> own;
  own.push_back(cl.Create().SetName("d"));
  own.push_back(cl.Create().SetName("e"));
  // Called for its effect on the builder itself; the result is not used. The message below counts
  // from zero, so "builder 1" is this second one.
  own[1].OnConflictColumns({cgs::FieldID});
  EXPECT_EQ(cl.CreateBulk(std::move(own)).OnConflictColumns({cgs::FieldID}).DoNothing().Exec(ctx_).Message(),
            "ent: OnConflict was set for builder 1. Set it on the CommunityGraphSchemaCreateBulk instead");
  // Both refused bulks fail as a whole: neither "d", which had no clause of its own, nor the other
  // rows were written.
  EXPECT_EQ(Must(cl.Query().Count(ctx_)), 3);
}

}  // namespace
}  // namespace nq::data
