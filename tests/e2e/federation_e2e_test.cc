// The installation's identity end to end, against the fake broker: key files
// made once and reused, a damaged file left alone, registration at start and
// by hand with its answers and audit rows, and `nqdb broker bootstrap`.
#include "broker_e2e.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nq::e2e {
namespace {

using testsupport::FakeBroker;

const std::string kFedNow = "'2026-01-01T00:00:00Z'";
const char* const kOtherTenant = "3a9c1f2e-8d4b-4e6a-9b1c-5f7e2d3c4b5a";

std::string FileText(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FileMode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

nlohmann::json Json(const probe::Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

std::vector<nlohmann::json> Registrations(const FakeBroker& b) {
  std::vector<nlohmann::json> out;
  for (const auto& r : b.Requests()) {
    if (r["path"] == "/pki/register") out.push_back(r);
  }
  return out;
}

class FederationE2E : public BrokerBackendTest {
 protected:
  static nlohmann::json Status(const BackendServer& s, const probe::Headers& h) {
    probe::Reply r = s.Do("GET", "/api/v1/identity/broker-status/", h);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r);
  }
  // Waits for the start-up registration's outcome.
  static nlohmann::json Registered(const BackendServer& s, const probe::Headers& h) {
    nlohmann::json st;
    EXPECT_TRUE(Eventually([&] { return (st = Status(s, h)).contains("last_register_attempt"); })) << st.dump();
    return st;
  }
};

TEST_P(FederationE2E, KeyFilesAreMadeOnceRegisteredAndReused) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  nlohmann::json st = Registered(*s, admin);
  const std::string tenant = Tenant(*s);
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json(nlohmann::ordered_json::parse(
                s->Do("GET", "/api/v1/identity/broker-status/", admin).body))),
            (std::vector<std::string>{"broker_url", "configured", "registered", "last_register_attempt", "tenant_id"}));
  EXPECT_EQ(st["broker_url"], broker_.URL());
  EXPECT_TRUE(st["configured"].get<bool>());
  EXPECT_TRUE(st["registered"].get<bool>()) << st.dump();
  EXPECT_EQ(st["tenant_id"], tenant);

  const std::string dir = s->process().dir();
  const std::string id_text = FileText(dir + "/identity.pem"), enc_text = FileText(dir + "/encryption.pem");
  EXPECT_EQ(FileMode(dir + "/identity.pem"), 0600);
  EXPECT_EQ(FileMode(dir + "/encryption.pem"), 0600);
  EXPECT_TRUE(id_text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(enc_text.starts_with("-----BEGIN X25519 PRIVATE KEY-----\n"));

  auto regs = Registrations(broker_);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(regs[0]["verified"].get<bool>());
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(regs[0]["body"].get<std::string>());
  EXPECT_EQ(KeyOrder(body), (std::vector<std::string>{"encryption_key", "public_key", "tenant_id"}));
  EXPECT_EQ(body["tenant_id"], tenant);
  EXPECT_EQ(body["public_key"], s->Sql("SELECT signing_public_key FROM tenants WHERE id = '" + tenant + "'") + "\n");
  EXPECT_EQ(body["encryption_key"], s->Sql("SELECT encryption_public_key FROM tenants WHERE id = '" + tenant + "'"));
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_keys WHERE tenant_ref = '" + tenant + "'"), "2");

  const std::string err = s->process().Stderr();
  const size_t ready = err.find("[-] identity: keys ready (tenant " + tenant + ")");
  const size_t done = err.find("[-] identity: registered with broker at " + broker_.URL() + " (tenant " + tenant + ")");
  ASSERT_NE(ready, std::string::npos) << err;
  ASSERT_NE(done, std::string::npos) << err;
  EXPECT_LT(ready, done);

  ASSERT_TRUE(s->Restart());
  admin = SignIn(*s);
  EXPECT_TRUE(Registered(*s, admin)["registered"].get<bool>());
  EXPECT_EQ(FileText(dir + "/identity.pem"), id_text);
  EXPECT_EQ(FileText(dir + "/encryption.pem"), enc_text);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_keys WHERE tenant_ref = '" + tenant + "'"), "2") << "no new rows";
  regs = Registrations(broker_);
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1]["body"], regs[0]["body"]) << "the same keys again";
}

TEST_P(FederationE2E, ADamagedKeyFileIsLeftAndTheIdentityStaysIncomplete) {
  const std::string dir = ::testing::TempDir() + "/fed-damaged-" + std::to_string(::getpid()) + GetParam();
  std::filesystem::create_directories(dir);
  const std::string enc = dir + "/encryption.pem";
  const std::string damaged = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::ofstream(enc) << damaged;
  auto s = StartWithBroker({"--encryption-key-path", enc, "--identity-key-path", dir + "/identity.pem"});
  auto admin = SignIn(*s);
  EXPECT_EQ(FileText(enc), damaged) << "byte for byte";
  EXPECT_NE(s->process().Stderr().find("[!] identity: X25519 keypair unavailable (invalid PEM in encryption key file " +
                                       enc + ") -- consortium encryption disabled"),
            std::string::npos)
      << s->process().Stderr();
  EXPECT_TRUE(std::filesystem::exists(dir + "/identity.pem")) << "the signing key loaded";
  nlohmann::json st = Status(*s, admin);
  EXPECT_FALSE(st.contains("tenant_id")) << st.dump();
  EXPECT_FALSE(st.contains("last_register_attempt"));
  EXPECT_TRUE(Registrations(broker_).empty());
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_keys"), "0");
  // Nobody owns incomplete key material.
  probe::Reply r = s->Do("POST", "/api/v1/identity/broker-bootstrap/", admin);
  EXPECT_EQ(r.status, 403) << r.body;
  std::filesystem::remove_all(dir);
}

TEST_P(FederationE2E, BootstrapByHandAnswersAndAudits) {
  broker_.Override("/pki/register", 409);
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  nlohmann::json st = Registered(*s, admin);
  EXPECT_FALSE(st["registered"].get<bool>());
  EXPECT_EQ(st["last_register_error"], "broker returned status 409 on registration");
  EXPECT_NE(s->process().Stderr().find("[!] identity: broker registration failed (broker returned status 409 on "
                                       "registration) -- continuing without PKI registration"),
            std::string::npos);

  probe::Reply r = s->Do("POST", "/api/v1/identity/broker-bootstrap/", admin);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(ErrorText(r), "broker bootstrap failed: broker returned status 409 on registration");
  const std::string tenant = Tenant(*s);
  auto audit = [&](const std::string& action) {
    return s->Sql("SELECT payload || '|' || resource_type || '|' || resource_id || '|' || ledger_tx_id FROM audit_logs "
                  "WHERE action = '" + action + "' AND audit_log_tenant = '" + tenant + "' AND audit_log_actor = '" +
                  s->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'") + "'");
  };
  EXPECT_EQ(audit("bootstrap_failed"), "error=broker returned status 409 on registration|BrokerRegistration|"
                                       "00000000-0000-0000-0000-000000000000|0");

  broker_.Override("/pki/register", 204);
  r = s->Do("POST", "/api/v1/identity/broker-bootstrap/", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  st = Json(r);
  EXPECT_TRUE(st["registered"].get<bool>());
  EXPECT_FALSE(st.contains("last_register_error"));
  EXPECT_EQ(audit("bootstrap"), "broker_url=" + broker_.URL() + "|BrokerRegistration|00000000-0000-0000-0000-000000000000|0");

  broker_.Override("/pki/register", 201, 11000);  // past the 10 s time-out
  r = s->Do("POST", "/api/v1/identity/broker-bootstrap/", admin);
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(ErrorText(r).starts_with("broker bootstrap failed: broker registration request: ")) << r.body;
  EXPECT_FALSE(Status(*s, admin)["registered"].get<bool>());
}

TEST_P(FederationE2E, BootstrapRefusals) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  (void)Registered(*s, admin);
  AddOperator(*s, "00000000-0000-4000-8000-00000000f001", "member@example.com");
  ASSERT_EQ(s->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + std::string(kOtherTenant) +
                   "', " + kFedNow + ", " + kFedNow + ", 'other')"),
            GetParam() == "postgres" ? "INSERT 0 1" : "");
  AddOperator(*s, "00000000-0000-4000-8000-00000000f002", "other-admin@example.com", kOtherTenant);
  (void)s->Sql("UPDATE users SET org_role = 'org_admin' WHERE email = 'other-admin@example.com'");

  auto member = SignIn(*s, "member@example.com");
  probe::Reply r = s->Do("GET", "/api/v1/identity/broker-status/", member);
  EXPECT_EQ(r.status, 200) << "any signed-in member reads the status";
  Expect(*s, member, {{"POST", "/api/v1/identity/broker-bootstrap/", "", 403, "org admin role required"}}, "member");
  auto other = SignIn(*s, "other-admin@example.com");
  Expect(*s, other,
         {{"POST", "/api/v1/identity/broker-bootstrap/", "", 403,
           "this instance's key material belongs to another tenant; rotating it here would invalidate that tenant's "
           "published identity. Key files are instance-scoped on this deployment \xE2\x80\x94 run a separate instance "
           "for this tenant, or perform the rotation as the tenant that owns it."}},
         "admin of another tenant");
  Expect(*s, {}, {{"GET", "/api/v1/identity/broker-status/", "", 401, "not authenticated"}});
  EXPECT_EQ(Registrations(broker_).size(), 1u) << "no refused call reached the broker";
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE resource_type = 'BrokerRegistration'"), "0");
  EXPECT_TRUE(Eventually([&] {
    return s->Sql("SELECT count(*) FROM security_events WHERE event_type = 'rbac_denial'") != "0";
  }));
}

TEST_P(FederationE2E, WithoutABrokerFederationIsOff) {
  auto s = Start({"--broker-url="});
  auto admin = SignIn(*s);
  nlohmann::json st = Status(*s, admin);
  EXPECT_EQ(st["broker_url"], "");
  EXPECT_FALSE(st["configured"].get<bool>());
  EXPECT_FALSE(st["registered"].get<bool>());
  EXPECT_EQ(st["tenant_id"], Tenant(*s)) << "the identity is complete without a broker";
  Expect(*s, admin, {{"POST", "/api/v1/identity/broker-bootstrap/", "", 400, "broker is not configured (set --broker-url)"}});
  const std::string err = s->process().Stderr();
  EXPECT_NE(err.find("[-] federation: no broker address configured (--broker-url) -- federation is off"), std::string::npos);
  EXPECT_NE(err.find("[-] identity: broker URL not configured -- skipping PKI registration"), std::string::npos);

  // No --broker-url at all: no built-in address is derived.
  auto plain = Start();
  EXPECT_EQ(Status(*plain, SignIn(*plain))["broker_url"], "");
}

TEST_P(FederationE2E, TheBootstrapCommand) {
  // A refused empty address never opens the database.
  const std::string dir = ::testing::TempDir() + "/fed-cli-" + std::to_string(::getpid()) + GetParam();
  std::filesystem::create_directories(dir);
  RunResult r = RunNqdb({"broker", "bootstrap", "--broker-url=", "--sqlite-dsn", dir + "/never.db"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("broker bootstrap needs a broker address"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/never.db"));

  auto s = Start({"--broker-url="});
  const std::string tenant = Tenant(*s);
  const std::string sdir = s->process().dir();
  const std::string id_text = FileText(sdir + "/identity.pem");
  std::vector<std::string> args = {"broker", "bootstrap", "--broker-url", broker_.URL(), "--admin-email", kAdminEmail,
                                   "--identity-key-path", sdir + "/identity.pem",
                                   "--encryption-key-path", sdir + "/encryption.pem"};
  if (GetParam() == "sqlite") {
    args.insert(args.end(), {"--sqlite-dsn", sdir + "/nq.db"});
  } else {
    args.insert(args.end(), {"--db-host", "127.0.0.1", "--db-port", std::getenv("NQ_TEST_PG_PORT"), "--db-username",
                             "nqtest", "--db-name", s->Sql("SELECT current_database()"), "--db-sslmode", "disable",
                             "--seal-key-file", sdir + "/nq-seal.key"});
  }
  r = RunNqdb(args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  Broker bootstrap complete.\n  Broker:    " + broker_.URL() + "\n  Tenant:    " + tenant + "\n");
  auto regs = Registrations(broker_);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(regs[0]["verified"].get<bool>());
  EXPECT_EQ(nlohmann::json::parse(regs[0]["body"].get<std::string>())["tenant_id"], tenant);
  EXPECT_EQ(FileText(sdir + "/identity.pem"), id_text) << "the server's key, not a new one";
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Backends, FederationE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
