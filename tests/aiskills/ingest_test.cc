// Ingest proposals committed into the graph: node types, the main cluster,
// the planned edges, the automatic commit and its claim on the run.
#include "aiskills/ingest.h"
#include "data/data_fixture.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/run.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <gtest/gtest.h>

#include <set>

namespace nq::aiskills {
namespace {

using nlohmann::json;

TEST(Ingest, TheMainClusterIsTheFirstOfTheHighestKind) {
  // A threat group outranks a malware family, a campaign outranks a tool, and the first wins
  // between two of the same kind. The kind is compared without regard to case or surrounding
  // blanks, as " Campaign " shows. Quotes are dropped from the name, because one left in would end
  // the string inside the query. No clusters give an empty query.
  struct Case {
    std::vector<IngestCluster> clusters;
    std::string want;
  } cases[] = {
      {{{"Loader X", "malware_family"}, {"Fox", "threat_group"}}, "query { cluster.name = \"Fox\" << }"},
      {{{"First", "campaign"}, {"Second", "campaign"}}, "query { cluster.name = \"First\" << }"},
      {{{"T", "tool"}, {"Wave", " Campaign "}}, "query { cluster.name = \"Wave\" << }"},
      {{{"The \"Fox\"", "apt"}}, "query { cluster.name = \"The Fox\" << }"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IngestGraphQuery(c.clusters), c.want);
}

class IngestTest : public data::testing::DataTest {
 protected:
  // The base class may skip or fail, and that does not stop this function by itself; creating rows
  // after it would use a database that is not there.
  void SetUp() override {
    DataTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
    actor_ = Must(client_.User().Create().SetEmail("a@x").SetUsername("a").SetFirstName("A").SetLastName("A")
                      .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now()).SetTenantID(tenant_)
                      .Save(ctx_))->ID;
  }
  // The run id and the skill name are the two fields that provenance cannot do without. The
  // resource and tenant ids keep their defaults here.
  SkillProvenance Prov(const std::string& run) const {
    return {.source = "skill", .skill_name = "ingest-osint-blog", .run_id = run};
  }
  // "from-label type to-label" of every edge, by node labels.
  std::multiset<std::string> Edges() {
    // An edge holds only the ids of its ends, so the labels are collected first. A cluster node
    // carries its label in "name" and an indicator in "value", which is why one falls back to the
    // other.
    std::map<Uuid, std::string> label;
    for (const auto& n : Must(client_.GraphNode().Query().All(ctx_)))
      label[n->ID] = n->Properties.value("name", n->Properties.value("value", ""));
    // A multiset keeps duplicates, so an edge created twice makes the comparison fail where a set
    // would hide it.
    std::multiset<std::string> out;
    for (const auto& e : Must(client_.GraphEdge().Query().All(ctx_)))
      out.insert(label[*e->FkGraphNodeOutboundEdges()] + " " + e->TypeName + " " + label[*e->FkGraphNodeInboundEdges()]);
    return out;
  }
  Uuid tenant_, actor_;
};

TEST_P(IngestTest, IndicatorsFormTheirClusterAndClustersRelate) {
  // Fox is the main cluster, being the threat group. "  loader x " finds Loader X once trimmed and
  // compared without case. The address names no cluster and the hash names one that does not
  // exist, so both go to Fox. No cluster lists a relation, so Loader X and Kit are linked to Fox
  // by default.
  auto r = CommitIngestProposal(
      ctx_, client_, "amber",
      {{"ipv4", "203.0.113.9", "c2", ""}, {"domain", "bad.example", "", "  loader x "}, {"cve", "CVE-2024-1", "", ""},
       {"sha256", std::string(64, 'a'), "", "Nobody"}},
      actor_, tenant_, {{"Fox", "threat_group", "", {}}, {"Loader X", "malware", "", {}}, {"Kit", "tool", "", {}}},
      Prov(Uuid::New().String()));
  // An unsupported type is reported with its reason and does not stop the commit; the other three
  // indicators still become nodes.
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0].kind, "indicator/cve");
  EXPECT_EQ(r.skipped[0].reason, "indicator type not yet wired to a graph type");
  EXPECT_EQ(Edges(), (std::multiset<std::string>{"203.0.113.9 forms Fox", "bad.example forms Loader X",
                                                 std::string(64, 'a') + " forms Fox", "Loader X related_to Fox",
                                                 "Kit related_to Fox"}));
  EXPECT_EQ(r.graph_query, "query { cluster.name = \"Fox\" << }");
  auto ip = Must(client_.GraphNode().Query().Where(data::graphnode::TypeName.EQ("nbi")).All(ctx_));
  for (const auto& n : ip) {
    EXPECT_EQ(n->TLP, "amber");
    EXPECT_FALSE(n->Properties.contains("confidence"));
  }
  // Each created item and each edge has one ledger entry. The skipped CVE has none, and a write
  // that missed the ledger would show up as a difference here.
  EXPECT_EQ(Must(client_.ImmutableLedgerEntry().Query().All(ctx_)).size(), r.created.size() + r.edges.size());
}

TEST_P(IngestTest, OnlyListedRelationsAreLinkedWhenAnyClusterListsOne) {
  // A lists "b" and itself. "b" finds B despite the case, and the link from A to A is dropped.
  // Because one list is present, the default links to the main cluster are off for the whole
  // proposal, so C stays without an edge.
  CommitIngestProposal(ctx_, client_, "white", {}, actor_, tenant_,
                       {{"A", "threat_group", "", {"b", "A"}}, {"B", "malware", "", {}}, {"C", "tool", "", {}}},
                       Prov(Uuid::New().String()));
  EXPECT_EQ(Edges(), (std::multiset<std::string>{"A related_to B"}));
}

TEST_P(IngestTest, TheAutomaticCommitLeavesKnownIndicatorsOutAndCommitsOnce) {
  // The run needs a real row, because the commit is claimed on it; the runtime record below refers
  // to that row by its id.
  auto run = Must(client_.Run().Create().SetTenantID(tenant_).SetSkillName("ingest-osint-blog").SetSkillVersion("0.1.0")
                      .SetProvider("nq").SetRunStatus("done").Save(ctx_));
  tavik::runtime::Run r;
  r.id = run->ID.String();
  r.skill_name = "ingest-osint-blog";
  r.provider = "nq";
  r.output = json{{"indicators", {{{"type", "domain"}, {"value", "a.example"}, {"already_known", true}},
                                  {{"type", "domain"}, {"value", "b.example"}, {"already_known", true}},
                                  {{"type", "domain"}, {"value", "new.example"}, {"already_known", false}}}},
                  {"clusters", json::array()}}
                 .dump();
  auto first = AutoCommitIngest(ctx_, client_, r, actor_, tenant_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Two of the three indicators are marked already_known and left out, so new.example is the one
  // node created.
  ASSERT_EQ(first->created.size(), 1u);
  EXPECT_EQ(first->created[0].label, "new.example");
  EXPECT_TRUE(RunConfirmed(ctx_, client_, r.id, tenant_).value());
  // The repeat is a success with an empty result, so a caller that retries needs no special
  // handling. A direct ConfirmRun on the same run does get a conflict, which is how a second claim
  // is told from a first.
  auto again = AutoCommitIngest(ctx_, client_, r, actor_, tenant_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->created.empty()) << "a confirmed run is not committed twice";
  EXPECT_EQ(ConfirmRun(ctx_, client_, r.id, tenant_, actor_).error().Kind(), ErrorKind::kConflict);
  // Counting the nodes at the end proves that neither the repeated commit nor the refused claim
  // wrote to the graph.
  EXPECT_EQ(Must(client_.GraphNode().Query().All(ctx_)).size(), 1u);
}

NQ_DATA_BACKENDS(IngestTest);

}  // namespace
}  // namespace nq::aiskills
