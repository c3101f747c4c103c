// The query route's bounds and refusals against the real nqdb on both
// databases: answers cut to the rows a query may answer and marked truncated,
// reads past the bound refused, contains tests that match their value
// literally, syntax the parser refuses with its offset, and failures of ours
// answered without their internal text.
#include "../pg_required.h"
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <set>

namespace nq::e2e {
namespace {

using nlohmann::json;

class QueryBoundsE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void Start(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "--test");
    s_ = std::make_unique<BackendServer>(GetParam(), flags);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
  }
  void SetUp() override {
    if (!BackendServer::Available(GetParam())) NQ_SKIP_WITHOUT_PG();
  }

  probe::Reply Query(const std::string& text) {
    return s_->Do("POST", "/api/v1/graph/query", admin_, json{{"query", text}}.dump());
  }
  std::string NewNode(const json& body) {
    probe::Reply r = s_->Do("POST", "/api/v1/graph/nodes", admin_, body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  void NewEdge(const std::string& from, const std::string& to) {
    probe::Reply r = s_->Do("POST", "/api/v1/graph/edges", admin_,
                            json{{"type_name", "leads_to"}, {"from_node_id", from}, {"to_node_id", to}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // Hashes a - b - c in a chain, and "50%_off" on its own.
  void MakeGraph() {
    const std::string a = NewNode({{"type_name", "hbi"}, {"properties", {{"value", "a"}, {"hash_type", "md5"}}}});
    const std::string b = NewNode({{"type_name", "hbi"}, {"properties", {{"value", "b"}, {"hash_type", "md5"}}}});
    const std::string c = NewNode({{"type_name", "hbi"}, {"properties", {{"value", "c"}, {"hash_type", "md5"}}}});
    NewNode({{"type_name", "hbi"}, {"properties", {{"value", "50%_off"}, {"hash_type", "md5"}}}});
    NewEdge(a, b);
    NewEdge(b, c);
  }
  static std::set<std::string> Values(const json& answer) {
    std::set<std::string> out;
    for (const auto& n : answer["nodes"]) out.insert(n["properties"].value("value", "?"));
    return out;
  }

  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
};

TEST_P(QueryBoundsE2E, AnswersAreCutToTheRowBoundAndReadsPastItRefused) {
  Start({"--query-max-rows", "2", "--query-max-visited", "6"});
  MakeGraph();
  struct Case {
    std::string query;
    size_t nodes;
    int64_t count;  // -1: no aggregate_count
  } cut[] = {
      {"hbi limit 1000000", 2, -1},
      {"hbi", 2, -1},
      {"hbi order by value desc", 2, -1},
      {"count hbi", 2, 4},
  };
  for (const auto& c : cut) {
    probe::Reply r = Query(c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["nodes"].size(), c.nodes) << c.query;
    EXPECT_EQ(j.value("truncated", false), true) << c.query << ": " << r.body;
    if (c.count >= 0) {
      EXPECT_EQ(j.value("aggregate_count", int64_t{-1}), c.count) << c.query;
    }
  }
  // Three of the four match: within the bound, nothing is cut.
  probe::Reply r = Query("hbi.value != \"50%_off\" limit 3");
  ASSERT_EQ(r.status, 200) << r.body;
  // The walk reads the chain's edges and nodes again and again: past six rows.
  r = Query("from hbi.value = \"a\" depth 3");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(ErrorText(r),
            "query reads more than 6 nodes and edges \u2014 narrow it with a tighter filter, a smaller depth or fewer "
            "hops");
  EXPECT_EQ(Query("hbi").status, 200) << "the refusal held nothing back";
}

TEST_P(QueryBoundsE2E, ContainsMatchesItsValueLiterally) {
  Start({});
  MakeGraph();
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {R"(hbi.value ~= "%")", {"50%_off"}},
      {R"(hbi.value ~= "_")", {"50%_off"}},
      {R"(hbi.value !~= "%")", {"a", "b", "c"}},
      {R"(hbi.value ~= "a")", {"a"}},
  };
  for (const auto& [query, values] : cases) {
    probe::Reply r = Query(query);
    ASSERT_EQ(r.status, 200) << query << ": " << r.body;
    EXPECT_EQ(Values(json::parse(r.body)), values) << query;
  }
}

// Syntax the parser refuses answers 400 with its offset on the execute route
// and `valid` false with the offset on the parse route; a chain of conditions
// too long for one statement is refused there, before any database sees it.
TEST_P(QueryBoundsE2E, ParserRefusalsCarryTheirOffset) {
  Start({});
  std::string many = "hbi.value = \"x\"";
  for (int i = 0; i < 600; ++i) many += " or hbi.value = \"x\"";
  // At the `or` that brings the 501st condition.
  const size_t at = std::string("hbi.value = \"x\"").size() + 499 * std::string(" or hbi.value = \"x\"").size() + 1;
  const struct {
    std::string query;
    std::string error;
    size_t offset;
  } cases[] = {
      {R"(hbi.value = "abc)", "unterminated string literal", 12},
      {R"(hbi.value = "a" or hbi.value = "b\")", "unterminated string literal", 31},
      {many, "a node filter joins more than 500 conditions \u2014 split the query", at},
  };
  for (const auto& c : cases) {
    probe::Reply r = Query(c.query);
    EXPECT_EQ(r.status, 400) << r.body;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("error", ""), c.error);
    EXPECT_EQ(j.value("offset", size_t{0}), c.offset) << r.body;
    r = s_->Do("POST", "/api/v1/graph/query/parse", admin_, json{{"query", c.query}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"valid", false}, {"error", c.error}, {"offset", c.offset}}));
  }
}

// The caller's mistakes answer 400 with their text; a failure of ours answers
// 500 with a text of the route's own, never the database's.
TEST_P(QueryBoundsE2E, FailuresAnswerWithoutInternalTexts) {
  Start({});
  MakeGraph();
  const bool pg = GetParam() == "postgres";
  const struct {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"hbi.verdict = Malicious", 400, "invalid verdict \"Malicious\" (want malicious|suspicious|unknown)"},
      {"hbi.archived = true", 400, "column-level filtering not yet supported for field \"archived\""},
      {"!hbi", 400, "unary `!` is only valid inside a block expression (e.g. `A and !B`); standalone `!X` is ambiguous"},
      // PostgreSQL will not read the text "a" as a number; SQLite reads it as 0.
      {"hbi.value >= 5", pg ? 400 : 200,
       pg ? "the query compares a stored value the database cannot convert (a text compared as a number, for example)"
          : ""},
  };
  for (const auto& c : cases) {
    probe::Reply r = Query(c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(r), c.error) << c.query;
    }
  }
  // With the edge table gone every walk fails in the database.
  const std::string out = s_->Sql(pg ? "DROP TABLE graph_edges CASCADE" : "DROP TABLE graph_edges");
  ASSERT_TRUE(out.empty() || out == "DROP TABLE") << out;
  probe::Reply r = Query(R"(from hbi.value = "a" depth 1)");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", "failed to run query"}})) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Backends, QueryBoundsE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
