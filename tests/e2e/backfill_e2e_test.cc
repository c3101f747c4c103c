// The observed-time move at start-up against the real nqdb on both databases:
// a restart fills the empty column of a node that carries its observed time
// only in its properties, logs what it did, and a further restart changes nothing.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

namespace nq::e2e {
namespace {

using nlohmann::json;

class ObservedBackfillE2E : public SignedInTest {};

TEST_P(ObservedBackfillE2E, RestartHoistsTheObservedTimeOnce) {
  const std::string id = NewNode(json{{"type_name", "hbi"}, {"properties", {{"value", "aa"}, {"hash_type", "sha256"}}}});
  const std::string untouched =
      NewNode(json{{"type_name", "hbi"}, {"properties", {{"value", "bb"}, {"hash_type", "sha256"}}}});
  ASSERT_FALSE(id.empty());
  // As an older version stored it: the time only inside the properties.
  // (Double quotes escaped for the shell that runs the SQL client.)
  const std::string props =
      R"({\"value\":\"aa\",\"hash_type\":\"sha256\",\"first_observed\":\"2024-03-05T10:00:00+02:00\"})";
  std::string out = s_->Sql("UPDATE graph_nodes SET first_observed = NULL, properties = '" + props + "' WHERE id = '" +
                            id + "'");
  EXPECT_TRUE(out.empty() || out == "UPDATE 1") << out;
  const std::string before_untouched = s_->Sql("SELECT properties, updated_at FROM graph_nodes WHERE id = '" + untouched + "'");

  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  std::string log = s_->process().Stderr();
  EXPECT_NE(log.find("[-] observed-timestamp backfill: 1 candidate rows"), std::string::npos) << log;
  EXPECT_NE(log.find("[-] observed-timestamp backfill: hoisted 1 GraphNode rows"), std::string::npos) << log;

  admin_ = SignIn(*s_);
  probe::Reply r = Call(admin_, "GET", "/graph/nodes/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  json node = json::parse(r.body);
  EXPECT_EQ(node.value("first_observed", ""), "2024-03-05T08:00:00Z") << r.body;
  EXPECT_FALSE(node["properties"].contains("first_observed")) << r.body;
  EXPECT_EQ(s_->Sql("SELECT properties, updated_at FROM graph_nodes WHERE id = '" + untouched + "'"), before_untouched);

  const std::string after = s_->Sql("SELECT properties, first_observed, updated_at FROM graph_nodes WHERE id = '" + id + "'");
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  log = s_->process().Stderr();
  EXPECT_EQ(log.find("observed-timestamp backfill"), std::string::npos) << log;
  EXPECT_EQ(s_->Sql("SELECT properties, first_observed, updated_at FROM graph_nodes WHERE id = '" + id + "'"), after);
}

INSTANTIATE_TEST_SUITE_P(Backends, ObservedBackfillE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
