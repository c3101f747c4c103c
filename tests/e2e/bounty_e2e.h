// A server with the marketplace's cast: the administrator's tenant A (with an
// operator), tenant B (with an operator and researchers of several
// clearances) and a platform tenant that takes the fees, balances set straight
// in the database.
#pragma once

#include "e2e_session.h"
#include "seed_rows.h"

#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nq::e2e {

using json = nlohmann::json;

// A JSON text as an SQL literal inside the shell command the Sql helper runs.
inline std::string SqlJson(const json& j) {
  std::string out = "'";
  for (char ch : j.dump()) {
    if (ch == '"') out += "\\\"";
    else if (ch == '\'') out += "''";
    else out += ch;
  }
  return out + "'";
}

constexpr const char* kArtifactBoundary = "nqboundary7Xz";

// A multipart body of one file part named `field`.
inline std::string ArtifactForm(const std::string& field, const std::string& filename, const std::string& bytes) {
  return std::string("--") + kArtifactBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/x-msdownload\r\n\r\n" + bytes + "\r\n--" + kArtifactBoundary + "--\r\n";
}

class MarketTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Env env = ServerEnv();
    env.emplace_back("NQDB_E2E_EVENTS", "1");
    s_ = std::make_unique<BackendServer>(GetParam(), ServerArgs(), env);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    seed_ = std::make_unique<Seeder>(*s_);
    tenant_a_ = s_->Sql("SELECT user_tenant FROM users WHERE email='" + std::string(kAdminEmail) + "'");
    tenant_b_ = seed_->Insert("tenants", {{"name", "'Beta Labs'"}, {"slug", "'beta'"}});
    platform_ = seed_->Insert("tenants", {{"name", "'Platform'"}, {"slug", "'platform'"}});
    op_a_ = User("op-a@example.com", tenant_a_, "operator", "amber");
    op_b_ = User("op-b@example.com", tenant_b_, "operator", "red");
    res_ = User("res@example.com", tenant_b_, "researcher", "green");
    res_red_ = User("res-red@example.com", tenant_b_, "researcher", "red", true);
    admin_ = User("root@example.com", tenant_b_, "admin", "red");
    // Reads the record once so that it exists before the tests change it.
    (void)Call(op_a_, "GET", "/bounty/pricing/");
  }

  // More of the server's environment, for fixtures that point it at fakes.
  virtual Env ServerEnv() const { return {}; }
  virtual std::vector<std::string> ServerArgs() const { return {"--test"}; }

  // A user signed in, of `role` with clearance `tlp` in `tenant`.
  probe::Headers User(const std::string& email, const std::string& tenant, const std::string& role,
                      const std::string& tlp, bool verified = false) {
    const std::string id = Uuid::New().String();
    AddOperator(*s_, id, email, tenant, tlp);
    s_->Sql("UPDATE users SET role_type='" + role + "', verified=" + seed_->B(verified) + " WHERE id='" + id + "'");
    ids_[email] = id;
    return SignIn(*s_, email);
  }
  void Balance(const std::string& tenant, int64_t cents) {
    s_->Sql("UPDATE tenants SET nqx_balance=" + std::to_string(cents) + " WHERE id='" + tenant + "'");
  }
  int64_t BalanceOf(const std::string& tenant) {
    return std::stoll(s_->Sql("SELECT nqx_balance FROM tenants WHERE id='" + tenant + "'"));
  }
  // The sum of credit rows minus debit rows of the tenant.
  int64_t RowSum(const std::string& tenant) {
    const std::string out = s_->Sql(
        "SELECT coalesce(sum(CASE WHEN direction='credit' THEN amount ELSE -amount END), 0) FROM nqx_transactions "
        "WHERE nqx_transaction_tenant='" + tenant + "'");
    return std::stoll(out);
  }
  void Config(const std::string& set) { s_->Sql("UPDATE platform_configs SET " + set); }

  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  // The last 5xx the server logged, with its cause.
  std::string LastServerError() {
    const std::string out = s_->process().Stdout() + s_->process().Stderr();
    const size_t at = out.rfind("Server error");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }
  json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

  // A bounty posted by `h` (201 expected); its id.
  std::string Post(const probe::Headers& h, json body) {
    if (!body.contains("engine")) body["engine"] = "yara";
    if (!body.contains("target_os")) body["target_os"] = "windows";
    probe::Reply r = Call(h, "POST", "/bounty/", body.dump());
    EXPECT_EQ(r.status, 201) << r.body << "\n" << LastServerError();
    return Body(r).value("id", "");
  }
  // A submission by `h` to `bounty` (201 expected); its id.
  std::string Submit(const probe::Headers& h, const std::string& bounty, json more = json::object()) {
    more["bounty_id"] = bounty;
    if (!more.contains("submission")) more["submission"] = "rule x { condition: true }";
    probe::Reply r = Call(h, "POST", "/submission/", more.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }

  // An artifact upload of `who` to `bounty` with a multipart `body`.
  probe::Reply Upload(const probe::Headers& who, const std::string& bounty, const std::string& body) {
    probe::Headers h;
    for (const auto& [k, v] : who) {
      if (k != "Content-Type") h.emplace_back(k, v);
    }
    h.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kArtifactBoundary);
    return Call(h, "POST", "/bounty/" + bounty + "/artifact/", body);
  }

  std::unique_ptr<BackendServer> s_;
  std::unique_ptr<Seeder> seed_;
  std::string tenant_a_, tenant_b_, platform_;
  probe::Headers op_a_, op_b_, res_, res_red_, admin_;
  std::map<std::string, std::string> ids_;
};

}  // namespace nq::e2e
