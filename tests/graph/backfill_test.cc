// The start-up move of observed times from node properties into their
// columns: the accepted layouts, which nodes change and how, the log lines,
// a second run, and a failing chunk, on each database backend.
#include "graph/backfill.h"

#include "core/linelog.h"
#include "data/data_fixture.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace nq::graph {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Expected times go through ParseFlexible, so each literal passed here has to be one it accepts;
// value() is taken without a check.
Time At(const char* rfc3339) { return Time::ParseFlexible(rfc3339).value(); }

TEST(ObservedTimestamp, ReadsTheFiveLayoutsAsUtc) {
  // A zone offset is converted and a missing zone is read as UTC: 10:11:12+02:00 becomes
  // 08:11:12Z, 10:11:12-01:30 becomes 11:41:12Z, and a bare date becomes midnight. The layout with
  // a space takes no zone, so the same text with a trailing Z is refused.
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 in UTC; empty when refused
  } cases[] = {
      {"2024-03-05T10:11:12.123456789Z", "2024-03-05T10:11:12.123456789Z"},
      {"2024-03-05T10:11:12+02:00", "2024-03-05T08:11:12Z"},
      {"2024-03-05T10:11:12-01:30", "2024-03-05T11:41:12Z"},
      {"2024-03-05T10:11:12", "2024-03-05T10:11:12Z"},
      {"2024-03-05T10:11:12.5", "2024-03-05T10:11:12.5Z"},
      {"2024-03-05 10:11:12", "2024-03-05T10:11:12Z"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"2024-03-05 10:11:12Z", ""},
      {"05/03/2024", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseObservedTimestamp(c.text);
    if (*c.want == '\0') {
      EXPECT_FALSE(t.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, At(c.want)) << c.text;
  }
}

class ObservedBackfill : public data::testing::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on to use a client that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("t").Save(ctx_))->ID;
    // The writer captures this fixture, so TearDown has to unset it before the fixture and log_
    // are destroyed.
    linelog::SetWriter([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    linelog::SetWriter(nullptr);
    DataTest::TearDown();
  }

  // A node whose stored properties are `props` exactly, as an older writer
  // left them (written past the write hook, which would move them itself).
  Uuid Node(const std::string& type, const json& props, std::optional<Time> first = {}) {
    auto b = client_.GraphNode().Create().SetTypeName(type).SetOrgID(tenant_);
    if (first) b.SetFirstObserved(*first);
    Uuid id = Must(b.Save(ctx_))->ID;
    // The text parameter needs an explicit cast to go into a JSONB column on PostgreSQL; the other
    // backend takes the dumped text as it is.
    Sql(std::string("UPDATE graph_nodes SET properties = ") + (pg() ? "CAST(? AS JSONB)" : "?") + " WHERE id = ?",
        {props.dump(), id.String()});
    return id;
  }
  data::GraphNode Load(const Uuid& id) { return *Must(client_.GraphNode().Get(ctx_, id)); }

  Uuid tenant_;
  std::vector<std::string> log_;
};

TEST_P(ObservedBackfill, NothingToDoLogsNothing) {
  // Neither key occurs in these properties, so the node is no candidate and even the summary line
  // is left out.
  Node("hbi", json{{"value", "x"}});
  BackfillResult r = BackfillObservedTimestamps(ctx_, client_);
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.written, 0);
  EXPECT_TRUE(log_.empty());
}

TEST_P(ObservedBackfill, FillsEmptyColumnsStripsBaseTypesAndLeavesTheRest) {
  const Time kept = At("2020-01-01T00:00:00Z");
  const Uuid date_only = Node("hbi", json{{"value", "a"}, {"first_observed", "2024-03-05"}});
  // The property means 08:00Z on another day than the column. The column wins, yet the key is
  // still stripped, so this node counts as written.
  const Uuid has_column = Node("hbi", json{{"value", "b"}, {"first_observed", "2024-03-05T10:00:00+02:00"}}, kept);
  // A tenant-declared type keeps its keys; its set column stays as it is even
  // though the other column is written.
  const Uuid custom = Node("gizmo", json{{"first_observed", "2023-01-01"}, {"last_observed", "2024-03-05 08:30:00"}},
                           kept);
  const json odd = {{"value", "d"}, {"first_observed", 42}, {"last_observed", "soon"}};
  const Uuid unparsable = Node("hbi", odd);
  // The names occur only below the top level, once as a key and once as a list value. That makes
  // the node a candidate but gives nothing to move.
  const json nested = {{"value", "e"}, {"meta", {{"first_observed", "2024-01-01"}}}, {"seen", json::array({"last_observed"})}};
  const Uuid nested_only = Node("nbi", nested);
  const Uuid plain = Node("hbi", json{{"value", "f"}});

  BackfillResult r = BackfillObservedTimestamps(ctx_, client_);
  ASSERT_FALSE(r.error) << r.error.Message();
  // Of the six nodes only the plain one is no candidate, which leaves five. Three of those change:
  // date_only, has_column and custom.
  EXPECT_EQ(r.written, 3);
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_.at(0), HasSubstr("[-] observed-timestamp backfill: 5 candidate rows"));

  data::GraphNode n = Load(date_only);
  EXPECT_EQ(n.FirstObserved, At("2024-03-05T00:00:00Z"));
  EXPECT_TRUE(n.LastObserved.IsZero());
  EXPECT_EQ(n.Properties, (json{{"value", "a"}}));

  n = Load(has_column);
  EXPECT_EQ(n.FirstObserved, kept);
  EXPECT_EQ(n.Properties, (json{{"value", "b"}}));

  n = Load(custom);
  EXPECT_EQ(n.FirstObserved, kept);
  EXPECT_EQ(n.LastObserved, At("2024-03-05T08:30:00Z"));
  EXPECT_EQ(n.Properties, (json{{"first_observed", "2023-01-01"}, {"last_observed", "2024-03-05 08:30:00"}}));

  for (const auto& [id, props] : {std::pair{unparsable, odd}, std::pair{nested_only, nested}}) {
    n = Load(id);
    EXPECT_TRUE(n.FirstObserved.IsZero());
    EXPECT_TRUE(n.LastObserved.IsZero());
    EXPECT_EQ(n.Properties, props);
  }
  EXPECT_EQ(Load(plain).Properties, (json{{"value", "f"}}));

  // The next start finds the nodes that kept their keys but writes none.
  const Time custom_updated = Load(custom).UpdatedAt;
  // Candidates are now custom, unparsable and nested_only, which still hold the names. Both
  // columns of custom are filled, so it needs no write, and its unchanged UpdatedAt shows that
  // none took place.
  log_.clear();
  r = BackfillObservedTimestamps(ctx_, client_);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.written, 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("[-] observed-timestamp backfill: 3 candidate rows"));
  EXPECT_EQ(Load(custom).UpdatedAt, custom_updated);
}

TEST_P(ObservedBackfill, AFailingChunkKeepsTheChunksBeforeItAndStopsTheWalk) {
  // Two full chunks and a third of ten nodes, so that the failure comes after chunks that have
  // already been committed.
  constexpr int kNodes = 2 * static_cast<int>(kBackfillChunk) + 10;
  std::vector<Uuid> ids;
  for (int i = 0; i < kNodes; ++i) {
    ids.push_back(Node("hbi", json{{"value", std::to_string(i)}, {"last_observed", "2024-03-05"}}));
  }
  // The walk goes in id order, not creation order; sorting makes an index in ids tell which chunk
  // a node falls in.
  std::sort(ids.begin(), ids.end());
  const Uuid poisoned = ids[2 * kBackfillChunk + 5];
  // First node of the third chunk, five places before the poisoned one, so its update is undone by
  // the rollback rather than never reached.
  const Uuid same_chunk = ids[2 * kBackfillChunk];
  // Installed after the nodes are created, so it meets only the backfill's own writes.
  client_.Use({data::BeforeHook([poisoned](const Context&, data::Mutation& m) -> Error {
    if (m.ID() == poisoned) return Errorf("disk on fire");
    return Error();
  })});

  BackfillResult r = BackfillObservedTimestamps(ctx_, client_);
  // Nodes updated in the failed chunk before the error are not counted.
  EXPECT_EQ(r.written, 2 * static_cast<int>(kBackfillChunk));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Message(), "backfilling node " + poisoned.String() + ": disk on fire");
  EXPECT_EQ(Load(ids.front()).LastObserved, At("2024-03-05T00:00:00Z"));
  // The last node of the second chunk has lost its key, so that chunk was committed to its end.
  EXPECT_FALSE(Load(ids[2 * kBackfillChunk - 1]).Properties.contains("last_observed"));
  data::GraphNode rolled_back = Load(same_chunk);
  EXPECT_TRUE(rolled_back.LastObserved.IsZero());
  EXPECT_TRUE(rolled_back.Properties.contains("last_observed"));
}

NQ_DATA_BACKENDS(ObservedBackfill);

}  // namespace
}  // namespace nq::graph
