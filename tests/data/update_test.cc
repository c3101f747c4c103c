// The update builders: the update default, columns given twice in one
// update, validation and read-back, JSON list appends and edge changes made
// inside the update's transaction.
#include "data/gen/api_key.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data_fixture.h"

#include <cstdlib>

#include <functional>

namespace nq::data {
namespace {

using testing::DataTest;
namespace cgs = communitygraphschema;

// Runs updates through the one-record and many-row builders and then reads the rows back, since
// what a builder returns and what is stored could differ. The tests begin with plain columns: the
// updated_at default, and several changes to one column within a single update. They go on to
// validation, selected columns and unique constraints, then to JSON lists and edges kept in the
// row, in a link table or in the other table. Where an update fails, a second field set in the
// same call shows whether anything was written.
constexpr int64_t kHour = 3600 * int64_t{1000000000};

class DataUpdate : public DataTest {
 protected:
  // Short form for the client that most tests here use; it names the type, not the count of rows.
  CommunityGraphSchemaClient Schemas() { return client_.CommunityGraphSchema(); }
};
NQ_DATA_BACKENDS(DataUpdate);

TEST_P(DataUpdate, UpdatedAtDefault) {
  // Truncate(1000) drops everything below a microsecond, so the value survives storage in
  // PostgreSQL unchanged. Two hours back leaves a wide margin for the one-hour check below.
  Time old = Time::Now().Add(-2 * kHour).Truncate(1000);
  auto a = Must(Schemas().Create().SetName("a").SetUpdatedAt(old).Save(ctx_));
  Must(Schemas().Create().SetName("b").SetUpdatedAt(old).Save(ctx_));

  // An update that sets nothing still writes updated_at on every matching row.
  EXPECT_EQ(Must(Schemas().Update().Save(ctx_)), 2);
  for (const auto& s : Must(Schemas().Query().All(ctx_))) EXPECT_GT(s->UpdatedAt.Sub(old), kHour) << s->Name;

  // An explicit value is kept; so is the updated_at of a copied entity.
  Time mine = Time::Now().Add(-48 * kHour).Truncate(1000);
  // Exactly zero is expected here, which works only because mine was truncated to whole
  // microseconds.
  EXPECT_EQ(Must(Schemas().UpdateOneID(a->ID).SetUpdatedAt(mine).Save(ctx_))->UpdatedAt.Sub(mine), 0);
  auto loaded = Must(Schemas().Get(ctx_, a->ID));
  // UpdateFrom copies the loaded updated_at into the update, where it counts as an explicit value
  // and holds back the default.
  auto copied = Must(Schemas().UpdateOne(loaded).UpdateFrom(*loaded).SetName("renamed").Save(ctx_));
  EXPECT_EQ(copied->UpdatedAt.Sub(mine), 0);
  EXPECT_EQ(copied->Name, "renamed");

  // A hook that sets created_at changes nothing: an update never writes it.
  client_.CommunityGraphSchema().Use({BeforeHook([](const Context&, Mutation& m) -> Error {
    // The hook offers an empty time. If the update wrote it, the comparison of created_at below
    // would be off by far more than 500 nanoseconds.
    if (m.Op() != OpCreate) (void)m.SetField("created_at", Time());
    return Error();
  })});
  auto after = Must(Schemas().UpdateOneID(a->ID).SetDescription("d").Save(ctx_));
  // PostgreSQL keeps microseconds, rounding the nanoseconds: within half of one.
  EXPECT_LE(std::llabs(after->CreatedAt.Sub(a->CreatedAt)), 500) << after->CreatedAt.Sub(a->CreatedAt);
}

TEST_P(DataUpdate, ColumnGivenTwice) {
  // Both databases store the same: a value wins over an earlier clear, and a
  // value with a pending addition stores their sum.
  struct Case {
    const char* what;
    std::function<void(CommunityGraphSchemaUpdateOne&)> apply;
    int64_t revision;
    std::optional<std::string> catalog;  // none: NULL
  };
  // Each row starts with revision 10 and catalog "c". Two additions give 10 + 1 + 1 = 12; a set
  // drops what was pending, so the result is 5; an addition after a set builds on the new value, 5
  // + 2 = 7. For the catalog id, the later call wins.
  const std::vector<Case> cases = {
      {"two additions", [](auto& u) { u.AddCatalogRevision(1).AddCatalogRevision(1); }, 12, "c"},
      {"a value after additions", [](auto& u) { u.AddCatalogRevision(1).AddCatalogRevision(1).SetCatalogRevision(5); },
       5, "c"},
      {"an addition after a value", [](auto& u) { u.SetCatalogRevision(5).AddCatalogRevision(2); }, 7, "c"},
      {"clear then set", [](auto& u) { u.ClearCatalogID().SetCatalogID("new"); }, 10, "new"},
      {"set then clear", [](auto& u) { u.SetCatalogID("new").ClearCatalogID(); }, 10, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case runs through both builders, as they could turn the same mutation into different
    // statements.
    for (bool many : {false, true}) {
      std::string tag = std::to_string(i++);
      auto s = Schemas().Create().SetName(tag).SetCatalogRevision(10).SetCatalogID("c").SetOrigin(cgs::OriginZell);
      auto row = Must(s.Save(ctx_));
      auto one = Schemas().UpdateOneID(row->ID);
      c.apply(one);
      if (many) {
        // The same record through the many-row builder.
        auto upd = Schemas().Update().Where(cgs::ID(row->ID));
        *upd.Mutation() = *one.Mutation();
        // The copied mutation still carries the operation of the one-record builder, so it is set
        // back before the many-row builder saves it.
        upd.Mutation()->SetOp(OpUpdate);
        ASSERT_EQ(upd.Save(ctx_).value(), 1) << c.what;
      } else {
        auto r = one.Save(ctx_);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Message();
      }
      auto got = Must(Schemas().Get(ctx_, row->ID));
      EXPECT_EQ(got->CatalogRevision, c.revision) << c.what << (many ? " (many)" : "");
      // Reads the raw column, because NULL and an empty string have to be told apart here.
      auto rs = Sql("SELECT catalog_id FROM community_graph_schemas WHERE id = ?", {row->ID.String()});
      if (c.catalog) {
        EXPECT_EQ(std::get<std::string>(rs.rows[0][0]), *c.catalog) << c.what;
      } else {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(rs.rows[0][0])) << c.what;
      }
      // Most cases leave the row with catalog id "c" and the same origin, which must be unique
      // together, so the next create would collide if the row stayed.
      Must(Schemas().DeleteOneID(row->ID).Exec(ctx_));
    }
  }
}

TEST_P(DataUpdate, ValidationSelectAndConstraints) {
  auto a = Must(Schemas().Create().SetName("a").SetOrigin(cgs::OriginZell).SetCatalogID("x").Save(ctx_));
  auto b = Must(Schemas().Create().SetName("b").SetOrigin(cgs::OriginZell).SetCatalogID("y").Save(ctx_));

  // The name is valid and the origin is not, so the unchanged name checked below shows that
  // validation stops the whole update.
  auto bad = Schemas().UpdateOneID(a->ID).SetName("changed").SetOrigin(cgs::Origin("nowhere")).Save(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "ent: validator failed for field \"CommunityGraphSchema.origin\": communitygraphschema: invalid enum value "
            "for origin field: \"nowhere\"");
  // The many-row builder validates too, and an empty enum value is no exception.
  auto badMany = Schemas().Update().SetOrigin(cgs::Origin("")).Save(ctx_);
  ASSERT_FALSE(badMany.ok());
  EXPECT_TRUE(IsValidationError(badMany.error()));

  // Select names the columns to read back. An unknown one fails the update as a whole, so the new
  // name is not stored either.
  auto sel = Schemas().UpdateOneID(a->ID).SetName("changed").Select({"name", "nope"}).Save(ctx_);
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.error().Message(), "ent: invalid field \"nope\" for query");
  EXPECT_EQ(Must(Schemas().Get(ctx_, a->ID))->Name, "a");  // nothing written by either

  // Only the selected columns are read back, plus the id. Name is empty in the returned entity
  // although the row still holds "a", so such a partial entity must not be taken for the full
  // record.
  auto fk = Must(Schemas().UpdateOneID(a->ID).Select({"community_graph_schema_created_by", "origin"}).Save(ctx_));
  EXPECT_EQ(fk->ID, a->ID);
  EXPECT_EQ(fk->Origin, cgs::OriginZell);
  EXPECT_EQ(fk->Name, "");

  // Two rows with a NULL catalog id do not collide; the same id and origin do.
  Must(Schemas().UpdateOneID(a->ID).ClearCatalogID().Save(ctx_));
  EXPECT_TRUE(Schemas().UpdateOneID(b->ID).ClearCatalogID().Save(ctx_).ok());
  // a now holds "z" with the shared origin; moving b to "z" is refused through either builder.
  Must(Schemas().UpdateOneID(a->ID).SetCatalogID("z").Save(ctx_));
  auto dup = Schemas().UpdateOneID(b->ID).SetCatalogID("z").Save(ctx_);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsConstraintError(dup.error()));
  auto dupMany = Schemas().Update().Where(cgs::Name("b")).SetCatalogID("z").Save(ctx_);
  EXPECT_TRUE(IsConstraintError(dupMany.error()));
}

// Builds a user with the required fields derived from name; a different name for each call also
// keeps email and username distinct.
UserPtr NewUser(const Client& c, const Context& ctx, const std::string& name) {
  return Must(c.User()
      .Create()
      .SetEmail(name + "@x")
      .SetUsername(name)
      .SetFirstName(name)
      .SetLastName(name)
      .SetPassword("h")
      .SetEnabled(true)
      .SetSessionExpire(Time::Now())
      .Save(ctx));
}

TEST_P(DataUpdate, UniqueEdgeInTheRow) {
  auto u1 = NewUser(client_, ctx_, "one");
  auto u2 = NewUser(client_, ctx_, "two");
  auto s = Must(Schemas().Create().SetName("s").SetCreatedBy(*u1).Save(ctx_));
  // Follows the edge from the row to its creator. OrZero turns the failure of FirstID on an empty
  // result into a nil id, so "no creator" can be compared like any other value.
  auto creator = [&] { return OrZero(Schemas().Query().Where(cgs::ID(s->ID)).Query(cgs::CreatedBy).FirstID(ctx_)); };

  // A set after a clear in one update leaves the new creator, as with plain columns.
  Must(Schemas().UpdateOneID(s->ID).ClearCreatedBy().SetCreatedByID(u2->ID).Save(ctx_));
  EXPECT_EQ(creator(), u2->ID);
  Must(Schemas().UpdateOneID(s->ID).ClearCreatedBy().Save(ctx_));
  EXPECT_EQ(creator(), Uuid());
  // The random id belongs to no user, so the foreign key refuses it.
  auto missing = Schemas().UpdateOneID(s->ID).SetCreatedByID(Uuid::New()).Save(ctx_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsConstraintError(missing.error()));
}

TEST_P(DataUpdate, JsonListAppend) {
  auto t = Must(client_.Tenant().Create().SetName("t").Save(ctx_));
  // Each key starts with the single scope "graph:read", which the later lists build on.
  auto key = [&](const std::string& id) {
    return Must(client_.ApiKey()
        .Create()
        .SetKeyID(id)
        .SetKeyHash("h")
        .SetName(id)
        .SetScopes(Json::array({"graph:read"}))
        .SetOrgID(t->ID)
        .Save(ctx_));
  };
  auto k1 = key("k1");
  auto k2 = key("k2");

  // The returned entity holds the stored list with the new items behind it, in the order given.
  auto r = Must(client_.ApiKey().UpdateOneID(k1->ID).AppendScopes(Json::array({"graph:write", "admin"})).Save(ctx_));
  EXPECT_EQ(r->Scopes, Json::array({"graph:read", "graph:write", "admin"}));
  // A set replaces the stored list first and the append then extends the new one: the three
  // earlier scopes go and ["x", "y"] remains.
  r = Must(client_.ApiKey().UpdateOneID(k1->ID).SetScopes(Json::array({"x"})).AppendScopes(Json::array({"y"})).Save(ctx_));
  EXPECT_EQ(r->Scopes, Json::array({"x", "y"}));

  // Every matching row appends to its own list.
  EXPECT_EQ(Must(client_.ApiKey().Update().AppendScopes(Json::array({"z"})).Save(ctx_)), 2);
  EXPECT_EQ(Must(client_.ApiKey().Get(ctx_, k1->ID))->Scopes, Json::array({"x", "y", "z"}));
  EXPECT_EQ(Must(client_.ApiKey().Get(ctx_, k2->ID))->Scopes, Json::array({"graph:read", "z"}));

  // Copying an entity replaces the list and drops pending appends.
  auto copied = Must(client_.ApiKey().UpdateOne(k2).AppendScopes(Json::array({"lost"})).UpdateFrom(*k2).Save(ctx_));
  EXPECT_EQ(copied->Scopes, Json::array({"graph:read"}));
}

TEST_P(DataUpdate, ManyEdgesInTheUpdateTransaction) {
  auto node = [&](const std::string& type) { return Must(client_.GraphNode().Create().SetTypeName(type).Save(ctx_)); };
  auto n1 = node("a"), n2 = node("b"), n3 = node("c");
  auto ins = Must(client_.Insight().Create().SetTitle("i").SetReport("r").AddNodeIDs({n1->ID}).Save(ctx_));
  // Reads the linked ids anew from the database on each call, so the passed entity serves only to
  // name the insight.
  auto nodesOf = [&](const InsightPtr& i) { return Must(client_.Insight().Query(insight::Nodes, *i).IDs(ctx_)); };

  // Many-to-many: remove and add in one update; a clear drops every link first.
  Must(client_.Insight().UpdateOneID(ins->ID).AddNodeIDs({n2->ID}).RemoveNodes({n1}).Save(ctx_));
  EXPECT_EQ(nodesOf(ins), std::vector<Uuid>{n2->ID});
  // The clear drops n2 and the add then links n3; in the other order the new link would be lost as
  // well.
  Must(client_.Insight().UpdateOneID(ins->ID).ClearNodes().AddNodeIDs({n3->ID}).Save(ctx_));
  EXPECT_EQ(nodesOf(ins), std::vector<Uuid>{n3->ID});
  // The title is valid but the linked node does not exist, so the failure comes from the link. The
  // unchanged title shows that both belong to one transaction.
  auto bad = client_.Insight().UpdateOneID(ins->ID).SetTitle("changed").AddNodeIDs({Uuid::New()}).Save(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsConstraintError(bad.error())) << bad.error().Message();
  EXPECT_EQ(Must(client_.Insight().Get(ctx_, ins->ID))->Title, "i");  // the whole update rolled back
  // The result counts the matching insights, not the links removed.
  EXPECT_EQ(Must(client_.Insight().Update().Where(insight::Title("i")).ClearNodes().Save(ctx_)), 1);
  EXPECT_TRUE(nodesOf(ins).empty());

  // One-to-many: the key in the other table.
  auto e1 = Must(client_.GraphEdge().Create().SetTypeName("r1").Save(ctx_));
  auto e2 = Must(client_.GraphEdge().Create().SetTypeName("r2").Save(ctx_));
  Must(client_.GraphNode().UpdateOneID(n1->ID).AddOutboundEdgeIDs({e1->ID}).Save(ctx_));
  // The edge row e1 is not deleted, only detached: its key is cleared while e2 gets n1's id. That
  // leaves one edge with a from node.
  Must(client_.GraphNode().UpdateOneID(n1->ID).AddOutboundEdgeIDs({e2->ID}).RemoveOutboundEdgeIDs({e1->ID}).Save(ctx_));
  EXPECT_EQ(Must(client_.GraphNode().Query(graphnode::OutboundEdges, *n1).IDs(ctx_)), std::vector<Uuid>{e2->ID});
  EXPECT_EQ(Must(client_.GraphEdge().Query().Where(graphedge::FromNode.Has()).Count(ctx_)), 1);

  // e2 already belongs to n1. Adding it to n2 does not move it but fails, and the new type name is
  // undone along with it; to move an edge, remove it from its old node first.
  auto taken = client_.GraphNode().UpdateOneID(n2->ID).SetTypeName("changed").AddOutboundEdgeIDs({e2->ID}).Save(ctx_);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "ent: constraint failed: one of [" + e2->ID.String() +
                                         "] is already connected to a different graph_node_outbound_edges");
  EXPECT_EQ(Must(client_.GraphNode().Get(ctx_, n2->ID))->TypeName, "b");

  // Clearing detaches e2 through the many-row builder; the 1 is the number of nodes matched.
  EXPECT_EQ(Must(client_.GraphNode().Update().Where(graphnode::ID(n1->ID)).ClearOutboundEdges().Save(ctx_)), 1);
  EXPECT_EQ(Must(client_.GraphEdge().Query().Where(graphedge::FromNode.Has()).Count(ctx_)), 0);
}

}  // namespace
}  // namespace nq::data
