// The TLP:WHITE feed on both databases against the fake broker: what an
// indicator becomes, a pass's cursor over refused, unsupported, present and
// failed indicators, the value match, the notary key fetched again, and the
// graph sync from the platform tenant.
#include "core/events.h"
#include "core/http_client.h"
#include "core/services.h"
#include "data/data_fixture.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "graph/node_store.h"
#include "support/fake_broker.h"
#include "tlpwhite/indicator.h"
#include "tlpwhite/syncer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nq {
namespace {

using data::testing::DataTest;
using nlohmann::json;
using testsupport::FakeBroker;
using tlpwhite::BrokerIndicator;
namespace gn = data::graphnode;

// Each supported kind maps to a node type and to the property that records the kind: the four
// hashes become hbi with hash_type, the other five nbi with indicator_type.
TEST(TLPWhiteIndicator, NodeOfEachKind) {
  struct Row {
    std::string kind, type, property;
  };
  for (const Row& r : std::vector<Row>{{"ip", "nbi", "indicator_type"},
                                       {"cidr", "nbi", "indicator_type"},
                                       {"domain", "nbi", "indicator_type"},
                                       {"url", "nbi", "indicator_type"},
                                       {"email", "nbi", "indicator_type"},
                                       {"md5", "hbi", "hash_type"},
                                       {"sha1", "hbi", "hash_type"},
                                       {"sha256", "hbi", "hash_type"},
                                       {"sha512", "hbi", "hash_type"}}) {
    BrokerIndicator in{1, "ext-1", r.kind, "v", "feedA", "t1,t2", "seen", "sig", ""};
    auto got = tlpwhite::BrokerIndicatorToNodeProps(in);
    ASSERT_TRUE(got.ok()) << r.kind;
    EXPECT_EQ(got->type, r.type) << r.kind;
    // The signature and the tx_id do not reach the node. The broker's id is stored as external_id.
    EXPECT_EQ(got->properties, (json{{"value", "v"}, {r.property, r.kind}, {"source", "feedA"}, {"tags", "t1,t2"},
                                     {"context", "seen"}, {"external_id", "ext-1"}}))
        << r.kind;
  }
  BrokerIndicator bare{1, "", "md5", "abc", "", "", "", "", ""};
  EXPECT_EQ(tlpwhite::BrokerIndicatorToNodeProps(bare)->properties,
            (json{{"value", "abc"}, {"hash_type", "md5"}, {"source", ""}}))
      << "empty tags, context and id are left out; source stays";
  // Kinds match exactly. Another case, a hyphen or an empty kind gives an error that quotes the
  // kind, not a node of some default type.
  for (std::string kind : {"IP", "Domain", "sha-256", ""}) {
    BrokerIndicator in{1, "", kind, "v", "", "", "", "", ""};
    auto got = tlpwhite::BrokerIndicatorToNodeProps(in);
    ASSERT_FALSE(got.ok()) << kind;
    EXPECT_EQ(got.error().Message(), "unsupported indicator kind \"" + kind + "\"");
  }
  // The fields are joined in a fixed order, and an empty one keeps its place: the missing tags
  // show as two bars in a row after the source. Both sides must build the same bytes, or the
  // signature does not verify.
  EXPECT_EQ(tlpwhite::SignedMessage({1, "i", "ip", "1.2.3.4", "s", "", "c|d", "", ""}), "i|ip|1.2.3.4|s||c|d");
}

TEST(TLPWhiteIndicator, DeltaAnswers) {
  // The answer carries a key the parser does not know, "extra", which must not make it fail.
  auto ok = tlpwhite::ParseDeltaResponse(
      R"({"indicators":[{"tx_id":7,"id":"a","kind":"ip","value":"1.1.1.1","source":"s","tags":"","context":"",)"
      R"("signature":"c2ln","created_at":"x","extra":1}],"count":1,"since_tx":0})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].tx_id, 7);
  EXPECT_EQ((*ok)[0].signature, "c2ln");
  // A null list means no indicators, the same as an empty one, and is no error.
  EXPECT_TRUE(tlpwhite::ParseDeltaResponse(R"({"indicators":null,"count":0})")->empty());
  // Types are not converted: a tx_id given as a string or a value given as a number fails the
  // whole answer, as does a list entry that is no object.
  for (std::string bad : {"", "[]", "{\"indicators\":{}}", R"({"indicators":[{"tx_id":"7"}]})",
                          R"({"indicators":[{"value":5}]})", R"({"indicators":[1]})"}) {
    EXPECT_FALSE(tlpwhite::ParseDeltaResponse(bad).ok()) << bad;
  }
}

// One fake broker serves the whole suite, while each test gets its own syncer and a new tenant.
// The base fixture supplies the database client and the context.
class TLPWhiteSync : public DataTest {
 protected:
  static void SetUpTestSuite() { broker_ = new FakeBroker(); }
  static void TearDownTestSuite() { delete broker_; }
  void SetUp() override {
    DataTest::SetUp();
    // The base SetUp can skip or fail the test. ASSERT and skip only leave the function they stand
    // in, so without this return the lines below would run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_->ready());
    (void)broker_->Control("reset", json::object());
    svc_.db = &client_;
    svc_.http = &http_;
    svc_.hub = &hub_;
    // The syncer is built after its services have been filled in. Its log lines are collected, so
    // tests can compare their text and order.
    syncer_ = std::make_unique<tlpwhite::Syncer>(svc_, [this](std::string_view l) { lines_.emplace_back(l); });
    tenant_ = Must(client_.Tenant().Create().SetName("acme").Save(ctx_))->ID;
  }
  // Sets what the broker offers. The keys sign, forge and signature in an entry steer its
  // signature: left out, one that does not verify, or the text given.
  void Load(const json& indicators) {
    (void)broker_->Control("tlpwhite/indicators", json{{"indicators", indicators}});
  }
  tlpwhite::PassResult Pass() {
    auto r = syncer_->RunOnce(ctx_, broker_->URL(), tenant_);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A failed pass yields -1 for both numbers, so the checks that follow in the caller fail too
    // and no missing value is read.
    return r.ok() ? *r : tlpwhite::PassResult{-1, -1};
  }
  // Reads the tenant from the database on each call, so a row kept from earlier can be compared
  // with the present one.
  std::shared_ptr<data::Tenant> Row() { return Must(client_.Tenant().Get(ctx_, tenant_)); }
  // Counts only this tenant's nodes, which matters where a test also creates nodes for another
  // tenant.
  std::vector<std::shared_ptr<data::GraphNode>> Nodes(const std::string& type) {
    return Must(client_.GraphNode().Query().Where({gn::TypeName.EQ(type), gn::Org.HasWith({data::tenant::ID(tenant_)})}).All(ctx_));
  }
  std::shared_ptr<data::GraphNode> Node(const std::string& type, const json& props, const Uuid& owner) {
    return Must(graph::CreateNodeRaw(ctx_, client_, type, "white", props, Uuid(), owner));
  }
  // How often the broker has been asked for the notary key since its counters were reset.
  int64_t Notaries() { return broker_->Control("tlpwhite/stats")["notary_fetches"].get<int64_t>(); }
  void Exec(const std::string& sql) { (void)client_.config().driver->Exec(ctx_, sql, {}).value(); }

  static FakeBroker* broker_;
  net::HttpClient http_;
  events::Hub hub_;
  Services svc_;
  // Declared after http_, hub_ and svc_, so it is destroyed before them.
  std::unique_ptr<tlpwhite::Syncer> syncer_;
  std::vector<std::string> lines_;
  Uuid tenant_;
};
FakeBroker* TLPWhiteSync::broker_ = nullptr;

TEST_P(TLPWhiteSync, APassOverEveryKindOfIndicator) {
  // A url node of the tenant that holds a domain inside its value.
  Node("nbi", {{"value", "http://held.example/x"}, {"indicator_type", "url"}}, tenant_);
  // Subscribed before the pass, so that the event published during it is not missed.
  auto [sub, unsubscribe] = hub_.Subscribe(tenant_);
  // The entries arrive out of order, with 9 in third place. Two can be stored, 3 and 9. The others
  // are an unsupported kind (4), a missing signature (5), a forged one (6), a value already held
  // (7) and a signature that does not decode (8).
  Load(json::array({
      {{"tx_id", 3}, {"id", "b-3"}, {"kind", "ip"}, {"value", "198.51.100.7"}, {"source", "feedA"}, {"tags", "scan"}},
      {{"tx_id", 4}, {"kind", "IP"}, {"value", "198.51.100.8"}, {"source", "feedA"}},
      {{"tx_id", 9}, {"kind", "sha256"}, {"value", "ab12"}, {"source", ""}, {"context", "dropper"}},
      {{"tx_id", 5}, {"kind", "domain"}, {"value", "unsigned.example"}, {"source", "feedB"}, {"sign", false}},
      {{"tx_id", 6}, {"kind", "domain"}, {"value", "forged.example"}, {"source", "feedB"}, {"forge", true}},
      {{"tx_id", 7}, {"kind", "domain"}, {"value", "held.example"}, {"source", "feedB"}},
      {{"tx_id", 8}, {"kind", "url"}, {"value", "http://bad-b64/"}, {"source", "feedB"}, {"signature", "%%%"}},
  }));
  tlpwhite::PassResult r = Pass();
  EXPECT_EQ(r.ingested, 2);
  EXPECT_EQ(r.last_tx, 9) << "the highest tx_id passed, not the last one received";

  auto row = Row();
  // The cursor and the running count are kept on the tenant row, where the next pass takes up from
  // them.
  EXPECT_EQ(row->TLPWhiteLastSyncTx, 9);
  EXPECT_EQ(row->TLPWhiteSyncCount, 2);
  EXPECT_FALSE(row->TLPWhiteLastSyncAt.IsZero());

  auto ip = Must(client_.GraphNode().Query().Where(gn::TypeName.EQ("nbi")).All(ctx_));
  ASSERT_EQ(ip.size(), 2u) << "the url node and the ip; the held domain made none";
  auto hbi = Nodes("hbi");
  ASSERT_EQ(hbi.size(), 1u);
  // Tags and id were not sent and are left out, while the empty source is stored.
  EXPECT_EQ(hbi[0]->Properties, (json{{"value", "ab12"}, {"hash_type", "sha256"}, {"source", ""}, {"context", "dropper"}}));
  EXPECT_EQ(hbi[0]->TLP, "white");
  EXPECT_EQ(hbi[0]->SourceSystem.String(), "tlp_white_syncer");
  EXPECT_TRUE(hbi[0]->SemanticLabel.empty());
  // Nodes made by the syncer have no creating user; the source system tells where they came from.
  EXPECT_FALSE(hbi[0]->FkGraphNodeCreatedBy());

  auto clusters = Nodes("cluster");
  ASSERT_EQ(clusters.size(), 1u);
  // The tenant had no cluster, so the pass made one. Later passes must find this node again and
  // not add another.
  EXPECT_EQ(clusters[0]->Properties,
            (json{{"name", "TLP WHITE \u2014 Platform Feed"},
                  {"description", "Auto-created: holds TLP WHITE indicators ingested from the platform OSINT feed."},
                  {"source", "platform_tlp_white_feed"}}));
  auto edges = Must(client_.GraphEdge().Query().Where(data::graphedge::TypeName.EQ("forms")).All(ctx_));
  ASSERT_EQ(edges.size(), 2u) << "one per created node";
  // Each edge points at the cluster. The held domain added no node and therefore no edge.
  for (const auto& e : edges) EXPECT_EQ(*e->FkGraphNodeInboundEdges(), clusters[0]->ID);

  // The lines follow tx_id, not arrival: 4, 5, 6, 8. The held domain logs nothing. The fourth line
  // ends in the decoder's own words, so it is compared with itself here and its prefix is checked
  // below. The last line counts three bad signatures: 5, 6 and 8.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[tlpwhite] upsert IP=198.51.100.8 failed: unsupported indicator kind \"IP\"",
                        "[tlpwhite] signature verification failed for domain=unsigned.example (source=feedB): "
                        "missing signature",
                        "[tlpwhite] signature verification failed for domain=forged.example (source=feedB): "
                        "signature verification failed",
                        lines_.size() > 3 ? lines_[3] : "",
                        "[tlpwhite] sync tick: ingested=2 skipped_invalid_sig=3",
                    }));
  EXPECT_TRUE(lines_[3].starts_with(
      "[tlpwhite] signature verification failed for url=http://bad-b64/ (source=feedB): decode signature: "))
      << lines_[3];

  // The pass publishes one event with the total, not one for each node; the second TryReceive
  // finds nothing.
  auto ev = sub->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "nodes_ingested");
  EXPECT_EQ(*ev->Data, (json{{"total_ingested", 2}, {"source", "tlp_white"}}));
  EXPECT_FALSE(sub->TryReceive());

  // Nothing new: the row is left as it is and no event is published.
  lines_.clear();
  // This pass starts from the stored cursor 9, so the broker has nothing newer to give. An idle
  // pass must not touch the row, not even its update time.
  r = Pass();
  EXPECT_EQ(r.ingested, 0);
  EXPECT_EQ(r.last_tx, 9);
  EXPECT_EQ(Row()->TLPWhiteLastSyncAt, row->TLPWhiteLastSyncAt);
  EXPECT_EQ(Row()->UpdatedAt, row->UpdatedAt);
  EXPECT_TRUE(lines_.empty());

  // A later indicator whose value is held: no node and no event, but the
  // cursor and the time move.
  Load(json::array({{{"tx_id", 12}, {"kind", "ip"}, {"value", "198.51.100.7"}, {"source", "feedC"}}}));
  r = Pass();
  EXPECT_EQ(r.ingested, 0);
  EXPECT_EQ(r.last_tx, 12);
  // The count is of nodes created, so an indicator that is already held leaves it at 2 although
  // the cursor moves to 12.
  EXPECT_EQ(Row()->TLPWhiteSyncCount, 2);
  EXPECT_NE(Row()->TLPWhiteLastSyncAt, row->TLPWhiteLastSyncAt);
  EXPECT_FALSE(sub->TryReceive());
  EXPECT_EQ(Nodes("cluster").size(), 1u) << "the cluster is found again, not made twice";
  unsubscribe();
}

TEST_P(TLPWhiteSync, TheValueMatchIsALiteralSubstringOfTheStoredText) {
  // The stored values hold what a pattern match or the JSON encoding would change: an underscore,
  // a percent sign, quotes, a backslash and mixed case.
  Node("nbi", {{"value", "a_b%c.example"}}, tenant_);
  Node("nbi", {{"value", "say \"hi\"\\now"}}, tenant_);
  Node("nbi", {{"value", "Mixed.Example"}}, tenant_);
  Node("hbi", {{"value", "ffff"}}, tenant_);
  const Uuid other = Must(client_.Tenant().Create().SetName("other").Save(ctx_))->ID;
  // The same type under another tenant must stay invisible to the lookup.
  Node("nbi", {{"value", "theirs.example"}}, other);
  struct Case {
    std::string type, value;
    bool found;
  };
  // A value counts as found when it occurs anywhere inside a stored one, so "Mixed" is found in
  // "Mixed.Example". The empty string, though contained in every text, must not be found, or an
  // indicator without a value would pass as already held.
  for (const Case& c : std::vector<Case>{{"nbi", "a_b%c.example", true},
                                         {"nbi", "axb%c.example", false},  // _ is no wildcard
                                         {"nbi", "a_b%", true},
                                         {"nbi", "a_bzc", false},          // nor is %
                                         {"nbi", "%", true},               // a literal % is held
                                         {"nbi", "say \"hi\"\\now", true}, // quotes and backslashes as stored
                                         {"nbi", "mixed.example", false},  // case counts on both databases
                                         {"nbi", "Mixed", true},
                                         {"nbi", "ffff", false},           // another type
                                         {"nbi", "theirs.example", false}, // another tenant
                                         {"nbi", "", false}}) {
    auto got = tlpwhite::NodeExistsForValue(ctx_, client_, c.type, c.value, tenant_);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.found) << c.type << " " << c.value;
  }
}

TEST_P(TLPWhiteSync, AFailedWriteHoldsTheCursorAndAnUnsupportedKindDoesNot) {
  // Makes the database itself refuse one particular node, so the write fails inside a pass that is
  // otherwise normal. PostgreSQL needs a trigger function for this, while the other database can
  // raise the error in the trigger body.
  if (pg()) {
    Exec("CREATE FUNCTION refuse_node() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF CAST(NEW.properties AS TEXT) LIKE '%refused.example%' THEN RAISE EXCEPTION 'refused'; END IF; "
         "RETURN NEW; END $$");
    Exec("CREATE TRIGGER refuse_node BEFORE INSERT ON graph_nodes FOR EACH ROW EXECUTE FUNCTION refuse_node()");
  } else {
    Exec("CREATE TRIGGER refuse_node BEFORE INSERT ON graph_nodes WHEN NEW.properties LIKE '%refused.example%' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  Load(json::array({
      {{"tx_id", 1}, {"kind", "domain"}, {"value", "one.example"}},
      {{"tx_id", 2}, {"kind", "domain"}, {"value", "refused.example"}},
      {{"tx_id", 3}, {"kind", "domain"}, {"value", "three.example"}},
      {{"tx_id", 4}, {"kind", "Domain"}, {"value", "four.example"}},
  }));
  tlpwhite::PassResult r = Pass();
  // The failure does not end the pass: one.example and three.example are both stored.
  EXPECT_EQ(r.ingested, 2);
  // The cursor stays just below the first failed write, although 3 was stored after it. Moving it
  // on to 3 or 4 would mean that 2 is never asked for again.
  EXPECT_EQ(r.last_tx, 1) << "below the failed write";
  EXPECT_EQ(Row()->TLPWhiteLastSyncTx, 1);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].starts_with("[tlpwhite] upsert domain=refused.example failed: create node: ")) << lines_[0];

  // Removing a trigger needs the table name on PostgreSQL but not on the other database.
  Exec(pg() ? "DROP TRIGGER refuse_node ON graph_nodes" : "DROP TRIGGER refuse_node");
  // From cursor 1 the broker sends 2, 3 and 4 again. 2 is now created, 3 is found by its value and
  // 4 is passed over, so repeating a stored indicator does no harm.
  r = Pass();
  EXPECT_EQ(r.ingested, 1) << "the refused one now; three.example is held already";
  EXPECT_EQ(r.last_tx, 4) << "the unsupported kind is passed over";
  // Two nodes from the first pass and one from this one.
  EXPECT_EQ(Row()->TLPWhiteSyncCount, 3);
  EXPECT_EQ(Nodes("nbi").size(), 3u);
}

TEST_P(TLPWhiteSync, AKeptNotaryKeyThatFailsIsFetchedOnceMore) {
  Load(json::array({{{"tx_id", 1}, {"kind", "ip"}, {"value", "192.0.2.1"}}}));
  EXPECT_EQ(Pass().ingested, 1);
  // The first pass had no key yet and fetched it once.
  EXPECT_EQ(Notaries(), 1);
  EXPECT_EQ(Pass().ingested, 0);
  EXPECT_EQ(Notaries(), 1) << "kept";

  (void)broker_->Control("tlpwhite/notary", json::object());
  // These are signed after the broker has changed its key. Indicator 2 fails with the kept key and
  // causes the one new fetch, but is forged and fails again. Indicator 3 verifies with the new
  // key, and 4 fails without another fetch.
  Load(json::array({
      {{"tx_id", 2}, {"kind", "ip"}, {"value", "192.0.2.2"}, {"forge", true}},
      {{"tx_id", 3}, {"kind", "ip"}, {"value", "192.0.2.3"}},
      {{"tx_id", 4}, {"kind", "ip"}, {"value", "192.0.2.4"}, {"forge", true}},
  }));
  tlpwhite::PassResult r = Pass();
  EXPECT_EQ(r.ingested, 1) << "signed by the new key";
  // A bad signature does not hold the cursor back as a failed write does: the pass moves beyond 2
  // and 4.
  EXPECT_EQ(r.last_tx, 4);
  EXPECT_EQ(Notaries(), 2) << "fetched once more in the pass, not once per bad signature";
}

TEST_P(TLPWhiteSync, FailedPassesWriteNothing) {
  // A good indicator is on offer, so the empty database at the end is due to the failures and not
  // to an empty feed.
  Load(json::array({{{"tx_id", 1}, {"kind", "ip"}, {"value", "192.0.2.1"}}}));
  broker_->Override("/tlp-white/delta", 404, 0, "no such feed");
  auto r = syncer_->RunOnce(ctx_, broker_->URL(), tenant_);
  ASSERT_FALSE(r.ok());
  // The broker's status and the body of its answer both go into the error.
  EXPECT_EQ(r.error().Message(), "broker returned 404: no such feed");
  broker_->Override("/tlp-white/delta", 200, 0, "{\"indicators\":5}");
  r = syncer_->RunOnce(ctx_, broker_->URL(), tenant_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "parse response: indicators is not a list");
  // No tenant has this new id, so the pass fails when it loads the row.
  r = syncer_->RunOnce(ctx_, broker_->URL(), Uuid::New());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("load tenant: ")) << r.error().Message();
  // After three failed passes the cursor is still 0 and the time unset, so the next good pass
  // misses nothing.
  EXPECT_EQ(Row()->TLPWhiteLastSyncTx, 0);
  EXPECT_TRUE(Row()->TLPWhiteLastSyncAt.IsZero());
  EXPECT_EQ(Must(client_.GraphNode().Query().Count(ctx_)), 0);
}

TEST_P(TLPWhiteSync, TwoPassesOfOneTenantTakeTurns) {
  json batch = json::array();
  for (int i = 1; i <= 40; ++i) {
    batch.push_back({{"tx_id", i}, {"kind", "domain"}, {"value", "turn-" + std::to_string(i) + ".example"}});
  }
  Load(batch);
  // Two passes at once over the same answer: one creates, the other finds.
  std::vector<tlpwhite::PassResult> got(2);
  // Each thread writes its own element of a vector that already has its full size, and the results
  // are read only after join, so no lock is needed here.
  std::thread other([&] { got[1] = Pass(); });
  got[0] = Pass();
  other.join();
  // Which pass creates the nodes is left open; only the sum is fixed. Without turns, both could
  // look for a value before either had stored it.
  EXPECT_EQ(got[0].ingested + got[1].ingested, 40);
  // Both passes report 40, including one that created nothing because the other had been first.
  EXPECT_EQ(got[0].last_tx, 40);
  EXPECT_EQ(got[1].last_tx, 40);
  EXPECT_EQ(Nodes("nbi").size(), 40u) << "no value twice";
  EXPECT_EQ(Nodes("cluster").size(), 1u);
  EXPECT_EQ(Row()->TLPWhiteSyncCount, 40) << "the later update counts on the earlier one";
}

TEST_P(TLPWhiteSync, GraphSyncFromThePlatformTenant) {
  // No tenant named "zell" exists yet, so the platform tenant cannot be found and the sync fails.
  auto missing = syncer_->GraphSync(ctx_, 90, tenant_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("finding platform tenant: querying zell platform tenant: "))
      << missing.error().Message();

  const Uuid zell = Must(client_.Tenant().Create().SetName("zell").Save(ctx_))->ID;
  // Source and target would be the same tenant, which is refused before anything is copied.
  auto self = syncer_->GraphSync(ctx_, 90, zell);
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().Message(), "platform tenant cannot sync to itself");

  Node("nbi", {{"value", "new.example"}, {"indicator_type", "domain"}}, zell);
  // A node without a value has nothing to match on and is copied, like the one below whose value
  // is a number.
  Node("cluster", {{"name", "no value"}}, zell);
  Node("hbi", {{"value", 42}}, zell);  // not a string value: copied
  Node("nbi", {{"value", "held.example"}}, zell);
  // This url contains held.example, so the platform's node of that value counts as held and is
  // skipped.
  Node("nbi", {{"value", "http://held.example/a"}}, tenant_);
  // Only the TLP level sets this node apart; amber must not leave the platform tenant.
  Must(client_.GraphNode().Create().SetTypeName("nbi").SetTLP("amber").SetOrgID(zell)
           .SetProperties(json{{"value", "amber.example"}}).Save(ctx_));
  // Created 91 days ago, one day beyond the 90 passed to GraphSync. The offset is in nanoseconds,
  // and the LL suffix keeps the product in 64 bits.
  Must(client_.GraphNode().Create().SetTypeName("nbi").SetTLP("white").SetOrgID(zell)
           .SetProperties(json{{"value", "old.example"}}).SetCreatedAt(Time::Now().Add(-91LL * 86400 * 1000000000LL))
           .Save(ctx_));

  auto first = syncer_->GraphSync(ctx_, 90, tenant_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The total of 4 is new.example, the cluster, the value 42 and held.example. One is skipped and
  // three are copied. The amber and the 91-day-old node are not even counted.
  EXPECT_EQ(tlpwhite::GraphSyncJSON(*first).dump(), R"({"synced":3,"skipped":1,"total":4})");
  // The source system separates the copies from the node the tenant already had.
  auto copied = Must(client_.GraphNode().Query().Where({gn::Org.HasWith({data::tenant::ID(tenant_)}),
                                                         gn::SourceSystemField.EQ(gn::SourceSystemTLPWhiteSyncer)}).All(ctx_));
  ASSERT_EQ(copied.size(), 3u);
  for (const auto& n : copied) {
    EXPECT_EQ(n->TLP, "white");
    EXPECT_FALSE(n->FkGraphNodeCreatedBy());
  }
  // Unlike a feed pass, the graph sync does not tie its nodes to a cluster with edges.
  EXPECT_EQ(Must(client_.GraphEdge().Query().Count(ctx_)), 0) << "nodes only";
  auto row = Row();
  EXPECT_EQ(row->TLPWhiteGraphSyncCount, 3);
  EXPECT_FALSE(row->TLPWhiteGraphLastSyncAt.IsZero());

  // The next sync considers only nodes created since the first one ended.
  Node("nbi", {{"value", "later.example"}}, zell);
  // The window is still 90 days, but the time of the first sync is the later limit, so the four
  // nodes seen before are not counted as skipped again.
  auto second = syncer_->GraphSync(ctx_, 90, tenant_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(tlpwhite::GraphSyncJSON(*second).dump(), R"({"synced":1,"skipped":0,"total":1})");
  // The count adds up over the syncs: 3 and then 1.
  EXPECT_EQ(Row()->TLPWhiteGraphSyncCount, 4);
}

// The TEST_P cases above run only once they are instantiated; this does so for the databases that
// pg() tells apart.
NQ_DATA_BACKENDS(TLPWhiteSync);

}  // namespace
}  // namespace nq
