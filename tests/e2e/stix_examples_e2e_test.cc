// The published STIX 2.1 example bundles through the STIX import route of the
// real nqdb, on both databases: each bundle imports without an error, every
// mapped object becomes a node that keeps its STIX id, and every relationship
// becomes an edge between the nodes of its two ends. The one example that is
// a lone object rather than a bundle is refused as such.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace nq::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kExamples = fs::path(NQ_STIX_DATA_DIR) / "examples";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Skipped(const std::string& type) {
  return type == "bundle" || type == "sighting" || type == "language-content" || type == "marking-definition";
}

std::string EdgeType(const std::string& relationship_type) {
  if (relationship_type == "attributed-to") return "stix_attributed_to";
  std::string out = relationship_type;
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

class StixExamplesE2E : public SignedInTest {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kExamples)) GTEST_SKIP() << "no STIX examples at " << kExamples;
    SignedInTest::SetUp();
  }
  json Node(const std::string& id) { return json::parse(Call(admin_, "GET", "/graph/nodes/" + id).body); }
};

TEST_P(StixExamplesE2E, EveryExampleBundleImportsWithoutError) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kExamples)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  std::map<std::string, std::string> node_of;  // STIX id -> node id, of the latest import
  int bundles = 0, nodes = 0, edges = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string text = ReadFile(file);
    const json doc = json::parse(text);
    probe::Reply r = Call(admin_, "POST", "/graph/import/stix", text);
    if (doc.value("type", "") != "bundle") {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(ErrorText(r), "expected STIX bundle (type='bundle')");
      continue;
    }
    ++bundles;
    ASSERT_EQ(r.status, 201) << r.body;
    const json out = json::parse(r.body);
    EXPECT_TRUE(out["errors"].is_null()) << out["errors"].dump();
    EXPECT_EQ(out["schema_adopted"], false);

    // The mapped objects in bundle order, then the relationships in order.
    std::vector<json> mapped, rels;
    for (const json& o : doc["objects"]) {
      const std::string type = o.value("type", "");
      if (type == "relationship") {
        rels.push_back(o);
      } else if (!Skipped(type)) {
        mapped.push_back(o);
      }
    }
    ASSERT_EQ(out["node_ids"].size(), mapped.size()) << r.body;
    ASSERT_EQ(out["edge_ids"].size(), rels.size()) << r.body;
    EXPECT_EQ(out["nodes_created"], mapped.size());
    EXPECT_EQ(out["edges_created"], rels.size());
    std::set<std::string> ids;
    for (size_t i = 0; i < mapped.size(); ++i) {
      const std::string id = out["node_ids"][i];
      node_of[mapped[i]["id"]] = id;
      ids.insert("'" + id + "'");
    }
    std::string in;
    for (const std::string& id : ids) in += (in.empty() ? "" : ",") + id;
    EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes WHERE tlp = 'white' AND id IN (" + in + ")"),
              std::to_string(ids.size()));
    for (size_t i = 0; i < rels.size(); ++i) {
      const std::string id = out["edge_ids"][i];
      EXPECT_EQ(s_->Sql("SELECT graph_node_outbound_edges || ' ' || graph_node_inbound_edges || ' ' || type_name "
                        "FROM graph_edges WHERE id = '" + id + "'"),
                node_of[rels[i]["source_ref"]] + " " + node_of[rels[i]["target_ref"]] + " " +
                    EdgeType(rels[i]["relationship_type"]))
          << rels[i].dump();
    }
    nodes += static_cast<int>(mapped.size());
    edges += static_cast<int>(rels.size());
  }
  EXPECT_GE(bundles, 6);
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_nodes"), std::to_string(nodes));
  EXPECT_EQ(s_->Sql("SELECT COUNT(*) FROM graph_edges"), std::to_string(edges));

  // How some objects were read: simple indicator patterns become indicator
  // nodes with their value, anything else stays a plain indicator.
  struct Expect {
    std::string stix_id, type_name, key, value;
  };
  const std::vector<Expect> expect = {
      {"indicator--33fe3b22-0201-47cf-85d0-97c02164528d", "nbi", "indicator_type", "ip"},
      {"indicator--a932fcc6-e032-476c-826f-cb970a5a1ade", "hbi", "hash_type", "sha256"},
      {"indicator--3f3ff9f1-bb4e-4392-89e5-1991179042ba", "nbi", "value", "hugesoft.org"},
      {"indicator--c43a0a05-e8d2-4f64-ae37-3f3fb153f8d9", "indicator", "pattern", "[ ipv4-addr:value = '10.0.0.0' ]"},
      {"indicator--8d12f44f-8ac0-4b12-8b4a-3699ca8c9691", "indicator", "pattern_type", "stix"},
      {"indicator--b3b6b540-d838-41e2-853b-005056c00008", "indicator", "pattern_type", "stix"},
      {"intrusion-set--da1065ce-972c-4605-8755-9cd1074e3b5a", "cluster", "name", "APT1"},
      {"identity--a9119a87-6576-46af-bfd7-4fbe55926671", "account", "username", "JackWang"},
      {"campaign--b549a58c-afd9-4847-85c3-5be13d56d3cc", "stix_campaign", "name", "Operation Omega"},
      {"ipv4-addr--1e4ffad7-0b88-41d4-ba4d-77d27490b956", "ipv4_addr", "stix_id",
       "ipv4-addr--1e4ffad7-0b88-41d4-ba4d-77d27490b956"},
  };
  for (const Expect& e : expect) {
    ASSERT_TRUE(node_of.count(e.stix_id)) << e.stix_id;
    json n = Node(node_of[e.stix_id]);
    EXPECT_EQ(n["type_name"], e.type_name) << e.stix_id;
    EXPECT_EQ(n["properties"]["stix_id"], e.stix_id);
    EXPECT_EQ(n["properties"][e.key], e.value) << e.stix_id << ": " << n["properties"].dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StixExamplesE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
