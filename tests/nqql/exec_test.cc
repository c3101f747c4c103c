// The executor over a small graph on each backend. Tenant t:
//   a (hbi, value a, score 12) -resolves_to-> n (nbi, value x)
//   a -related_to-> b (hbi, value b, score 9)
//   b -related_to-> c (domain, value c)      n -forms-> foreign (other tenant)
//   a -related_to-> gone (hbi, archived)
#include <algorithm>

#include <gtest/gtest.h>

#include "data/data_fixture.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "nqql/exec.h"
#include "nqql/parse.h"

namespace nq::nqql {
namespace {


class Executor : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("t").Save(ctx_))->ID;
    other_ = Must(client_.Tenant().Create().SetName("o").Save(ctx_))->ID;
    a_ = Node("hbi", {{"value", "a"}, {"score", 12}, {"flag", true}}, tenant_);
    b_ = Node("hbi", {{"value", "b"}, {"score", 9}}, tenant_);
    n_ = Node("nbi", {{"value", "x"}}, tenant_);
    c_ = Node("domain", {{"value", "c"}}, tenant_);
    foreign_ = Node("hbi", {{"value", "f"}}, other_);
    gone_ = Node("hbi", {{"value", "g"}}, tenant_, true);
    Edge("resolves_to", a_, n_, {{"weight", 7}});
    Edge("related_to", a_, b_, {{"weight", 2}});
    Edge("related_to", b_, c_, {});
    Edge("forms", n_, foreign_, {});
    Edge("related_to", a_, gone_, {});
  }

  Uuid Node(const std::string& type, nlohmann::json props, const Uuid& org, bool archived = false) {
    return Must(client_.GraphNode()
                    .Create()
                    .SetTypeName(type)
                    .SetTLP("white")
                    .SetProperties(props)
                    .SetArchived(archived)
                    .SetOrgID(org)
                    .Save(ctx_))
        ->ID;
  }
  void Edge(const std::string& type, const Uuid& from, const Uuid& to, nlohmann::json props) {
    Must(client_.GraphEdge()
             .Create()
             .SetTypeName(type)
             .SetTLP("white")
             .SetProperties(props)
             .SetOrgID(tenant_)
             .SetFromNodeID(from)
             .SetToNodeID(to)
             .Save(ctx_));
  }

  Result<Subgraph> Run(const std::string& text, Doc* keep = nullptr, nlohmann::json params = nlohmann::json::object(),
                       size_t from_node_cap = 10000) {
    auto doc = Parse(text);
    if (!doc) return doc.error();
    Caller caller{tenant_, Uuid(), "white", false};
    caller.from_node_cap = from_node_cap;
    auto g = ExecuteWithParams(ctx_, client_, *doc, caller, params);
    if (keep) *keep = std::move(*doc);
    return g;
  }

  // The "value" properties of the answer's nodes, in answer order.
  static std::vector<std::string> Values(const Subgraph& g) {
    std::vector<std::string> out;
    for (const auto& n : g.Nodes) out.push_back(n->Properties.value("value", "?"));
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  Uuid tenant_, other_, a_, b_, n_, c_, foreign_, gone_;
};

TEST_P(Executor, AnswersTheTenantsMatchingNodes) {
  struct Case {
    std::string query;
    std::vector<std::string> values;  // sorted
    size_t edges;
  };
  const std::vector<Case> cases = {
      {"hbi", {"a", "b"}, 0},
      {"indicator", {"a", "b", "x"}, 0},
      {"hbi.score >= 10", {"a"}, 0},
      {"hbi.flag = TRUE", {"a"}, 0},
      {"hbi.flag != false", {"a"}, 0},
      {"hbi.value ~= \"a\" or hbi.value = \"b\"", {"a", "b"}, 0},
      {"hbi.out_degree >= 2", {"a"}, 0},
      {"hbi.degree[resolves_to] = 1", {"a"}, 0},
      {"hbi.value = \"a\" > +resolves_to > nbi", {"x"}, 1},
      {"hbi.value = \"a\" > +resolves_to", {}, 1},
      {"hbi.value = \"a\" >> -nbi", {"b"}, 1},
      {"hbi.value = \"zzz\" > +resolves_to > nbi", {}, 0},
      {"from hbi.value = \"b\" depth 1", {"a", "b", "c"}, 2},
      {"from hbi.value = \"b\"", {"a", "b", "c", "x"}, 3},
      {"from hbi.value = \"b\" depth = 2", {"x"}, 0},
      {"hbi; nbi", {"a", "b", "x"}, 2},
      {"hbi and !hbi.value = \"a\"", {"b"}, 0},
      {"let s = hbi.value = \"a\"; s > +related_to", {}, 2},  // ends on edges, the archived end's too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = Run(c.query);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(Sorted(Values(*g)), c.values);
    EXPECT_EQ(g->Edges.size(), c.edges);
  }
}

TEST_P(Executor, UnboundedExpansionStopsAtTheNodeCap) {
  // b reaches a and c at level 1 and x at level 2: four nodes in all.
  struct Case {
    std::string query;
    size_t cap, nodes;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"from hbi.value = \"b\"", 4, 4, false},
      {"from hbi.value = \"b\"", 3, 3, true},  // level 2 (x) dropped
      {"from hbi.value = \"b\"", 2, 2, true},  // level 1 cut to one node
      {"from hbi.value = \"b\"", 1, 1, true},  // the seed alone
      {"from hbi.value = \"b\" depth 2", 1, 4, false},  // a depth bound is not capped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " cap " + std::to_string(c.cap));
    auto g = Run(c.query, nullptr, nlohmann::json::object(), c.cap);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->Nodes.size(), c.nodes);
    EXPECT_EQ(g->Truncated, c.truncated);
    EXPECT_EQ(SubgraphJson(*g).contains("truncated"), c.truncated);
  }
}

TEST_P(Executor, CountOrderLimitAndParameters) {
  Doc doc;
  auto g = Run("count hbi", &doc);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(doc.AggregateCount, 2);
  g = Run("hbi limit 1");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Nodes.size(), 1u);
  EXPECT_TRUE(g->Truncated);

  g = Run("indicator order by score");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Values(*g), (std::vector<std::string>{"b", "a", "x"}));  // 9 before 12; missing last
  g = Run("indicator order by score desc offset 5");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->Nodes.empty());
  EXPECT_FALSE(g->Truncated);

  g = Run("hbi.score >= $min", nullptr, {{"min", 10.0}});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Values(*g), (std::vector<std::string>{"a"}));
}

TEST_P(Executor, RefusesBadInputWithItsMessage) {
  struct Case {
    std::string query;
    nlohmann::json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"hbi.v = $p", nlohmann::json::object(), "unbound parameter $p \u2014 pass it in the params object"},
      {"hbi.v = $p", {{"p", nullptr}},
       "parameter $p is null \u2014 nulls are not currently supported as bound values"},
      {"let bad = hbi.verdict = Malicious; bad", nlohmann::json::object(),
       "evaluating let binding \"bad\": invalid verdict \"Malicious\" (want malicious|suspicious|unknown)"},
      {"hbi.archived = true", nlohmann::json::object(),
       "column-level filtering not yet supported for field \"archived\""},
      {"hbi.first_observed >= \"2025-1-1\"", nlohmann::json::object(),
       "invalid timestamp for first_observed: unrecognised timestamp \"2025-1-1\" \u2014 try ISO-8601 "
       "(2025-01-01 or 2025-01-01T12:00:00Z)"},
      {"hbi.consortium = nope", nlohmann::json::object(), "consortium value must be a UUID, got \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = Run(c.query, nullptr, c.params);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), c.message);
  }
  auto g = Run("hbi.v = $p");
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().As<ArgumentError>(), nullptr);
}

NQ_DATA_BACKENDS(Executor);

TEST(ExecutorParts, IdSetsAndOrderValues) {
  const Uuid id = Uuid::New();
  EXPECT_EQ(DecodeIDSet("nope," + id.String() + ","), std::vector<Uuid>{id});
  EXPECT_EQ(EncodeIDSet({id, id}), id.String() + "," + id.String());
  EXPECT_EQ(CompareOrderValues("1", "1.0"), 0);
  EXPECT_EQ(CompareOrderValues("10", "9"), 1);
  EXPECT_EQ(CompareOrderValues("b", "\xEF\xBF\xBF"), -1);
}

}  // namespace
}  // namespace nq::nqql
