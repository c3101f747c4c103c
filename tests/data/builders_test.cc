// Create, update, delete and query builders, told on the community graph
// schema entity and a few others where an edge kind needs them.
#include "data/gen/community_graph_schema.h"
#include "data/gen/user.h"
#include "data_fixture.h"

namespace nq::data {
namespace {

using testing::DataTest;
namespace cgs = communitygraphschema;

class DataBuilders : public DataTest {};
// The cases are parameterized by backend; where the databases differ, as in time precision, a test
// asks pg().
NQ_DATA_BACKENDS(DataBuilders);

TEST_P(DataBuilders, CreateFillsDefaultsAndReadsBack) {
  auto s = client_.CommunityGraphSchema().Create().SetName("stix").Save(ctx_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE((*s)->ID.IsNil());
  EXPECT_EQ((*s)->Description, "");
  EXPECT_FALSE((*s)->Published);
  EXPECT_EQ((*s)->Origin, cgs::OriginLocal);
  EXPECT_EQ((*s)->CatalogRevision, 0);
  // The default creation time comes from the clock at save, so it may lie at most five seconds (in
  // nanoseconds) back.
  EXPECT_LE(Time::Now().Sub((*s)->CreatedAt), int64_t{5000000000});

  auto got = client_.CommunityGraphSchema().Get(ctx_, (*s)->ID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->Name, "stix");
  EXPECT_TRUE((*got)->TypeDefinitions.is_null());
  // PostgreSQL keeps microseconds.
  EXPECT_LE(std::abs((*got)->CreatedAt.Sub((*s)->CreatedAt)), pg() ? 1000 : 0);

  auto rows = Sql("SELECT catalog_id, type_definitions, community_graph_schema_created_by FROM community_graph_schemas");
  ASSERT_EQ(rows.rows.size(), 1u);
  // Optional columns that were not set must be NULL in the table itself, which the record's empty
  // strings and null JSON could not show. monostate stands for NULL here.
  for (const auto& c : rows.rows[0]) EXPECT_TRUE(std::holds_alternative<std::monostate>(c));

  auto js = (*got)->ToJson();
  EXPECT_EQ(js.dump().find("\"published\""), std::string::npos);
  EXPECT_TRUE(js.contains("edges"));
  EXPECT_TRUE(js["edges"].empty());
  std::vector<std::string> keys;
  for (auto it = js.begin(); it != js.end(); ++it) keys.push_back(it.key());
  // Description, published and catalog_revision hold zero values and are left out, while edges
  // stays as an empty object. The keys are compared as a list, so their order counts too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "name", "origin", "edges"}));
}

TEST_P(DataBuilders, CreateErrors) {
  auto missing = client_.CommunityGraphSchema().Create().Save(ctx_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "ent: missing required field \"CommunityGraphSchema.name\"");
  EXPECT_TRUE(IsValidationError(missing.error()));

  // An Origin can be built from any text; the value is checked only when the builder is saved.
  auto bad = client_.CommunityGraphSchema().Create().SetName("x").SetOrigin(cgs::Origin("elsewhere")).Save(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "ent: validator failed for field \"CommunityGraphSchema.origin\": communitygraphschema: invalid enum "
            "value for origin field: \"elsewhere\"");

  auto a = client_.CommunityGraphSchema().Create().SetName("a").SetOrigin(cgs::OriginZell).SetCatalogID("c1").Save(ctx_);
  ASSERT_TRUE(a.ok());
  // The names differ, so what collides is the pair of origin and catalog id.
  auto dup = client_.CommunityGraphSchema().Create().SetName("b").SetOrigin(cgs::OriginZell).SetCatalogID("c1").Save(ctx_);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsConstraintError(dup.error()));
  EXPECT_EQ(dup.error().Message().rfind("ent: constraint failed: ", 0), 0u);
  // Two rows without a catalog id do not collide.
  EXPECT_TRUE(client_.CommunityGraphSchema().Create().SetName("c").Save(ctx_).ok());
  EXPECT_TRUE(client_.CommunityGraphSchema().Create().SetName("d").Save(ctx_).ok());

  // A random id matches no user, so the link to the creator fails in the database and comes back
  // as a constraint error, not as a validation error.
  auto nouser = client_.CommunityGraphSchema().Create().SetName("e").SetCreatedByID(Uuid::New()).Save(ctx_);
  ASSERT_FALSE(nouser.ok());
  EXPECT_TRUE(IsConstraintError(nouser.error()));
  // Only a, c and d were written; each refused create left no row.
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Count(ctx_)), 3);
}

TEST_P(DataBuilders, QueryReads) {
  for (const char* n : {"a", "b", "c"}) Must(client_.CommunityGraphSchema().Create().SetName(n).Save(ctx_));
  auto q = client_.CommunityGraphSchema().Query();
  // Only demands exactly one match. Two rows fit here, which is an error of its own, apart from
  // not found.
  auto only = client_.CommunityGraphSchema().Query().Where(cgs::Name.In({"a", "b"})).Only(ctx_);
  ASSERT_FALSE(only.ok());
  EXPECT_EQ(only.error().Message(), "ent: community_graph_schema not singular");
  auto none = client_.CommunityGraphSchema().Query().Where(cgs::Name("zz")).All(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An Or without terms does not filter: all three rows count.
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Where(cgs::Or({})).Count(ctx_)), 3);
  auto names = client_.CommunityGraphSchema().Query().Order(cgs::Name.Order(std::vector<OrderTerm>{OrderDesc()})).Select({"name"}).Strings(ctx_);
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"c", "b", "a"}));
  // SQLite's grammar takes OFFSET only after a LIMIT, so an offset without a limit needs a case of
  // its own. Skipping a leaves b and c.
  auto page = client_.CommunityGraphSchema().Query().Order(cgs::Name.Asc()).Offset(1).All(ctx_);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0]->Name, "b");
  EXPECT_FALSE(client_.CommunityGraphSchema().Query().Where(cgs::Name("zz")).Exist(ctx_).value());
  // An unknown column is reported by the library with its table name; a bad name in Select, below,
  // gives a different message.
  auto bad = client_.CommunityGraphSchema().Query().Order(Desc({"nope"})).All(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ent: unknown column \"nope\" for table \"community_graph_schemas\"");
  auto badsel = client_.CommunityGraphSchema().Query().Select({"nope"}).Strings(ctx_);
  ASSERT_FALSE(badsel.ok());
  EXPECT_EQ(badsel.error().Message(), "ent: invalid field \"nope\" for query");
  auto one = client_.CommunityGraphSchema().Query().Where(cgs::Name("zz")).Select({"name"}).String(ctx_);
  EXPECT_EQ(one.error().Message(), "ent: community_graph_schema not found");
  // The single-value String tells no result from too many: none is not found, while two are
  // reported with their number.
  auto two = client_.CommunityGraphSchema().Query().Where(cgs::Name.In({"a", "b"})).Select({"name"}).String(ctx_);
  EXPECT_EQ(two.error().Message(), "ent: Strings returned 2 results when one was expected");
}

TEST_P(DataBuilders, UpdateAndDelete) {
  auto s = Must(client_.CommunityGraphSchema().Create().SetName("a").Save(ctx_));
  // Repeated adds pile up on the builder before the save: 0 + 1 + 1 = 2.
  auto u = client_.CommunityGraphSchema().UpdateOneID(s->ID).AddCatalogRevision(1).AddCatalogRevision(1).Save(ctx_);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ((*u)->CatalogRevision, 2);
  // PostgreSQL drops what is below a microsecond, so the creation value is cut to 1000 ns before
  // comparing; otherwise an update within the same microsecond could look older.
  EXPECT_GE((*u)->UpdatedAt, s->UpdatedAt.Truncate(1000));
  // Select limits the fields of the returned record, not what is written. Description reads as
  // empty although this very update sets it to "d".
  auto sel = client_.CommunityGraphSchema().UpdateOneID(s->ID).SetDescription("d").Select({"name"}).Save(ctx_);
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ((*sel)->Name, "a");
  EXPECT_EQ((*sel)->Description, "");
  auto missing = client_.CommunityGraphSchema().UpdateOneID(Uuid::New()).SetName("x").Save(ctx_);
  EXPECT_TRUE(IsNotFound(missing.error()));
  // The row exists, but the extra condition does not hold for it; for a one-row update that counts
  // as not found.
  auto unmet = client_.CommunityGraphSchema().UpdateOneID(s->ID).Where(cgs::Name("other")).SetName("x").Save(ctx_);
  EXPECT_TRUE(IsNotFound(unmet.error()));
  // Updates and deletes by condition report how many rows they touched, so no match is 0 and no
  // error. The one-row forms treat the same situation as not found.
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Update().Where(cgs::Name("nope")).SetName("x").Save(ctx_)), 0);
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Delete().Where(cgs::Name("nope")).Exec(ctx_)), 0);
  EXPECT_TRUE(IsNotFound(client_.CommunityGraphSchema().DeleteOneID(Uuid::New()).Exec(ctx_)));
  EXPECT_TRUE(client_.CommunityGraphSchema().DeleteOneID(s->ID).Exec(ctx_).ok());
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Count(ctx_)), 0);
}

TEST_P(DataBuilders, EagerLoadingAndTraversal) {
  auto a = Must(client_.User().Create().SetEmail("a@x").SetUsername("a").SetFirstName("A").SetLastName("A").SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("1").SetCreatedBy(*a).Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("2").SetCreatedByID(a->ID).Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("3").Save(ctx_));
  // With loads the creators along with the schemas. Names 1 and 2 share one user and 3 has none,
  // which gives the three states checked below.
  auto all = client_.CommunityGraphSchema().Query().With(cgs::CreatedBy).Order(cgs::Name.Asc()).All(ctx_);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]->Edges.CreatedByOrErr().value()->ID, a->ID);
  // Both schemas point at the same user object in memory, not at two equal ones.
  EXPECT_EQ((*all)[1]->Edges.CreatedBy.get(), (*all)[0]->Edges.CreatedBy.get());
  // The edge was loaded and found empty, so the error is not found. A record queried without With,
  // as below, answers not loaded instead.
  EXPECT_TRUE(IsNotFound((*all)[2]->Edges.CreatedByOrErr().error()));
  auto plain = Must(client_.CommunityGraphSchema().Query().Where(cgs::Name("1")).Only(ctx_));
  EXPECT_TRUE(IsNotLoaded(plain->Edges.CreatedByOrErr().error()));
  EXPECT_EQ(Must(QueryEdge(*plain, cgs::CreatedBy).Only(ctx_))->ID, a->ID);
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Where(cgs::CreatedBy.Has()).Count(ctx_)), 2);
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Where(cgs::CreatedBy.HasWith({user::Username("a")})).Count(ctx_)), 2);
  // Going from all schemas to their creators gives each user once, although two schemas lead to
  // this one.
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Query().Query(cgs::CreatedBy).Count(ctx_)), 1);
  auto js = (*all)[0]->ToJson();
  EXPECT_EQ(js["edges"]["created_by"]["username"], "a");
  // The password hash must stay out of the JSON even when the user is nested under another entity.
  EXPECT_FALSE(js["edges"]["created_by"].contains("password"));
}

}  // namespace
}  // namespace nq::data
