// The marketplace's cast with a fake payment provider on loopback and the
// payment keys set: webhook bodies are signed here with the webhook secret.
#pragma once

#include "bounty_e2e.h"

#include "../clients/fake_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace nq::e2e {

// These fixtures run the server under test against a fake payment provider on loopback and sign
// webhook bodies the way the provider would. They stack, each SetUp running its base's first:
// BillingTest stores the payment keys and restarts the server, PayoutTest adds funds and a ready
// payout account, and PayoutLedgerTest answers transfers by idempotency key. ServerEnv has to
// carry the fake provider's address through each override, or the server would not call it. Tests
// then act over HTTP and check the replies against the tables, which they read with SQL, and
// against the requests the provider saw.
inline constexpr const char* kWebhookSecret = "whsec_e2e_billing";

// "t=<t>,v1=<hex HMAC-SHA256 of '<t>.<body>'>" keyed with `secret`.
inline std::string SignedHeader(const std::string& body, int64_t t, const std::string& secret = kWebhookSecret) {
  // The stamp is part of the signed text, so a header whose `t` alone is changed no longer matches
  // its digest.
  const std::string msg = std::to_string(t) + "." + body;
  // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes and sets `n` to that, which
  // gives 64 hex digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &n);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    // Two digits and the terminator fill `b`; the zero padding matters, as byte 0x0a must become
    // "0a" and not "a".
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  return "t=" + std::to_string(t) + ",v1=" + hex;
}

inline int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

class BillingTest : public MarketTest {
 protected:
  // `stripe_` is a member, so it is built before SetUp runs and its address is known when the
  // server starts.
  Env ServerEnv() const override { return {{"NQDB_STRIPE_BASE_URL", stripe_.Base()}}; }

  void SetUp() override {
    MarketTest::SetUp();
    // A failed ASSERT or a skip in the base's SetUp returns from that function alone; without this
    // check the set-up would go on with no usable server.
    if (IsSkipped() || HasFatalFailure()) return;
    probe::Reply r = s_->Do("PUT", "/api/v1/admin/config/", SignIn(*s_),
                            json{{"stripe_secret_key", "sk_test_billing"},
                                 {"stripe_webhook_secret", kWebhookSecret},
                                 {"stripe_publishable_key", "pk_test_billing"}}
                                .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The sign-ins follow the restart, so the headers the tests use belong to the running process.
    ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
    op_a_ = SignIn(*s_, "op-a@example.com");
    op_b_ = SignIn(*s_, "op-b@example.com");
    res_ = SignIn(*s_, "res@example.com");
    admin_ = SignIn(*s_, "root@example.com");
  }

  // Sends body and header exactly as given, which lets a test pair a body with a signature that
  // does not fit it.
  probe::Reply Deliver(const std::string& body, const std::string& signature) {
    return s_->Do("POST", "/billing/webhook", {{"Stripe-Signature", signature}, {"Content-Type", "application/json"}},
                  body);
  }
  // Serialises once, so the bytes signed are the bytes sent. Passing the same event again repeats
  // its id and body under a fresh stamp.
  probe::Reply Deliver(const json& event) {
    const std::string body = event.dump();
    return Deliver(body, SignedHeader(body, NowUnix()));
  }
  static json Event(const std::string& type, json object) {
    // A new id on each call: two events about one session differ as events, and only the session
    // id links them.
    return json{{"id", "evt_" + Uuid::New().String()},
                {"object", "event"},
                {"type", type},
                {"api_version", "2019-02-19"},
                {"data", {{"object", std::move(object)}}}};
  }
  static json Session(const std::string& id, const std::string& tenant, const std::string& amount,
                      const std::string& paid = "paid") {
    // The amount is a string of cents, so a test can also pass "", "-5" or "1.5".
    return json{{"id", id},
                {"object", "checkout.session"},
                {"payment_status", paid},
                {"metadata", {{"tenant_id", tenant}, {"nqx_amount", amount}, {"nqx_package_id", "pkg_1"}}}};
  }
  int RowsOf(const std::string& ref) {
    return std::stoi(s_->Sql("SELECT count(*) FROM nqx_transactions WHERE ref_id='" + ref + "'"));
  }
  // Tells a field that was sent empty, "", from one that was not sent, "<absent>".
  static std::string FormValue(const nq::testing::FakeServer::Seen& q, const std::string& k) {
    for (const auto& [key, v] : q.Form()) {
      if (key == k) return v;
    }
    return "<absent>";
  }

  nq::testing::FakeServer stripe_;
};

class PayoutTest : public BillingTest {
 protected:
  void SetUp() override {
    BillingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Posting a bounty takes escrow from tenant A, so it gets enough for all the bounties a test
    // posts.
    Balance(tenant_a_, 10000000);
    s_->Sql("UPDATE users SET stripe_account_id='acct_r', stripe_account_ready=" + seed_->B(true) + " WHERE id='" +
            ids_["res@example.com"] + "'");
    stripe_.On("POST", "/v1/transfers", {200, R"({"id":"tr_1","object":"transfer"})"});
  }
  // A closed bounty of tenant A whose accepted submission is the researcher's.
  std::pair<std::string, std::string> Won(int64_t escrow, int64_t fee) {
    const std::string b = Post(op_a_, {{"title", "Payout"}});
    const std::string sub = Submit(res_, b);
    // Acceptance and closing are written straight to the tables. The researcher's share is escrow
    // less fee: Won(12495, 150) leaves 12345 cents to pay.
    s_->Sql("UPDATE bounty_responses SET status='accepted', platform_fee_cents=" + std::to_string(fee) + " WHERE id='" +
            sub + "'");
    s_->Sql("UPDATE bounties SET status='closed', escrow_nqx_cents=" + std::to_string(escrow) + " WHERE id='" + b + "'");
    return {b, sub};
  }
  probe::Reply Pay(const probe::Headers& h, const std::string& bounty) {
    return Call(h, "POST", "/bounty/" + bounty + "/payout/");
  }
  size_t Transfers() {
    size_t n = 0;
    // Counts requests, so refused and replayed transfers count as well.
    for (const auto& q : stripe_.Requests()) n += q.target == "/v1/transfers";
    return n;
  }
};

// Payouts against a provider that gives every idempotency key a transfer of
// its own and replays it for the same key, with the test hooks that hold a
// payout at a stage so the process can be killed there.
class PayoutLedgerTest : public PayoutTest {
 protected:
  Env ServerEnv() const override {
    Env env = BillingTest::ServerEnv();
    env.push_back({"NQDB_E2E_BILLING", "1"});
    return env;
  }
  void SetUp() override {
    PayoutTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Takes the place of the fixed answer from PayoutTest::SetUp. The lock is needed because the
    // test's thread reads `made_` and changes `delay_` meanwhile.
    stripe_.OnEach("POST", "/v1/transfers", [this](const nq::testing::FakeServer::Seen& q) {
      std::lock_guard lock(mu_);
      // The id comes from the size before the insert, so the first key gets tr_1 and the second
      // tr_2. A known key keeps its entry, and the new name is dropped.
      auto [it, fresh] = made_.try_emplace(q.idempotency_key, "tr_" + std::to_string(made_.size() + 1));
      // The transfer is recorded before the delayed answer leaves, so a caller killed while
      // waiting has still caused a transfer.
      return nq::testing::FakeServer::Reply{200, R"({"id":")" + it->second + R"(","object":"transfer"})", delay_};
    });
  }
  // Every transfer the provider holds, by key.
  std::map<std::string, std::string> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  // Each transfer the provider holds has exactly one debit, under its id, and
  // no payout is left reserved; the sum of the researcher tenant's debits.
  void ExpectOneDebitPerTransfer() {
    for (const auto& [key, tr] : Made()) {
      EXPECT_EQ(s_->Sql("SELECT count(*) FROM nqx_transactions WHERE ref_id='" + tr +
                        "' AND reason='stripe_payout' AND direction='debit'"),
                "1")
          << key << " " << tr;
      EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounty_responses WHERE payout_reference='" + tr + "'"), "1") << tr;
    }
    // The loop above starts from the transfers; this total also catches a debit that belongs to
    // none of them.
    EXPECT_EQ(std::stoul(s_->Sql("SELECT count(*) FROM nqx_transactions WHERE reason='stripe_payout'")), Made().size());
    // A reserved payout holds its idempotency key as its reference until the transfer's id
    // replaces it.
    EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounty_responses WHERE payout_reference LIKE 'bounty-payout-%'"), "0");
  }
  std::string Held() { return s_->Do("GET", "/__e2e/billing/held").body; }

  // Guards `made_` and `delay_`.
  std::mutex mu_;
  std::map<std::string, std::string> made_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace nq::e2e
