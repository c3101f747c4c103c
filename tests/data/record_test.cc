// Entity records: the JSON and text forms, extra selected values, and the
// assignment of scanned rows.
#include "data/codec.h"
#include "data/gen/account.h"
#include "data/gen/bolo_match.h"
#include "data/gen/bounty_artifact.h"
#include "data/gen/cluster_ownership.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/graph_node.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data_fixture.h"

namespace nq::data {
namespace {

using testing::DataTest;
using driver::Cell;

const Uuid kID = Uuid::Parse("5f0c2b4e-8d1a-4c3e-9b7a-2e6f1d0c9a8b").value();

CommunityGraphSchema Schema() {
  CommunityGraphSchema s;
  s.ID = kID;
  s.CreatedAt = Time::FromCivil(2024, 3, 5, 14, 7, 9, 500000000);
  s.Name = "stix";
  s.TypeDefinitions = Json::parse(R"({"b": {"d": 1, "c": ["x", "y"]}, "a": "z"})");
  s.Origin = communitygraphschema::OriginLocal;
  return s;
}

TEST(DataRecordForms, JsonLeavesOutEmptyFieldsButKeepsIdsTimesAndEdges) {
  CommunityGraphSchema s = Schema();
  EXPECT_EQ(s.ToJson().dump(),
            R"({"id":"5f0c2b4e-8d1a-4c3e-9b7a-2e6f1d0c9a8b","created_at":"2024-03-05T14:07:09.5Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z","name":"stix","type_definitions":{"a":"z","b":{"c":["x","y"],"d":1}},)"
            R"("origin":"local","edges":{}})");
  for (Json empty : {Json(), Json::object()}) {
    s.TypeDefinitions = empty;
    EXPECT_FALSE(s.ToJson().contains("type_definitions")) << empty.dump();
  }
  s.CreatedAt = s.CreatedAt.In(2 * 3600);
  EXPECT_EQ(s.ToJson()["created_at"], "2024-03-05T16:07:09.5+02:00");

  BoloMatch m;  // a uuid field and a time are written even when zero; false is not
  auto mj = m.ToJson();
  EXPECT_EQ(mj["bolo_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(mj["matched_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(mj.contains("notified"));

  Account acc;  // no edges declared: no edges key
  EXPECT_FALSE(acc.ToJson().contains("edges"));
}

TEST(DataRecordForms, SensitiveFieldsNeverShow) {
  User u;
  u.Username = "ann";
  u.Password = "$2b$10$hash";
  u.SessionID = "S3SS-1D";
  u.TOTPSecret = "T0TP-S3CR3T";
  auto uj = u.ToJson();
  for (const char* key : {"password", "session_id", "totp_secret", "api_key"}) EXPECT_FALSE(uj.contains(key)) << key;
  EXPECT_EQ(uj["username"], "ann");
  std::string text = u.String();
  EXPECT_NE(text.find("password=<sensitive>"), std::string::npos) << text;
  EXPECT_NE(text.find("session_id=<sensitive>"), std::string::npos) << text;
  for (const char* secret : {"$2b$10$hash", "S3SS-1D", "T0TP-S3CR3T"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  BountyArtifact a;
  a.Password = "zip-pw";
  auto aj = a.ToJson();
  EXPECT_FALSE(aj.contains("password"));
  EXPECT_FALSE(aj.contains("purged_at"));  // an absent nillable time is left out
  a.PurgedAt = Time::FromUnix(0);
  EXPECT_EQ(a.ToJson()["purged_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(a.String().find("zip-pw"), std::string::npos);
}

TEST(DataRecordForms, TextForm) {
  CommunityGraphSchema s = Schema();
  EXPECT_EQ(s.String(),
            "CommunityGraphSchema(id=5f0c2b4e-8d1a-4c3e-9b7a-2e6f1d0c9a8b, created_at=Tue Mar  5 14:07:09 2024, "
            "updated_at=Mon Jan  1 00:00:00 0001, name=stix, description=, type_definitions=map[a:z b:map[c:[x y] d:1]], "
            "published=false, origin=local, catalog_id=, catalog_revision=0, signature=)");
  s.TypeDefinitions = Json();
  s.Description = "a \"quoted\" text";
  std::string text = s.String();
  EXPECT_NE(text.find("description=a \"quoted\" text, type_definitions=map[], "), std::string::npos) << text;
}

TEST(DataRecordForms, AssignRowAndSelectedValues) {
  CommunityGraphSchema s;
  ASSERT_FALSE(AssignRow(s, {"id", "name", "extra_text", "extra_null", "extra_int"},
                         {Cell{kID.String()}, Cell{std::string("n")}, Cell{std::string("v")}, Cell{}, Cell{int64_t{7}}}));
  EXPECT_EQ(s.ID, kID);
  EXPECT_EQ(s.SelectedValue("extra_text").value(), Value{std::string("v")});
  EXPECT_TRUE(IsNull(s.SelectedValue("extra_null").value()));
  EXPECT_EQ(s.SelectedValue("extra_int").value(), Value{int64_t{7}});
  for (const char* name : {"nope", "name"}) {
    auto v = s.SelectedValue(name);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), std::string(name) + " value was not selected");
  }

  struct Case {
    std::vector<std::string> columns;
    std::vector<Cell> row;
    std::string want;  // the error text, or its start when it ends with "..."
  };
  for (const Case& c : std::vector<Case>{
           {{"id", "name"}, {Cell{kID.String()}}, "mismatch number of scan values: 1 != 2"},
           {{"name", "catalog_revision"}, {Cell{std::string("kept")}, Cell{std::string("x")}},
            "unexpected type string for field catalog_revision"},
           {{"community_graph_schema_created_by"}, {Cell{int64_t{1}}},
            "unexpected type int64 for field community_graph_schema_created_by"},
           {{"type_definitions"}, {Cell{std::string("{bad")}}, "unmarshal field type_definitions: ..."},
       }) {
    CommunityGraphSchema r;
    Error e = AssignRow(r, c.columns, c.row);
    ASSERT_TRUE(e) << c.want;
    if (c.want.size() > 3 && c.want.substr(c.want.size() - 3) == "...") {
      EXPECT_EQ(e.Message().rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << e.Message();
    } else {
      EXPECT_EQ(e.Message(), c.want);
    }
    if (c.columns[0] == "name") {
      EXPECT_EQ(r.Name, "kept");  // columns before the failing one stay assigned
    }
  }

  for (Cell empty : {Cell{}, Cell{std::string()}, Cell{std::string("null")}, Cell{driver::Bytes{}}}) {
    CommunityGraphSchema r;
    r.TypeDefinitions = Json::object();
    ASSERT_FALSE(AssignRow(r, {"type_definitions"}, {empty}));
    EXPECT_TRUE(r.TypeDefinitions.is_null()) << driver::CellText(empty);
  }
  CommunityGraphSchema fk;
  ASSERT_FALSE(AssignRow(fk, {"community_graph_schema_created_by"}, {Cell{kID.String()}}));
  EXPECT_EQ(fk.FkCommunityGraphSchemaCreatedBy(), kID);
}

class DataRecord : public DataTest {};
NQ_DATA_BACKENDS(DataRecord);

TEST_P(DataRecord, StoredJsonReadsBackAsWritten) {
  auto& c = client_;
  auto none = Must(c.CommunityGraphSchema().Create().SetName("none").Save(ctx_));
  auto empty = Must(c.CommunityGraphSchema().Create().SetName("empty").SetTypeDefinitions(Json::object()).Save(ctx_));
  auto full = Must(c.CommunityGraphSchema().Create().SetName("full").SetTypeDefinitions(Schema().TypeDefinitions).Save(ctx_));
  auto got = [&](const Uuid& id) { return Must(c.CommunityGraphSchema().Get(ctx_, id)); };
  EXPECT_TRUE(got(none->ID)->TypeDefinitions.is_null());
  auto e = got(empty->ID);
  EXPECT_TRUE(e->TypeDefinitions.is_object() && e->TypeDefinitions.empty());
  EXPECT_FALSE(e->ToJson().contains("type_definitions"));
  EXPECT_EQ(got(full->ID)->TypeDefinitions, Schema().TypeDefinitions);
  // A reference that was never set reads back as none.
  EXPECT_FALSE(got(full->ID)->FkCommunityGraphSchemaCreatedBy().has_value());
}

// A row's own foreign-key columns are part of the row: every read of a whole
// record gives them, whether or not the edge behind them is loaded.
TEST_P(DataRecord, ARowCarriesItsOwnReferencesWithoutItsEdges) {
  auto& c = client_;
  auto t = Must(c.Tenant().Create().SetName("t").Save(ctx_));
  auto s = Must(c.GraphSchema().Create().SetTenantID(t->ID).Save(ctx_));
  auto v = Must(c.GraphSchemaVersion().Create().SetVersion("1").SetSchemaStatus("draft").SetGraphSchemaID(s->ID)
                    .Save(ctx_));
  auto u = Must(c.User().Create().SetEmail("u@x").SetUsername("u").SetFirstName("U").SetLastName("U").SetPassword("h")
                    .SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(t->ID).Save(ctx_));
  auto n = Must(c.GraphNode().Create().SetTypeName("cluster").SetOrgID(t->ID).Save(ctx_));
  auto own = Must(c.ClusterOwnership().Create().SetClusterID(n->ID).AddOwnerUserIDs({u->ID}).Save(ctx_));

  namespace gsv = graphschemaversion;
  const std::pair<const char*, std::function<GraphSchemaVersionPtr()>> reads[] = {
      {"get", [&] { return Must(c.GraphSchemaVersion().Get(ctx_, v->ID)); }},
      {"only", [&] { return Must(c.GraphSchemaVersion().Query().Where(gsv::ID(v->ID)).Only(ctx_)); }},
      {"all", [&] { return Must(c.GraphSchemaVersion().Query().All(ctx_)).at(0); }},
      {"first of a traversal", [&] { return Must(QueryEdge(*s, graphschema::Versions).First(ctx_)); }},
      {"update one", [&] { return Must(c.GraphSchemaVersion().UpdateOneID(v->ID).SetNote("n").Save(ctx_)); }},
      {"in a transaction", [&] {
         GraphSchemaVersionPtr out;
         EXPECT_FALSE(WithTx(c, ctx_, [&](Tx& tx) -> Error {
           out = Must(tx.GraphSchemaVersion().Get(ctx_, v->ID));
           return {};
         }));
         return out;
       }},
  };
  for (const auto& [name, read] : reads) {
    auto got = read();
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->FkGraphSchemaVersions(), s->ID) << name;
    EXPECT_FALSE(got->FkGraphSchemaVersionPublishedBy().has_value()) << name;
    EXPECT_FALSE(got->Edges.GraphSchema) << name;
  }

  EXPECT_EQ(Must(c.GraphNode().Get(ctx_, n->ID))->FkGraphNodeOrg(), t->ID);
  // Records loaded through a many-to-many edge carry theirs too.
  auto loaded = Must(c.ClusterOwnership().Query().Where(clusterownership::ID(own->ID))
                         .With(clusterownership::OwnerUsers).Only(ctx_));
  ASSERT_EQ(loaded->Edges.OwnerUsers.size(), 1u);
  EXPECT_EQ(loaded->Edges.OwnerUsers[0]->FkUserTenant(), t->ID);
  EXPECT_EQ(loaded->FkClusterOwnershipCluster(), n->ID);
}

}  // namespace
}  // namespace nq::data
