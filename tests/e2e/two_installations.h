// Two real installations federated through one fake broker: A and B, each an
// `nqdb serve` of its own (database, scratch directory with its key files and
// embedded ledger, port), registered with the broker, each holding the same
// consortium with both primary tenants as active members (A's the owner).
// The rows are written between a first start (which makes each primary
// tenant and its keys) and the start the test talks to. Sign-ins go through
// the CSRF cookie, since the installations do not run in test mode (so their
// consortium events are signed with their registered identity keys).
#pragma once

#include "e2e_session.h"
#include "support/fake_broker.h"

#include <nlohmann/json.hpp>

#include <strings.h>

#include <memory>
#include <string>
#include <vector>

namespace nq::e2e {

// The administrator signed in outside test mode.
inline probe::Headers SignInWithCsrfCookie(const BackendServer& s, const std::string& email = kAdminEmail) {
  probe::Reply first = s.Do("GET", "/api/v1/version", {});
  std::string cookie;
  for (auto [it, end] = first.headers.equal_range("set-cookie"); it != end; ++it) {
    if (it->second.starts_with("csrf_token")) cookie = it->second.substr(0, it->second.find(';'));
  }
  const std::string token = cookie.substr(cookie.find('=') + 1);
  probe::Headers h = {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"X-CSRF-Token", token}};
  probe::Reply in = s.Do("POST", "/api/v1/login/", h,
                         nlohmann::json{{"email", email}, {"password", kAdminPassword}}.dump());
  h.emplace_back("sessionid", nlohmann::json::parse(in.body, nullptr, false).value("sessionid", ""));
  return h;
}

// Whether the broker holds a verified registration of `tenant`.
inline bool RegisteredAt(const testsupport::FakeBroker& broker, const std::string& tenant) {
  for (const auto& r : broker.Requests()) {
    if (r["path"] != "/pki/register" || r["verified"] != true) continue;
    for (const auto& [k, v] : r["headers"].items()) {
      if (strcasecmp(k.c_str(), "X-NQ-Tenant") == 0 && v == tenant) return true;
    }
  }
  return false;
}

class TwoInstallations {
 public:
  static constexpr const char* kConsortium = "00000000-0000-4000-8000-00000000c0c0";
  static constexpr const char* kT0 = "'2026-01-01T00:00:00Z'";
  static constexpr const char* kZeroTime = "'0001-01-01T00:00:00.000000000Z'";

  // `extra_a` and `extra_b` are further flags of each installation.
  TwoInstallations(const std::string& backend, const testsupport::FakeBroker& broker,
                   std::vector<std::string> extra_a = {}, std::vector<std::string> extra_b = {}) {
    auto flags = [&](std::vector<std::string> extra) {
      extra.insert(extra.begin(), {"--broker-url=" + broker.URL(), "--verbose"});
      return extra;
    };
    a_ = std::make_unique<BackendServer>(backend, flags(extra_a));
    b_ = std::make_unique<BackendServer>(backend, flags(extra_b));
    if (!a_->ready() || !b_->ready()) return;
    tenant_a = TenantOf(*a_);
    tenant_b = TenantOf(*b_);
    for (auto [s, own, other, other_name] :
         {std::tuple{a_.get(), tenant_a, tenant_b, "Installation B"}, {b_.get(), tenant_b, tenant_a, "Installation A"}}) {
      s->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + other + "', " + kT0 + ", " + kT0 +
             ", '" + other_name + "')");
      s->Sql(std::string("INSERT INTO consortia (id, created_at, updated_at, name, slug, description) VALUES ('") +
             kConsortium + "', " + kT0 + ", " + kT0 + ", 'Across', 'across', 'two installations')");
      Membership(*s, "00000000-0000-4000-8000-00000000c0a1", tenant_a, "owner");
      Membership(*s, "00000000-0000-4000-8000-00000000c0b1", tenant_b, "member");
    }
    if (!a_->Restart() || !b_->Restart()) return;
    // Each registers again at start; the relay needs both keys there.
    ready_ = Eventually([&] { return RegisteredAt(broker, tenant_a) && RegisteredAt(broker, tenant_b); });
    admin_a = SignInWithCsrfCookie(*a_);
    admin_b = SignInWithCsrfCookie(*b_);
  }

  bool ready() const { return ready_; }
  BackendServer& a() { return *a_; }
  BackendServer& b() { return *b_; }
  std::string Stderr() const { return "A:\n" + a_->process().Stderr() + "\nB:\n" + b_->process().Stderr(); }

  static std::string TenantOf(const BackendServer& s) {
    return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  }
  static void Membership(const BackendServer& s, const std::string& id, const std::string& tenant,
                         const std::string& role) {
    s.Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
          "consortium_memberships, consortium_membership_tenant) VALUES ('" + id + "', " + kT0 + ", " + kT0 + ", " +
          kT0 + ", " + kZeroTime + ", '" + role + "', '" + kConsortium + "', '" + tenant + "')");
  }

  std::string tenant_a, tenant_b;
  probe::Headers admin_a, admin_b;

 private:
  std::unique_ptr<BackendServer> a_, b_;
  bool ready_ = false;
};

}  // namespace nq::e2e
