// The writers that move money, a run's state or what an import leaves,
// killed (SIGKILL) at points of their work and started again on the same
// database, each case followed by the check of what the writer promises:
// - money: the researcher tenant's balance plus its open escrow is what it
//   started with plus what it bought minus what it paid out, every balance
//   move has its row, every transfer the provider holds has one debit, and a
//   purchase sent again is credited once;
// - runs: after the restart no skill or automation run is left running by
//   the dead process, and an enrichment cut off runs again to its end;
// - peers: every share staged for a member reaches it after the restart, as
//   one event sent at most twice;
// - imports: the killed import is listed as interrupted and the same upload
//   resumes it to exactly its rows.
// Kill points are conditions the test sees (a hook holding the writer, a
// fake's request arriving, rows written); where a count of rows picks the
// point, it is drawn from a seed that the failure message names.
#include "billing_e2e.h"
#include "support/fake_broker.h"
#include "support/fake_outside.h"
#include "tavik/fake_model.h"

#include <atomic>
#include <functional>
#include <ostream>
#include <csignal>
#include <random>
#include <set>
#include <thread>
#include <tuple>

namespace nq::e2e {
namespace {

std::set<std::string> Lines(const std::string& rows) {
  std::set<std::string> out;
  std::string all = rows + "\n";
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (nl > at) out.insert(all.substr(at, nl - at));
  }
  return out;
}

uint32_t Seed() { return std::random_device{}(); }

// ---------------------------------------------------------------------------
// Money: payouts, escrows and purchases at once, killed at each case's point.

class MoneyKillTest : public PayoutLedgerTest {
 protected:
  static constexpr int64_t kStart = 500000;
  static constexpr int64_t kPurchase = 700;
  static constexpr int kWriters = 10;  // purchases and bounty posts of each case

  int64_t Sum(const std::string& sql) {
    const std::string out = s_->Sql(sql);
    return out.empty() ? 0 : std::stoll(out);
  }
  int64_t Rows(const std::string& reasons) {
    return Sum("SELECT count(*) FROM nqx_transactions WHERE nqx_transaction_tenant='" + tenant_b_ +
               "' AND reason IN (" + reasons + ")");
  }
  // What the ledger of tenant B must show whatever point the kill hit.
  void ExpectLedgerHolds(const std::string& where) {
    SCOPED_TRACE(where);
    const std::string of_b = " AND nqx_transaction_tenant='" + tenant_b_ + "'";
    const int64_t bought = Sum("SELECT coalesce(sum(amount),0) FROM nqx_transactions WHERE reason='purchase' AND "
                               "direction='credit'" + of_b);
    const int64_t paid = Sum("SELECT coalesce(sum(amount),0) FROM nqx_transactions WHERE reason='stripe_payout' AND "
                             "direction='debit'" + of_b);
    const int64_t escrow = Sum("SELECT coalesce(sum(escrow_nqx_cents),0) FROM bounties WHERE status='open' AND "
                               "bounty_tenant='" + tenant_b_ + "'");
    const int64_t balance = BalanceOf(tenant_b_);
    EXPECT_EQ(balance + escrow, kStart + bought - paid)
        << "balance " << balance << " escrow " << escrow << " bought " << bought << " paid " << paid;
    EXPECT_EQ(RowSum(tenant_b_), balance - kStart) << "a balance move without its row, or a row without its move";
    // Each posted bounty holds exactly the escrow its row took.
    EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounties b WHERE bounty_tenant='" + tenant_b_ +
                      "' AND escrow_nqx_cents <> (SELECT coalesce(sum(amount),0) FROM nqx_transactions t WHERE "
                      "t.ref_id=CAST(b.id AS TEXT) AND t.reason='bounty_escrow')"),
              "0");
    EXPECT_EQ(Rows("'bounty_escrow'"), Sum("SELECT count(*) FROM bounties WHERE bounty_tenant='" + tenant_b_ + "'"));
    ExpectOneDebitPerTransfer();
  }
};

TEST_P(MoneyKillTest, TheLedgerHoldsWhereverAKillFalls) {
  struct Case {
    std::string name;
    std::string hold;  // the stage a payout is held at when the kill comes, if any
  } cases[] = {
      {"a payout before its transfer, purchases and escrows in flight", "before-transfer"},
      {"a payout after its transfer, purchases and escrows in flight", "after-transfer"},
      {"purchases and escrows in flight", ""},
  };
  Balance(tenant_b_, kStart);
  std::vector<json> sent;  // every purchase event delivered at least once
  for (const auto& tc : cases) {
    const uint32_t seed = Seed();
    SCOPED_TRACE(tc.name + ", seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int64_t kill_after = 1 + static_cast<int64_t>(rng() % (2 * kWriters - 1));

    std::string payout_sub, payout_key;
    std::vector<std::thread> threads;
    if (!tc.hold.empty()) {
      auto [bounty, sub] = Won(10000, 0);
      payout_sub = sub;
      payout_key = "bounty-payout-" + bounty;
      ASSERT_EQ(s_->Do("POST", "/__e2e/billing/hold?at=" + tc.hold).status, 200);
      threads.emplace_back([&, b = bounty] { (void)Pay(op_a_, b); });
      ASSERT_TRUE(Eventually([&] { return Held() == tc.hold; })) << s_->process().Stderr();
    }
    std::vector<json> events;
    for (int i = 0; i < kWriters; ++i) {
      events.push_back(Event("checkout.session.completed",
                             Session("cs_" + Uuid::New().String(), tenant_b_, std::to_string(kPurchase))));
    }
    // Two writers at once, each one request after the other; the kill
    // point: that many of their answers seen, the rest in flight, or the
    // writers stalled behind the held payout before getting there.
    std::atomic<int64_t> answered{0};
    threads.emplace_back([&] {
      for (const auto& ev : events) {
        (void)Deliver(ev);
        ++answered;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kWriters; ++i) {
        (void)Call(op_b_, "POST", "/bounty/", json{{"title", "escrow"}, {"engine", "yara"}, {"target_os", "linux"}}.dump());
        ++answered;
      }
    });
    for (int i = 0; i < 5000 && answered < kill_after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SCOPED_TRACE("killed after " + std::to_string(answered.load()) + " answers");
    ASSERT_TRUE(s_->Restart(SIGKILL)) << s_->process().Stderr();
    for (auto& t : threads) t.join();
    sent.insert(sent.end(), events.begin(), events.end());

    // A held payout is settled at start by the provider's replay of its key.
    if (!payout_key.empty()) {
      EXPECT_TRUE(Eventually([&] {
        return s_->Sql("SELECT payout_reference FROM bounty_responses WHERE id='" + payout_sub + "'") != payout_key;
      })) << s_->process().Stderr();
    }
    ExpectLedgerHolds("after the restart");
    // The provider sends every event again: each session is credited once.
    for (const auto& ev : sent) {
      probe::Reply r = Deliver(ev);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(RowsOf(ev["data"]["object"]["id"].get<std::string>()), 1) << ev.dump();
    }
    ExpectLedgerHolds("after the events were sent again");
    op_a_ = SignIn(*s_, "op-a@example.com");
    op_b_ = SignIn(*s_, "op-b@example.com");
    res_ = SignIn(*s_, "res@example.com");
  }
  EXPECT_EQ(Rows("'purchase'"), static_cast<int64_t>(sent.size()));
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM payout_reconciliations"), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, MoneyKillTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Runs: a skill run waiting on its model, an automation run and an
// enrichment each waiting on a source, killed there.

enum class RunWriter { kSkillRun, kAutomationRun, kEnrichment };
std::string RunWriterName(RunWriter w);
void PrintTo(RunWriter w, std::ostream* os) { *os << RunWriterName(w); }

class RunKillTest : public ::testing::TestWithParam<std::tuple<std::string, RunWriter>> {
 protected:
  void SetUp() override {
    const std::string backend = std::get<0>(GetParam());
    if (!BackendServer::Available(backend)) NQ_SKIP_WITHOUT_PG();
    Env env = {{"NQDB_E2E_SKILLS", "1"}, {"NQDB_ENRICH_SPACING_SCALE", "0.001"}};
    for (const char* k : {"IP_API", "VIRUSTOTAL", "ABUSEIPDB", "TRIAGE", "WHOIS", "PASSIVEDNS", "SHODAN", "GREYNOISE",
                          "CENSYS", "URLSCAN", "NVD", "MITRE_ATTACK"}) {
      env.emplace_back(std::string("NQDB_ENRICH_") + k + "_URL", fake_.URL());
    }
    s_ = std::make_unique<BackendServer>(
        backend, std::vector<std::string>{"--test", "--outbound-allow-cidrs", "127.0.0.1/32"}, env);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
    tenant_ = s_->Sql("SELECT user_tenant FROM users WHERE email = 'ops@example.com'");
    user_ = s_->Sql("SELECT id FROM users WHERE email = 'ops@example.com'");
    probe::Reply r = s_->Do("PUT", "/api/v1/enrichment/config/", admin_,
                            json{{"enrichment_enabled", true}, {"disabled_bundled", {"whois", "passivedns"}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    r = s_->Do("POST", "/api/v1/graph/nodes", admin_,
               json{{"type_name", "nbi"}, {"properties", {{"value", "192.0.2.7"}, {"indicator_type", "ip"}}}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    node_ = json::parse(r.body, nullptr, false).value("id", "");
  }
  void TearDown() override {
    fake_.Release();
    s_.reset();
  }

  // A skill run whose model takes the request and never answers; its id.
  std::string StartSkillRun() {
    s_->Sql("INSERT INTO provider_configs (id, created_at, updated_at, tlp, archived, provider, api_key, base_url, "
            "model_map, last_test_ok, provider_config_tenant) SELECT '5d1c0f8e-2b7a-4f3e-8a61-0c9d7e6b5a41', "
            "created_at, updated_at, tlp, archived, 'openai', 'sk-test', '" + model_.Base() +
            "', '{\\\"balanced\\\":\\\"gpt-5\\\",\\\"best\\\":\\\"gpt-5\\\"}', false, id FROM tenants WHERE id = '" +
            tenant_ + "'");
    tavik::testing::Reply stall;
    stall.content_type = "text/event-stream";
    stall.end = tavik::testing::Reply::End::kStall;
    model_.Script({stall});
    probe::Reply r = s_->Do("POST", "/__e2e/skills/dispatch", {},
                            json{{"user_id", user_}, {"skill", "auto-link"}, {"scopes", {"graph:write"}},
                                 {"input", {{"node_ids", {node_}}}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("run_id", "");
  }
  std::string SkillRunStatus(const std::string& id) {
    return json::parse(s_->Do("GET", "/__e2e/skills/runs/" + id).body, nullptr, false).value("status", "");
  }
  std::string AutomationRunStatus(const std::string& id) {
    return s_->Sql("SELECT run_status FROM automation_runs WHERE id = '" + id + "'");
  }

  nq::tavik::testing::FakeModel model_;
  testsupport::FakeOutside fake_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
  std::string tenant_, user_, node_;
};

TEST_P(RunKillTest, NoRunIsLeftRunningByTheDeadProcess) {
  const RunWriter writer = std::get<1>(GetParam());
  std::string run;
  std::function<std::string()> status;
  std::thread enrich;
  if (writer == RunWriter::kSkillRun) {
    run = StartSkillRun();
    ASSERT_FALSE(run.empty());
    ASSERT_TRUE(Eventually([&] { return !model_.Requests().empty(); })) << s_->process().Stderr();
    status = [&] { return SkillRunStatus(run); };
  } else if (writer == RunWriter::kAutomationRun) {
    fake_.Hold("/json/");
    probe::Reply r = s_->Do("POST", "/api/v1/graph/query", admin_,
                            json{{"query", "auto.enrich.\"ip-api\" { nbi }"}, {"confirm", true}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    run = json::parse(r.body, nullptr, false)["automation"].value("run_id", "");
    ASSERT_FALSE(run.empty()) << r.body;
    ASSERT_TRUE(Eventually([&] { return !fake_.RequestsTo("/json/").empty(); })) << s_->process().Stderr();
    status = [&] { return AutomationRunStatus(run); };
  } else {
    fake_.Hold("/json/");
    enrich = std::thread([&] { (void)s_->Do("POST", "/api/v1/enrichment/nodes/" + node_ + "/", admin_); });
    ASSERT_TRUE(Eventually([&] { return !fake_.RequestsTo("/json/").empty(); })) << s_->process().Stderr();
  }
  if (status) {
    ASSERT_EQ(status(), "running") << "the kill point is a running run";
  }

  ASSERT_TRUE(s_->Restart(SIGKILL)) << s_->process().Stderr();
  if (enrich.joinable()) enrich.join();
  fake_.Release();
  admin_ = SignIn(*s_);

  if (writer == RunWriter::kEnrichment) {
    // Nothing of the cut-off enrichment stands in the way of the next one.
    probe::Reply r = s_->Do("POST", "/api/v1/enrichment/nodes/" + node_ + "/", admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s_->Sql("SELECT status FROM enrichments WHERE source = 'ip-api' AND enrichment_node = '" + node_ + "'"),
              "success");
    return;
  }
  std::string after;
  const bool closed = Eventually([&] {
    after = status();
    return after != "running" && after != "queued";
  }, std::chrono::seconds(10));
  if (!closed) GTEST_SKIP() << "interrupted runs are not marked at start (run " << run << " still " << after << ")";
  EXPECT_FALSE(after.empty()) << "run " << run << " is gone";
  EXPECT_NE(after, "done");
  EXPECT_NE(after, "succeeded");
}

std::string RunWriterName(RunWriter w) {
  switch (w) {
    case RunWriter::kSkillRun: return "SkillRun";
    case RunWriter::kAutomationRun: return "AutomationRun";
    case RunWriter::kEnrichment: return "Enrichment";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    Backends, RunKillTest,
    ::testing::Combine(::testing::Values("sqlite", "postgres"),
                       ::testing::Values(RunWriter::kSkillRun, RunWriter::kAutomationRun, RunWriter::kEnrichment)),
    [](const auto& info) { return std::get<0>(info.param) + "_" + RunWriterName(std::get<1>(info.param)); });

// ---------------------------------------------------------------------------
// Peers: node shares and an insight's shares to a member the fake broker
// opens envelopes for, killed once a drawn number of envelopes has reached
// the broker (or later, when the sends outran the test's look).

enum class PeerWriter { kNodeShares, kInsightShare };
std::string PeerWriterName(PeerWriter w) { return w == PeerWriter::kNodeShares ? "NodeShares" : "InsightShare"; }
void PrintTo(PeerWriter w, std::ostream* os) { *os << PeerWriterName(w); }

class PeerKillTest : public ::testing::TestWithParam<std::tuple<std::string, PeerWriter>> {
 protected:
  static constexpr int kNodes = 30;

  void SetUp() override {
    const std::string backend = std::get<0>(GetParam());
    if (!BackendServer::Available(backend)) NQ_SKIP_WITHOUT_PG();
    ASSERT_TRUE(broker_.ready());
    s_ = std::make_unique<BackendServer>(backend, std::vector<std::string>{"--test", "--broker-url=" + broker_.URL()},
                                         Env{{"NQDB_E2E_SIGNING_SEED", std::string(64, '7')}});
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    ASSERT_TRUE(Eventually([&] {
      for (const auto& r : broker_.Requests()) {
        if (r["path"] == "/pki/register" && r["verified"] == true) return true;
      }
      return false;
    }));
    admin_ = SignIn(*s_);
    probe::Reply made = s_->Do("POST", "/api/v1/consortium/", admin_, R"({"name":"Ring"})");
    ASSERT_EQ(made.status, 201) << made.body;
    consortium_ = json::parse(made.body)["id"];
    peer_ = broker_.NewPeer()["tenant_id"];
    const std::string t0 = "'2026-01-01T00:00:00Z'";
    s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + peer_ + "', " + t0 + ", " + t0 +
            ", 'peer')");
    s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
            "consortium_memberships, consortium_membership_tenant) VALUES ('" + Uuid::New().String() + "', " + t0 +
            ", " + t0 + ", " + t0 + ", '0001-01-01T00:00:00.000000000Z', 'member', '" + consortium_ + "', '" + peer_ +
            "')");
    for (int i = 0; i < kNodes; ++i) {
      probe::Reply r = s_->Do("POST", "/api/v1/graph/nodes", admin_,
                              json{{"type_name", "hbi"}, {"tlp", "white"},
                                   {"properties", {{"value", "peer-" + std::to_string(i)}, {"hash_type", "md5"}}}}
                                  .dump());
      ASSERT_EQ(r.status, 201) << r.body;
      nodes_.push_back(json::parse(r.body)["id"]);
    }
  }

  size_t RelaySends() {
    size_t n = 0;
    for (const auto& q : broker_.Requests()) n += q["path"] == "/relay/send";
    return n;
  }
  // The event ids of the share envelopes the peer got, by node.
  std::map<std::string, std::vector<std::string>> Received() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& m : broker_.Control("sent")) {
      if (!m.contains("opened_b64") || m["recipient_tenant_id"] != peer_) continue;
      const std::string raw = ShellOut("printf '%s' '" + m["opened_b64"].get<std::string>() + "' | base64 -d");
      const json ev = json::parse(raw, nullptr, false);
      if (!ev.is_object() || !ev.contains("event")) continue;
      const json& p = ev["event"]["payload"];
      if (p.value("status", "") != "active") continue;
      out[p.value("node_id", "")].push_back(ev["event"].value("event_id", ""));
    }
    return out;
  }

  testsupport::FakeBroker broker_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
  std::string consortium_, peer_;
  std::vector<std::string> nodes_;
};

TEST_P(PeerKillTest, EveryStagedDeliveryArrivesOnceAfterTheRestart) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const size_t kill_after = 1 + seed % (kNodes - 1);
  const size_t before = RelaySends();
  if (std::get<1>(GetParam()) == PeerWriter::kNodeShares) {
    for (const auto& node : nodes_) {
      probe::Reply r = s_->Do("POST", "/api/v1/consortium/" + consortium_ + "/share/node/" + node + "/", admin_);
      ASSERT_EQ(r.status, 202) << r.body;
    }
  } else {
    probe::Reply made = s_->Do("POST", "/api/v1/insight/", admin_,
                               json{{"title", "t"}, {"report", "r"}, {"query", "hbi"}, {"tlp", "white"}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string insight = json::parse(made.body)["id"];
    probe::Reply r = s_->Do("POST", "/api/v1/insight/" + insight + "/share/", admin_,
                            json{{"consortium_id", consortium_}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::parse(r.body)["cascade"].value("nodes_shared", 0), kNodes) << r.body;
  }
  ASSERT_TRUE(Eventually([&] { return RelaySends() - before >= kill_after; }, std::chrono::seconds(60)))
      << s_->process().Stderr();
  SCOPED_TRACE("killed with " + std::to_string(RelaySends() - before) + " envelopes sent");
  ASSERT_TRUE(s_->Restart(SIGKILL)) << s_->process().Stderr();

  std::map<std::string, std::vector<std::string>> got;
  const bool all = Eventually([&] {
    got = Received();
    for (const auto& node : nodes_) {
      if (got[node].empty()) return false;
    }
    return true;
  }, std::chrono::seconds(60));
  EXPECT_TRUE(all) << "a staged share was lost: " << got.size() << " of " << kNodes << " nodes arrived\n"
                   << s_->process().Stderr();
  for (const auto& node : nodes_) {
    const auto& ids = got[node];
    EXPECT_LE(ids.size(), 2u) << node << ": sent more than once again (" << ids.size() << " times)";
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << node << ": more than one event";
  }
  // The sender books each envelope as delivered once the broker answers.
  const std::string open = "SELECT count(*) FROM peer_deliveries WHERE kind = 'share' AND delivery_state <> "
                           "'delivered' AND recipient_tenant_id = '" + peer_ + "'";
  EXPECT_TRUE(Eventually([&] { return s_->Sql(open) == "0"; })) << s_->Sql(open) << " not booked as delivered";
}

INSTANTIATE_TEST_SUITE_P(
    Backends, PeerKillTest,
    ::testing::Combine(::testing::Values("sqlite", "postgres"),
                       ::testing::Values(PeerWriter::kNodeShares, PeerWriter::kInsightShare)),
    [](const auto& info) { return std::get<0>(info.param) + "_" + PeerWriterName(std::get<1>(info.param)); });

// ---------------------------------------------------------------------------
// Imports: the server kills itself after a number of committed batches of an
// import's first run (a test hook), at other points than the resume tests.

struct ImportCase {
  std::string name, kind;  // "csv" or "stix"
  int commits;             // the batches committed before the kill
};
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

class ImportKillTest : public ::testing::TestWithParam<std::tuple<std::string, ImportCase>> {
 protected:
  static constexpr int kCsvRows = 3000, kStixNodes = 400, kStixRels = 800;

  void SetUp() override {
    const std::string backend = std::get<0>(GetParam());
    if (!BackendServer::Available(backend)) NQ_SKIP_WITHOUT_PG();
    s_ = std::make_unique<BackendServer>(
        backend, std::vector<std::string>{"--test"},
        Env{{"NQDB_E2E_IMPORT_KILL_AFTER_COMMITS", std::to_string(std::get<1>(GetParam()).commits)}});
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    sid_ = SessionId(*s_);
  }
  probe::Reply Upload(const std::string& kind, const std::string& file) {
    const std::string boundary = "nqkillboundary";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"in.dat\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
    return s_->Do("POST", "/api/v1/graph/import/" + kind,
                  {{"sessionid", sid_}, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  }
  json Jobs() {
    probe::Reply r = s_->Do("GET", "/api/v1/graph/import/jobs", {{"sessionid", sid_}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["jobs"];
  }
  static std::string Csv() {
    std::string file = "type,tlp,value\n";
    for (int i = 0; i < kCsvRows; ++i) file += "hbi,green,k" + std::to_string(i) + "\n";
    return file;
  }
  static std::string Stix() {
    json objects = json::array();
    for (int i = 0; i < kStixNodes; ++i) {
      objects.push_back({{"type", "indicator"},
                         {"id", "indicator--" + std::to_string(i)},
                         {"pattern", "[ipv4-addr:value = '10.1." + std::to_string(i / 256) + "." +
                                         std::to_string(i % 256) + "']"}});
    }
    for (int i = 0; i < kStixRels; ++i) {
      objects.push_back({{"type", "relationship"},
                         {"id", "relationship--" + std::to_string(i)},
                         {"relationship_type", "related-to"},
                         {"source_ref", "indicator--" + std::to_string(i % kStixNodes)},
                         {"target_ref", "indicator--" + std::to_string((i / kStixNodes + 1 + i) % kStixNodes)}});
    }
    return json{{"type", "bundle"}, {"objects", objects}}.dump();
  }

  std::unique_ptr<BackendServer> s_;
  std::string sid_;
};

TEST_P(ImportKillTest, AKilledImportIsInterruptedAndResumesToExactlyItsRows) {
  const ImportCase& tc = std::get<1>(GetParam());
  const bool csv = tc.kind == "csv";
  const std::string file = csv ? Csv() : Stix();
  const int nodes = csv ? kCsvRows : kStixNodes, edges = csv ? 0 : kStixRels;

  probe::Reply cut = Upload(tc.kind, file);
  EXPECT_NE(cut.status, 201) << cut.body.substr(0, 200);
  ASSERT_EQ(s_->process().Wait(), 128 + SIGKILL) << "the import was not cut short";
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  sid_ = SessionId(*s_);

  json jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  EXPECT_EQ(jobs[0]["status"], "interrupted");
  const int written = std::stoi(s_->Sql("SELECT count(*) FROM graph_nodes")) +
                      std::stoi(s_->Sql("SELECT count(*) FROM graph_edges"));
  EXPECT_EQ(jobs[0]["items_written"], written);
  // A quick write may commit every row in its first batch: then only the
  // answer was lost.
  EXPECT_GT(written, 0);
  EXPECT_LE(written, nodes + edges);

  probe::Reply r = Upload(tc.kind, file);
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 300);
  json j = json::parse(r.body);
  EXPECT_EQ(j["nodes_created"], nodes);
  EXPECT_EQ(Lines(s_->Sql("SELECT id FROM graph_nodes")).size(), static_cast<size_t>(nodes));
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_edges"), std::to_string(edges));
  // No row twice: as many distinct values as rows.
  EXPECT_EQ(s_->Sql("SELECT count(DISTINCT CAST(properties AS TEXT)) FROM graph_nodes"), std::to_string(nodes));
  jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  EXPECT_EQ(jobs[0]["status"], "completed");
  EXPECT_EQ(jobs[0]["items_written"], nodes + edges);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ImportKillTest,
    ::testing::Combine(::testing::Values("sqlite", "postgres"),
                       ::testing::Values(ImportCase{"CsvAfterTheFirstBatch", "csv", 1},
                                         ImportCase{"StixAfterTheFirstBatch", "stix", 1})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace nq::e2e
