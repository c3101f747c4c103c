// Rotating the installation's keys against the real nqdb on each database:
// with the fake broker (which accepts a rotation only when its transition
// statement verifies) and without one; the archive under its UTC name, the
// key history, the tenant row, the next signed request, the key_rotation
// event relayed to a consortium peer, a broker refusal that changes nothing,
// a taken archive name, and a kill -9 while the broker is being asked.
#include "e2e_session.h"
#include "key_file_text.h"
#include "support/fake_broker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

namespace nq::e2e::identity_rotation {
namespace {

using nlohmann::json;
using testsupport::FakeBroker;
namespace fs = std::filesystem;

const std::string kT0 = "'2026-01-01T00:00:00Z'";
const std::string kZeroTime = "'0001-01-01T00:00:00.000000000Z'";

std::set<std::string> KeyFiles(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("identity.pem") || n.starts_with("encryption.pem")) out.insert(n);
  }
  return out;
}

json Json(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

// "YYYYMMDD-HHMMSS" of an RFC 3339 time in UTC ("...Z").
std::string ArchiveStamp(const std::string& rfc3339) {
  return rfc3339.substr(0, 4) + rfc3339.substr(5, 2) + rfc3339.substr(8, 2) + "-" + rfc3339.substr(11, 2) +
         rfc3339.substr(14, 2) + rfc3339.substr(17, 2);
}

std::string Unbase64(const std::string& b64) { return ShellOut("printf '%s' '" + b64 + "' | base64 -d"); }

class IdentityRotationE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.ready());
  }
  // The server runs in a zone east of UTC, so an archive name in local time
  // would differ.
  std::unique_ptr<BackendServer> Start(std::vector<std::string> extra) {
    extra.insert(extra.begin(), "--test");
    auto s = std::make_unique<BackendServer>(GetParam(), extra, Env{{"TZ", "Asia/Kolkata"}});
    EXPECT_TRUE(s->ready()) << s->process().Stderr();
    return s;
  }
  std::unique_ptr<BackendServer> StartWithBroker() {
    auto s = Start({"--broker-url=" + broker_.URL()});
    EXPECT_TRUE(Eventually([&] { return Registrations() >= 1; }));
    return s;
  }
  int Registrations() const {
    int n = 0;
    for (const auto& r : broker_.Requests()) n += r["path"] == "/pki/register" && r["verified"] == true;
    return n;
  }
  int RotateRequests() const {
    int n = 0;
    for (const auto& r : broker_.Requests()) n += r["path"] == "/pki/rotate";
    return n;
  }
  static std::string Tenant(const BackendServer& s) {
    return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  }
  static json Identity(const BackendServer& s, const probe::Headers& h) {
    probe::Reply r = s.Do("GET", "/api/v1/identity/", h);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r);
  }
  static json History(const BackendServer& s, const probe::Headers& h) {
    probe::Reply r = s.Do("GET", "/api/v1/identity/history/", h);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json(r)["keys"];
  }
  // The answer of a rotation that succeeded, checked for its keys, archive
  // name and key file.
  static json Rotated(BackendServer& s, const probe::Headers& h, const std::string& type) {
    const std::string file = type == "signing" ? "identity.pem" : "encryption.pem";
    const std::string path = s.process().dir() + "/" + file;
    const std::string before = keyfile::Text(path);
    probe::Reply r = s.Do("POST", "/api/v1/identity/rotate/" + type + "/", h);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"key_type", "new_public_key", "issued_at", "archived_old_key"}));
    json j = Json(r);
    if (!j.is_object()) return j;
    EXPECT_EQ(j["key_type"], type);
    const std::string issued = j["issued_at"];
    EXPECT_TRUE(issued.ends_with("Z")) << issued;
    if (!before.empty()) {
      // The key path as configured (here the default, relative to the
      // server's directory) with the instant in UTC.
      EXPECT_EQ(j["archived_old_key"], "./" + file + ".revoked-" + ArchiveStamp(issued));
      EXPECT_EQ(keyfile::Text(path + ".revoked-" + ArchiveStamp(issued)), before) << "the old key kept whole";
    }
    EXPECT_NE(keyfile::Text(path), before);
    EXPECT_EQ(keyfile::Mode(path), 0600);
    return j;
  }
  static void Exec(const BackendServer& s, const std::string& sql) {
    const std::string out = s.Sql(sql);
    EXPECT_TRUE(out.empty() || out.rfind("INSERT", 0) == 0) << sql << ": " << out;
  }
  // A peer tenant (known to the broker) as an active member of a consortium
  // the administrator's tenant owns.
  std::string ConsortiumWithPeer(const BackendServer& s, const probe::Headers& admin, std::string* peer) const {
    probe::Reply made = s.Do("POST", "/api/v1/consortium/", admin, R"({"name":"Ring"})");
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string consortium = Json(made).value("id", "");
    *peer = broker_.NewPeer()["tenant_id"];
    Exec(s, "INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + *peer + "', " + kT0 + ", " + kT0 +
                ", 'peer')");
    Exec(s, "INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
            "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-00000000c001', " +
                kT0 + ", " + kT0 + ", " + kT0 + ", " + kZeroTime + ", 'member', '" + consortium + "', '" + *peer +
                "')");
    return consortium;
  }
  FakeBroker broker_;
};

TEST_P(IdentityRotationE2E, SigningRotationWithTheBroker) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  const std::string tenant = Tenant(*s);
  const json before = Identity(*s, admin);
  std::string peer;
  const std::string consortium = ConsortiumWithPeer(*s, admin, &peer);

  const json r = Rotated(*s, admin, "signing");
  const std::string fresh = r.value("new_public_key", "");
  ASSERT_TRUE(fresh.starts_with("-----BEGIN PUBLIC KEY-----\n")) << fresh;
  const std::string old = before["signing_public_key"];
  EXPECT_NE(fresh, old);

  // The tenant row, the history and the broker's directory carry the new key.
  const json after = Identity(*s, admin);
  EXPECT_EQ(after["signing_public_key"], fresh);
  EXPECT_EQ(after["encryption_public_key"], before["encryption_public_key"]) << "the other key stays";
  int signing_rows = 0;
  for (const auto& k : History(*s, admin)) {
    if (k["key_type"] != "signing") continue;
    ++signing_rows;
    if (k["public_key"] == old) {
      EXPECT_EQ(k.value("superseded_by", ""), fresh);
      EXPECT_TRUE(k.contains("revoked_at"));
      EXPECT_FALSE(k.value("transition_signature", "").empty());
    } else {
      EXPECT_EQ(k["public_key"], fresh);
      EXPECT_FALSE(k.contains("revoked_at"));
    }
  }
  EXPECT_EQ(signing_rows, 2);
  const json accepted = broker_.Control("rotations");
  ASSERT_EQ(accepted.size(), 1u) << "the broker verified the statement under the old key";
  const json& req = accepted[0];
  EXPECT_EQ(req["new_public_key"], fresh);
  EXPECT_EQ(req["old_public_key"], old);
  EXPECT_EQ(req["tenant_id"], tenant);
  EXPECT_EQ(req["issued_at"], r["issued_at"]);
  for (const auto& q : broker_.Requests()) {
    if (q["path"] != "/pki/rotate") continue;
    const std::string body = q["body"];
    EXPECT_EQ(nlohmann::ordered_json::parse(body).dump(), body) << "compact, no white space";
    EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(body)),
              (std::vector<std::string>{"issued_at", "key_type", "new_public_key", "old_public_key", "tenant_id",
                                        "transition_payload", "transition_signature"}));
  }

  // The next signed request is signed with the new key, without a restart.
  probe::Reply again = s->Do("POST", "/api/v1/identity/broker-bootstrap/", admin);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Registrations(), 2);

  // The consortium peer got a key_rotation event carrying the statement the
  // broker verified, signed by the installation's key of the moment (the new one).
  nlohmann::ordered_json event;
  for (const auto& m : broker_.Control("sent")) {
    if (m["recipient_tenant_id"] == peer && m.contains("opened_b64")) {
      event = nlohmann::ordered_json::parse(Unbase64(m["opened_b64"]));
    }
  }
  ASSERT_TRUE(event.is_object()) << broker_.Control("sent").dump();
  EXPECT_EQ(event["event"]["type"], "key_rotation");
  EXPECT_EQ(event["event"]["consortium_id"], consortium);
  EXPECT_EQ(event["event"]["sender_id"], tenant);
  const nlohmann::ordered_json payload = event["event"]["payload"];
  EXPECT_EQ(KeyOrder(payload),
            (std::vector<std::string>{"key_type", "old_public_key", "new_public_key", "issued_at",
                                      "transition_canonical", "transition_signature"}));
  EXPECT_EQ(payload["key_type"], "signing");
  EXPECT_EQ(payload["old_public_key"], old);
  EXPECT_EQ(payload["new_public_key"], fresh);
  EXPECT_EQ(payload["issued_at"], r["issued_at"]);
  EXPECT_EQ(payload["transition_canonical"], req["transition_payload"]);
  EXPECT_EQ(payload["transition_signature"], req["transition_signature"]);
  EXPECT_NE(s->process().Stderr().find("keyrotation: fanout consortium_id=" + consortium +
                                       " key_type=signing sent=1 skipped=0"),
            std::string::npos)
      << s->process().Stderr();

  EXPECT_EQ(s->Sql("SELECT payload || '|' || resource_id || '|' || ledger_tx_id FROM audit_logs WHERE action = "
                   "'rotate' AND resource_type = 'SigningKey' AND audit_log_tenant = '" + tenant + "'"),
            "rotation issued_at=" + r["issued_at"].get<std::string>() + "|00000000-0000-0000-0000-000000000000|0");

  // After a restart the new key file is loaded as it is.
  ASSERT_TRUE(s->Restart());
  admin = SignIn(*s);
  EXPECT_EQ(Identity(*s, admin)["signing_public_key"], fresh);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_keys WHERE tenant_ref = '" + tenant + "'"), "3");
}

TEST_P(IdentityRotationE2E, EncryptionRotationWithTheBroker) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  const json before = Identity(*s, admin);
  const json r = Rotated(*s, admin, "encryption");
  const std::string fresh = r.value("new_public_key", "");
  EXPECT_EQ(fresh.size(), 64u);
  const json after = Identity(*s, admin);
  EXPECT_EQ(after["encryption_public_key"], fresh);
  EXPECT_EQ(after["signing_public_key"], before["signing_public_key"]);
  const json accepted = broker_.Control("rotations");
  ASSERT_EQ(accepted.size(), 1u) << "verified under the unchanged signing key";
  EXPECT_EQ(accepted[0]["key_type"], "encryption");
  EXPECT_EQ(accepted[0]["old_public_key"], before["encryption_public_key"]);
  // The directory now seals to the new key; the signing key still signs.
  probe::Reply again = s->Do("POST", "/api/v1/identity/broker-bootstrap/", admin);
  EXPECT_EQ(again.status, 200) << again.body;
  const json regs = broker_.Requests();
  json last;
  for (const auto& q : regs) {
    if (q["path"] == "/pki/register") last = q;
  }
  EXPECT_EQ(json::parse(last["body"].get<std::string>())["encryption_key"], fresh);
  EXPECT_EQ(s->process().Stderr().find("keyrotation:"), std::string::npos) << "no consortium, no fan-out lines";
}

TEST_P(IdentityRotationE2E, AHistoryFailureAfterTheBrokerAcceptedKeepsTheNewKeyAndSaysWhere) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  const std::string dir = s->process().dir();
  const std::string id_text = keyfile::Text(dir + "/identity.pem");
  const json before = Identity(*s, admin);
  // The key history refuses every new row.
  RefuseWrites(*s, "no_keys", "INSERT", "tenant_keys", "history is down");
  probe::Reply r = s->Do("POST", "/api/v1/identity/rotate/signing/", admin);
  // The caller reads the route's text; where the new key waits is the log's.
  ExpectServerError(*s, r, 500, "key rotation failed", "history is down");
  const std::string log = s->process().Stderr();
  const std::string said = "the new private key is kept at ";
  const size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string kept = log.substr(at + said.size(), log.find(' ', at + said.size()) - at - said.size());
  EXPECT_TRUE(kept.starts_with("./identity.pem.new-")) << kept;
  EXPECT_NE(log.find("the new private key is kept at " + kept + " -- record the history, then move that file to "
                     "./identity.pem"),
            std::string::npos)
      << log;
  EXPECT_EQ(r.body.find(kept), std::string::npos);
  EXPECT_TRUE(keyfile::Text(dir + "/" + kept.substr(2)).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(keyfile::Text(dir + "/identity.pem"), id_text) << "the key path keeps the old key";
  EXPECT_EQ(broker_.Control("rotations").size(), 1u);
  EXPECT_EQ(Identity(*s, admin), before);
}

TEST_P(IdentityRotationE2E, ABrokerRefusalChangesNothing) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  const std::string dir = s->process().dir();
  const std::string tenant = Tenant(*s);
  const std::string id_text = keyfile::Text(dir + "/identity.pem"), enc_text = keyfile::Text(dir + "/encryption.pem");
  const json before = Identity(*s, admin);
  const auto files = KeyFiles(dir);
  broker_.Override("/pki/rotate", 409);
  for (const char* which : {"signing", "encryption"}) {
    ExpectServerError(*s, s->Do("POST", std::string("/api/v1/identity/rotate/") + which + "/", admin), 500,
                      "key rotation failed", "publish rotation: broker rotate status 409");
  }
  EXPECT_EQ(RotateRequests(), 2);
  EXPECT_EQ(keyfile::Text(dir + "/identity.pem"), id_text);
  EXPECT_EQ(keyfile::Text(dir + "/encryption.pem"), enc_text);
  EXPECT_EQ(KeyFiles(dir), files) << "no archive and no staged key left behind";
  EXPECT_EQ(Identity(*s, admin), before);
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_keys WHERE tenant_ref = '" + tenant + "' AND revoked_at IS NULL"), "2");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM tenant_keys"), "2");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE action = 'rotate'"), "0");
  // The broker still knows the old key, and the next request is signed with it.
  broker_.Control("override", {{"path", "/pki/rotate"}});
  probe::Reply again = s->Do("POST", "/api/v1/identity/broker-bootstrap/", admin);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Registrations(), 2);
}

TEST_P(IdentityRotationE2E, ATenantRowTheDatabaseRefusesAnswersTheRoutesOwnText) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  RefuseWrites(*s, "no_tenant_updates", "UPDATE", "tenants", "tenants are read-only");
  ExpectServerError(*s, s->Do("POST", "/api/v1/identity/rotate/encryption/", admin), 500,
                    "failed to update tenant row", "tenants are read-only");
  EXPECT_EQ(s->Sql("SELECT count(*) FROM audit_logs WHERE action = 'rotate'"), "0") << "no audit row follows";
}

TEST_P(IdentityRotationE2E, WithoutABrokerAndWithoutAnOldFile) {
  auto s = Start({"--broker-url="});
  auto admin = SignIn(*s);
  const std::string dir = s->process().dir();
  std::string peer;
  (void)ConsortiumWithPeer(*s, admin, &peer);

  // No key file at the key path: the new one is written, nothing archived.
  fs::remove(dir + "/encryption.pem");
  probe::Reply r = s->Do("POST", "/api/v1/identity/rotate/encryption/", admin);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Json(r)["archived_old_key"], "");
  EXPECT_TRUE(keyfile::Text(dir + "/encryption.pem").starts_with("-----BEGIN X25519 PRIVATE KEY-----\n"));
  EXPECT_EQ(Identity(*s, admin)["encryption_public_key"], Json(r)["new_public_key"]);

  const json signing = Rotated(*s, admin, "signing");
  EXPECT_EQ(Identity(*s, admin)["signing_public_key"], signing["new_public_key"]);
  EXPECT_EQ(RotateRequests(), 0);
  EXPECT_TRUE(broker_.Control("sent").empty());
  EXPECT_NE(s->process().Stderr().find("key_type=signing sent=0 skipped=0"), std::string::npos)
      << "the fan-out relays nothing without a broker";

  // A taken archive name (a rotation of the same key in the same second) is
  // refused before anything changes: every name of the next minute is taken.
  const std::string id_text = keyfile::Text(dir + "/identity.pem");
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 2; t < now + 60; ++t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::ofstream(dir + "/identity.pem.revoked-" + stamp) << "taken";
  }
  const auto files = KeyFiles(dir);
  Expect(*s, admin,
         {{"POST", "/api/v1/identity/rotate/signing/", "", 409,
           "a key of this type was rotated less than a second ago; try again"}});
  EXPECT_EQ(keyfile::Text(dir + "/identity.pem"), id_text);
  EXPECT_EQ(KeyFiles(dir), files);
  EXPECT_EQ(Identity(*s, admin)["signing_public_key"], signing["new_public_key"]);
}

TEST_P(IdentityRotationE2E, AKillDuringARotationLeavesALoadableKey) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  const std::string dir = s->process().dir();
  const std::string id_text = keyfile::Text(dir + "/identity.pem");
  const std::string old = Identity(*s, admin)["signing_public_key"];
  broker_.Override("/pki/rotate", 200, 20000);
  auto pending = std::async(std::launch::async, [&] { return s->Do("POST", "/api/v1/identity/rotate/signing/", admin); });
  // The new key is staged on disk before the broker is asked.
  std::string staged;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& n : KeyFiles(dir)) {
      if (n.starts_with("identity.pem.new-")) staged = dir + "/" + n;
    }
    return !staged.empty();
  }));
  s->process().Stop(SIGKILL);
  (void)pending.get();
  EXPECT_EQ(keyfile::Text(dir + "/identity.pem"), id_text);
  EXPECT_TRUE(keyfile::Text(staged).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(keyfile::Mode(staged), 0600);
  broker_.Control("override", {{"path", "/pki/rotate"}});
  ASSERT_TRUE(s->Restart()) << s->process().Stderr();
  EXPECT_EQ(Identity(*s, SignIn(*s))["signing_public_key"], old);
}

TEST_P(IdentityRotationE2E, ASecondRotationWaitsAndRotatesTheKeyTheFirstInstalled) {
  auto s = StartWithBroker();
  auto admin = SignIn(*s);
  const std::string first_old = Identity(*s, admin)["signing_public_key"];
  // The broker takes its time, so the two rotations overlap and their
  // instants lie in different seconds.
  broker_.Override("/pki/rotate", 200, 1500);
  auto a = std::async(std::launch::async, [&] { return s->Do("POST", "/api/v1/identity/rotate/signing/", admin); });
  auto b = std::async(std::launch::async, [&] { return s->Do("POST", "/api/v1/identity/rotate/signing/", admin); });
  const probe::Reply ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 201) << ra.body;
  ASSERT_EQ(rb.status, 201) << rb.body;
  std::vector<nlohmann::json> bodies;
  for (const auto& q : broker_.Requests()) {
    if (q["path"] == "/pki/rotate") bodies.push_back(json::parse(q["body"].get<std::string>()));
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["old_public_key"], first_old);
  EXPECT_EQ(bodies[1]["old_public_key"], bodies[0]["new_public_key"]) << "one after the other";
  EXPECT_EQ(Identity(*s, admin)["signing_public_key"], bodies[1]["new_public_key"]);
  int in_force = 0;
  for (const auto& k : History(*s, admin)) in_force += k["key_type"] == "signing" && !k.contains("revoked_at");
  EXPECT_EQ(in_force, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, IdentityRotationE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e::identity_rotation
