// The two schema hooks: observed times of graph nodes, and the form of an
// insight's report.
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/schema_hooks.h"
#include "data_fixture.h"

namespace nq::data {
namespace {

using testing::DataTest;

std::string Utc(const Time& t) { return t.IsZero() ? "zero" : t.UTC().RFC3339(); }

TEST(DataObservedTimestamp, Layouts) {
  struct Case {
    const char* in;
    const char* want;  // RFC 3339 in UTC, or null when refused
  };
  for (const Case& c : {
           Case{"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
           Case{"2024-03-01T10:00:00.123456789Z", "2024-03-01T10:00:00.123456789Z"},
           Case{"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z"},
           Case{"2024-03-01T10:00:00.5-01:30", "2024-03-01T11:30:00.5Z"},
           Case{"2024-03-01T10:00:00", "2024-03-01T10:00:00Z"},
           Case{"2024-03-01T10:00:00.25", "2024-03-01T10:00:00.25Z"},
           Case{"2024-03-01 10:00:00", "2024-03-01T10:00:00Z"},
           Case{"2024-03-01", "2024-03-01T00:00:00Z"},
           Case{"yesterday", nullptr},
           Case{"", nullptr},
           Case{"2024-03-01 10:00:00Z", nullptr},
           Case{"2024-03-01 10:00:00+02:00", nullptr},
           Case{"2024-03-01T10:00:00z", nullptr},
           Case{"2024-03-01t10:00:00Z", nullptr},
           Case{"2024-02-30", nullptr},
           Case{"2024-03-01T10:00", nullptr},
           Case{"2024-03-01T25:00:00Z", nullptr},
       }) {
    auto t = ParseObservedTimestamp(c.in);
    if (!c.want) {
      EXPECT_FALSE(t.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->RFC3339(), c.want) << c.in;
  }
}

TEST(DataClassifyInsightForm, CountsProseOutsideCode) {
  auto rep = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, report, want;
  };
  std::vector<Case> cases = {
      {"300 letters", rep("a", 300), "short"},
      {"301 letters", rep("a", 301), "long"},
      {"empty", "", "short"},
      {"300 two-byte characters", rep("\xc3\xa9", 300), "short"},
      {"301 two-byte characters", rep("\xc3\xa9", 301), "long"},
      {"fenced block and 50 letters", "```" + rep("x", 1000) + "```" + rep("b", 50), "short"},
      {"fence over lines", "```go\n" + rep("x\n", 400) + "```\n" + rep("b", 300), "short"},
      {"two blocks, shortest match each", "```" + rep("x", 400) + "```" + rep("b", 300) + "```" + rep("y", 400) + "```",
       "short"},
      {"line breaks around prose", rep("\n", 100) + rep("a", 300) + rep("\n", 100), "short"},
      {"unicode spaces around prose", "\xe3\x80\x80\xc2\xa0\xe2\x80\xa8" + rep("a", 300) + "\xc2\x85\xe2\x80\x89",
       "short"},
      {"unclosed fence counts", "```" + rep("a", 400), "long"},
      {"unclosed fence of 297", "```" + rep("a", 297), "short"},
      {"unclosed fence of 298", "```" + rep("a", 298), "long"},
      {"inline span with a line break", rep("a", 300) + "`x\n" + rep("y", 100) + "`", "short"},
      {"two backticks are no span", rep("a", 299) + "``", "long"},
      {"inline spans after fences", rep("a", 300) + "``` x ```" + "`" + rep("z", 50) + "`", "short"},
      {"301 invalid bytes", rep("\xff", 301), "long"},
      {"300 invalid bytes", rep("\xff", 300), "short"},
      {"truncated sequences count per byte", rep("\xe2\x82", 151), "long"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyInsightForm(c.report), c.want) << c.name;
}

class DataSchemaHooks : public DataTest {
 protected:
  GraphNodeCreate Node(const std::string& type, Json props) {
    return client_.GraphNode().Create().SetTypeName(type).SetProperties(std::move(props));
  }
  Json StoredProperties(const Uuid& id) {
    auto rs = Sql("SELECT properties FROM graph_nodes WHERE id = ?", {id.String()});
    const auto& cell = rs.rows.at(0).at(0);
    if (std::holds_alternative<std::monostate>(cell)) return Json();
    return Json::parse(std::get<std::string>(cell));
  }
};
NQ_DATA_BACKENDS(DataSchemaHooks);

TEST_P(DataSchemaHooks, ObservedTimesOnCreate) {
  Time explicit_time = Time::FromCivil(2020, 1, 1, 12);
  struct Case {
    std::string name, type;
    Json props;
    bool set_column;
    std::string want_first, want_last;
    Json want_props;
  };
  std::vector<Case> cases = {
      {"listed type loses the key", "hbi", {{"first_observed", "2024-03-01T10:00:00Z"}, {"x", 1}}, false,
       "2024-03-01T10:00:00Z", "zero", {{"x", 1}}},
      {"other type keeps the key", "tenant_malware", {{"first_observed", "2024-03-01T10:00:00Z"}, {"x", 1}}, false,
       "2024-03-01T10:00:00Z", "zero", {{"first_observed", "2024-03-01T10:00:00Z"}, {"x", 1}}},
      {"explicit column wins, key still goes", "hbi", {{"first_observed", "2024-03-01T10:00:00Z"}, {"x", 1}}, true,
       "2020-01-01T12:00:00Z", "zero", {{"x", 1}}},
      {"blank layout", "nbi", {{"first_observed", "2024-03-01 10:00:00"}}, false, "2024-03-01T10:00:00Z", "zero",
       Json::object()},
      {"date layout", "account", {{"last_observed", "2024-03-01"}, {"y", "z"}}, false, "zero", "2024-03-01T00:00:00Z",
       {{"y", "z"}}},
      {"offset to UTC", "software_product", {{"first_observed", "2024-03-01T10:00:00+02:00"}}, false,
       "2024-03-01T08:00:00Z", "zero", Json::object()},
      {"unparseable text stays", "hbi", {{"first_observed", "yesterday"}, {"last_observed", 5}}, false, "zero", "zero",
       {{"first_observed", "yesterday"}, {"last_observed", 5}}},
      {"both keys go, empty object stays", "cluster",
       {{"first_observed", "2024-03-01T10:00:00Z"}, {"last_observed", "2024-03-02T10:00:00Z"}}, false,
       "2024-03-01T10:00:00Z", "2024-03-02T10:00:00Z", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Node(c.type, c.props);
    if (c.set_column) b.SetFirstObserved(explicit_time);
    auto n = b.Save(ctx_);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    auto got = Must(client_.GraphNode().Get(ctx_, (*n)->ID));
    EXPECT_EQ(Utc(got->FirstObserved), c.want_first);
    EXPECT_EQ(Utc(got->LastObserved), c.want_last);
    EXPECT_EQ(got->Properties, c.want_props);
    EXPECT_EQ(StoredProperties((*n)->ID), c.want_props);  // an emptied object is stored as {}, not NULL
  }
}

TEST_P(DataSchemaHooks, ObservedTimesOnUpdateAndBulk) {
  auto n = Must(Node("hbi", {{"x", 1}}).Save(ctx_));
  Json props = {{"last_observed", "2024-05-01T00:00:00Z"}, {"x", 2}};
  auto u = Must(client_.GraphNode().UpdateOneID(n->ID).SetProperties(props).Save(ctx_));
  EXPECT_EQ(Utc(u->LastObserved), "2024-05-01T00:00:00Z");
  EXPECT_EQ(StoredProperties(n->ID), props);  // an update keeps the keys
  // A newer value replaces the column; an explicit column in the same update wins.
  Must(client_.GraphNode().Update().Where(graphnode::ID(n->ID))
      .SetProperties({{"last_observed", "2024-06-01T00:00:00Z"}}).Exec(ctx_));
  EXPECT_EQ(Utc(Must(client_.GraphNode().Get(ctx_, n->ID))->LastObserved), "2024-06-01T00:00:00Z");
  Must(client_.GraphNode().UpdateOneID(n->ID).SetProperties({{"last_observed", "2024-07-01T00:00:00Z"}})
      .SetLastObserved(Time::FromCivil(2021, 1, 1)).Exec(ctx_));
  EXPECT_EQ(Utc(Must(client_.GraphNode().Get(ctx_, n->ID))->LastObserved), "2021-01-01T00:00:00Z");
  // An update without properties leaves the times alone.
  Must(client_.GraphNode().UpdateOneID(n->ID).SetSemanticLabel("s").Exec(ctx_));
  EXPECT_EQ(Utc(Must(client_.GraphNode().Get(ctx_, n->ID))->LastObserved), "2021-01-01T00:00:00Z");

  auto bulk = Must(client_.GraphNode().CreateBulk({Node("hbi", {{"first_observed", "2024-01-01"}}),
                                              Node("detection", {{"first_observed", "2024-01-02"}, {"k", true}})})
                  .Save(ctx_));
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(Utc(bulk[0]->FirstObserved), "2024-01-01T00:00:00Z");
  EXPECT_EQ(StoredProperties(bulk[1]->ID), (Json{{"k", true}}));
}

TEST_P(DataSchemaHooks, GraphDefaultsAndJson) {
  auto n = Must(client_.GraphNode().Create().SetTypeName("hbi").Save(ctx_));
  auto got = Must(client_.GraphNode().Get(ctx_, n->ID));
  EXPECT_EQ(got->Verdict, graphnode::VerdictUnknown);
  EXPECT_EQ(got->SourceSystem, graphnode::SourceSystemManual);
  auto js = got->ToJson();
  EXPECT_EQ(js["first_observed"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(js["last_observed"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(js.contains("labels"));
  EXPECT_FALSE(js.contains("properties"));
  auto e = Must(client_.GraphEdge().Create().SetTypeName("related").SetFromNodeID(n->ID).SetToNodeID(n->ID).Save(ctx_));
  EXPECT_EQ(Must(client_.GraphEdge().Get(ctx_, e->ID))->Verdict, graphedge::VerdictUnknown);
}

TEST_P(DataSchemaHooks, InsightFormFollowsTheReport) {
  const std::string prose(301, 'p');
  auto i = Must(client_.Insight().Create().SetTitle("t").SetReport("short").SetForm("long").Save(ctx_));
  EXPECT_EQ(i->Form, "short");
  auto got = Must(client_.Insight().Get(ctx_, i->ID));
  EXPECT_EQ(got->Form, "short");
  EXPECT_EQ(got->Query, "");
  EXPECT_EQ(got->Impact, "unknown");
  EXPECT_EQ(got->InsightStatus, "draft");
  EXPECT_EQ(got->PublishedVersion, 0);

  EXPECT_EQ(Must(client_.Insight().UpdateOneID(i->ID).SetTitle("t2").Save(ctx_))->Form, "short");
  EXPECT_EQ(Must(client_.Insight().UpdateOneID(i->ID).SetForm("long").Save(ctx_))->Form, "long");
  EXPECT_EQ(Must(client_.Insight().UpdateOneID(i->ID).SetReport("short").Save(ctx_))->Form, "short");
  EXPECT_EQ(Must(client_.Insight().UpdateOneID(i->ID).SetReport(prose).SetForm("short").Save(ctx_))->Form, "long");
  Must(client_.Insight().Update().Where(insight::ID(i->ID)).SetReport("```" + prose + "```").Exec(ctx_));
  EXPECT_EQ(Must(client_.Insight().Get(ctx_, i->ID))->Form, "short");
  auto many = Must(client_.Insight().CreateBulk({client_.Insight().Create().SetTitle("a").SetReport(prose),
                                            client_.Insight().Create().SetTitle("b").SetReport("x")})
                  .Save(ctx_));
  EXPECT_EQ(many[0]->Form, "long");
  EXPECT_EQ(many[1]->Form, "short");
}

}  // namespace
}  // namespace nq::data
