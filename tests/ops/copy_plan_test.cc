// migrate-db's copy plan and value conversion.
#include "migratedb/convert.h"
#include "migratedb/plan.h"

#include <gtest/gtest.h>

namespace nq::migratedb {
namespace {

data::TableDesc Table(std::string name, std::vector<std::pair<std::string, std::string>> fks) {
  data::TableDesc t;
  t.name = std::move(name);
  t.primary_key = {"id"};
  t.columns.push_back({"id", data::Kind::Uuid});
  for (auto& [col, ref] : fks) {
    t.columns.push_back({col, data::Kind::Uuid, data::JsonShape::None, true});
    t.foreign_keys.push_back({"fk_" + col, col, ref});
  }
  return t;
}

std::vector<std::string> Names(const CopyPlan& p) {
  std::vector<std::string> out;
  for (const auto* t : p.order) out.push_back(t->name);
  return out;
}

TEST(CopyPlanTest, Orders) {
  struct Case {
    const char* what;
    std::vector<data::TableDesc> tables;
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> deferred;
  } cases[] = {
      {"a table referencing only itself is placed in the first pass, the reference deferred",
       {Table("nodes", {{"parent", "nodes"}}), Table("tenants", {})},
       {"nodes", "tenants"},
       {{"nodes", {"parent"}}}},
      {"placings earlier in a pass count; later tables wait for the next pass",
       {Table("b", {{"a_id", "a"}}), Table("a", {}), Table("c", {{"a_id", "a"}})},
       {"a", "c", "b"},
       {}},
      {"a two-cycle: the earlier table is forced, the other follows with nothing deferred",
       {Table("x", {{"y_id", "y"}}), Table("y", {{"x_id", "x"}})},
       {"x", "y"},
       {{"x", {"y_id"}}}},
      {"a forced table keeps its reference to itself and defers only the others",
       {Table("users", {{"tenant", "tenants"}, {"boss", "users"}}), Table("tenants", {{"owner", "users"}})},
       {"users", "tenants"},
       {{"users", {"tenant"}}}},
  };
  for (const auto& c : cases) {
    CopyPlan p = PlanCopyOrder(c.tables);
    EXPECT_EQ(Names(p), c.order) << c.what;
    for (const auto& t : c.tables) {
      auto want = c.deferred.count(t.name) ? c.deferred.at(t.name) : std::vector<std::string>{};
      EXPECT_EQ(p.DeferredOf(t.name), want) << c.what << ": " << t.name;
    }
  }
}

TEST(CopyPlanTest, TheSchemaIsPlacedWhole) {
  CopyPlan p = PlanCopyOrder(data::Tables());
  EXPECT_EQ(p.order.size(), data::Tables().size());
  std::set<std::string> seen;
  for (const auto* t : p.order) EXPECT_TRUE(seen.insert(t->name).second) << t->name;
}

TEST(ConvertTest, Booleans) {
  for (const char* t : {"1", "t", "TRUE", " yes "}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"", "0", "f", "False", "no"}) EXPECT_FALSE(*ParseBool(f)) << f;
  EXPECT_EQ(ParseBool("on").error().Message(), "unrecognised boolean \"on\"");
}

TEST(ConvertTest, Times) {
  struct Case {
    const char* text;
    const char* utc;  // null: refused
  } cases[] = {
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.5+02:00", "2024-01-02T01:04:05.5Z"},
      {"2024-01-02 03:04:05,25-01:30", "2024-01-02T04:34:05.25Z"},
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
      {" 2024-02-29 00:00:00.000000000 ", "2024-02-29T00:00:00Z"},
      {"2024-01-02 03:04:05+0000", nullptr},
      {"2024-01-02 03:04:05Z", nullptr},
      {"2024-01-02T03:04:05", nullptr},
      {"2023-02-29 00:00:00", nullptr},
      {"2024-01-02", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseSQLiteTime(c.text);
    if (!c.utc) {
      ASSERT_FALSE(t.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->RFC3339(), c.utc) << c.text;
  }
  EXPECT_EQ(ParseSQLiteTime(" bad ").error().Message(), "unrecognised timestamp \"bad\"");
}

TEST(ConvertTest, Values) {
  using data::driver::Bytes;
  using data::driver::Cell;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*ConvertValue(data::Kind::Bool, Cell())));
  EXPECT_EQ(std::get<bool>(*ConvertValue(data::Kind::Bool, Cell(int64_t{2}))), true);
  EXPECT_EQ(std::get<bool>(*ConvertValue(data::Kind::Bool, Cell(0.0))), false);
  EXPECT_EQ(std::get<Time>(*ConvertValue(data::Kind::Time, Cell(int64_t{0}))).RFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(std::get<std::string>(*ConvertValue(data::Kind::Json, Cell(Bytes{'{', '}'}))), "{}");
  EXPECT_EQ(std::get<int64_t>(*ConvertValue(data::Kind::String, Cell(int64_t{7}))), 7);
  EXPECT_EQ(ConvertValue(data::Kind::Bool, Cell(std::string("on"))).error().Message(), "unrecognised boolean \"on\"");
}

}  // namespace
}  // namespace nq::migratedb
