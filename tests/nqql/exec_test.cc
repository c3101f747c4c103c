// The executor over a small graph on each backend. Tenant t:
//   a (hbi, value a, score 12) -resolves_to-> n (nbi, value x)
//   a -related_to-> b (hbi, value b, score 9)
//   b -related_to-> c (domain, value c)      n -forms-> foreign (other tenant)
//   a -related_to-> gone (hbi, archived)
#include <algorithm>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "data/data_fixture.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/intercept.h"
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
  void Edge(const std::string& type, const Uuid& from, const Uuid& to, nlohmann::json props,
            std::optional<Uuid> org = std::nullopt, bool archived = false) {
    Must(client_.GraphEdge()
             .Create()
             .SetTypeName(type)
             .SetTLP("white")
             .SetProperties(props)
             .SetArchived(archived)
             .SetOrgID(org.value_or(tenant_))
             .SetFromNodeID(from)
             .SetToNodeID(to)
             .Save(ctx_));
  }

  Result<Subgraph> Run(const std::string& text, Doc* keep = nullptr, nlohmann::json params = nlohmann::json::object(),
                       size_t from_node_cap = 10000, size_t path_visit_limit = 10000, QueryBounds bounds = {}) {
    auto doc = Parse(text);
    if (!doc) return doc.error();
    Caller caller{tenant_, Uuid(), "white", false};
    caller.bounds = bounds;
    caller.from_node_cap = from_node_cap;
    caller.path_visit_limit = path_visit_limit;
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

TEST_P(Executor, ExpansionStopsAtTheNodeCap) {
  // b reaches a and c at level 1 and x at level 2: four nodes in all.
  struct Case {
    std::string query;
    size_t cap, nodes;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"from hbi.value = \"b\"", 4, 4, false},
      {"from hbi.value = \"b\"", SIZE_MAX, 4, false},  // no cap at all
      {"from hbi.value = \"b\"", 3, 3, true},  // level 2 (x) dropped
      {"from hbi.value = \"b\"", 2, 2, true},  // level 1 cut to one node
      {"from hbi.value = \"b\"", 1, 1, true},  // the seed alone
      {"from hbi.value = \"b\" depth 2", 4, 4, false},
      {"from hbi.value = \"b\" depth 2", 2, 2, true},  // a depth bound is capped as well
      {"from hbi.value = \"b\" depth = 1", 2, 1, true},  // the kept level-1 node, not the seed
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

TEST_P(Executor, HopStepsStopAtTheNodeCap) {
  // a leads to x, b and the archived g: three far ends, cut to the cap.
  for (size_t cap : {1, 2}) {
    SCOPED_TRACE(cap);
    auto g = Run("hbi.value = \"a\" >>", nullptr, nlohmann::json::object(), cap);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_TRUE(g->Truncated);
    EXPECT_LE(g->Nodes.size(), cap);
    EXPECT_EQ(g->Edges.size(), cap);  // the edges to the far ends the step went on with
  }
  auto g = Run("hbi.value = \"a\" >>", nullptr, nlohmann::json::object(), 3);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_FALSE(g->Truncated);
  EXPECT_EQ(Sorted(Values(*g)), (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(g->Edges.size(), 3u);
  // A cut first step goes on from what it kept, so the answer is part of the whole one.
  g = Run("hbi.value = \"a\" >> >>", nullptr, nlohmann::json::object(), 1);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_TRUE(g->Truncated);
  for (const auto& v : Values(*g)) EXPECT_TRUE(v == "c" || v == "f") << v;
}

// The bounds of one execution: rows answered are cut and marked; reading or
// holding more than allowed, and a cut walk whose whole answer is needed, are
// refused with a BoundError.
TEST_P(Executor, BoundsCutTheAnswerOrRefuse) {
  struct Case {
    std::string query;
    QueryBounds bounds;
    size_t cap;
    std::string refusal;  // empty: answered, with `nodes` nodes, truncated
    size_t nodes = 0;
    int64_t count = -1;
  };
  QueryBounds one_row, few_reads, no_memory;
  one_row.max_rows = 1;
  few_reads.max_visited = 1;
  no_memory.max_bytes = 1;
  const std::string walk_refused = "a walk reached more than 2 nodes, and ";
  const std::vector<Case> cases = {
      {"hbi limit 1000000", one_row, 10000, "", 1},
      {"indicator offset 1 limit 1", {}, 10000, "", 1},
      {"indicator order by value limit 50", one_row, 10000, "", 1},
      {"count hbi", one_row, 10000, "", 1, 2},
      {"count from hbi.value = \"b\"", one_row, 10000, "", 1, 4},
      {"from hbi.value = \"b\"", one_row, 10000, "", 1},
      {"hbi", few_reads, 10000, "query reads more than 1 nodes and edges \u2014 narrow it with a tighter filter, "
                                "a smaller depth or fewer hops"},
      {"from hbi.value = \"b\" depth 3", few_reads, 10000, "query reads more than 1 nodes and edges \u2014 narrow "
                                                          "it with a tighter filter, a smaller depth or fewer hops"},
      {"hbi", no_memory, 10000, "query needs more than 1 MiB of memory \u2014 narrow it with a tighter filter, a "
                                "smaller depth or fewer hops"},
      {"count from hbi.value = \"b\"", {}, 2, walk_refused + "a count needs all of them \u2014 narrow the seed or "
                                                            "the depth"},
      {"hbi and !from hbi.value = \"b\"", {}, 2,
       walk_refused + "the right side of `and !` needs all of them \u2014 narrow the seed or the depth"},
      {"let w = from hbi.value = \"b\"; w", {}, 2,
       walk_refused + "the let binding \"w\" needs all of them \u2014 narrow the seed or the depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Doc doc;
    auto g = Run(c.query, &doc, nlohmann::json::object(), c.cap, 10000, c.bounds);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(g);
      const auto* bound = g.error().As<BoundError>();
      ASSERT_NE(bound, nullptr) << g.error().Message();
      EXPECT_EQ(bound->Msg, c.refusal);
      EXPECT_EQ(g.error().Message(), c.refusal);
      EXPECT_EQ(g.error().Kind(), ErrorKind::kUnprocessable);
      continue;
    }
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->Nodes.size(), c.nodes);
    EXPECT_TRUE(g->Truncated);
    if (c.count >= 0) {
      EXPECT_EQ(doc.AggregateCount, c.count);
    }
  }
  // A cut walk on the left of a difference is part of the whole answer, and says so.
  auto g = Run("from hbi.value = \"b\" and !nbi", nullptr, nlohmann::json::object(), 2);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_TRUE(g->Truncated);
}

// ~=, !~= and label tests match their value literally: `%`, `_` and the
// backslash are no wildcards, on columns, properties, labels and edges alike.
TEST_P(Executor, ContainsMatchesItsValueLiterally) {
  const Uuid pct = Node("url", {{"value", "50%_off"}}, tenant_);
  const Uuid xy = Node("url", {{"value", "50xyoff"}}, tenant_);
  Must(client_.GraphNode().UpdateOneID(xy).SetNote("axb").Exec(ctx_));
  Node("url", {{"value", "c\\d"}}, tenant_);
  Must(client_.GraphNode().UpdateOneID(pct).SetNote("a_b").SetNamespace("n%").SetLabels({{"env", "a_b"}}).Exec(ctx_));
  const Uuid to = Node("url", {{"value", "to"}}, tenant_);
  Edge("links", pct, to, {{"note", "a_b"}});
  Edge("links", pct, to, {{"note", "axb"}});
  struct Case {
    std::string query;
    std::vector<std::string> values;  // sorted
  };
  const std::vector<Case> cases = {
      {"url.value ~= \"%\"", {"50%_off"}},
      {"url.value ~= \"0%_o\"", {"50%_off"}},
      {"url.value ~= \"0__o\"", {}},
      {"url.value ~= \"\\\\\"", {"c\\d"}},
      {"url.value !~= \"_\"", {"50xyoff", "c\\d", "to"}},
      {"url.note ~= \"_\"", {"50%_off"}},
      {"url.note !~= \"_\"", {"50xyoff"}},
      {"url.namespace ~= \"%\"", {"50%_off"}},
      {"url.labels ~= \"a_b\"", {"50%_off"}},
      {"url.labels ~= \"a%\"", {}},
      {"url.labels = \"a_b\"", {"50%_off"}},
      {"url.labels = \"a%\"", {}},
      {"url.labels !~= \"_\"", {}},  // no labels is no match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = Run(c.query);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(Sorted(Values(*g)), c.values);
  }
  for (const auto& [cond, edges] : std::vector<std::pair<std::string, size_t>>{
           {"note ~= \"_\"", 1}, {"note ~= \"a_b\"", 1}, {"note !~= \"_\"", 1}, {"note ~= \"%\"", 0}}) {
    SCOPED_TRACE(cond);
    auto g = Run("url.value ~= \"50%\" > +links [" + cond + "] > url");
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->Edges.size(), edges);
  }
  auto g = Run("url.value ~= \"" + std::string(10001, 'x') + "\"");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "a contains value may hold at most 10000 bytes");
  EXPECT_EQ(g.error().Kind(), ErrorKind::kInvalidInput);
}

// A hop's and a path's edges carry both end records whole (those reused
// from the answer's nodes are copies: a hop's projection trims only the
// nodes), also an end the answer does not list (archived).
TEST_P(Executor, WalkEdgesCarryTheirWholeEndsUnderAProjection) {
  for (const char* q : {"hbi.value = \"a\" >> select value", "domain << hbi << select value",
                        "path from hbi.value = \"a\" to domain"}) {
    SCOPED_TRACE(q);
    auto g = Run(q);
    ASSERT_TRUE(g) << g.error().Message();
    if (q[0] != 'p') {
      for (const auto& n : g->Nodes) EXPECT_FALSE(n->Properties.contains("score")) << n->ID.String();
    }
    std::set<std::string> ends;
    for (const auto& e : g->Edges) {
      ASSERT_TRUE(e->Edges.FromNode && e->Edges.ToNode) << e->ID.String();
      EXPECT_EQ(e->Edges.FromNode->ID, e->FkGraphNodeOutboundEdges().value_or(Uuid()));
      EXPECT_EQ(e->Edges.ToNode->ID, e->FkGraphNodeInboundEdges().value_or(Uuid()));
      for (const auto& end : {e->Edges.FromNode, e->Edges.ToNode}) {
        ends.insert(end->Properties.value("value", "?") + std::to_string(end->Properties.value("score", 0)));
      }
    }
    if (q[0] == 'h') {
      EXPECT_EQ(ends, (std::set<std::string>{"a12", "b9", "x0", "g0"}));
    } else if (q[0] == 'd') {
      EXPECT_EQ(ends, (std::set<std::string>{"a12", "b9"}));
    } else {
      EXPECT_EQ(g->Edges.size(), 2u);
      EXPECT_EQ(ends, (std::set<std::string>{"a12", "b9", "c0"}));
    }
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

// A failure carries the kind its caller answers by and the text the caller
// is shown: a typed refusal's own text, however deep it was raised.
TEST_P(Executor, FailuresCarryTheirKindAndTheCallersText) {
  struct Case {
    std::string query;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"hbi.v = $p", ErrorKind::kInvalidInput, "unbound parameter $p \u2014 pass it in the params object"},
      {"nbi; hbi.consortium != \"x\"", ErrorKind::kInvalidInput,
       "consortium predicate only supports `=` (e.g. consortium=\"<uuid>\")"},
      {"nbi; hbi.verdict = Malicious", ErrorKind::kInvalidInput,
       "block right: invalid verdict \"Malicious\" (want malicious|suspicious|unknown)"},
      {"delete hbi.value = \"a\"", ErrorKind::kForbidden, "write permission required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = Run(c.query);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Kind(), c.kind);
    EXPECT_EQ(g.error().Message(), c.message);
  }
  // A deadline that passed names the time the execution had.
  auto doc = Parse("hbi");
  ASSERT_TRUE(doc);
  Caller caller{tenant_, Uuid(), "white", false};
  caller.bounds.timeout = std::chrono::seconds(7);
  auto [late, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(0));
  auto g = Execute(late, client_, *doc, caller);
  cancel();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(g.error().Message(),
            "query ran longer than 7 s \u2014 narrow it with a tighter filter, a smaller depth or fewer hops");
}

// A fault of a condition surfaces where the walk meets it: a step that is
// never reached, or a path whose From matched nothing, raises nothing.
TEST_P(Executor, ConditionFaultsSurfaceWhereTheWalkMeetsThem) {
  const std::string bad = "invalid verdict \"Malicious\" (want malicious|suspicious|unknown)";
  struct Case {
    std::string query;
    std::string message;  // empty: an empty answer
  };
  const std::vector<Case> cases = {
      {"hbi.value = \"zzz\" >> +hbi.verdict = Malicious", ""},
      {"hbi.value = \"a\" >> +hbi.verdict = Malicious", bad},
      {"domain.value = \"c\" >> >> +hbi.verdict = Malicious", ""},  // c has no outbound edge
      {"hbi.verdict = Malicious >>", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = Run(c.query);
    if (c.message.empty()) {
      ASSERT_TRUE(g) << g.error().Message();
      EXPECT_TRUE(g->Nodes.empty());
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Message(), c.message);
    }
  }
}

// Each edge of a path joins the nodes on either side of it, in either stored
// direction.
void ExpectChain(const Subgraph& g) {
  ASSERT_EQ(g.Edges.size() + 1, g.Nodes.size());
  for (size_t i = 0; i < g.Edges.size(); ++i) {
    const auto& e = *g.Edges[i];
    ASSERT_TRUE(e.Edges.FromNode && e.Edges.ToNode) << "edge " << i << " lacks its ends";
    const std::set<std::string> ends{e.Edges.FromNode->ID.String(), e.Edges.ToNode->ID.String()},
        nodes{g.Nodes[i]->ID.String(), g.Nodes[i + 1]->ID.String()};
    EXPECT_EQ(ends, nodes) << "edge " << i;
  }
}

TEST_P(Executor, PathFindsOneShortestChainWithinTheDepth) {
  // c - b - a - x is three edges; a - gone is a live edge to an archived node.
  struct Case {
    std::string query;
    std::vector<std::string> values;  // in path order
  };
  const std::vector<Case> cases = {
      {"path from hbi.value = \"a\" to hbi", {"a"}},  // the first From node matching To, alone
      {"path from hbi.value = \"a\" to nbi", {"a", "x"}},
      {"path from nbi to hbi.value = \"a\"", {"x", "a"}},  // against the stored direction
      {"path from domain to nbi", {"c", "b", "a", "x"}},
      {"path from domain to nbi depth <= 3", {"c", "b", "a", "x"}},
      {"path from domain to nbi depth <= 2", {}},
      {"path from domain to nbi depth <= 0", {"c", "b", "a", "x"}},
      {"path from domain to nbi depth <= 50", {"c", "b", "a", "x"}},
      {"path from domain to hbi.value = \"g\"", {}},  // archived nodes match no seed
      {"path from domain to hbi.value = \"zzz\"", {}},
      // No From node: the To filter is never run, so its error does not surface.
      {"path from hbi.value = \"zzz\" to hbi.verdict = Malicious", {}},
      // A seed naming a binding is a type name: hbi here is a and b, not x.
      {"let hbi = nbi; path from hbi to domain", {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = Run(c.query);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(Values(*g), c.values);
    EXPECT_FALSE(g->Truncated);
    if (c.values.empty()) {
      EXPECT_TRUE(g->Edges.empty());
    } else {
      ExpectChain(*g);
    }
  }
}

TEST_P(Executor, PathOfEqualLengthsAndTheTenFarthestEdges) {
  // s - m1 - t and s - m2 - t: either middle gives a shortest chain.
  const Uuid s = Node("url", {{"value", "s"}}, tenant_), t = Node("ipv4", {{"value", "t"}}, tenant_);
  for (const char* m : {"m1", "m2"}) {
    const Uuid mid = Node("cluster", {{"value", m}}, tenant_);
    Edge("e", s, mid, {});
    Edge("e", t, mid, {});
  }
  auto g = Run("path from url to ipv4");
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->Nodes.size(), 3u);
  EXPECT_EQ(g->Nodes.front()->ID, s);
  EXPECT_EQ(g->Nodes.back()->ID, t);
  ExpectChain(*g);

  // A line of twelve edges from the url: ten edges away is found, eleven never.
  Uuid prev = s;
  for (int i = 1; i <= 12; ++i) {
    const Uuid n = Node("asn", {{"value", std::to_string(i)}}, tenant_);
    Edge("next", prev, n, {});
    prev = n;
  }
  g = Run("path from url to asn.value = \"10\"");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Edges.size(), 10u);
  g = Run("path from url to asn.value = \"11\" depth <= 100");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_TRUE(g->Nodes.empty());
}

TEST_P(Executor, PathFollowsOnlyTheTenantsLiveEdges) {
  // x - foreign is the tenant's edge to another tenant's node; foreign - d too.
  // The direct x - d edges are another tenant's and archived.
  const Uuid d = Node("url", {{"value", "d"}}, tenant_);
  Edge("forms", foreign_, d, {});
  Edge("short", n_, d, {}, other_);
  Edge("short", n_, d, {}, tenant_, true);
  auto g = Run("path from nbi to url");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Values(*g), (std::vector<std::string>{"x", "d"}));  // the foreign node is left out
  ASSERT_EQ(g->Edges.size(), 2u);
  for (const auto& e : g->Edges) EXPECT_EQ(e->TypeName, "forms");
  EXPECT_EQ(g->Edges[0]->Edges.ToNode->ID, foreign_);
  EXPECT_EQ(g->Edges[1]->Edges.FromNode->ID, foreign_);
}

TEST_P(Executor, WalksStepOverDraftNodes) {
  // c - dr - t is the short way, but dr is a draft; c - b - a - x - t is not.
  data::intercept::HideDrafts(client_);
  const Uuid t = Node("asn", {{"value", "t"}}, tenant_);
  const Uuid dr = Must(client_.GraphNode().Create().SetTypeName("ipv4").SetTLP("white").SetDraft(true)
                           .SetProperties({{"value", "dr"}}).SetOrgID(tenant_).Save(ctx_))->ID;
  Edge("e", c_, dr, {});
  Edge("e", dr, t, {});
  Edge("e", n_, t, {});
  auto g = Run("path from domain to asn");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Values(*g), (std::vector<std::string>{"c", "b", "a", "x", "t"}));
  ExpectChain(*g);
  g = Run("from domain depth 1");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Sorted(Values(*g)), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(g->Edges.size(), 1u);
}

TEST_P(Executor, PathAcrossFrontierBatches) {
  // s has 600 neighbours, more than one batch of the frontier; the target t
  // hangs off the last one, and off a draft neighbour of s.
  data::intercept::HideDrafts(client_);
  const Uuid s = Node("url", {{"value", "s"}}, tenant_), t = Node("asn", {{"value", "t"}}, tenant_);
  Uuid last;
  for (int i = 0; i < 600; ++i) {
    last = Node("ipv4", {{"value", "m" + std::to_string(i)}}, tenant_);
    Edge("e", s, last, {});
  }
  const Uuid dr = Must(client_.GraphNode().Create().SetTypeName("ipv4").SetTLP("white").SetDraft(true)
                           .SetOrgID(tenant_).Save(ctx_))->ID;
  Edge("e", s, dr, {});
  Edge("e", dr, t, {});
  Edge("e", t, last, {});
  auto g = Run("path from url to asn");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Values(*g), (std::vector<std::string>{"s", "m599", "t"}));
  ExpectChain(*g);
}

TEST_P(Executor, PathStopsAtTheVisitLimitBeforeALevel) {
  // From c: {c} then {c, b} then {c, b, a}; x is reached in the level that
  // starts with three visited nodes.
  struct Case {
    size_t limit;
    std::vector<std::string> values;
  };
  for (const auto& c : std::vector<Case>{{3, {}}, {4, {"c", "b", "a", "x"}}}) {
    SCOPED_TRACE(c.limit);
    auto g = Run("path from domain to nbi", nullptr, nlohmann::json::object(), 10000, c.limit);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(Values(*g), c.values);
  }
}

TEST_P(Executor, PathRefusals) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"path from hbi.verdict = Malicious to nbi",
       "path: resolving from-seed: invalid verdict \"Malicious\" (want malicious|suspicious|unknown)"},
      {"path from hbi to nbi.verdict = Malicious",
       "path: resolving to-seed: invalid verdict \"Malicious\" (want malicious|suspicious|unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = Run(c.query);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), c.message);
  }
  Caller caller{tenant_, Uuid(), "white", false};
  Doc doc;
  doc.Kind = Kind::Path;
  doc.Expr = std::make_unique<PathExpr>();
  auto g = Execute(ctx_, client_, doc, caller);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "path: from and to seeds both required");
  doc.Expr = std::make_unique<NodeFilterExpr>();
  g = Execute(ctx_, client_, doc, caller);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "path doc must carry PathExpr, got *nqql.NodeFilterExpr");
}

NQ_DATA_BACKENDS(Executor);

// A consortium that the tenant joined and the other tenant owns. Shared into
// it: the other tenant's s_white, s_amber and s_red and the tenant's own a.
// The tenant's edge s_white -> b is followed from a seed; the other tenant's
// s_white -> s_amber edge never is.
class ConsortiumScope : public Executor {
 protected:
  void SetUp() override {
    Executor::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    consortium_ = Must(client_.Consortium().Create().SetName("c").SetSlug("c").SetDescription("").Save(ctx_))->ID;
    Member(tenant_, Time::Now());
    Member(other_, Time::Now());
    s_white_ = Shared("w", "white");
    s_amber_ = Shared("am", "amber");
    Shared("r", "red");
    Must(client_.GraphNode().UpdateOneID(a_).SetConsortiumID(consortium_).Save(ctx_));
    Edge("related_to", s_white_, b_, {});
    Edge("related_to", s_white_, s_amber_, {}, other_);
  }
  void Member(const Uuid& tenant, const Time& joined, const Time& revoked = Time()) {
    Must(client_.ConsortiumMembership().Create().SetConsortiumID(consortium_).SetTenantID(tenant)
             .SetJoinedAt(joined).SetRevokedAt(revoked).Save(ctx_));
  }
  Uuid Shared(const std::string& value, const std::string& tlp) {
    return Must(client_.GraphNode().Create().SetTypeName("hbi").SetTLP(tlp).SetProperties({{"value", value}})
                    .SetOrgID(other_).SetConsortiumID(consortium_).Save(ctx_))->ID;
  }
  Result<Subgraph> As(const Uuid& tenant, const std::string& clearance, const std::string& text) {
    auto doc = Parse(text);
    if (!doc) return doc.error();
    return Execute(ctx_, client_, *doc, Caller{tenant, Uuid(), clearance, false});
  }
  std::string Scope() const { return "consortium = \"" + consortium_.String() + "\""; }

  Uuid consortium_, s_white_, s_amber_;
};

TEST_P(ConsortiumScope, MembersSeeSharedNodesWithinTheirClearance) {
  struct Case {
    std::string clearance, query;
    std::vector<std::string> values;  // sorted
    size_t edges;
  };
  const std::vector<Case> cases = {
      {"amber", "hbi." + Scope(), {"a", "am", "w"}, 0},
      {"white", "hbi." + Scope(), {"a", "w"}, 0},  // the tenant's own shared node is held to the clearance too
      {"red", "hbi." + Scope(), {"a", "am", "r", "w"}, 0},
      {"nonsense", "hbi." + Scope(), {"a", "w"}, 0},
      {"amber", "hbi." + Scope() + " and hbi.value = \"am\"", {"am"}, 0},
      {"amber", "nbi." + Scope(), {}, 0},
      // Beyond the seeds only the tenant's own live edges and nodes count.
      {"amber", "from hbi." + Scope() + " and hbi.value = \"w\" depth 1", {"b", "w"}, 1},
      {"amber", "hbi." + Scope() + " and hbi.value = \"w\" >> hbi", {"b"}, 1},
      {"amber", "hbi." + Scope() + " and hbi.value = \"w\" >>", {"b"}, 1},
      {"amber", "path from hbi." + Scope() + " and hbi.value = \"w\" to domain", {"b", "c"}, 2},  // w is not the tenant's: left out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clearance + ": " + c.query);
    auto g = As(tenant_, c.clearance, c.query);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(Sorted(Values(*g)), c.values);
    EXPECT_EQ(g->Edges.size(), c.edges);
  }
}

TEST_P(ConsortiumScope, OutsidersSeeNothingAndNoError) {
  const Uuid pending = Must(client_.Tenant().Create().SetName("p").Save(ctx_))->ID;
  const Uuid revoked = Must(client_.Tenant().Create().SetName("r").Save(ctx_))->ID;
  const Uuid stranger = Must(client_.Tenant().Create().SetName("s").Save(ctx_))->ID;
  Member(pending, Time());
  Member(revoked, Time::Now(), Time::Now());
  for (const Uuid& t : {pending, revoked, stranger}) {
    for (const std::string& q : {"hbi." + Scope(), "from hbi." + Scope(), "hbi." + Scope() + " >> hbi"}) {
      SCOPED_TRACE(q);
      auto g = As(t, "red", q);
      ASSERT_TRUE(g) << g.error().Message();
      EXPECT_TRUE(g->Nodes.empty());
      EXPECT_TRUE(g->Edges.empty());
    }
  }
}

TEST_P(ConsortiumScope, RefusesAMalformedScope) {
  struct Case {
    std::string query, message;
  };
  const std::string id = consortium_.String();
  const std::vector<Case> cases = {
      {"hbi." + Scope() + " and hbi.consortium = \"" + id + "\"",
       "only one consortium= predicate is supported per node filter"},
      {"hbi.consortium != \"" + id + "\"", "consortium predicate only supports `=` (e.g. consortium=\"<uuid>\")"},
      {"hbi.value = \"a\" >> +hbi." + Scope(),
       "consortium predicate must be evaluated by executeNodeFilter, not columnPredicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto g = As(tenant_, "red", c.query);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Message(), c.message);
  }
  // Other spellings of the same UUID name the same consortium.
  std::string bare = id;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  for (const std::string& v : {bare, "{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(v);
    auto g = As(tenant_, "white", "hbi.consortium = \"" + v + "\"");
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->Nodes.size(), 2u);
  }
}

NQ_DATA_BACKENDS(ConsortiumScope);


TEST(ExecutorParts, OrderValues) {
  EXPECT_EQ(CompareOrderValues("1", "1.0"), 0);
  EXPECT_EQ(CompareOrderValues("10", "9"), 1);
  EXPECT_EQ(CompareOrderValues("b", "\xEF\xBF\xBF"), -1);
}

}  // namespace
}  // namespace nq::nqql
