// The create builders: the order of defaults, hooks and checks, the bulk
// form, the create-from-entity operation and edges linked at create.
#include "data/gen/attributed_to.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/org_bolo.h"
#include "data/gen/outbox.h"
#include "data/gen/tenant.h"
#include "data/gen/user_group.h"
#include "data_fixture.h"
#include "sql_log.h"

#include <functional>

namespace nq::data {
namespace {

using testing::DataTest;
namespace cgs = communitygraphschema;

using testing::Counting;

class DataCreate : public DataTest {
 protected:
  // Counts by table name in plain SQL, so one helper serves entities of different kinds.
  int64_t Rows(const std::string& table) {
    auto rs = Sql("SELECT COUNT(*) FROM " + table);
    return std::get<int64_t>(rs.rows[0][0]);
  }
};
NQ_DATA_BACKENDS(DataCreate);

TEST_P(DataCreate, CheckOrder) {
  // Hooks run before the check: these take values away to reach later checks.
  client_.CommunityGraphSchema().Use({BeforeHook([](const Context&, Mutation& m) -> Error {
    // any_cast throws on an empty any, so has_value is asked before each cast.
    auto name = m.Field("name").first;
    if (name.has_value() && std::any_cast<std::string>(name) == "drop description") (void)m.ResetField("description");
    if (name.has_value() && std::any_cast<std::string>(name) == "drop revision") (void)m.ResetField("catalog_revision");
    return Error();
  })});
  // Supplies a real tenant for the org bolo case, so that its empty name is the only thing wrong
  // there.
  auto t = Must(client_.Tenant().Create().SetName("t").Save(ctx_));
  const cgs::Origin bad("elsewhere");
  const std::string badOrigin =
      "ent: validator failed for field \"CommunityGraphSchema.origin\": communitygraphschema: invalid enum value "
      "for origin field: \"elsewhere\"";
  // The save is kept as a function and not run while the table is built, because the rows must be
  // counted before it.
  struct Case {
    const char* what;
    std::string table;
    std::function<Error()> save;
    std::string name, error;
  };
  // Checks go in field order, presence first and then value. With the bad origin in all three
  // schema cases, a missing name or description is reported first because those fields come
  // earlier. A missing catalog_revision comes after origin, so there the origin error wins.
  const std::vector<Case> cases = {
      {"a missing field before a later bad value", "community_graph_schemas",
       [&] { return client_.CommunityGraphSchema().Create().SetOrigin(bad).Exec(ctx_); }, "name",
       "ent: missing required field \"CommunityGraphSchema.name\""},
      {"presence and value field by field", "community_graph_schemas",
       [&] { return client_.CommunityGraphSchema().Create().SetName("drop description").SetOrigin(bad).Exec(ctx_); },
       "description", "ent: missing required field \"CommunityGraphSchema.description\""},
      {"a value checked right after its presence", "community_graph_schemas",
       [&] { return client_.CommunityGraphSchema().Create().SetName("drop revision").SetOrigin(bad).Exec(ctx_); },
       "origin", badOrigin},
      {"fields before edges", "user_groups", [&] { return client_.UserGroup().Create().Exec(ctx_); }, "name",
       "ent: missing required field \"UserGroup.name\""},
      {"a required edge", "user_groups", [&] { return client_.UserGroup().Create().SetName("g").Exec(ctx_); },
       "tenant", "ent: missing required edge \"UserGroup.tenant\""},
      {"a required key field is a field", "attributed_tos",
       [&] { return client_.AttributedTo().Create().SetClusterID(Uuid::New()).Exec(ctx_); }, "campaign_id",
       "ent: missing required field \"AttributedTo.campaign_id\""},
      {"pattern", "tenants", [&] { return client_.Tenant().Create().SetName("u").SetSlug("Bad_Slug").Exec(ctx_); },
       "slug", "ent: validator failed for field \"Tenant.slug\": value does not match validation"},
      {"not empty", "org_bolos",
       [&] { return client_.OrgBolo().Create().SetName("").SetQuery("q").SetTenantID(t->ID).Exec(ctx_); }, "name",
       "ent: validator failed for field \"OrgBolo.name\": value is less than the required length"},
      {"non-negative", "outboxes",
       [&] { return client_.Outbox().Create().SetTopic("t").SetPayload({}).SetAttempts(-1).Exec(ctx_); }, "attempts",
       "ent: validator failed for field \"Outbox.attempts\": value out of range"},
  };
  for (const auto& c : cases) {
    int64_t before = Rows(c.table);
    Error e = c.save();
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.Message(), c.error) << c.what;
    // The typed error names the field or edge apart from the message; callers can use it without
    // parsing text.
    auto* v = e.As<ValidationError>();
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_EQ(static_cast<const ValidationError*>(v)->Name(), c.name) << c.what;
    // A failed check must come before the insert, so the row count stays as it was.
    EXPECT_EQ(Rows(c.table), before) << c.what;
  }
  // A valid slug passes its pattern.
  EXPECT_FALSE(client_.Tenant().Create().SetName("v").SetSlug("good-slug").Exec(ctx_));
}

TEST_P(DataCreate, HooksSeeTheDefaults) {
  std::vector<std::string> fields;
  client_.CommunityGraphSchema().Use({BeforeHook([&](const Context&, Mutation& m) {
    // The hook only records here; the list is compared after the save, which fails because no name
    // was given.
    fields = m.Fields();
    auto [origin, set] = m.Field("origin");
    EXPECT_TRUE(set);
    // The value is stored under its enum type, so the cast must name cgs::Origin; asking for a
    // string would throw.
    EXPECT_EQ(std::any_cast<cgs::Origin>(origin), cgs::OriginLocal);
    return Error();
  })});
  Error e = client_.CommunityGraphSchema().Create().Exec(ctx_);
  EXPECT_EQ(e.Message(), "ent: missing required field \"CommunityGraphSchema.name\"");
  // Name is missing because nobody set it, and so are the optional fields without a default.
  // Defaults are therefore filled before the hooks, while the required check follows them.
  EXPECT_EQ(fields, (std::vector<std::string>{"created_at", "updated_at", "description", "published", "origin",
                                              "catalog_revision", "signature"}));
}

TEST_P(DataCreate, ChosenIdsAndSavingTwice) {
  Uuid mine = Uuid::New();
  auto b = client_.CommunityGraphSchema().Create().SetID(mine).SetName("a");
  EXPECT_EQ(Must(b.Save(ctx_))->ID, mine);
  // The builder still holds the chosen id after its first save, so the second save inserts the
  // same key and collides.
  auto again = b.Save(ctx_);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsConstraintError(again.error()));

  // A hook may choose the key through the mutation.
  Uuid hooked = Uuid::New();
  client_.CommunityGraphSchema().Use({BeforeHook([&](const Context&, Mutation& m) {
    // The key set here is the one written, though the caller chose none.
    m.SetID(hooked);
    return Error();
  })});
  auto r = Must(client_.CommunityGraphSchema().Create().SetName("b").Save(ctx_));
  EXPECT_EQ(r->ID, hooked);
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Get(ctx_, hooked))->Name, "b");
}

TEST_P(DataCreate, JsonNullIsNotNull) {
  // A default Json is the JSON value null. It is stored as a value, so the column is not NULL,
  // unlike in the row where the field was never set.
  Must(client_.CommunityGraphSchema().Create().SetName("null json").SetTypeDefinitions(Json()).Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("unset").Save(ctx_));
  auto rs = Sql("SELECT name FROM community_graph_schemas WHERE type_definitions IS NULL");
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rs.rows[0][0]), "unset");
}

TEST_P(DataCreate, BulkRunsEveryHookBeforeOneStatement) {
  std::vector<std::string> log;
  // For a row without a name, Field still gives an empty string as its first part, which is why
  // the log below has entries with nothing after "in " and "out ".
  auto name = [](const Mutation& m) { return std::any_cast<std::string>(m.Field("name").first); };
  client_.CommunityGraphSchema().Use({Hook{[&](const Context&, Mutation& m) {
                                             log.push_back("in " + name(m));
                                             return Error();
                                           },
                                           [&](const Context&, Mutation& m, Error err) {
                                             log.push_back("out " + name(m));
                                             return err;
                                           }}});
  int statements = 0;
  Client counted = Counting(client_, statements);
  auto cl = counted.CommunityGraphSchema();

  // The rows set different columns on purpose: one statement has to serve them all and write NULL
  // where a row gave no catalog id.
  auto recs = cl.CreateBulk({cl.Create().SetName("0"), cl.Create().SetName("1").SetCatalogID("c1"),
                             cl.Create().SetName("2").SetPublished(true)})
                  .Save(ctx_);
  ASSERT_TRUE(recs.ok()) << recs.error().Message();
  EXPECT_EQ(log, (std::vector<std::string>{"in 0", "in 1", "in 2", "out 2", "out 1", "out 0"}));
  // The reads below go through the same counted client, so the number must be checked before them.
  EXPECT_EQ(statements, 1);
  ASSERT_EQ(recs->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*recs)[i]->Name, std::to_string(i));
    EXPECT_EQ(Must(cl.Get(ctx_, (*recs)[i]->ID))->Name, std::to_string(i));
  }
  // Rows 0 and 2 have no catalog id and must be NULL, not the empty text.
  EXPECT_EQ(Must(cl.Query().Where(cgs::CatalogID.IsNil()).Count(ctx_)), 2);

  // A row that fails its check stops the bulk before the statement.
  log.clear();
  // Clears the counts of the first bulk and its reads, so 0 afterwards means the failing bulk sent
  // nothing.
  statements = 0;
  auto bad = cl.CreateBulk({cl.Create().SetName("3"), cl.Create(), cl.Create().SetName("5")}).Save(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ent: missing required field \"CommunityGraphSchema.name\"");
  // The middle row fails its check after its hook has let it in, so the third row's hook never
  // starts. Those already entered still leave in reverse.
  EXPECT_EQ(log, (std::vector<std::string>{"in 3", "in ", "out ", "out 3"}));
  EXPECT_EQ(statements, 0);

  // An empty bulk touches nothing.
  auto none = cl.CreateBulk({}).Save(ctx_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(statements, 0);

  // A bulk made with an error gives it back.
  EXPECT_EQ(CommunityGraphSchemaCreateBulk(client_.config(), {}, NewError("boom")).Exec(ctx_).Message(), "boom");
  // Still the three rows of the first bulk: the failed, empty and broken ones added none.
  EXPECT_EQ(Must(cl.Query().Count(ctx_)), 3);
}

TEST_P(DataCreate, MapCreateBulk) {
  auto cl = client_.CommunityGraphSchema();
  int calls = 0;
  // With no input the callback must not be called, and saving gives an empty list without an
  // error.
  auto empty = cl.MapCreateBulk(std::vector<std::string>{}, [&](CommunityGraphSchemaCreate&, size_t) { ++calls; });
  EXPECT_TRUE(Must(empty.Save(ctx_)).empty());
  EXPECT_EQ(calls, 0);
  const std::vector<std::string> names = {"x", "y"};
  // The callback gets a fresh builder and its index, and finds the matching input itself: names[1]
  // + "1" gives y1.
  auto recs = Must(cl.MapCreateBulk(names, [&](CommunityGraphSchemaCreate& b, size_t i) {
                  b.SetName(names[i] + std::to_string(i));
                }).Save(ctx_));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]->Name, "y1");
}

TEST_P(DataCreate, FromRecord) {
  auto cl = client_.CommunityGraphSchema();
  CommunityGraphSchema rec;
  rec.ID = Uuid::New();
  // One hour back, in nanoseconds, so a copied time cannot be confused with a default taken at
  // save.
  rec.CreatedAt = Time::Now().Add(-3600 * int64_t{1000000000});
  rec.Published = true;
  rec.CatalogRevision = 3;

  // An empty name ends it; the times already copied stay on the builder.
  auto b = cl.Create();
  // SetFrom gives back something that tests false when the record does not satisfy it; the builder
  // keeps what was set up to then.
  EXPECT_FALSE(b.SetFrom(rec));
  EXPECT_EQ(b.Mutation()->Get(cgs::CreatedAt), rec.CreatedAt);

  rec.Name = "copy";
  auto filled = cl.Create().SetFrom(rec);
  ASSERT_TRUE(filled);
  auto made = Must(filled->Save(ctx_));
  // The id is not copied, so the saved row gets a new one.
  EXPECT_NE(made->ID, rec.ID);
  // The record's origin was left empty, and the row ends up with the default.
  EXPECT_EQ(made->Origin, cgs::OriginLocal);
  EXPECT_EQ(made->CatalogRevision, 3);
  EXPECT_TRUE(made->Published);
  auto rs = Sql("SELECT catalog_id, type_definitions FROM community_graph_schemas");
  // Exactly one row: the builder that stopped at the empty name was never saved.
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rs.rows[0][0]), "");  // the empty text, not NULL
  // The absent JSON stays NULL, while the empty catalog id was copied as a value.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rs.rows[0][1]));

  // So a second one made the same way collides on (origin, catalog_id).
  auto second = cl.Create().SetFrom(rec)->Save(ctx_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsConstraintError(second.error()));

  // A present empty object is copied; it is not the absent one.
  rec.CatalogID = "other";
  rec.TypeDefinitions = Json::object();
  // The new catalog id keeps this row clear of the pair that collided above, so only the handling
  // of the empty object is tested.
  auto withDefs = Must(cl.Create().SetFrom(rec)->Save(ctx_));
  EXPECT_TRUE(Must(cl.Get(ctx_, withDefs->ID))->TypeDefinitions.is_object());
}

TEST_P(DataCreate, EdgesLinkInTheInsertTransaction) {
  auto n1 = Must(client_.GraphNode().Create().SetTypeName("ip").Save(ctx_));
  auto n2 = Must(client_.GraphNode().Create().SetTypeName("ip").Save(ctx_));
  // n1 is given twice; the count of 2 shows that a repeated id makes one link and no error.
  auto ins = Must(client_.Insight().Create().SetTitle("i").SetReport("r").AddNodeIDs({n1->ID, n2->ID, n1->ID}).Save(ctx_));
  EXPECT_EQ(Must(client_.Insight().Query(insight::Nodes, *ins).Count(ctx_)), 2);

  // A link that fails undoes the row.
  auto bad = client_.Insight().Create().SetTitle("j").SetReport("r").AddNodeIDs({n1->ID, Uuid::New()}).Save(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsConstraintError(bad.error())) << bad.error().Message();
  // Only the first insight is left. The second was inserted and then taken back, although its link
  // to n1 was fine and only the unknown id failed.
  EXPECT_EQ(Must(client_.Insight().Query().Count(ctx_)), 1);

  // One-to-many: the key sits in the other table; a row already linked elsewhere refuses.
  auto e = Must(client_.GraphEdge().Create().SetTypeName("rel").Save(ctx_));
  // Linking here writes into the row of the existing edge, which had no source node yet.
  auto from = Must(client_.GraphNode().Create().SetTypeName("host").AddOutboundEdgeIDs({e->ID}).Save(ctx_));
  EXPECT_EQ(Must(client_.GraphNode().Query(graphnode::OutboundEdges, *from).OnlyID(ctx_)), e->ID);
  // The edge now belongs to from. Linking must not move it over silently, so the create is
  // refused.
  auto taken = client_.GraphNode().Create().SetTypeName("other").AddOutboundEdgeIDs({e->ID}).Save(ctx_);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(IsConstraintError(taken.error()));
  EXPECT_EQ(taken.error().Message(), "ent: constraint failed: one of [" + e->ID.String() +
                                         "] is already connected to a different graph_node_outbound_edges");
  // The node was inserted before its link was refused, so it has to be gone again.
  EXPECT_EQ(Must(client_.GraphNode().Query().Where(graphnode::TypeName("other")).Count(ctx_)), 0);
}

}  // namespace
}  // namespace nq::data
