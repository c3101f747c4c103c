// File imports cut short by the death of the server, then sent again: the
// restart lists the job as interrupted, the retry resumes it, writes no node
// or edge twice and answers as the whole import would have. The server kills itself (SIGKILL) after a
// given number of committed batches of a job's first run (a --test hook).
#include "../pg_required.h"
#include "e2e_backend.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <set>

namespace nq::e2e {
namespace {

using nlohmann::json;

constexpr const char* kResumeBoundary = "nqresumeboundary";

class ImportResumeE2E : public ::testing::TestWithParam<std::string> {
 protected:
  // A server that dies after `commits` committed batches of a new import.
  void Start(int commits) {
    if (!BackendServer::Available(GetParam())) NQ_SKIP_WITHOUT_PG();
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"},
                                         Env{{"NQDB_E2E_IMPORT_KILL_AFTER_COMMITS", std::to_string(commits)}});
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    SignIn();
  }
  void SignIn() {
    probe::Reply in = s_->Do("POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
                             json{{"email", "ops@example.com"}, {"password", "Correct-Horse-9"}}.dump());
    ASSERT_EQ(in.status, 200) << in.body;
    sid_ = json::parse(in.body).value("sessionid", "");
  }
  // Waits for the dead server and starts it again on the same database.
  void Revive() {
    ASSERT_EQ(s_->process().Wait(), 128 + SIGKILL) << "the import was not cut short";
    ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
    SignIn();
  }

  probe::Reply Post(const std::string& path, const std::string& body, const std::string& type) {
    return s_->Do("POST", "/api/v1" + path, {{"sessionid", sid_}, {"Content-Type", type}}, body);
  }
  probe::Reply Upload(const std::string& path, const std::string& file) {
    std::string body = std::string("--") + kResumeBoundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"in.dat\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       file + "\r\n--" + kResumeBoundary + "--\r\n";
    return Post(path, body, std::string("multipart/form-data; boundary=") + kResumeBoundary);
  }
  json Jobs() {
    probe::Reply r = s_->Do("GET", "/api/v1/graph/import/jobs", {{"sessionid", sid_}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["jobs"];
  }
  std::set<std::string> Column(const std::string& sql) {
    std::set<std::string> out;
    std::string rows = s_->Sql(sql) + "\n";
    for (size_t at = 0, nl; (nl = rows.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (nl > at) out.insert(rows.substr(at, nl - at));
    }
    return out;
  }
  static std::set<std::string> Ids(const json& list) {
    std::set<std::string> out;
    for (const auto& id : list) out.insert(id.get<std::string>());
    return out;
  }

  std::unique_ptr<BackendServer> s_;
  std::string sid_;
};

// All nodes and the first batch of relationships are committed when the
// server dies; the retry writes the rest.
TEST_P(ImportResumeE2E, StixBundleCutShortIsResumedWithoutDuplicates) {
  Start(2);
  if (!s_ || HasFatalFailure()) return;
  constexpr int kNodes = 300, kRels = 1200;
  json objects = json::array();
  for (int i = 0; i < kNodes; ++i) {
    objects.push_back({{"type", "indicator"},
                       {"id", "indicator--" + std::to_string(i)},
                       {"pattern", "[ipv4-addr:value = '10.0." + std::to_string(i / 256) + "." +
                                       std::to_string(i % 256) + "']"}});
  }
  for (int i = 0; i < kRels; ++i) {
    objects.push_back({{"type", "relationship"},
                       {"id", "relationship--" + std::to_string(i)},
                       {"relationship_type", "related-to"},
                       {"source_ref", "indicator--" + std::to_string(i % kNodes)},
                       {"target_ref", "indicator--" + std::to_string((i / kNodes + 1 + i) % kNodes)}});
  }
  const std::string bundle = json{{"type", "bundle"}, {"objects", objects}}.dump();

  probe::Reply cut = Post("/graph/import/stix", bundle, "application/json");
  EXPECT_NE(cut.status, 201) << cut.body.substr(0, 200);
  Revive();
  if (HasFatalFailure()) return;
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), std::to_string(kNodes));
  const int partial = std::stoi(s_->Sql("SELECT COUNT(*) FROM graph_edges"));
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, kRels);
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  EXPECT_EQ(jobs[0]["kind"], "stix");
  EXPECT_EQ(jobs[0]["status"], "interrupted");  // its server died; the restart found it without an owner
  EXPECT_EQ(jobs[0]["items_written"], kNodes + partial);

  // The retry, as a file upload this time: the same bytes, the same job.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    probe::Reply r = Upload("/graph/import/stix", bundle);
    ASSERT_EQ(r.status, 201) << r.body.substr(0, 300);
    json j = json::parse(r.body);
    EXPECT_EQ(j["nodes_created"], kNodes);
    EXPECT_EQ(j["edges_created"], kRels);
    EXPECT_TRUE(j["errors"].is_null());
    EXPECT_EQ(Ids(j["node_ids"]), Column("SELECT id FROM graph_nodes"));
    EXPECT_EQ(Ids(j["edge_ids"]), Column("SELECT id FROM graph_edges"));
    EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), std::to_string(kNodes));
    EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_edges"), std::to_string(kRels));
    EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM audit_logs WHERE resource_type = 'GraphEdge'"), std::to_string(kRels));
  }
  jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  EXPECT_EQ(jobs[0]["status"], "completed");
  EXPECT_EQ(jobs[0]["items_written"], kNodes + kRels);

  // Removing the job keeps its rows; a second removal finds nothing.
  const std::string job = jobs[0]["id"];
  EXPECT_EQ(s_->Do("DELETE", "/api/v1/graph/import/jobs/" + job, {{"sessionid", sid_}}).status, 204);
  EXPECT_EQ(s_->Do("DELETE", "/api/v1/graph/import/jobs/" + job, {{"sessionid", sid_}}).status, 404);
  EXPECT_EQ(Jobs(), json::array());
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), std::to_string(kNodes));
}

// The rows (or their first batches) are committed but the answer is lost;
// the retry answers what the import would have answered, its row error
// included.
TEST_P(ImportResumeE2E, CsvImportCutShortAnswersTheRetryInFull) {
  Start(1);
  if (!s_ || HasFatalFailure()) return;
  constexpr int kRows = 2000;
  std::string file = "type,tlp,value\n";
  for (int i = 0; i < kRows; ++i) file += "hbi," + std::string(i == 7 ? "Green" : "green") + ",v" + std::to_string(i) + "\n";

  probe::Reply cut = Upload("/graph/import/csv", file);
  EXPECT_NE(cut.status, 207) << cut.body.substr(0, 200);
  Revive();
  if (HasFatalFailure()) return;
  // One commit holds every row when the write is quick, or the first batch
  // when the write held its transaction long enough to commit in between.
  const int committed = std::stoi(s_->Sql("SELECT COUNT(*) FROM graph_nodes"));
  EXPECT_GE(committed, 1);
  EXPECT_LE(committed, kRows - 1);
  EXPECT_EQ(Jobs()[0]["status"], "interrupted");

  probe::Reply r = Upload("/graph/import/csv", file);
  ASSERT_EQ(r.status, 207) << r.body.substr(0, 300);
  json j = json::parse(r.body);
  EXPECT_EQ(j["nodes_created"], kRows - 1);
  EXPECT_TRUE(j["edge_ids"].is_null());
  EXPECT_EQ(j["errors"], json::array({"row[9]: invalid tlp level \"Green\": must be one of [white green amber red]"}));
  EXPECT_EQ(Ids(j["node_ids"]), Column("SELECT id FROM graph_nodes"));
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), std::to_string(kRows - 1));
  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  EXPECT_EQ(jobs[0]["kind"], "csv");
  EXPECT_EQ(jobs[0]["status"], "completed");
  EXPECT_EQ(jobs[0]["items_written"], kRows - 1);
}

// A bulk request whose nodes and first batch of edges are committed when the
// server dies; the same body again writes only the remaining edges.
TEST_P(ImportResumeE2E, BulkRequestCutShortIsResumedWithoutDuplicates) {
  Start(2);
  if (!s_ || HasFatalFailure()) return;
  auto hbi = [](const std::string& v) {
    return json{{"type_name", "hbi"}, {"properties", {{"value", v}, {"hash_type", "sha256"}}}};
  };
  // Two nodes to link (one committed batch: the server lives on).
  probe::Reply ends = Post("/graph/bulk", json{{"nodes", {hbi("a"), hbi("b")}}}.dump(), "application/json");
  ASSERT_EQ(ends.status, 201) << ends.body;
  const json ab = json::parse(ends.body)["node_ids"];
  constexpr int kNodes = 10, kEdges = 600;
  json nodes = json::array(), edges = json::array();
  for (int i = 0; i < kNodes; ++i) nodes.push_back(hbi("n" + std::to_string(i)));
  for (int i = 0; i < kEdges; ++i) {
    edges.push_back({{"type_name", "leads_to"},
                     {"from_node_id", ab[i % 2]},
                     {"to_node_id", ab[1 - i % 2]},
                     {"properties", {{"n", i}}}});
  }
  const std::string body = json{{"nodes", nodes}, {"edges", edges}}.dump();

  probe::Reply cut = Post("/graph/bulk", body, "application/json");
  EXPECT_NE(cut.status, 201) << cut.body.substr(0, 200);
  Revive();
  if (HasFatalFailure()) return;
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), std::to_string(2 + kNodes));
  const int partial = std::stoi(s_->Sql("SELECT COUNT(*) FROM graph_edges"));
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, kEdges);

  probe::Reply r = Post("/graph/bulk", body, "application/json");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 300);
  json j = json::parse(r.body);
  EXPECT_EQ(j["nodes_created"], kNodes);
  EXPECT_EQ(j["edges_created"], kEdges);
  EXPECT_FALSE(j.contains("errors"));
  std::set<std::string> all = Ids(j["node_ids"]);
  all.insert(ab[0].get<std::string>());
  all.insert(ab[1].get<std::string>());
  EXPECT_EQ(all, Column("SELECT id FROM graph_nodes"));
  EXPECT_EQ(Ids(j["edge_ids"]), Column("SELECT id FROM graph_edges"));
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_edges"), std::to_string(kEdges));
}

INSTANTIATE_TEST_SUITE_P(Backends, ImportResumeE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
