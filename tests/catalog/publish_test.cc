// Publishing to the broker's catalog: catalog ids from names, the signed
// ingest and every answer of the broker told apart, and the row a publish
// leaves behind, against the fake broker that checks the signature.
#include "catalog/publish.h"
#include "catalog/sync.h"
#include "data/gen/community_graph_schema.h"
#include "federation/crypto.h"
#include "federation/instance.h"
#include "broker_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nq::schemacatalog {
namespace {

using nlohmann::json;
namespace cgs = data::communitygraphschema;

// Publishes schemas over HTTP to a fake broker and checks both what arrived there and what came
// back. The fixture registers a fresh tenant and key with the broker, then fills one Publisher
// with all that a send needs; tests that want a variation copy it and change a field. The broker's
// behaviour is switched through Control and Override, and such a switch stays on until it is
// undone, so the order of steps inside a test matters.
const char* kSignatureRefused = "broker rejected the signature (401) \u2014 is this install registered with the broker PKI?";

// Well-known names have ids of their own: "MITRE ATT&CK" gives "attack", not "mitreattck". Others
// keep only ASCII letters and digits, in lower case, so "Ünïcode ß 9" becomes "ncode9" and "---"
// leaves nothing.
TEST(CatalogIDs, FromNames) {
  struct Case {
    std::string name, id;
  } cases[] = {
      {"MITRE ATT&CK", "attack"}, {"Incident Response", "ir"}, {"VERIS", "veris"},
      {"My Schema-2", "myschema2"}, {"veris", "veris"}, {"Ünïcode ß 9", "ncode9"}, {"---", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CatalogIDForName(c.name), c.id) << c.name;
}

class PublishTest : public testing::BrokerDataTest {
 protected:
  void SetUp() override {
    BrokerDataTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // tested here before the broker is used.
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = fedcrypto::Ed25519Key::Generate().value();
    tenant_ = Uuid::New().String();
    broker_->Control("trust", {{"tenant_id", tenant_}, {"public_key_hex", Hex(fedcrypto::View(key_->Public()))}});
    // Separate from the trust entry: that one lets the signature verify, this one lets the tenant
    // publish.
    broker_->Control("catalog/publisher", {{"tenant_id", tenant_}});
    // These are plain pointers to the fixture's members, so copies of p_ are good only while the
    // test runs.
    p_.db = &client_;
    p_.http = &http_;
    p_.broker_url = broker_->URL();
    p_.tenant_id = tenant_;
    p_.signing_key = key_;
  }
  // The unsigned loop variable keeps bytes above 0x7f from becoming negative indexes. 0xAB gives
  // 'a' from the high four bits and 'b' from the low four.
  static std::string Hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
    return out;
  }
  Error SendOne(const Publisher& p) {
    return Send(ctx_, p, "veris", 1, "VERIS", "d", json::object(), false);
  }

  std::shared_ptr<const fedcrypto::Ed25519Key> key_;
  std::string tenant_;
  Publisher p_;
};

TEST_P(PublishTest, TheBrokersAnswersToAnIngest) {
  // An Error converts to true when it holds a failure, so false means the send succeeded.
  ASSERT_FALSE(SendOne(p_));
  auto reqs = broker_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/catalog/schemas/ingest");
  EXPECT_TRUE(reqs[0]["verified"].get<bool>());
  EXPECT_EQ(reqs[0]["body"],
            R"({"catalog_id":"veris","revision":1,"name":"VERIS","description":"d","type_definitions":{},"withdrawn":false})");
  auto entries = broker_->Control("catalog/entries");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["type_definitions"], "{}");

  // The tenant stays the same and only the key differs, so the broker checks the signature against
  // the registered key and refuses it.
  Publisher stranger = p_;
  stranger.signing_key = fedcrypto::Ed25519Key::Generate().value();
  EXPECT_EQ(SendOne(stranger).Message(), kSignatureRefused) << "a signature the registered key refuses";

  // The right to publish moves to another tenant while the signature stays valid, which separates
  // this refusal from the one above.
  broker_->Control("catalog/publisher", {{"tenant_id", Uuid::New().String()}});
  EXPECT_TRUE(SendOne(p_).Is(ErrNotCatalogPublisher())) << "403";
  // Given back before the next case: 403 and 503 map to the same error, so a leftover 403 would
  // pass for the 503.
  broker_->Control("catalog/publisher", {{"tenant_id", tenant_}});
  broker_->Control("catalog/unavailable", {{"on", true}});
  EXPECT_TRUE(SendOne(p_).Is(ErrNotCatalogPublisher())) << "503";
  broker_->Control("catalog/unavailable", {{"on", false}});
  broker_->Override("/catalog/schemas/ingest", 500, 0, "boom");
  EXPECT_EQ(SendOne(p_).Message(), "broker returned 500: boom");

  Publisher no_key = p_;
  no_key.signing_key = nullptr;
  EXPECT_EQ(SendOne(no_key).Message(), "sign: brokerauth: nil signing key");
  Publisher no_broker = p_;
  no_broker.broker_url = "";
  EXPECT_EQ(SendOne(no_broker).Message(), "no broker configured");
}

TEST_P(PublishTest, EachPublishSendsTheNextRevisionAndMakesACatalogRow) {
  // The row starts without a catalog id; publishing derives "myschema2" from the name and begins
  // at revision 1.
  auto row = Must(client_.CommunityGraphSchema().Create().SetName("My Schema-2").SetDescription("mine").Save(ctx_));
  auto published = PublishRow(ctx_, p_, row.get(), false);
  ASSERT_TRUE(published.ok()) << published.error().Message();
  EXPECT_EQ((*published)->Origin, cgs::OriginZell);
  EXPECT_EQ((*published)->CatalogID, "myschema2");
  EXPECT_EQ((*published)->CatalogRevision, 1);
  EXPECT_TRUE((*published)->Published);
  EXPECT_TRUE((*published)->Signature.empty());

  // Passes the row returned by the first publish, which carries revision 1. A withdrawal takes a
  // revision too, hence 2.
  auto withdrawn = PublishRow(ctx_, p_, published->get(), true);
  ASSERT_TRUE(withdrawn.ok()) << withdrawn.error().Message();
  EXPECT_EQ((*withdrawn)->CatalogRevision, 2);
  EXPECT_FALSE((*withdrawn)->Published);
  auto entries = broker_->Control("catalog/entries");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["catalog_id"], "myschema2");
  EXPECT_EQ(entries[1]["revision"], 2);
  EXPECT_EQ(entries[1]["withdrawn"], true);

  // A refused ingest leaves the row as it was.
  broker_->Override("/catalog/schemas/ingest", 503);
  EXPECT_TRUE(PublishRow(ctx_, p_, withdrawn->get(), false).error().Is(ErrNotCatalogPublisher()));
  // Read again from the database: the refused attempt must not have stored a higher revision.
  EXPECT_EQ(Must(client_.CommunityGraphSchema().Get(ctx_, row->ID))->CatalogRevision, 2);

  // No letter or digit survives from "***", so the derived id is empty and the publish ends in an
  // error.
  auto nameless = Must(client_.CommunityGraphSchema().Create().SetName("***").Save(ctx_));
  EXPECT_EQ(PublishRow(ctx_, p_, nameless.get(), false).error().Message(), "schema \"***\" has no usable catalog id");
  EXPECT_EQ(PublishRow(ctx_, p_, nullptr, false).error().Message(), "nil schema row");
}

NQ_DATA_BACKENDS(PublishTest);

TEST(PrimaryTenant, TheIdentitysTenantAsText) {
  federation::InstanceIdentity identity;
  // A null identity and one whose tenant was never set give the same error.
  for (const federation::InstanceIdentity* i : {static_cast<const federation::InstanceIdentity*>(nullptr), static_cast<const federation::InstanceIdentity*>(&identity)})
    EXPECT_EQ(PrimaryTenantID(i).error().Message(), "primary tenant not resolved; identity not initialised");
  const Uuid tenant = Uuid::New();
  identity.SetTenant(tenant);
  EXPECT_EQ(PrimaryTenantID(&identity).value(), tenant.String());
}

}  // namespace
}  // namespace nq::schemacatalog
