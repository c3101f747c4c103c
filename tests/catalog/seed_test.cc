// Seeding the built-in community schemas on each backend: a fresh table, a
// second run, rows that do or do not count as a template, no creator, and
// several seedings at once.
#include "catalog/builtin.h"
#include "catalog/seed.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include "../data/data_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace nq::community {
namespace {

using data::testing::DataTest;
namespace cgs = data::communitygraphschema;

// Runs SeedForAdmin on a real database and checks both what it reports in created and what the
// table then holds. BuiltinNames lists the registry's names in their own order, so a test can
// compare the list with created directly. The fixture lends the client and context, makes a
// creator when a test needs one, and reads the rows back sorted by name. The tests take the
// backend as a parameter, and the concurrent one runs only where pg() is true.
std::vector<std::string> BuiltinNames() {
  std::vector<std::string> out;
  for (const auto& b : Builtins()) out.push_back(b.name);
  return out;
}

class SeedTest : public DataTest {
 protected:
  // The tenant is saved first because the user row takes its ID.
  std::shared_ptr<data::User> MakeUser() {
    auto t = Must(client_.Tenant().Create().SetName("t-" + data::testing::UniqueName()).Save(ctx_));
    return Must(client_.User().Create().SetEmail("a@example.com").SetUsername("a").SetPassword("x").SetFirstName("").SetLastName("").SetCountryCode("US").SetEnabled(true)
                    .SetSessionExpire(Time::Now())
                    .SetTenantID(t->ID).Save(ctx_));
  }
  std::vector<data::CommunityGraphSchemaPtr> Rows() {
    return Must(client_.CommunityGraphSchema().Query().Order(cgs::Name.Asc()).All(ctx_));
  }
};

TEST_P(SeedTest, FreshTableGetsAllTemplatesOnceInRegistryOrder) {
  auto admin = MakeUser();
  SeedResult first = SeedForAdmin(ctx_, &client_, admin.get());
  ASSERT_FALSE(first.error) << first.error.Message();
  // Comparing vectors checks order as well as content, so created has to follow the registry.
  EXPECT_EQ(first.created, BuiltinNames());

  auto builtins = Builtins();
  // The creator is loaded with the rows because the loop reads it through Edges.CreatedBy.
  auto rows = Must(client_.CommunityGraphSchema().Query().With(cgs::CreatedBy).All(ctx_));
  // The count is written out, so a change to the number of built-ins means changing it here and in
  // the row counts of the other tests.
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& row : rows) {
    auto b = std::find_if(builtins.begin(), builtins.end(), [&](const auto& x) { return x.name == row->Name; });
    ASSERT_NE(b, builtins.end()) << row->Name;
    EXPECT_EQ(row->Description, b->description);
    EXPECT_EQ(row->TypeDefinitions, b->type_definitions) << row->Name;
    EXPECT_FALSE(row->Published);
    EXPECT_EQ(row->Origin, cgs::OriginLocal);
    EXPECT_TRUE(row->CatalogID.empty());
    ASSERT_TRUE(row->Edges.CreatedBy) << row->Name;
    EXPECT_EQ(row->Edges.CreatedBy->ID, admin->ID);
  }

  SeedResult second = SeedForAdmin(ctx_, &client_, admin.get());
  EXPECT_FALSE(second.error);
  EXPECT_TRUE(second.created.empty());
  EXPECT_EQ(Rows().size(), 10u);
}

// Names match byte for byte: a case variant does not count, a catalog row of
// the exact name does.
TEST_P(SeedTest, OnlyExactNamesOfAnyOriginKeepATemplateOut) {
  Must(client_.CommunityGraphSchema().Create().SetName("stix 2.1").Save(ctx_));
  Must(client_.CommunityGraphSchema().Create().SetName("MITRE ATT&CK").SetOrigin(cgs::OriginZell)
           .SetCatalogID("attack").SetPublished(true).Save(ctx_));
  SeedResult r = SeedForAdmin(ctx_, &client_, nullptr);
  ASSERT_FALSE(r.error) << r.error.Message();
  std::vector<std::string> want = BuiltinNames();
  // The name must be in the registry, because erasing end() is undefined.
  want.erase(std::find(want.begin(), want.end(), "MITRE ATT&CK"));
  EXPECT_EQ(r.created, want);
  // Two rows placed by hand and nine seeded make eleven.
  EXPECT_EQ(Rows().size(), 11u);
  for (const auto& row : Rows()) {
    // This leaves the seeded rows: the MITRE ATT&CK row has another origin, and the lower-case one
    // is excluded by name.
    if (row->Origin == cgs::OriginLocal && row->Name != "stix 2.1") {
      EXPECT_FALSE(row->FkCommunityGraphSchemaCreatedBy()) << row->Name;
      EXPECT_EQ(row->ToJson()["edges"], nlohmann::ordered_json::object());
    }
  }
}

TEST_P(SeedTest, WithoutAClientNothingHappens) {
  SeedResult r = SeedForAdmin(ctx_, nullptr, nullptr);
  EXPECT_EQ(r.error.Message(), "seed community schemas: nil ent client");
  EXPECT_TRUE(r.created.empty());
}

// Replicas starting together on one database: every name ends with one row,
// and the names created add up to the ten templates exactly once.
TEST_P(SeedTest, ConcurrentSeedingsMakeOneRowPerName) {
  if (!pg()) GTEST_SKIP() << "one connection per in-memory SQLite database";
  // Sized before the threads start, so each thread writes its own element and nothing is
  // reallocated.
  std::vector<SeedResult> results(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = SeedForAdmin(ctx_, &client_, nullptr); });
  for (auto& t : threads) t.join();
  // A multiset keeps duplicates, so a name reported by two seedings would break the comparison
  // below.
  std::multiset<std::string> created;
  for (const auto& r : results) {
    EXPECT_FALSE(r.error) << r.error.Message();
    created.insert(r.created.begin(), r.created.end());
  }
  auto names = BuiltinNames();
  EXPECT_EQ(created, std::multiset<std::string>(names.begin(), names.end()));
  EXPECT_EQ(Rows().size(), 10u);
}

NQ_DATA_BACKENDS(SeedTest);

}  // namespace
}  // namespace nq::community
