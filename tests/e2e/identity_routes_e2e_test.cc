// The identity routes against the real nqdb on each database: who may call
// which route (the guard's and the handlers' own refusals, the key owner, an
// incomplete identity), the public identity and its history, emergency
// revocation requests, and the sealed backup opened by an independent
// implementation.
#include "e2e_session.h"
#include "key_file_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nq::e2e::identity_routes {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kT0 = "'2026-01-01T00:00:00Z'";
const char* const kOtherTenant = "3a9c1f2e-8d4b-4e6a-9b1c-5f7e2d3c4b5a";
const std::string kNotKeyOwner =
    "this instance's key material belongs to another tenant; rotating it here would invalidate that tenant's "
    "published identity. Key files are instance-scoped on this deployment \xE2\x80\x94 run a separate instance for "
    "this tenant, or perform the rotation as the tenant that owns it.";
const std::string kPassphrase = R"({"passphrase":"correct horse battery"})";

json Json(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

class IdentityRoutesE2E : public BackendTest {
 protected:
  std::unique_ptr<BackendServer> Start(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--test", "--broker-url="});
    auto s = std::make_unique<BackendServer>(GetParam(), extra);
    EXPECT_TRUE(s->ready()) << s->process().Stderr();
    return s;
  }
  static std::string Tenant(const BackendServer& s) {
    return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  }
  // A member of the primary tenant without a role, and an organisation
  // administrator of a second tenant.
  static void AddPeople(const BackendServer& s) {
    AddOperator(s, "00000000-0000-4000-8000-00000000f001", "member@example.com");
    (void)s.Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + std::string(kOtherTenant) +
                "', " + kT0 + ", " + kT0 + ", 'other')");
    AddOperator(s, "00000000-0000-4000-8000-00000000f002", "other-admin@example.com", kOtherTenant);
    (void)s.Sql("UPDATE users SET org_role = 'org_admin' WHERE email = 'other-admin@example.com'");
  }
  static probe::Headers JsonBody(probe::Headers h) {
    h.emplace_back("Content-Type", "application/json");
    return h;
  }
};

TEST_P(IdentityRoutesE2E, WhoMayCallWhat) {
  auto s = Start();
  auto admin = SignIn(*s);
  AddPeople(*s);
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"/api/v1/identity/backup/", kPassphrase},
      {"/api/v1/identity/rotate/signing/", ""},
      {"/api/v1/identity/rotate/encryption/", ""},
      {"/api/v1/identity/emergency-revoke-request/", R"({"key_type":"signing","reason":"lost laptop"})"},
      {"/api/v1/identity/broker-bootstrap/", ""}};
  const std::vector<std::string> gets = {"/api/v1/identity/", "/api/v1/identity/history/",
                                         "/api/v1/identity/emergency-revoke-requests/",
                                         "/api/v1/identity/broker-status/"};

  std::vector<Case> anonymous;
  for (const auto& g : gets) anonymous.push_back({"GET", g, "", 401, "not authenticated"});
  for (const auto& [p, b] : posts) anonymous.push_back({"POST", p, b, 401, "not authenticated"});
  Expect(*s, JsonBody({}), anonymous, "no session");

  // A member reads everything and acts on nothing.
  auto member = JsonBody(SignIn(*s, "member@example.com"));
  for (const auto& g : gets) EXPECT_EQ(s->Do("GET", g, member).status, 200) << g;
  std::vector<Case> refused;
  for (const auto& [p, b] : posts) refused.push_back({"POST", p, b, 403, "org admin role required"});
  Expect(*s, member, refused, "member");
  EXPECT_TRUE(Eventually([&] {
    return s->Sql("SELECT count(*) FROM security_events WHERE event_type = 'rbac_denial'") == "5";
  })) << "one security event per refusal";

  // An administrator of another tenant passes the guard but owns no key material.
  auto other = JsonBody(SignIn(*s, "other-admin@example.com"));
  Expect(*s, other,
         {{"POST", "/api/v1/identity/backup/", kPassphrase, 403, kNotKeyOwner},
          {"POST", "/api/v1/identity/rotate/signing/", "", 403, kNotKeyOwner},
          {"POST", "/api/v1/identity/rotate/encryption/", "", 403, kNotKeyOwner},
          {"POST", "/api/v1/identity/emergency-revoke-request/", R"({"key_type":"signing","reason":"lost laptop"})",
           400, "no active key of that type for this tenant"}},
         "admin of another tenant");
  probe::Reply id = s->Do("GET", "/api/v1/identity/", other);
  EXPECT_EQ(KeyOrder(id), (std::vector<std::string>{"encryption_public_key", "has_encryption_key", "has_signing_key",
                                                     "signing_public_key", "tenant_id"}));
  EXPECT_EQ(Json(id), (json{{"encryption_public_key", ""}, {"has_encryption_key", false}, {"has_signing_key", false},
                            {"signing_public_key", ""}, {"tenant_id", kOtherTenant}}));
  probe::Reply hist = s->Do("GET", "/api/v1/identity/history/", other);
  EXPECT_EQ(hist.body, std::string(R"({"keys":[],"tenant_id":")") + kOtherTenant + "\"}");

  // The primary tenant's identity and history.
  const std::string tenant = Tenant(*s);
  json mine = Json(s->Do("GET", "/api/v1/identity/", admin));
  EXPECT_TRUE(mine["has_signing_key"].get<bool>());
  EXPECT_TRUE(mine["has_encryption_key"].get<bool>());
  EXPECT_TRUE(mine["signing_public_key"].get<std::string>().starts_with("-----BEGIN PUBLIC KEY-----"));
  EXPECT_EQ(mine["encryption_public_key"].get<std::string>().size(), 64u);
  EXPECT_EQ(mine["tenant_id"], tenant);
  json keys = Json(s->Do("GET", "/api/v1/identity/history/", admin))["keys"];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["key_type"], "encryption");
  EXPECT_EQ(keys[0]["public_key"], mine["encryption_public_key"]);
  EXPECT_EQ(keys[1]["key_type"], "signing");

  // A user whose tenant is gone meets the handlers' own refusal.
  (void)s->Sql("UPDATE users SET user_tenant = NULL WHERE email = 'member@example.com'");
  auto orphan = JsonBody(SignIn(*s, "member@example.com"));
  Expect(*s, orphan,
         {{"GET", "/api/v1/identity/", "", 401, "unauthenticated"},
          {"GET", "/api/v1/identity/history/", "", 401, "unauthenticated"},
          {"GET", "/api/v1/identity/emergency-revoke-requests/", "", 401, "unauthenticated"}},
         "user without a tenant");
}

TEST_P(IdentityRoutesE2E, MissingKeysAnswer503AndAnIncompleteIdentityHasNoOwner) {
  const std::string dir = ::testing::TempDir() + "/identity-damaged-" + std::to_string(::getpid()) + GetParam();
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string damaged = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::ofstream(dir + "/identity.pem") << damaged;
  auto s = Start({"--identity-key-path", dir + "/identity.pem", "--encryption-key-path", dir + "/encryption.pem"});
  auto admin = JsonBody(SignIn(*s));
  Expect(*s, admin,
         {{"POST", "/api/v1/identity/rotate/signing/", "", 503, "signing key not initialised"},
          {"POST", "/api/v1/identity/rotate/encryption/", "", 503, "identity keys not initialised"},
          {"POST", "/api/v1/identity/backup/", kPassphrase, 403, kNotKeyOwner}});
  EXPECT_EQ(keyfile::Text(dir + "/identity.pem"), damaged);

  // The signing key loads but the identity is still incomplete (no tenant):
  // nobody owns the key material.
  fs::remove(dir + "/identity.pem");
  fs::remove(dir + "/encryption.pem");
  std::ofstream(dir + "/encryption.pem") << damaged;
  auto s2 = Start({"--identity-key-path", dir + "/identity.pem", "--encryption-key-path", dir + "/encryption.pem"});
  Expect(*s2, JsonBody(SignIn(*s2)),
         {{"POST", "/api/v1/identity/rotate/signing/", "", 403, kNotKeyOwner},
          {"POST", "/api/v1/identity/rotate/encryption/", "", 503, "identity keys not initialised"}});
  fs::remove_all(dir);
}

TEST_P(IdentityRoutesE2E, EmergencyRevocationRequests) {
  auto s = Start();
  auto admin = JsonBody(SignIn(*s));
  AddPeople(*s);
  const std::string tenant = Tenant(*s);
  const json mine = Json(s->Do("GET", "/api/v1/identity/", admin));
  const std::string path = "/api/v1/identity/emergency-revoke-request/";
  Expect(*s, admin,
         {{"POST", path, "", 400, "invalid request body"},
          {"POST", path, R"({"key_type":"signing","reason":"x","extra":1})", 400,
           "unknown field \"extra\" \xE2\x80\x94 this endpoint does not accept it; it would previously have been ignored "
           "silently"},
          {"POST", path, R"({"key_type":"Signing","reason":"x"})", 400, "key_type must be signing or encryption"},
          {"POST", path, R"({"reason":"x"})", 400, "key_type must be signing or encryption"},
          {"POST", path, R"({"key_type":"signing","reason":"   "})", 400, "reason is required"},
          {"POST", path, R"({"key_type":"signing"})", 400, "reason is required"},
          {"POST", path, R"({"key_type":"encryption","reason":"x","public_key":"00"})", 400,
           "public_key is not a key of this tenant"},
          {"POST", path,
           json{{"key_type", "encryption"}, {"reason", "x"}, {"public_key", mine["signing_public_key"]}}.dump(), 400,
           "public_key is not a key of this tenant"}},
         "refused bodies");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM emergency_revocation_requests"), "0");

  probe::Reply first = s->Do("POST", path, admin, R"({"key_type":"signing","reason":"  lost laptop  "})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(KeyOrder(first), (std::vector<std::string>{"id", "tenant_id", "key_type", "public_key", "reason",
                                                       "request_status", "created_at", "note"}));
  const json f = Json(first);
  EXPECT_EQ(f["tenant_id"], tenant);
  EXPECT_EQ(f["public_key"], mine["signing_public_key"]) << "the current key when none is named";
  EXPECT_EQ(f["reason"], "  lost laptop  ") << "stored as sent";
  EXPECT_EQ(f["request_status"], "pending");
  probe::Reply second = s->Do(
      "POST", path, admin,
      json{{"key_type", "encryption"}, {"reason", "departed admin"}, {"public_key", mine["encryption_public_key"]}}.dump());
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(s->Sql("SELECT payload || '|' || resource_id || '|' || ledger_tx_id FROM audit_logs WHERE action = "
                   "'request' AND resource_type = 'EmergencyRevocationRequest' ORDER BY created_at"),
            "key_type=signing|" + f["id"].get<std::string>() + "|0\nkey_type=encryption|" +
                Json(second)["id"].get<std::string>() + "|0");

  // After a rotation the current key is the new one; the retired key may still be named.
  probe::Reply rotated = s->Do("POST", "/api/v1/identity/rotate/signing/", admin);
  ASSERT_EQ(rotated.status, 201) << rotated.body;
  probe::Reply third = s->Do("POST", path, admin, R"({"key_type":"signing","reason":"again"})");
  ASSERT_EQ(third.status, 201) << third.body;
  EXPECT_EQ(Json(third)["public_key"], Json(rotated)["new_public_key"]);
  probe::Reply retired =
      s->Do("POST", path, admin, json{{"key_type", "signing"}, {"reason", "old"}, {"public_key", mine["signing_public_key"]}}.dump());
  EXPECT_EQ(retired.status, 201) << retired.body;

  // The operator's answer on one row is listed; other rows carry no processing keys.
  (void)s->Sql("UPDATE emergency_revocation_requests SET request_status = 'processed', processed_at = " + kT0 +
               ", processed_by = 'operator@broker.example', broker_attestation = 'c2ln' WHERE id = '" +
               f["id"].get<std::string>() + "'");
  auto member = SignIn(*s, "member@example.com");
  probe::Reply list = s->Do("GET", "/api/v1/identity/emergency-revoke-requests/", member);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(KeyOrder(list), (std::vector<std::string>{"tenant_id", "requests"}));
  const json l = Json(list);
  EXPECT_EQ(l["tenant_id"], tenant);
  ASSERT_EQ(l["requests"].size(), 4u);
  EXPECT_EQ(l["requests"][0]["reason"], "old") << "newest first";
  EXPECT_EQ(l["requests"][3]["id"], f["id"]);
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(list.body)["requests"][0]),
            (std::vector<std::string>{"id", "key_type", "public_key", "reason", "requested_by", "request_status",
                                      "created_at"}));
  EXPECT_EQ(l["requests"][0]["requested_by"],
            s->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'"));
  const json& processed = l["requests"][3];
  EXPECT_EQ(processed["request_status"], "processed");
  EXPECT_EQ(processed["processed_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(processed["processed_by"], "operator@broker.example");
  EXPECT_EQ(processed["broker_attestation"], "c2ln");

  // Another tenant sees none of them.
  probe::Reply others = s->Do("GET", "/api/v1/identity/emergency-revoke-requests/", SignIn(*s, "other-admin@example.com"));
  EXPECT_EQ(others.body, std::string(R"({"tenant_id":")") + kOtherTenant + R"(","requests":[]})");

  // A row the database refuses: the route's own text, the refusal in the log.
  RefuseWrites(*s, "no_revocations", "INSERT", "emergency_revocation_requests", "requests are frozen");
  ExpectServerError(*s, s->Do("POST", path, admin, R"({"key_type":"signing","reason":"later"})"), 500,
                    "failed to queue request", "requests are frozen");
}

TEST_P(IdentityRoutesE2E, SealedBackup) {
  auto s = Start();
  auto admin = JsonBody(SignIn(*s));
  const std::string dir = s->process().dir();
  const std::string path = "/api/v1/identity/backup/";
  Expect(*s, admin,
         {{"POST", path, R"({"passphrase":"elevenchars"})", 400, "passphrase must be at least 12 characters"},
          {"POST", path, R"({"passphrase":"correct horse battery","hint":"x"})", 400,
           "unknown field \"hint\" \xE2\x80\x94 this endpoint does not accept it; it would previously have been ignored "
           "silently"},
          {"POST", path, "", 400, "invalid request body"}});
  // A body that breaks off inside the passphrase: the answer does not quote it.
  probe::Reply broken = s->Do("POST", path, admin, R"({"passphrase":"hunter2-hunter2)");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body.find("hunter2"), std::string::npos) << broken.body;

  // Four characters of three bytes each are twelve bytes.
  const std::string euro4 = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  probe::Reply a = s->Do("POST", path, admin, json{{"passphrase", euro4}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(a.Header("content-disposition"), "attachment; filename=\"nqdb-identity-backup.json\"");
  EXPECT_EQ(KeyOrder(a), (std::vector<std::string>{"version", "algorithm", "salt", "nonce", "ciphertext", "created_at"}));
  const json ja = Json(a);
  EXPECT_EQ(ja["version"], 1);
  EXPECT_EQ(ja["algorithm"], "argon2id-aes256gcm");
  EXPECT_EQ(ja["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(ja["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(ja["created_at"].get<std::string>().size(), 20u);
  probe::Reply b = s->Do("POST", path, admin, json{{"passphrase", euro4}}.dump());
  ASSERT_EQ(b.status, 200);
  const json jb = Json(b);
  for (const char* k : {"salt", "nonce", "ciphertext"}) EXPECT_NE(ja[k], jb[k]) << k;
  EXPECT_EQ(a.body.find(euro4), std::string::npos);

  // Opened by an independent implementation: both key files byte for byte.
  const std::string out = ::testing::TempDir() + "/backup-open-" + std::to_string(::getpid()) + GetParam();
  fs::remove_all(out);
  fs::create_directories(out);
  std::ofstream(out + "/backup.json", std::ios::binary) << b.body;
  auto open = [&](const std::string& pass) {
    return ShellOut("BACKUP_PASSPHRASE='" + pass + "' /usr/bin/python3 -I " NQ_BACKUP_OPENER " " + out +
                    "/backup.json " + out + " 2>&1");
  };
  EXPECT_EQ(open("not the passphrase"), "authentication failed");
  ASSERT_EQ(open(euro4), "ok");
  EXPECT_EQ(keyfile::Text(out + "/identity.pem"), keyfile::Text(dir + "/identity.pem"));
  EXPECT_EQ(keyfile::Text(out + "/encryption.pem"), keyfile::Text(dir + "/encryption.pem"));
  fs::remove_all(out);

  EXPECT_EQ(s->Sql("SELECT payload || '|' || resource_id || '|' || ledger_tx_id FROM audit_logs WHERE action = "
                   "'download' AND resource_type = 'IdentityBackup'"),
            "sealed-backup issued|00000000-0000-0000-0000-000000000000|0\n"
            "sealed-backup issued|00000000-0000-0000-0000-000000000000|0");
  EXPECT_EQ(s->process().Stderr().find("correct horse"), std::string::npos);

  // The key files are read as they are at the moment of the request.
  fs::remove(dir + "/encryption.pem");
  ExpectServerError(*s, s->Do("POST", path, admin, kPassphrase), 500, "failed to seal backup",
                    "read encryption key file: open ./encryption.pem: No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(Backends, IdentityRoutesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e::identity_routes
