// The short ways common calls take: a read by id, bulks whose hooks only act
// before the write, and bulks the caller gives up with the save.
#include "core/json.h"
#include "data/gen/api_key.h"
#include "data/gen/graph_node.h"
#include "data/gen/platform_config.h"
#include "data/gen/security_event.h"
#include "data/gen/tenant.h"
#include "data/value.h"
#include "data_fixture.h"
#include "sql_log.h"

#include <limits>
#include <string>
#include <vector>

namespace nq::data {
namespace {

using testing::DataTest;

class DataFastPaths : public DataTest {
 protected:
  Uuid Org(const std::string& name = "org") { return Must(client_.Tenant().Create().SetName(name).Save(ctx_))->ID; }
  std::shared_ptr<GraphNode> Node(Uuid org) {
    return Must(client_.GraphNode().Create().SetTypeName("ipv4").SetProperties(props_).SetOrgID(org).Save(ctx_));
  }
  const Json props_ = {{"value", "10.0.0.1"}, {"tags", {"c2"}}};
};
NQ_DATA_BACKENDS(DataFastPaths);

TEST_P(DataFastPaths, GetSendsWhatAQueryByIdSends) {
  auto n = Node(Org());
  testing::SqlLog log;
  Client logged = log.Over(client_);
  auto got = logged.GraphNode().Get(ctx_, n->ID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto same = logged.GraphNode().Query().Where(graphnode::ID(n->ID)).Only(ctx_);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  auto statements = log.Statements();
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0], statements[1]);
  EXPECT_EQ((*got)->ToJson(), (*same)->ToJson());
  EXPECT_EQ((*got)->Properties, props_);
  EXPECT_TRUE(IsNotFound(logged.GraphNode().Get(ctx_, Uuid::New()).error()));
}

TEST_P(DataFastPaths, GetRunsThroughInterceptors) {
  auto n = Node(Org());
  std::vector<std::string> ops;
  client_.GraphNode().Intercept({InterceptFunc([&ops](Querier next) {
    return Querier([&ops, next](const Context& c, QueryBase& q) {
      ops.push_back(QueryContextFrom(c)->Op);
      return next(c, q);
    });
  })});
  ASSERT_TRUE(client_.GraphNode().Get(ctx_, n->ID).ok());
  EXPECT_EQ(ops, std::vector<std::string>{"Only"});
}

TEST_P(DataFastPaths, BulkRecordsAndBuildersKeepTheirValues) {
  Uuid org = Org();
  auto nodes = client_.GraphNode();
  auto make = [&] { return nodes.Create().SetTypeName("ipv4").SetProperties(props_).SetOrgID(org); };
  // Given up with the save, except for a builder the caller still shares.
  auto kept = make();
  std::vector<GraphNodeCreate> given{make(), kept};
  auto recs = Must(nodes.CreateBulk(std::move(given)).Save(ctx_));
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r->Properties, props_);
    EXPECT_EQ(r->TypeName, "ipv4");
    EXPECT_EQ(Must(nodes.Get(ctx_, r->ID))->Properties, props_);
  }
  EXPECT_EQ(kept.Mutation()->Get(graphnode::Properties), props_);
  // A bulk the caller keeps.
  auto bulk = nodes.CreateBulk({make()});
  auto again = Must(bulk.Save(ctx_));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->Properties, props_);
  EXPECT_EQ(bulk.builders()[0].Mutation()->Get(graphnode::Properties), props_);
}

TEST_P(DataFastPaths, NeighbourByIdFiltersOnTheKeyColumn) {
  Uuid a = Org("a"), b = Org("b");
  Node(a);
  Node(a);
  Node(b);
  testing::SqlLog log;
  auto nodes = log.Over(client_).GraphNode();
  auto by_id = [&](std::vector<tenant::Pred> ps) {
    return nodes.Query().Where(graphnode::Org.HasWith(std::move(ps))).All(ctx_).value().size();
  };
  EXPECT_EQ(by_id({tenant::ID(a)}), 2u);
  EXPECT_FALSE(testing::Contains(log.Statements().back(), "tenants")) << log.Statements().back();
  EXPECT_EQ(by_id({tenant::ID(Uuid::New())}), 0u);
  // Anything more about the neighbour still asks its table.
  EXPECT_EQ(by_id({tenant::ID(b), tenant::Name("b")}), 1u);
  EXPECT_TRUE(testing::Contains(log.Statements().back(), "tenants")) << log.Statements().back();
  EXPECT_EQ(by_id({tenant::ID(b), tenant::Name("a")}), 0u);
}

// Each reads the rows of All into one reused record: every row must come out
// as All gives it, the optional fields and keys of the row before cleared.
TEST_P(DataFastPaths, EachHandsOnTheRecordsAllGives) {
  Uuid org = Org();
  auto user = Must(client_.User().Create().SetEmail("a@x").SetUsername("a").SetFirstName("A").SetLastName("A")
                       .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(org).Save(ctx_));
  auto events = client_.SecurityEvent();
  for (int i = 0; i < 4; ++i) {
    auto b = events.Create().SetEventType("login_failure").SetSeverity("warn").SetOutcome("failure")
                 .SetActorIP("10.0.0." + std::to_string(i)).SetRequestPath("/p").SetRequestMethod("POST")
                 .SetCreatedAt(Time::FromUnix(1700000000 + i)).SetTenantID(org);
    if (i % 2 == 0) b.SetActorEmail(std::string(40, 'e')).SetDetails("{\"n\":1}").SetActorID(user->ID);
    Must(b.Save(ctx_));
  }
  std::vector<std::string> ops;
  events.Intercept({InterceptFunc([&ops](Querier next) {
    return Querier([&ops, next](const Context& c, QueryBase& q) {
      ops.push_back(QueryContextFrom(c)->Op);
      return next(c, q);
    });
  })});
  auto query = [&] { return events.Query().Order(securityevent::CreatedAt.Desc()); };
  auto all = Must(query().All(ctx_));
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::pair<std::string, std::optional<Uuid>>> want, got;
  for (const auto& e : all) want.emplace_back(e->ToString(), e->FkSecurityEventActor());
  ops.clear();
  ASSERT_FALSE(query().Each(ctx_, [&](const SecurityEvent& e) {
    got.emplace_back(e.ToString(), e.FkSecurityEventActor());
    return Error();
  }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(ops, std::vector<std::string>{"All"});

  // The callback's failure ends the read; a query that loads edges still hands them on.
  int seen = 0;
  Error stop = query().Each(ctx_, [&](const SecurityEvent&) { return ++seen == 2 ? NewError("enough") : Error(); });
  EXPECT_EQ(stop.Message(), "enough");
  EXPECT_EQ(seen, 2);
  int with_tenant = 0;
  ASSERT_FALSE(query().With(securityevent::Tenant).Each(ctx_, [&](const SecurityEvent& e) {
    with_tenant += e.Edges.Tenant && e.Edges.Tenant->ID == org;
    return Error();
  }));
  EXPECT_EQ(with_tenant, 4);
}

// Each can count the matching rows in its own statement: the count must be
// what Count gives (predicates with arguments, limit and offset aside) on
// both databases, and be missing when no row came or the rows were read
// another way.
TEST_P(DataFastPaths, EachCountsWhatCountGives) {
  Uuid org = Org(), other = Org("other");
  auto events = client_.SecurityEvent();
  for (int i = 0; i < 7; ++i) {
    Must(events.Create().SetEventType(i % 3 == 0 ? "login_failure" : "login_success").SetOutcome("o")
             .SetActorIP("10.0.0.1").SetRequestPath("/p").SetRequestMethod("POST")
             .SetCreatedAt(Time::FromUnix(1700000000 + i)).SetTenantID(i == 6 ? other : org).Save(ctx_));
  }
  auto query = [&](const std::string& type) {
    auto q = events.Query().Where(securityevent::Tenant.HasWith({tenant::ID(org)}));
    if (!type.empty()) q.Where(securityevent::EventType(type));
    return q.Order(securityevent::CreatedAt.Desc());
  };
  struct Case {
    std::string type;
    int limit, offset;
    size_t rows;
    std::optional<int64_t> total;
  };
  for (const Case& c : std::vector<Case>{{"", 2, 0, 2, 6}, {"", 10, 0, 6, 6}, {"", 2, 4, 2, 6},
                                         {"login_failure", 1, 1, 1, 2}, {"", 3, 6, 0, std::nullopt},
                                         {"no_such_type", 5, 0, 0, std::nullopt}}) {
    auto q = query(c.type).Limit(c.limit);
    if (c.offset) q.Offset(c.offset);
    std::optional<int64_t> total = -1;
    size_t rows = 0;
    ASSERT_FALSE(q.Each(ctx_, [&](const SecurityEvent& e) {
      ++rows;
      return e.FkSecurityEventTenant() == org ? Error() : NewError("row of another tenant");
    }, &total));
    EXPECT_EQ(rows, c.rows) << c.type << " " << c.limit << " " << c.offset;
    EXPECT_EQ(total, c.total) << c.type << " " << c.limit << " " << c.offset;
    if (c.total) {
      EXPECT_EQ(*c.total, Must(query(c.type).Count(ctx_)));
    }
  }
  std::optional<int64_t> with_edges = -1;
  ASSERT_FALSE(query("").With(securityevent::Tenant).Limit(1).Each(ctx_, [](const SecurityEvent&) { return Error(); },
                                                                   &with_edges));
  EXPECT_EQ(with_edges, std::nullopt);

  // Every field chosen: the same fields as a whole read, the keys not read.
  auto whole = Must(query("").All(ctx_));
  auto fields = query("");
  fields.AddFields(securityevent::Columns);
  size_t i = 0;
  std::optional<int64_t> total;
  ASSERT_FALSE(fields.Limit(3).Each(ctx_, [&](const SecurityEvent& e) {
    EXPECT_EQ(e.ID, whole[i]->ID);
    EXPECT_EQ(e.CreatedAt, whole[i]->CreatedAt);
    EXPECT_EQ(e.EventType, whole[i]->EventType);
    EXPECT_EQ(e.RequestMethod, whole[i]->RequestMethod);
    EXPECT_EQ(e.FkSecurityEventTenant(), std::nullopt);
    EXPECT_EQ(whole[i++]->FkSecurityEventTenant(), org);
    return Error();
  }, &total));
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(total, 6);
}

// The reused record of Each is filled in place: a nillable field absent
// in a row must not keep the value of the row before, sealed fields are
// opened, JSON and key columns come out as All gives them.
TEST_P(DataFastPaths, EachFillsNillableSealedAndJsonFieldsAsAllDoes) {
  Uuid org = Org();
  for (int i = 0; i < 4; ++i) {
    auto k = client_.ApiKey().Create().SetKeyID("k" + std::to_string(i)).SetKeyHash("h").SetName("n")
                 .SetScopes(Json::array({"graph:read", std::string(i, 'x')})).SetOrgID(org)
                 .SetCreatedAt(Time::FromUnix(1700000000 + i));
    if (i % 2 == 0) k.SetRevokedAt(Time::FromUnix(1710000000 + i)).SetExpiresAt(Time::FromUnix(1720000000));
    Must(k.Save(ctx_));
    auto c = client_.PlatformConfig().Create().SetStripePublishableKey("pk" + std::to_string(i));
    if (i % 2 == 0) c.SetStripeSecretKey("sk_" + std::string(30 + i, 's'));
    Must(c.Save(ctx_));
  }
  auto keys = [&] { return client_.ApiKey().Query().Order(apikey::CreatedAt.Desc()); };
  std::vector<std::string> want, got;
  for (const auto& k : Must(keys().All(ctx_))) {
    want.push_back(k->ToString() + " org=" + k->FkAPIKeyOrg().value_or(Uuid()).String() + " " + DumpJson(k->Scopes));
  }
  ASSERT_FALSE(keys().Each(ctx_, [&](const ApiKey& k) {
    got.push_back(k.ToString() + " org=" + k.FkAPIKeyOrg().value_or(Uuid()).String() + " " + DumpJson(k.Scopes));
    return Error();
  }));
  EXPECT_EQ(got, want);
  EXPECT_NE(want[0].find("revoked_at=<nil>"), std::string::npos) << want[0];

  auto configs = [&] { return client_.PlatformConfig().Query().Order(platformconfig::StripePublishableKey.Desc()); };
  want.clear();
  got.clear();
  for (const auto& c : Must(configs().All(ctx_))) want.push_back(c->StripePublishableKey + ":" + c->StripeSecretKey);
  ASSERT_FALSE(configs().Each(ctx_, [&](const PlatformConfig& c) {
    got.push_back(c.StripePublishableKey + ":" + c.StripeSecretKey);
    return Error();
  }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(want, (std::vector<std::string>{"pk3:", "pk2:sk_" + std::string(32, 's'), "pk1:",
                                            "pk0:sk_" + std::string(30, 's')}));
}

// JSON values are rendered without a trip through text; the answer must be
// the one that trip gave: members in sorted order, non-negative integers as
// unsigned, non-finite floats as null, nesting kept.
TEST(DataValueJson, MatchesTextRoundTrip) {
  const Json cases[] = {
      Json::parse(R"({"z":1,"a":[true,null,-3,2.5,"x\u00e9"],"m":{"k":{"j":[]}}})"),
      Json(-7),
      Json(7),
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json::array(),
      Json::object(),
      Json(nullptr),
  };
  for (const Json& j : cases) {
    const auto got = ValueToJson(Value{j}, Kind::Json);
    const auto want = nlohmann::ordered_json::parse(j.dump());
    EXPECT_EQ(got.dump(), want.dump()) << j.dump();
    EXPECT_EQ(got, want) << j.dump();
  }
}

}  // namespace
}  // namespace nq::data
