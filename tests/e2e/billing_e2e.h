// The marketplace's cast with a fake payment provider on loopback and the
// payment keys set: webhook bodies are signed here with the webhook secret.
#pragma once

#include "bounty_e2e.h"

#include "../clients/fake_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <ctime>

namespace nq::e2e {

inline constexpr const char* kWebhookSecret = "whsec_e2e_billing";

// "t=<t>,v1=<hex HMAC-SHA256 of '<t>.<body>'>" keyed with `secret`.
inline std::string SignedHeader(const std::string& body, int64_t t, const std::string& secret = kWebhookSecret) {
  const std::string msg = std::to_string(t) + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &n);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  return "t=" + std::to_string(t) + ",v1=" + hex;
}

inline int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

class BillingTest : public MarketTest {
 protected:
  Env ServerEnv() const override { return {{"NQDB_STRIPE_BASE_URL", stripe_.Base()}}; }

  void SetUp() override {
    MarketTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    probe::Reply r = s_->Do("PUT", "/api/v1/admin/config/", SignIn(*s_),
                            json{{"stripe_secret_key", "sk_test_billing"},
                                 {"stripe_webhook_secret", kWebhookSecret},
                                 {"stripe_publishable_key", "pk_test_billing"}}
                                .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
    op_a_ = SignIn(*s_, "op-a@example.com");
    op_b_ = SignIn(*s_, "op-b@example.com");
    res_ = SignIn(*s_, "res@example.com");
    admin_ = SignIn(*s_, "root@example.com");
  }

  probe::Reply Deliver(const std::string& body, const std::string& signature) {
    return s_->Do("POST", "/billing/webhook", {{"Stripe-Signature", signature}, {"Content-Type", "application/json"}},
                  body);
  }
  probe::Reply Deliver(const json& event) {
    const std::string body = event.dump();
    return Deliver(body, SignedHeader(body, NowUnix()));
  }
  static json Event(const std::string& type, json object) {
    return json{{"id", "evt_" + Uuid::New().String()},
                {"object", "event"},
                {"type", type},
                {"api_version", "2019-02-19"},
                {"data", {{"object", std::move(object)}}}};
  }
  static json Session(const std::string& id, const std::string& tenant, const std::string& amount,
                      const std::string& paid = "paid") {
    return json{{"id", id},
                {"object", "checkout.session"},
                {"payment_status", paid},
                {"metadata", {{"tenant_id", tenant}, {"nqx_amount", amount}, {"nqx_package_id", "pkg_1"}}}};
  }
  int RowsOf(const std::string& ref) {
    return std::stoi(s_->Sql("SELECT count(*) FROM nqx_transactions WHERE ref_id='" + ref + "'"));
  }
  static std::string FormValue(const nq::testing::FakeServer::Seen& q, const std::string& k) {
    for (const auto& [key, v] : q.Form()) {
      if (key == k) return v;
    }
    return "<absent>";
  }

  nq::testing::FakeServer stripe_;
};

}  // namespace nq::e2e
