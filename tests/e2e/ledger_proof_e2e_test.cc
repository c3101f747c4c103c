// The audit trail, the consortium ledger and their review against the real
// embedded ledger server: audited changes are stamped with their ledger
// transaction and prove out, a consortium's events prove out in its export,
// and an entry edited or deleted in the ledger's file is found by the next
// proof check, also after the server started again.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace nq::e2e {
namespace {

using nlohmann::json;

class LedgerProofE2E : public BackendTest {};

// The ledger transaction of the newest audit row matching `where`, once the
// background writer has stamped it; its row id.
std::pair<std::string, std::string> StampedRow(const BackendServer& s, const std::string& where) {
  std::string row;
  Eventually([&] {
    row = s.Sql("SELECT id || '|' || ledger_tx_id FROM audit_logs WHERE ledger_tx_id > 0 AND " + where +
                " ORDER BY created_at DESC LIMIT 1");
    return !row.empty();
  });
  const size_t bar = row.find('|');
  if (bar == std::string::npos) return {};
  return {row.substr(0, bar), row.substr(bar + 1)};
}

json Verify(BackendServer& s, const probe::Headers& h, const std::string& body) {
  probe::Reply r = s.Do("POST", "/api/v1/ledger/verify/", h, body);
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}

// Signs the administrator in outside test mode: the CSRF cookie of a first
// read goes back as cookie and header with every write.
probe::Headers SignInWithCsrf(const BackendServer& s) {
  probe::Reply first = s.Do("GET", "/api/v1/version", {});
  std::string cookie;
  for (auto [it, end] = first.headers.equal_range("set-cookie"); it != end; ++it) {
    if (it->second.starts_with("csrf_token")) cookie = it->second.substr(0, it->second.find(';'));
  }
  EXPECT_FALSE(cookie.empty()) << "no CSRF cookie";
  const std::string token = cookie.substr(cookie.find('=') + 1);
  probe::Headers h = {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"X-CSRF-Token", token}};
  probe::Reply in = s.Do("POST", "/api/v1/login/", h, json{{"email", kAdminEmail}, {"password", kAdminPassword}}.dump());
  EXPECT_EQ(in.status, 200) << in.body;
  h.emplace_back("sessionid", json::parse(in.body, nullptr, false).value("sessionid", ""));
  return h;
}

// Runs one statement on the audit ledger's file with the sqlite3 program.
void EditLedger(const std::string& file, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + file + "' \"" + sql + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST_P(LedgerProofE2E, AuditedChangesProveOutAndTamperingIsFoundAcrossARestart) {
  BackendServer s(GetParam(), {"--verbose"});
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  ASSERT_NE(s.process().Stderr().find("[-] audit ledger connected: "), std::string::npos) << s.process().Stderr();
  probe::Headers h = SignInWithCsrf(s);

  ASSERT_EQ(s.Do("PUT", "/api/v1/admin/config/", h, R"({"rate_limit_login_per_min":31})").status, 200);
  const auto [config_row, config_tx] = StampedRow(s, "resource_type = 'PlatformConfig' AND action = 'update'");
  ASSERT_FALSE(config_row.empty()) << "the update was never stamped";
  probe::Reply made = s.Do("POST", "/api/v1/cluster/", h, R"({"name":"Ember"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto [cluster_row, cluster_tx] = StampedRow(s, "resource_type = 'Cluster' AND action = 'create'");
  ASSERT_FALSE(cluster_row.empty()) << "the create was never stamped";

  // Both prove out, and the review lists them with their proofs.
  for (const auto& [row, tx] : {std::pair{config_row, config_tx}, {cluster_row, cluster_tx}}) {
    const json v = Verify(s, h, json{{"source", "audit"}, {"id", row}}.dump());
    EXPECT_EQ(v, json::parse(R"({"verified":true,"available":true,"tx_id":)" + tx + "}")) << v.dump();
  }
  probe::Reply list = s.Do("GET", "/api/v1/ledger/?source=audit", h);
  ASSERT_EQ(list.status, 200) << list.body;
  int proven = 0;
  const json listed = json::parse(list.body);
  for (const json& r : listed["records"]) proven += r.value("proof_available", false) ? 1 : 0;
  EXPECT_GE(proven, 2) << list.body;

  // A consortium's founding event goes to its own ledger database and proves
  // out in the review and in the export.
  made = s.Do("POST", "/api/v1/consortium/", h, R"({"name":"Ring"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string ring = json::parse(made.body)["id"];
  list = s.Do("GET", "/api/v1/ledger/?source=consortium", h);
  ASSERT_EQ(list.status, 200) << list.body;
  const json records = json::parse(list.body)["records"];
  ASSERT_EQ(records.size(), 1u) << list.body;
  EXPECT_EQ(records[0]["action"], "genesis");
  EXPECT_EQ(records[0]["consortium_id"], ring);
  const json v = Verify(s, h, json{{"source", "consortium"}, {"id", records[0]["id"]}, {"consortium_id", ring},
                                   {"tx_id", records[0]["tx_id"]}}.dump());
  EXPECT_EQ(v["verified"], true) << v.dump();
  probe::Reply exported = s.Do("GET", "/api/v1/ledger/export/?consortium=" + ring, h);
  ASSERT_EQ(exported.status, 200) << exported.body;
  const json doc = json::parse(exported.body);
  EXPECT_EQ(doc["verification"]["total_entries"], 1);
  EXPECT_EQ(doc["verification"]["ledger_proofs_verified"], 1);
  EXPECT_EQ(doc["verification"]["all_proofs_verified"], true);
  EXPECT_EQ(doc["entries"][0]["signed_event"]["event"]["type"], "genesis") << exported.body;

  // Stopped, the cluster's entry edited and the configuration's deleted in
  // the file; started again on the same data.
  ASSERT_EQ(s.process().Stop(SIGTERM), 0);
  const std::string file = s.process().dir() + "/ledger-state/defaultdb.ledger";
  EditLedger(file, "UPDATE entries SET value = CAST('{}' AS BLOB) WHERE tx = " + cluster_tx);
  EditLedger(file, "DELETE FROM entries WHERE tx = " + config_tx);
  ASSERT_TRUE(s.Restart()) << s.process().Stderr();
  h = SignInWithCsrf(s);
  for (const auto& [row, tx] : {std::pair{config_row, config_tx}, {cluster_row, cluster_tx}}) {
    SCOPED_TRACE(row);
    const json after = Verify(s, h, json{{"source", "audit"}, {"id", row}}.dump());
    EXPECT_EQ(after["verified"], false) << after.dump();
    EXPECT_EQ(after["available"], true) << after.dump();
    EXPECT_FALSE(after.value("reason", "").empty()) << after.dump();
    EXPECT_EQ(after["tx_id"], std::stoll(tx));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LedgerProofE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
