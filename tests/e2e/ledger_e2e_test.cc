// The ledger review and the consortium ledger export against the real nqdb on
// each database, with the ledgers a run without a ledger server has: the
// guard and the refusals of the three routes, the list and its limit, the
// unavailable proof, and an export whose signature an independent verifier
// checks with the installation's public key.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

namespace nq::e2e {
namespace {

using nlohmann::json;

// The expected text names the offending key, so it only fits a request whose surplus field is
// spelled "extra".
const char* const kUnknownFieldText =
    "unknown field \"extra\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";
// This is spliced unescaped into a JSON literal further down, so it must not contain quotes or
// backslashes.
const char* const kUnavailable = "no ledger proof is available for this record";

// The raw Ed25519 key of a PEM "PUBLIC KEY" block (the last 32 bytes of its
// DER form), in standard base64.
std::string RawKeyBase64(const std::string& pem) {
  // Joins the base64 lines of the PEM and skips the BEGIN and END lines. A last line without a
  // newline ends at the text's size, and the step past it stops the loop.
  std::string b64;
  for (size_t at = 0; at < pem.size();) {
    size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(at, end - at);
    if (!line.starts_with("-----")) b64 += line;
    at = end + 1;
  }
  // Four base64 characters decode to three bytes, so a buffer as long as the text is more than
  // enough.
  std::string der(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // Covers a decode error (-1) and an empty PEM (0) alike. It must come before the padding count,
  // which steps back two characters from the end of b64.
  if (n < 32) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes. A 44-byte Ed25519 DER key is 60
  // characters with one '=', so it reports 45. Subtracting 1 gives 44, and the key starts at byte
  // 12. Without this the slice would be shifted by one byte.
  n -= static_cast<int>(std::count(b64.end() - 2, b64.end(), '='));
  // The 32 key bytes encode to 44 characters plus the NUL that EVP_EncodeBlock appends, which fits
  // in 48. The resize below drops the NUL and the spare bytes.
  std::string raw = der.substr(static_cast<size_t>(n) - 32, 32), out(48, '\0');
  const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), 32);
  out.resize(static_cast<size_t>(m));
  return out;
}

// The independent verifier's output for `doc`.
std::string RunVerifier(const std::string& dir, const std::string& doc, const std::string& public_key) {
  const std::string path = dir + "/downloaded-export.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it. The file name is fixed, so a second call with the same
  // directory overwrites the first document.
  std::ofstream(path, std::ios::binary) << doc;
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "ledgerreview" / "verify_export.py").string();
  // With -I Python ignores PYTHON* variables and the user's site directory. Stderr is merged in so
  // that a failing script shows its error in the compared text.
  return ShellOut("/usr/bin/python3 -I " + script + " " + path + " " + public_key + " 2>&1");
}

class LedgerE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the session is used.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    actor_ = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
  }
  // An audit row of the administrator's tenant; its id.
  std::string AuditRow(const std::string& id, const std::string& at, int64_t tx, const std::string& payload) {
    // The values are pasted into SQL literals as they are, so callers must pass text without
    // single quotes.
    const std::string out = s_->Sql(
        "INSERT INTO audit_logs (id, created_at, updated_at, tlp, archived, action, resource_type, resource_id, "
        "payload, ledger_tx_id, audit_log_tenant, audit_log_actor) VALUES ('" + id + "', '" + at + "', '" + at +
        "', 'white', false, 'update', 'Cluster', '00000000-0000-4000-8000-00000000c1c1', '" + payload + "', " +
        std::to_string(tx) + ", '" + tenant_ + "', '" + actor_ + "')");
    // Both no output and the PostgreSQL command tag for one inserted row count as success. Other
    // output fails the test and is printed.
    EXPECT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    return id;
  }
  std::string tenant_, actor_;
};

TEST_P(LedgerE2E, GuardAndRefusals) {
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000a1", "a-op@example.com");
  const probe::Headers op = SignIn(*s_, "a-op@example.com");
  // The export path has no consortium here, which earns an administrator a 400 below. The 403
  // therefore shows that the role is checked before the parameters.
  for (const auto& [method, path] : {std::pair{"GET", "/api/v1/ledger/"}, {"POST", "/api/v1/ledger/verify/"},
                                     {"GET", "/api/v1/ledger/export/"}}) {
    probe::Reply r = s_->Do(method, path, op, "{}");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(ErrorText(r), "org admin role required") << path;
  }
  // A well-formed UUID that gets past the format checks, so the requests using it reach the lookup
  // (404) or the membership check (403).
  const std::string stranger = "00000000-0000-4000-8000-00000000beef";
  // Some rows also pin the order of checks: with the malformed id "x", an unknown field or a bad
  // source is still reported first, and only an otherwise valid body gets "invalid verify
  // request".
  Expect(*s_, admin_,
         {{"GET", "/api/v1/ledger/?source=ledger", "", 400, "invalid source"},
          {"GET", "/api/v1/ledger/?limit=-1", "", 400, "invalid limit"},
          {"GET", "/api/v1/ledger/?limit=ten", "", 400, "invalid limit"},
          {"POST", "/api/v1/ledger/verify/", R"({"source":"audit","id":"x","extra":1})", 400, kUnknownFieldText},
          {"POST", "/api/v1/ledger/verify/", R"({"source":"ledger","id":"x"})", 400, "invalid source"},
          {"POST", "/api/v1/ledger/verify/", R"({"source":"audit","id":"x"})", 400, "invalid verify request"},
          {"POST", "/api/v1/ledger/verify/", R"({"source":"audit","id":")" + stranger + "\"}", 404,
           "record not found"},
          {"POST", "/api/v1/ledger/verify/", R"({"source":"consortium","consortium_id":")" + stranger + R"(","tx_id":3})",
           403, "not a member of consortium"},
          {"GET", "/api/v1/ledger/export/", "", 400, "consortium query parameter must be a valid UUID"},
          {"GET", "/api/v1/ledger/export/?consortium=ring", "", 400,
           "consortium query parameter must be a valid UUID"},
          {"GET", "/api/v1/ledger/export/?consortium=" + stranger, "", 403, "not a member of that consortium"}});
}

TEST_P(LedgerE2E, ListAndVerifyWithoutALedger) {
  const std::string older = AuditRow("00000000-0000-4000-8000-0000000000d1", "2026-01-01T00:00:00Z", 0, "{}");
  // The payload is one character over the 160 that the list shows, so the detail must come back
  // cut and end in an ellipsis.
  const std::string newer =
      AuditRow("00000000-0000-4000-8000-0000000000d2", "2026-01-02T00:00:00.25Z", 5, std::string(161, 'p'));

  probe::Reply r = Call(admin_, "GET", "/ledger/?source=audit");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"records"}));
  // ordered_json keeps the keys as sent, whereas plain json would sort them and hide their order.
  const nlohmann::ordered_json list = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> ids;
  for (const auto& rec : list["records"]) ids.push_back(rec["id"]);
  // A lower bound, since the tenant may hold other audit rows; it also protects the index below.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], newer);
  const auto& top = list["records"][0];
  EXPECT_EQ(KeyOrder(top), (std::vector<std::string>{"source", "id", "action", "resource_type", "resource_id",
                                                      "actor", "tx_id", "proof_available", "timestamp", "detail"}));
  EXPECT_EQ(top["actor"], kAdminEmail);
  EXPECT_EQ(top["tx_id"], 5);
  EXPECT_EQ(top["proof_available"], true);
  EXPECT_EQ(top["timestamp"], "2026-01-02T00:00:00.25Z");
  EXPECT_EQ(top["detail"], std::string(160, 'p') + "\u2026");

  probe::Reply one = Call(admin_, "GET", "/ledger/?limit=1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["records"].size(), 1u);
  // Zero, empty and a number beyond 32 bits all mean the full list, unlike -1 and "ten", which are
  // refused. The expected count comes from the audit-only list, so the unfiltered list must add
  // nothing to it at this point.
  for (const char* limit : {"0", "", "99999999999"}) {
    probe::Reply all = Call(admin_, "GET", std::string("/ledger/?limit=") + limit);
    ASSERT_EQ(all.status, 200) << limit << ": " << all.body;
    EXPECT_EQ(json::parse(all.body)["records"].size(), ids.size()) << limit;
  }

  // The run has no ledger: a row with or without a transaction, and a
  // consortium transaction of a member, have no proof to check.
  probe::Reply made = Call(admin_, "POST", "/consortium/", R"({"name":"Ring"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string ring = json::parse(made.body)["id"];
  for (const std::string& body :
       {json{{"source", "audit"}, {"id", older}}.dump(), json{{"source", "audit"}, {"id", newer}}.dump(),
        json{{"source", "consortium"}, {"consortium_id", ring}, {"tx_id", 3}}.dump()}) {
    probe::Reply v = Call(admin_, "POST", "/ledger/verify/", body);
    EXPECT_EQ(v.status, 200) << body << ": " << v.body;
    // Compared as text, which fixes the key order too. The reply has tx_id 0 even for the row
    // stored with 5 and the request that names 3.
    EXPECT_EQ(v.body, std::string(R"({"verified":false,"available":false,"reason":")") + kUnavailable +
                          R"(","tx_id":0})") << body;
  }
}

TEST_P(LedgerE2E, ExportIsSignedWithTheInstallationKey) {
  probe::Reply made = Call(admin_, "POST", "/consortium/", R"({"name":"Ring <one>"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string ring = json::parse(made.body)["id"];

  probe::Reply r = Call(admin_, "GET", "/ledger/export/?consortium=" + ring);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"consortium-" + ring + "-ledger-export.json\"");
  EXPECT_TRUE(r.Header("content-type").starts_with("application/json")) << r.Header("content-type");
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"format", "version", "consortium_id", "consortium_name",
                                                    "exported_at", "exported_by", "entries", "verification",
                                                    "signature", "how_to_verify"}));
  const json doc = json::parse(r.body);
  EXPECT_EQ(doc["consortium_name"], "Ring <one>");
  EXPECT_NE(r.body.find(R"("consortium_name":"Ring \u003cone\u003e")"), std::string::npos);
  const std::string tenant_name = s_->Sql("SELECT name FROM tenants WHERE id = '" + tenant_ + "'");
  EXPECT_EQ(doc["exported_by"], tenant_name.empty() ? std::string(kAdminEmail)
                                                    : tenant_name + " (" + kAdminEmail + ")");
  EXPECT_EQ(doc["entries"], json::array());
  EXPECT_EQ(doc["verification"]["total_entries"], 0);
  // An export without entries must not claim that its proofs were verified.
  EXPECT_EQ(doc["verification"]["all_proofs_verified"], false);
  EXPECT_EQ(doc["signature"]["algo"], "ed25519");

  // The key comes from the database and not from the export, so the document cannot vouch for
  // itself.
  const std::string pem = s_->Sql("SELECT signing_public_key FROM tenants WHERE id = '" + tenant_ + "'");
  const std::string key = RawKeyBase64(pem);
  ASSERT_FALSE(key.empty()) << "no signing key on the tenant: " << pem;
  // The body is passed on exactly as received; dumping the parsed json would reorder the keys and
  // lose the escapes.
  EXPECT_EQ(RunVerifier(s_->process().dir(), r.body, key), "ok 0");

  // A revoked membership exports nothing.
  s_->Sql("UPDATE consortium_memberships SET revoked_at = '2026-01-01T00:00:00Z' WHERE consortium_memberships = '" +
          ring + "'");
  // The same request succeeded before the update, so the revocation alone causes the refusal,
  // worded as for an unknown consortium.
  probe::Reply gone = Call(admin_, "GET", "/ledger/export/?consortium=" + ring);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(ErrorText(gone), "not a member of that consortium");
}

// The parameter doubles as the test name suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, LedgerE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
