// The community schema catalog between two real installations on one fake
// broker, on each database: A, the catalog publisher, sends its rows as signed
// revisions; B pulls them at each start of its syncer, adopts its own untouched
// template, refuses an entry altered after signing, and keeps catalog rows
// read-only; A's answers for every refusal of the broker.
#include "e2e_session.h"
#include "support/fake_broker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;
using testsupport::FakeBroker;

const std::string kBase = "/api/v1/admin/graph/schemas/";
const std::string kCatalogOwned =
    "this schema is published by the Zell catalog and is managed by the catalog sync; edit it upstream or adopt it "
    "into your org first";

// A valid Ed25519 public key that is none of the installations'.
const std::string kOtherKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The date and time to the second that lead the first line of `log` holding
// `text`, as seconds of the wall clock; -1 when there is none.
int64_t StampOf(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::tm tm{};
  if (!strptime(log.substr(start, 19).c_str(), "%Y/%m/%d %H:%M:%S", &tm)) return -1;
  return timegm(&tm);
}

std::string PrimaryTenant(const BackendServer& s) {
  return s.Sql("SELECT id FROM tenants WHERE signing_public_key IS NOT NULL");
}

// Two installations on one broker: A publishes the catalog, B subscribes.
class CatalogSyncE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.ready());
    const std::string broker = "--broker-url=" + broker_.URL();
    a_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test", broker, "--catalog-publisher"});
    ASSERT_TRUE(a_->ready()) << a_->process().Stderr();
    // B runs in a zone far from UTC (UTC+14), where a line stamped in UTC
    // stands out among the others.
    b_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test", broker},
                                         Env{{"TZ", "XYZ-14"}});
    ASSERT_TRUE(b_->ready()) << b_->process().Stderr();
    a_tenant_ = PrimaryTenant(*a_);
    ASSERT_EQ(a_tenant_.size(), 36u) << a_tenant_;
    ASSERT_NE(a_tenant_, PrimaryTenant(*b_));
    ASSERT_TRUE(Eventually([&] { return Registered(a_tenant_); })) << "A registers its keys at start";
    broker_.Control("catalog/publisher", {{"tenant_id", a_tenant_}});
    ha_ = SignIn(*a_);
    hb_ = SignIn(*b_);
  }
  bool Registered(const std::string& tenant) const {
    for (const auto& r : broker_.Requests())
      if (r["path"] == "/pki/register" && r["verified"] == true && r["headers"].value("X-NQ-Tenant", "") == tenant)
        return true;
    return false;
  }
  static std::string RowID(const BackendServer& s, const std::string& name) {
    return s.Sql("SELECT id FROM community_graph_schemas WHERE name = '" + name + "' ORDER BY origin");
  }
  static json Call(const BackendServer& s, const probe::Headers& h, const std::string& method, const std::string& path,
                   int want, const std::string& body = "") {
    probe::Reply r = s.Do(method, kBase + path, h, body);
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Restarts B, whose syncer passes at once, and waits for that pass's line.
  std::string SyncB(const std::string& line) {
    EXPECT_TRUE(b_->Restart()) << b_->process().Stderr();
    EXPECT_TRUE(Eventually([&] { return b_->process().Stderr().find(line) != std::string::npos; }))
        << b_->process().Stderr();
    hb_ = SignIn(*b_);
    return b_->process().Stderr();
  }

  FakeBroker broker_;
  std::unique_ptr<BackendServer> a_, b_;
  std::string a_tenant_;
  probe::Headers ha_, hb_;
};

TEST_P(CatalogSyncE2E, APublishesBAppliesWithdrawsAndRefusesAlteredEntries) {
  EXPECT_NE(a_->process().Stderr().find("[-] schema-catalog syncer: skipped (this install publishes the catalog)"),
            std::string::npos);
  EXPECT_NE(b_->process().Stderr().find("[-] schema-catalog syncer: starting (interval 1h0m0s)"), std::string::npos);

  const std::string b_veris = RowID(*b_, "VERIS");
  json pub = Call(*a_, ha_, "POST", RowID(*a_, "VERIS") + "/publish/", 200);
  EXPECT_EQ(pub["origin"], "zell");
  EXPECT_EQ(pub["catalog_id"], "veris");
  EXPECT_EQ(pub["catalog_revision"], 1);
  EXPECT_EQ(pub["published"], true);
  EXPECT_EQ(pub["distributed"], true);
  EXPECT_FALSE(pub.contains("distribution_error"));
  json mine = Call(*a_, ha_, "POST", "", 201, R"({"name":"My Schema-2","description":"ours"})");
  json mine_pub = Call(*a_, ha_, "POST", mine["id"].get<std::string>() + "/publish/", 200);
  EXPECT_EQ(mine_pub["catalog_id"], "myschema2");
  EXPECT_EQ(mine_pub["distributed"], true);
  auto entries = broker_.Control("catalog/entries");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["catalog_id"], "veris");
  EXPECT_EQ(entries[0]["revision"], 1);
  EXPECT_EQ(entries[0]["withdrawn"], false);
  const int64_t tx2 = entries[1]["tx_id"];

  SyncB("[-] schema-catalog sync: applied=2 withdrawn=0 skipped=0 last_tx=" + std::to_string(tx2));
  json veris = Call(*b_, hb_, "GET", b_veris + "/", 200);
  EXPECT_EQ(veris["origin"], "zell") << "B's own untouched template became the catalog row";
  EXPECT_EQ(veris["published"], true);
  EXPECT_EQ(veris["catalog_revision"], 1);
  EXPECT_FALSE(veris.value("signature", "").empty());
  EXPECT_EQ(b_->Sql("SELECT count(*) FROM community_graph_schemas WHERE name = 'VERIS'"), "1");
  const json b_veris_defs = veris["type_definitions"];
  EXPECT_FALSE(b_veris_defs["nodes"].empty());
  EXPECT_EQ(b_->Sql("SELECT origin || ' ' || catalog_id || ' ' || description FROM community_graph_schemas WHERE "
                    "name = 'My Schema-2'"),
            "zell myschema2 ours");
  EXPECT_EQ(b_->Sql("SELECT schema_catalog_last_sync_tx FROM tenants WHERE id = '" + PrimaryTenant(*b_) + "'"),
            std::to_string(tx2));

  // Catalog rows are read-only on B, while its local flag may still change.
  probe::Reply put = b_->Do("PUT", kBase + b_veris + "/", hb_, R"({"name":"v"})");
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(ErrorText(put), kCatalogOwned);
  probe::Reply del = b_->Do("DELETE", kBase + b_veris + "/", hb_);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(ErrorText(del), kCatalogOwned);
  json b_pub = Call(*b_, hb_, "POST", b_veris + "/publish/", 200);
  EXPECT_EQ(b_pub["distributed"], false);
  EXPECT_FALSE(b_pub.contains("distribution_error"));

  // A withdraws VERIS and publishes a schema whose entry is then altered.
  json unpub = Call(*a_, ha_, "POST", RowID(*a_, "VERIS") + "/unpublish/", 200);
  EXPECT_EQ(unpub["catalog_revision"], 2);
  EXPECT_EQ(unpub["distributed"], true);
  EXPECT_FALSE(unpub.contains("published"));
  json altered = Call(*a_, ha_, "POST", "", 201, R"({"name":"Altered One"})");
  Call(*a_, ha_, "POST", altered["id"].get<std::string>() + "/publish/", 200);
  broker_.Control("catalog/alter", {{"catalog_id", "alteredone"}, {"revision", 1}, {"set", {{"description", "x"}}}});
  entries = broker_.Control("catalog/entries");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2]["withdrawn"], true);

  const std::string done = "[-] schema-catalog sync: applied=1 withdrawn=1 skipped=1 last_tx=" +
                           std::to_string(entries[3]["tx_id"].get<int64_t>());
  const std::string log = SyncB(done);
  const std::string rejected = "[schemacatalog] REJECTED \"alteredone\" rev 1: signature verification failed";
  EXPECT_NE(log.find(rejected), std::string::npos) << log;
  // The plain line carries the date and time to the second in the same zone
  // as the levelled lines around it.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[schemacatalog\] REJECTED)")))
      << log;
  const int64_t plain = StampOf(log, rejected), levelled = StampOf(log, done);
  ASSERT_GT(plain, 0) << log;
  ASSERT_GT(levelled, 0) << log;
  EXPECT_LE(std::abs(levelled - plain), 60) << log;
  EXPECT_EQ(b_->Sql("SELECT count(*) FROM community_graph_schemas WHERE name = 'Altered One'"), "0");
  veris = Call(*b_, hb_, "GET", b_veris + "/", 200);
  EXPECT_FALSE(veris.contains("published"));
  EXPECT_EQ(veris["catalog_revision"], 2);
  EXPECT_EQ(veris["type_definitions"], b_veris_defs) << "a withdrawal keeps the definitions";
}

// A's publish answers when the broker does not take the revision: the local
// flag is stored all the same and the answer says why nothing went out.
TEST_P(CatalogSyncE2E, ThePublishersAnswersForEveryRefusal) {
  const std::string id = RowID(*a_, "Kill Chain");
  const std::string refused =
      "the broker refused this install as the catalog publisher \u2014 check --catalog-publisher here against "
      "--platform-tenant-id on the broker";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"403", [&] { broker_.Control("catalog/publisher", {{"tenant_id", "someone-else"}}); }, refused},
      {"503",
       [&] {
         broker_.Control("catalog/publisher", {{"tenant_id", a_tenant_}});
         broker_.Control("catalog/unavailable", {{"on", true}});
       },
       refused},
      {"500",
       [&] {
         broker_.Control("catalog/unavailable", {{"on", false}});
         broker_.Override("/catalog/schemas/ingest", 500, 0, "{\"error\":\"boom\"}");
       },
       "broker returned 500: {\"error\":\"boom\"}"},
      // The broker now holds another key for A: A's signature fails.
      {"401",
       [&] {
         broker_.Control("override", {{"path", "/catalog/schemas/ingest"}});
         broker_.Control("trust", {{"tenant_id", a_tenant_}, {"public_key_hex", kOtherKey}});
       },
       "broker rejected the signature (401) \u2014 is this install registered with the broker PKI?"},
  };
  bool published = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    published = !published;
    json r = Call(*a_, ha_, "POST", id + (published ? "/publish/" : "/unpublish/"), 200);
    EXPECT_EQ(r["distributed"], false);
    EXPECT_EQ(r.value("distribution_error", ""), c.error);
    EXPECT_EQ(r.value("published", false), published);
    EXPECT_EQ(r.value("origin", ""), "local") << "nothing went out";
  }
  EXPECT_TRUE(broker_.Control("catalog/entries").empty());
}

// A publisher with no broker to send to still stores the local flag.
class CatalogPublisherAloneE2E : public BackendTest {};

TEST_P(CatalogPublisherAloneE2E, WithoutABrokerNothingIsDistributed) {
  BackendServer s(GetParam(), {"--test", "--catalog-publisher"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  EXPECT_EQ(s.process().Stderr().find("schema-catalog syncer"), std::string::npos) << "no broker: no syncer line";
  const auto h = SignIn(s);
  probe::Reply made = s.Do("POST", kBase, h, R"({"name":"***"})");
  ASSERT_EQ(made.status, 201) << made.body;
  struct Case {
    std::string id, error;
  } cases[] = {
      {s.Sql("SELECT id FROM community_graph_schemas WHERE name = 'VERIS'"), "no broker configured"},
      {json::parse(made.body)["id"], "schema \"***\" has no usable catalog id"},
  };
  for (const auto& c : cases) {
    probe::Reply r = s.Do("POST", kBase + c.id + "/publish/", h);
    ASSERT_EQ(r.status, 200) << r.body;
    json out = json::parse(r.body);
    EXPECT_EQ(out["published"], true);
    EXPECT_EQ(out["distributed"], false);
    EXPECT_EQ(out.value("distribution_error", ""), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CatalogPublisherAloneE2E, ::testing::Values("sqlite", "postgres"));

INSTANTIATE_TEST_SUITE_P(Backends, CatalogSyncE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
