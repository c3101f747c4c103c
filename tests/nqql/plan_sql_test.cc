// The SQL that a query's conditions become on each database: the text names
// columns and checked JSON keys only, every value is a bound argument.
#include "nqql/plan_sql.h"

#include <gtest/gtest.h>

#include "data/sql/builder.h"
#include "nqql/parse.h"

namespace nq::nqql::plan {
namespace {

using data::sql::Dialect;

std::string Text(const data::driver::Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  if (const auto* n = std::get_if<int64_t>(&c)) return std::to_string(*n);
  return "?";
}

// The condition of the first node filter of `query` on the dialect.
data::sql::Frag Condition(const std::string& query, Dialect d) {
  auto doc = Parse(query);
  EXPECT_TRUE(doc) << doc.error().Message();
  auto p = BuildPlan(*doc, 100);
  EXPECT_TRUE(p) << p.error().Message();
  const NodeScan& scan = p->root->scan;
  EXPECT_FALSE(scan.where_error) << scan.where_error.Message();
  data::sql::Selector s(d, "graph_nodes");
  NodeWhere(*scan.where).fn(s);
  return s.Condition();
}

TEST(PlanSql, ConditionsOnEitherDatabase) {
  const std::string props = R"(("graph_nodes"."properties"->>)";
  struct Case {
    std::string query;
    std::string sqlite, postgres;  // postgres empty: as on SQLite
    std::vector<std::string> args, pg_args;  // pg_args empty: as on SQLite
  };
  const std::vector<Case> cases = {
      {R"(hbi.name ~= "50%_x\\")", props + "'name') LIKE ? ESCAPE '\\'", "", {"%50\\%\\_x\\\\%"}, {}},
      {R"(hbi.note !~= "a")", R"("graph_nodes"."note" NOT LIKE ? ESCAPE '\')", "", {"%a%"}, {}},
      {R"(hbi.labels = "x")", R"(CAST("graph_nodes"."labels" AS TEXT) LIKE ? ESCAPE '\')", "", {"%\"x\"%"}, {}},
      {"hbi.score >= 5", "CAST(" + props + "'score') AS NUMERIC) >= CAST(? AS NUMERIC)", "", {"5"}, {}},
      {"hbi.flag != TRUE", "CAST(" + props + "'flag') AS TEXT) NOT IN (?, ?)", "", {"true", "1"}, {}},
      {R"(hbi.a.b = "x') OR 1=1 --")", R"(("graph_nodes"."properties"->'a'->>'b') = ?)", "", {"x') OR 1=1 --"}, {}},
      {R"(hbi.tlp = "red")", R"("graph_nodes"."tlp" = ?)", "", {"red"}, {}},
      {"hbi.out_degree[forms] >= 2",
       R"((SELECT COUNT(*) FROM "graph_edges" WHERE "graph_edges"."graph_node_outbound_edges" = "graph_nodes"."id")"
       R"( AND NOT "graph_edges"."archived" AND "graph_edges"."type_name" = ?) >= ?)",
       "", {"forms", "2"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    for (Dialect d : {Dialect::SQLite, Dialect::Postgres}) {
      const bool pg = d == Dialect::Postgres;
      data::sql::Frag f = Condition(c.query, d);
      EXPECT_EQ(f.text, pg && !c.postgres.empty() ? c.postgres : c.sqlite) << (pg ? "postgres" : "sqlite");
      std::vector<std::string> args;
      for (const auto& a : f.args) args.push_back(Text(a));
      EXPECT_EQ(args, pg && !c.pg_args.empty() ? c.pg_args : c.args) << (pg ? "postgres" : "sqlite");
    }
  }
}

}  // namespace
}  // namespace nq::nqql::plan
