// Buying NQX against a fake payment provider: balance, packages, checkout,
// and the signed webhook that credits a paid session once.
#include "billing_e2e.h"
#include "fake_mail_server.h"

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

namespace nq::e2e {
namespace {

// These tests drive the billing endpoints on SQLite and PostgreSQL and check each step from three
// sides: the HTTP reply, the rows and balances in the database, and the requests the fake provider
// received. Money comes in through checkout and a signed webhook, and goes out through a payout
// that reserves the share, asks for a transfer and then settles the reservation under the
// transfer's id. When settling fails, a reconciliation row is left for a retry worker or an
// administrator. The later tests break this path on purpose, with failed settlements, parallel
// requests and a killed process, and check that balance and ledger rows still move together. A
// test that restarts the server signs in again before it uses the API.
TEST_P(BillingTest, BalanceAndPackages) {
  probe::Reply r = Call(res_, "GET", "/billing/balance/");
  ASSERT_EQ(r.status, 200) << r.body;
  // The key order of the reply is checked apart from its values.
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"balance_cents", "balance_nqx", "stripe_ready", "publishable_key"}));
  EXPECT_EQ(Body(r), (json{{"balance_cents", 0}, {"balance_nqx", "0.00"}, {"stripe_ready", true},
                           {"publishable_key", "pk_test_billing"}}));
  // Covers the zero padding: 5 cents must read "0.05", not "0.5".
  for (auto [cents, text] : {std::pair{12345, "123.45"}, {5, "0.05"}, {100, "1.00"}}) {
    Balance(tenant_b_, cents);
    EXPECT_EQ(Body(Call(res_, "GET", "/billing/balance/"))["balance_nqx"], text);
  }

  // The stored list of a fresh installation, as stored.
  r = Call(res_, "GET", "/billing/packages/");
  ASSERT_EQ(r.status, 200);
  json list = Body(r);
  ASSERT_EQ(list.size(), 3u);
  // The stored list starts with pkg_1 and the built-in one with pkg_starter, so the first id tells
  // which list was served.
  EXPECT_EQ(list[0]["id"], "pkg_1");
  // A stored list comes back as it is, with the unknown key `extra` and the fraction 150.9 intact.
  Config("nqx_packages=" + SqlJson(json::array({{{"id", "p_x"}, {"nqx_amount", 150.9}, {"extra", true}}})));
  EXPECT_EQ(Body(Call(res_, "GET", "/billing/packages/")),
            json::array({{{"id", "p_x"}, {"nqx_amount", 150.9}, {"extra", true}}}));
  // An empty stored list counts as none: the three built-in packages are served instead.
  Config("nqx_packages=" + SqlJson(json::array()));
  list = Body(Call(res_, "GET", "/billing/packages/"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (json{{"id", "pkg_starter"}, {"nqx_amount", 100000}, {"usd_cents", 1000},
                           {"label", "1,000 NQX \u2014 $10"}}));
  EXPECT_EQ(list[2]["id"], "pkg_org");

  // Sent without any session headers.
  EXPECT_EQ(s_->Do("GET", "/api/v1/billing/balance/").status, 401);
}

TEST_P(BillingTest, CheckoutSendsTheSessionAndRefusesBadInput) {
  stripe_.On("POST", "/v1/checkout/sessions", {200, R"({"id":"cs_test_1","url":"https://pay.example/cs_test_1"})"});
  // The server's own origin, which the return addresses are checked against.
  const std::string host = "http://127.0.0.1:" + std::to_string(s_->port());
  auto body = [&](const std::string& pkg, const std::string& ok, const std::string& cancel) {
    return json{{"package_id", pkg}, {"success_url", ok}, {"cancel_url", cancel}}.dump();
  };
  // The built-in package is sold even while the stored list names others.
  probe::Reply r = Call(op_b_, "POST", "/billing/checkout/", body("pkg_starter", host + "/billing?ok=1", host + "/billing"));
  ASSERT_EQ(r.status, 200) << r.body << LastServerError();
  EXPECT_EQ(Body(r), (json{{"session_id", "cs_test_1"}, {"checkout_url", "https://pay.example/cs_test_1"},
                           {"stripe_ready", true}}));
  auto seen = stripe_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer sk_test_billing");
  // Comparing the whole vector fixes the order of the fields and rules out extra ones. The two
  // amounts are different units of one package: 1000 US cents are charged for 100000 NQX cents.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"mode", "payment"},
      {"success_url", host + "/billing?ok=1"},
      {"cancel_url", host + "/billing"},
      {"line_items[0][quantity]", "1"},
      {"line_items[0][price_data][currency]", "usd"},
      {"line_items[0][price_data][unit_amount]", "1000"},
      {"line_items[0][price_data][product_data][name]", "1,000 NQX \u2014 $10"},
      {"metadata[nqx_package_id]", "pkg_starter"},
      {"metadata[nqx_amount]", "100000"},
      {"metadata[tenant_id]", tenant_b_}};
  EXPECT_EQ(seen[0].Form(), want);  // no customer_email: the tenant has none

  s_->Sql("UPDATE tenants SET billing_email='pay@beta.example' WHERE id='" + tenant_b_ + "'");
  // Two packages with odd data. The first has a fractional amount, cut from 150.9 to "150", and no
  // label, which gives an empty product name. The second has its amount as text, which is read as
  // 0.
  Config("nqx_packages=" + SqlJson(json::array({{{"id", "p_f"}, {"nqx_amount", 150.9}, {"usd_cents", 700}},
                                                {{"id", "p_t"}, {"nqx_amount", "150"}, {"label", "Text"}}})));
  // Administrators may buy too; the billing address set on tenant B shows up in this request, so
  // the purchase is made for that tenant.
  ASSERT_EQ(Call(admin_, "POST", "/billing/checkout/", body("p_f", host + "/a", host + "/b")).status, 200);
  ASSERT_EQ(Call(op_b_, "POST", "/billing/checkout/", body("p_t", host + "/a", host + "/b")).status, 200);
  seen = stripe_.Requests();
  // One request from the first checkout and two from these: index 1 is p_f and index 2 is p_t.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(FormValue(seen[1], "customer_email"), "pay@beta.example");
  EXPECT_EQ(FormValue(seen[1], "metadata[nqx_amount]"), "150");
  EXPECT_EQ(FormValue(seen[1], "line_items[0][price_data][product_data][name]"), "");
  EXPECT_EQ(FormValue(seen[2], "metadata[nqx_amount]"), "0");

  const std::string mixed = "HTTPS://127.0.0.1:8443/x";  // same host name, other scheme and port
  // Each row expects one error text, which also fixes the order of the checks: a researcher is
  // refused by role before the body matters, and a body with an unknown key is answered like one
  // with no package. An "@" with nothing before it already counts as userinfo. In the last row the
  // error names cancel_url, so the success_url with the other scheme and port had passed.
  struct Case {
    probe::Headers who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {res_, body("pkg_starter", host, host), 403, "only operator operators can purchase credits"},
      {op_b_, "", 400, "package_id is required"},
      {op_b_, R"({"package_id":"pkg_starter","x":1})", 400, "package_id is required"},
      {op_b_, body("", host, host), 400, "package_id is required"},
      {op_b_, body("pkg_nope", host, host), 400, "unknown package_id"},
      {op_b_, body("pkg_starter", "", host), 400, "success_url and cancel_url are required"},
      {op_b_, body("pkg_starter", "/done", host), 400, "success_url must be http(s)"},
      {op_b_, body("pkg_starter", "ftp://127.0.0.1/x", host), 400, "success_url must be http(s)"},
      {op_b_, body("pkg_starter", "http://u:p@127.0.0.1/x", host), 400, "success_url must not embed userinfo"},
      {op_b_, body("pkg_starter", "http://@127.0.0.1/x", host), 400, "success_url must not embed userinfo"},
      {op_b_, body("pkg_starter", "https:///x", host), 400, "success_url must include a host"},
      {op_b_, body("pkg_starter", mixed, "https://evil.example/x"), 400, "cancel_url must be same-origin"},
  };
  for (const auto& tc : cases) {
    r = Call(tc.who, "POST", "/billing/checkout/", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << " " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.body;
  }
  // A capital A is no admin; a forwarded host from an untrusted peer does not count.
  s_->Sql("UPDATE users SET role_type='Admin' WHERE email='root@example.com'");
  // The role is compared by case: the same user bought p_f above as an administrator, and with
  // "Admin" gets 403.
  EXPECT_EQ(Call(SignIn(*s_, "root@example.com"), "POST", "/billing/checkout/", body("pkg_starter", host, host)).status,
            403);
  // The forged host equals the host of success_url, so the request would pass if the server took
  // its own name from this header.
  probe::Headers fwd = op_b_;
  fwd.push_back({"X-Forwarded-Host", "evil.example"});
  r = s_->Do("POST", "/api/v1/billing/checkout/", fwd, body("pkg_starter", "https://evil.example/a", host));
  EXPECT_EQ(ErrorText(r), "success_url must be same-origin");

  stripe_.On("POST", "/v1/checkout/sessions", {500, R"({"error":{"message":"secret sk_live leaked?"}})"});
  // The provider's message must not reach the client, which gets a fixed text. The address with
  // the other scheme and port is used again and gets as far as the provider.
  r = Call(op_b_, "POST", "/billing/checkout/", body("pkg_starter", mixed, host));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorText(r), "failed to create checkout session");
  // Three successful checkouts and this failed one make four.
  EXPECT_EQ(stripe_.Requests().size(), 4u);  // the refusals sent nothing
  // A checkout writes nothing to the ledger; the credit comes with the webhook.
  EXPECT_EQ(RowSum(tenant_b_), 0);
}

// One body is sent under eight headers, of which the last is valid. The signature has to be
// checked before anything in the body is acted on.
TEST_P(BillingTest, WebhookSignatureTable) {
  const json ev = Event("checkout.session.completed", Session("cs_sig", tenant_b_, "700"));
  const std::string body = ev.dump();
  // All stamps are offsets from one moment. The table takes some time to run, but the stamp 301 s
  // back only grows older and the one 600 s ahead has ample room, so neither slips into the
  // accepted range.
  const int64_t now = NowUnix();
  const std::string good = SignedHeader(body, now);
  // The genuine digest from "v1=" to the end, ready to be put behind another stamp. With now + 1
  // it must fail, since it was computed over now.
  const std::string good_v1 = good.substr(good.find("v1="));
  struct Case {
    std::string name, header;
    int status;
  } cases[] = {
      {"missing", "", 400},
      {"garbage", "nonsense", 400},
      {"other secret", SignedHeader(body, now, "whsec_other"), 400},
      {"301 s old", SignedHeader(body, now - 301), 400},
      {"10 min ahead", SignedHeader(body, now + 600), 400},
      {"no v1", "t=" + std::to_string(now), 400},
      {"stamp changed", "t=" + std::to_string(now + 1) + "," + good_v1, 400},
      {"one of several v1", "t=" + std::to_string(now) + ",v1=" + std::string(64, '0') + "," + good_v1 + ",v0=ab", 200},
  };
  // In the accepted row a well-formed but wrong digest of 64 zeros comes first, so the server has
  // to try each v1 entry and not just the first; the v0 entry is passed over.
  for (const auto& tc : cases) {
    probe::Reply r = Deliver(body, tc.header);
    EXPECT_EQ(r.status, tc.status) << tc.name << " " << r.body;
    if (tc.status == 400) {
      EXPECT_EQ(ErrorText(r), "invalid signature") << tc.name;
    }
  }
  // One accepted delivery, one credit of 700.
  EXPECT_EQ(BalanceOf(tenant_b_), 700);
  // A changed body under a good signature fails.
  std::string tampered = body;
  // Three characters replace three, so the length stays the same and the digest alone tells the
  // bodies apart.
  tampered.replace(tampered.find("700"), 3, "900");
  EXPECT_EQ(Deliver(tampered, good).status, 400);
  // Another event type, signed, is acknowledged and changes nothing.
  probe::Reply r = Deliver(Event("invoice.paid", json{{"id", "in_1"}}));
  // Unhandled types are answered 200 because the provider sends a webhook again when it gets no
  // 2xx answer.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(BalanceOf(tenant_b_), 700);
  // The refusals above must not have written the secret to the server's log.
  EXPECT_EQ(s_->process().Stderr().find(kWebhookSecret), std::string::npos);
}

// The credit is tied to the session id, stored as the row's ref_id, and not to the event, so
// repeats, races and a later event for the same session end in at most one row.
TEST_P(BillingTest, SessionIsCreditedOnceAndOnlyWhenPaid) {
  const json ev = Event("checkout.session.completed", Session("cs_once", tenant_b_, "500"));
  ASSERT_EQ(Deliver(ev).status, 200) << LastServerError();
  // The repeat is a success for the provider even though nothing is credited; an error would make
  // it send the event again.
  ASSERT_EQ(Deliver(ev).status, 200);
  EXPECT_EQ(RowsOf("cs_once"), 1);
  EXPECT_EQ(BalanceOf(tenant_b_), 500);
  // The repeat leaves no second audit entry either.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM audit_logs WHERE action='credit' AND resource_type='nqx_transaction'"), "1");

  // Ten deliveries at once of a fresh session: one row.
  const json par = Event("checkout.session.completed", Session("cs_par", tenant_b_, "250"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // `par` is only read, and each thread signs its own header; the counter is atomic because the
  // threads add to it together.
  for (int i = 0; i < 10; ++i) threads.emplace_back([&] { ok += Deliver(par).status == 200; });
  for (auto& t : threads) t.join();
  // The nine deliveries that lose the race must also answer 200.
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(RowsOf("cs_par"), 1);
  // 500 from the first session and 250 from this one.
  EXPECT_EQ(BalanceOf(tenant_b_), 750);

  // Completed but unpaid, then paid later.
  ASSERT_EQ(Deliver(Event("checkout.session.completed", Session("cs_async", tenant_a_, "40", "unpaid"))).status, 200);
  EXPECT_EQ(RowsOf("cs_async"), 0);
  // A new event of another type for the same session. The unpaid delivery left no row, so it did
  // not use up the session id and the credit still goes through.
  ASSERT_EQ(Deliver(Event("checkout.session.async_payment_succeeded", Session("cs_async", tenant_a_, "40"))).status,
            200);
  EXPECT_EQ(RowsOf("cs_async"), 1);
  EXPECT_EQ(BalanceOf(tenant_a_), 40);
  // Every balance change has its ledger row, so the signed sum of the rows equals the balance.
  EXPECT_EQ(RowSum(tenant_b_), BalanceOf(tenant_b_));

  // Bad metadata is the sender's error, 400, while a well-formed tenant id that does not exist
  // fails in the credit itself, 500. The limit is the largest signed 64-bit number of cents: with
  // 750 held, 9223372036854775058 is the smallest amount that goes past it, by exactly one cent.
  // The sum has to be checked before it is formed, since signed overflow is undefined in C++.
  struct Case {
    json session;
    int status;
    std::string error;
  } cases[] = {
      {Session("cs_b1", "", "5"), 400, "missing tenant_id or nqx_amount in session metadata"},
      {Session("cs_b2", tenant_b_, ""), 400, "missing tenant_id or nqx_amount in session metadata"},
      {json{{"id", "cs_b3"}}, 400, "missing tenant_id or nqx_amount in session metadata"},
      {Session("cs_b4", "not-a-uuid", "5"), 400, "invalid tenant_id in metadata"},
      {Session("cs_b5", tenant_b_, "0"), 400, "invalid nqx_amount in metadata"},
      {Session("cs_b6", tenant_b_, "-5"), 400, "invalid nqx_amount in metadata"},
      {Session("cs_b7", tenant_b_, "1.5"), 400, "invalid nqx_amount in metadata"},
      {Session("cs_b8", Uuid::New().String(), "5"), 500, "failed to credit balance"},
      // 750 cents held: the largest amount would take the balance past the limit.
      {Session("cs_b9", tenant_b_, "9223372036854775807"), 400,
       "credit exceeds the ledger's limit of 92233720368547758.07 NQX"},
      {Session("cs_b10", tenant_b_, "9223372036854775058"), 400,
       "credit exceeds the ledger's limit of 92233720368547758.07 NQX"},
      {json{{"id", 5}}, 400, "decode session: id must be a string"},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Deliver(Event("checkout.session.completed", tc.session));
    EXPECT_EQ(r.status, tc.status) << tc.session.dump() << " " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error) << tc.session.dump();
  }
  // The ids cs_b1 to cs_b10 share a prefix, so one query shows that none of them left a row.
  EXPECT_EQ(std::stoi(s_->Sql("SELECT count(*) FROM nqx_transactions WHERE ref_id LIKE 'cs_b%'")), 0);
  EXPECT_EQ(BalanceOf(tenant_b_), 750);
}

// Readiness follows the provider's latest word, so an account that was ready can lose it again.
TEST_P(BillingTest, AccountUpdatedMovesReadinessBothWays) {
  const std::string researcher = ids_["res@example.com"];
  s_->Sql("UPDATE users SET stripe_account_id='acct_r1' WHERE id='" + researcher + "'");
  // The CASE gives both databases the same text; SQLite keeps booleans as 0 and 1, while psql
  // prints t and f.
  auto ready = [&] {
    return s_->Sql("SELECT CASE WHEN stripe_account_ready THEN 'yes' ELSE 'no' END FROM users WHERE id='" + researcher +
                   "'");
  };
  const std::string yes = "yes", no = "no";
  // The other two flags stay true, so payouts_enabled alone decides readiness in these steps.
  auto account = [](bool payouts) {
    return json{{"id", "acct_r1"}, {"charges_enabled", true}, {"payouts_enabled", payouts}, {"details_submitted", true}};
  };
  EXPECT_EQ(Deliver(Event("account.updated", account(false))).status, 200);
  EXPECT_EQ(ready(), no);
  EXPECT_EQ(Deliver(Event("account.updated", account(true))).status, 200);
  EXPECT_EQ(ready(), yes);
  EXPECT_EQ(Deliver(Event("account.updated", account(false))).status, 200);
  EXPECT_EQ(ready(), no);
  // An account that no user has is acknowledged, as there is nothing to update.
  EXPECT_EQ(Deliver(Event("account.updated", json{{"id", "acct_nobody"}, {"charges_enabled", true}})).status, 200);
  // A flag of the wrong type is refused and not read as true or false.
  probe::Reply r = Deliver(Event("account.updated", json{{"id", "acct_r1"}, {"payouts_enabled", "yes"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "decode account: payouts_enabled must be a boolean");
}

// The rows are inserted directly, with known ages, so that order, paging and filters have exact
// answers.
TEST_P(BillingTest, HistoryPagesFiltersAndNamesBounties) {
  Balance(tenant_a_, 100000);
  const std::string bounty = Post(op_a_, {{"title", "Find the loader"}});
  const std::string sub = Submit(res_, bounty);
  s_->Sql("UPDATE bounty_responses SET status='accepted', platform_fee_cents=150 WHERE id='" + sub + "'");
  s_->Sql("UPDATE bounties SET escrow_nqx_cents=10000, status='closed' WHERE id='" + bounty + "'");
  // One base time for all rows keeps their distances, and so the newest-first order, fixed.
  const Time base = Time::Now();
  auto row = [&](const std::string& tenant, int age_s, const std::string& reason, const std::string& ref) {
    // The age is turned into nanoseconds in 64 bits; 3 s is already 3000000000, more than a 32-bit
    // int holds.
    std::map<std::string, std::string> set = {{"created_at", seed_->T(base.Add(-int64_t{age_s} * 1000000000))},
                                              {"amount", "7"}, {"direction", "'credit'"}, {"reason", "'" + reason + "'"},
                                              {"nqx_transaction_tenant", "'" + tenant + "'"}};
    if (!ref.empty()) set["ref_id"] = "'" + ref + "'";
    return seed_->Insert("nqx_transactions", set);
  };
  // One second old, so it must be first on the page.
  const std::string payout = row(tenant_b_, 1, "bounty_payout", bounty);
  row(tenant_b_, 2, "bounty_escrow", "not-a-uuid");
  row(tenant_b_, 3, "stripe_payout", bounty);  // no bounty reason, but its reference names one
  // Ages 10 to 36 s, all behind the three rows above, with cs_h0 the newest. Together that makes
  // 30 rows, more than a default page of 25.
  for (int i = 0; i < 27; ++i) row(tenant_b_, 10 + i, "purchase", "cs_h" + std::to_string(i));

  probe::Reply r = Call(res_, "GET", "/billing/transactions/");
  ASSERT_EQ(r.status, 200) << r.body << LastServerError();
  json page = Body(r);
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"rows", "total", "limit", "offset"}));
  EXPECT_EQ(page["total"], 30);
  EXPECT_EQ(page["limit"], 25);
  ASSERT_EQ(page["rows"].size(), 25u);
  EXPECT_EQ(page["rows"][0]["id"], payout);
  // The commission is the fee stored on the submission, 150, and the payout is the rest of the
  // escrow: 10000 - 150 = 9850.
  EXPECT_EQ(page["rows"][0]["bounty"], (json{{"id", bounty}, {"title", "Find the loader"}, {"status", "closed"},
                                             {"commission_nqx_cents", 150}, {"payout_nqx_cents", 9850},
                                             {"winner_email", "res@example.com"}}));
  // A reference that is no UUID leaves the key out instead of failing the page.
  EXPECT_FALSE(page["rows"][1].contains("bounty"));
  EXPECT_EQ(page["rows"][2]["bounty"]["id"], bounty);
  EXPECT_EQ(page["rows"][3]["reason"], "purchase");
  EXPECT_EQ(page["rows"][3]["ref_id"], "cs_h0");

  // A limit of 0 or of letters falls back to 25, and 500 is cut to 200. A negative offset becomes
  // 0, and offset 28 leaves two of the 30 rows. Repeated reasons are joined, 27 purchases and 1
  // payout giving 28, but a comma does not separate: the whole string is taken as one reason,
  // which matches nothing. An empty reason means no filter.
  struct Case {
    std::string query;
    int64_t total, limit, offset;
    size_t rows;
  } cases[] = {
      {"?limit=0", 30, 25, 0, 25},         {"?limit=x", 30, 25, 0, 25},
      {"?limit=500", 30, 200, 0, 30},      {"?offset=-3&limit=2", 30, 2, 0, 2},
      {"?offset=28", 30, 25, 28, 2},       {"?reason=purchase&reason=bounty_payout", 28, 25, 0, 25},
      {"?reason=purchase,bounty_payout", 0, 25, 0, 0}, {"?reason=", 30, 25, 0, 25},
      {"?reason=stripe_payout", 1, 25, 0, 1},
  };
  for (const auto& tc : cases) {
    page = Body(Call(res_, "GET", "/billing/transactions/" + tc.query));
    EXPECT_EQ(page["total"], tc.total) << tc.query;
    EXPECT_EQ(page["limit"], tc.limit) << tc.query;
    EXPECT_EQ(page["offset"], tc.offset) << tc.query;
    EXPECT_EQ(page["rows"].size(), tc.rows) << tc.query;
  }
  // Tenant A sees its escrow row with the bounty; the winner's address follows
  // the winner's organisation's attribution policy.
  page = Body(Call(op_a_, "GET", "/billing/transactions/"));
  // Posting the bounty wrote this one escrow row; the other rows of this test belong to tenant B.
  ASSERT_EQ(page["rows"].size(), 1u);
  EXPECT_EQ(page["rows"][0]["bounty"]["winner_email"], "res@example.com");
  // The policy is changed on the winner's tenant, not on the one that reads the page.
  s_->Sql("UPDATE tenants SET attribution_policy='code' WHERE id='" + tenant_b_ + "'");
  page = Body(Call(op_a_, "GET", "/billing/transactions/"));
  EXPECT_FALSE(page["rows"][0]["bounty"].contains("winner_email")) << page.dump();
  // The policy hides the address alone; the amounts stay.
  EXPECT_EQ(page["rows"][0]["bounty"]["payout_nqx_cents"], 9850);
  // The winner's own organisation still sees the address.
  page = Body(Call(op_b_, "GET", "/billing/transactions/?reason=bounty_payout"));
  EXPECT_EQ(page["rows"][0]["bounty"]["winner_email"], "res@example.com");

  // With no rows the list is an empty array and the paging fields are still present.
  const std::string empty_tenant = seed_->Insert("tenants", {{"name", "'Empty'"}, {"slug", "'empty'"}});
  r = Call(User("e@example.com", empty_tenant, "researcher", "white"), "GET", "/billing/transactions/");
  EXPECT_EQ(Body(r), (json{{"rows", json::array()}, {"total", 0}, {"limit", 25}, {"offset", 0}}));
}

// Follows one payout through the reply, the provider's request, the balance, the ledger and the
// audit log, then repeats it in turn and in parallel.
TEST_P(PayoutTest, PaysTheShareOnceAndDebitsIt) {
  Balance(tenant_b_, 20000);
  // The share is 12495 - 150 = 12345 NQX cents.
  auto [bounty, sub] = Won(12495, 150);
  probe::Reply r = Pay(op_a_, bounty);
  ASSERT_EQ(r.status, 200) << r.body << LastServerError();
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"submission_id", "bounty_id", "payout_reference",
                                                   "analyst_nqx_cents", "analyst_usd_cents", "platform_fee_cents"}));
  // 100 NQX cents make one US cent, so 12345 becomes 123 and the fraction is dropped.
  EXPECT_EQ(Body(r), (json{{"submission_id", sub}, {"bounty_id", bounty}, {"payout_reference", "tr_1"},
                           {"analyst_nqx_cents", 12345}, {"analyst_usd_cents", 123}, {"platform_fee_cents", 150}}));
  auto seen = stripe_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The key is derived from the bounty alone, so a repeated request for the same payout names the
  // same transfer at the provider.
  EXPECT_EQ(seen[0].idempotency_key, "bounty-payout-" + bounty);
  EXPECT_EQ(seen[0].Form(), (std::vector<std::pair<std::string, std::string>>{
                                {"amount", "123"}, {"currency", "usd"}, {"destination", "acct_r"},
                                {"metadata[bounty_id]", bounty}, {"metadata[submission_id]", sub}}));
  // The whole share of 12345 is debited, including the 45 that did not make a full US cent; 7655
  // remain.
  EXPECT_EQ(BalanceOf(tenant_b_), 20000 - 12345);
  EXPECT_EQ(s_->Sql("SELECT reason || ':' || amount FROM nqx_transactions WHERE ref_id='tr_1'"), "stripe_payout:12345");
  EXPECT_EQ(s_->Sql("SELECT payout_reference FROM bounty_responses WHERE id='" + sub + "'"), "tr_1");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM audit_logs WHERE action='payout' AND resource_id='" + sub + "'"), "1");

  // The stored reference stops the second call, and the reply hands it back so the caller can find
  // the transfer.
  r = Pay(op_a_, bounty);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Body(r), (json{{"error", "submission has already been paid out"}, {"payout_reference", "tr_1"}}));

  // Two at once: one transfer, one debit, the other meets the stored reference.
  stripe_.On("POST", "/v1/transfers", {200, R"({"id":"tr_2","object":"transfer"})"});
  // The bounty has no fee, so the share is the full 10000. The new transfer id lets the rows of
  // this payout be counted apart from those of tr_1.
  auto [twice, _] = Won(10000, 0);
  Balance(tenant_b_, 50000);
  // Requests from the first payout are still in the provider's list, so the check below compares
  // against this count.
  const size_t before = Transfers();
  std::atomic<int> ok{0}, paid{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `b` is a copy under its own name because, before C++20, a lambda cannot capture a structured
    // binding.
    threads.emplace_back([&, b = twice] {
      int st = Pay(op_a_, b).status;
      ok += st == 200;
      paid += st == 409;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(paid, 1);
  EXPECT_EQ(Transfers(), before + 1);
  EXPECT_EQ(RowsOf("tr_2"), 1);
  // 50000 less one share of 10000.
  EXPECT_EQ(BalanceOf(tenant_b_), 40000);
}

// Every refusal has to come before any money moves, or be undone in full when the provider is the
// one that refuses.
TEST_P(PayoutTest, RefusalsMoveNothing) {
  Balance(tenant_b_, 100);
  auto [open_bounty, s1] = Won(10000, 0);
  s_->Sql("UPDATE bounties SET status='open' WHERE id='" + open_bounty + "'");
  // The share is 12445 - 100 = 12345, while tenant B holds 100.
  auto [short_bounty, s2] = Won(12445, 100);
  // The share is 99 NQX cents, less than one US cent.
  auto [tiny, s3] = Won(199, 100);
  // The fee takes the whole escrow, so the share is 0. It gets its own message, apart from the one
  // for a share that is merely too small.
  auto [zero, s4] = Won(500, 500);
  auto [no_sub, s5] = Won(1000, 0);
  s_->Sql("UPDATE bounty_responses SET status='pending' WHERE id='" + s5 + "'");
  // Each row breaks one condition. Administrators are refused as well as researchers, and an
  // operator of another tenant gets the same 404 as for a bounty that does not exist, so the reply
  // does not reveal it.
  struct Case {
    probe::Headers who;
    std::string bounty;
    int status;
    std::string error;
  } cases[] = {
      {res_, short_bounty, 403, "only operators can trigger payouts"},
      {admin_, short_bounty, 403, "only operators can trigger payouts"},
      {op_a_, "not-a-uuid", 400, "invalid bounty id"},
      {op_b_, short_bounty, 404, "bounty not found"},
      {op_a_, Uuid::New().String(), 404, "bounty not found"},
      {op_a_, open_bounty, 409, "bounty must be closed (accepted) before payout; current status=open"},
      {op_a_, no_sub, 409, "no accepted submission for this bounty"},
      {op_a_, zero, 409, "researcher share is zero; nothing to pay out"},
      {op_a_, tiny, 409, "payout amount rounds to less than $0.01"},
      {op_a_, short_bounty, 409, "insufficient NQX balance: have 100 cents, need 12345 cents"},
  };
  for (const auto& tc : cases) {
    probe::Reply r = Pay(tc.who, tc.bounty);
    EXPECT_EQ(r.status, tc.status) << tc.error << " " << r.body;
    EXPECT_EQ(ErrorText(r), tc.error);
  }
  // The balance is still only 100, so the onboarding message also shows that the account is
  // checked before the balance.
  s_->Sql("UPDATE users SET stripe_account_ready=" + seed_->B(false) + " WHERE id='" + ids_["res@example.com"] + "'");
  probe::Reply r = Pay(op_a_, short_bounty);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorText(r), "researcher has not completed Stripe onboarding; payout cannot proceed");
  // None of the refusals so far reached the provider.
  EXPECT_EQ(Transfers(), 0u);

  // The provider refuses: nothing local changes.
  s_->Sql("UPDATE users SET stripe_account_ready=" + seed_->B(true) + " WHERE id='" + ids_["res@example.com"] + "'");
  // Enough for the share, so the payout now gets past the local checks and as far as the transfer.
  Balance(tenant_b_, 100000);
  stripe_.On("POST", "/v1/transfers", {400, R"({"error":{"message":"Insufficient platform funds"}})"});
  // The provider refuses: the reserved share comes back, and the same key
  // (replaying the refusal) can be asked again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = Pay(op_a_, short_bounty);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ErrorText(r), "stripe transfer failed: create transfer: Insufficient platform funds");
    EXPECT_EQ(BalanceOf(tenant_b_), 100000);
    // The debit and its return cancel out, so the ledger still agrees with the unchanged balance.
    EXPECT_EQ(RowSum(tenant_b_), 0);
    // The reservation has to be cleared; a reference left behind would turn the second attempt
    // into "already paid out".
    EXPECT_EQ(s_->Sql("SELECT payout_reference FROM bounty_responses WHERE id='" + s2 + "'"), "");
  }
  // One return row for each attempt.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM nqx_transactions WHERE reason='stripe_payout_return'"), "2");
  // A refused transfer moved no money, so there is nothing to reconcile.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM payout_reconciliations"), "0");
}

// Three rows are planted: one the worker can debit, one it only has to store on the submission,
// and one it cannot finish. The last is left for an administrator.
TEST_P(PayoutTest, DriftRowsAreRetriedAtStartAndResolvedByAdministrators) {
  auto [bounty, sub] = Won(10000, 0);
  auto drift = [&](const std::string& transfer, const std::string& state, const std::string& tenant) {
    std::map<std::string, std::string> set = {{"stripe_transfer_id", "'" + transfer + "'"},
                                              {"expected_debit", "500"},
                                              {"observed_state", "'" + state + "'"},
                                              {"error_detail", "'boom'"},
                                              {"tlp", "'white'"},
                                              {"payout_reconciliation_bounty", "'" + bounty + "'"}};
    // Without a tenant the column stays NULL, which makes a debit impossible.
    if (!tenant.empty()) set["payout_reconciliation_tenant"] = "'" + tenant + "'";
    return seed_->Insert("payout_reconciliations", set);
  };
  Balance(tenant_b_, 1000);
  // A debit of 500 that tenant B's balance of 1000 covers.
  const std::string debit = drift("tr_d", "transfer-ok-debit-failed", tenant_b_);
  // Needs no tenant: what is missing is the transfer id on the submission.
  const std::string persist = drift("tr_p", "transfer-ok-persist-failed", "");
  // A debit with nobody to charge, so every retry fails and the row stays open.
  const std::string orphan = drift("tr_o", "transfer-ok-debit-failed", "");

  // The worker's pass at start retries the rows it can.
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  auto resolved = [&](const std::string& id) {
    return s_->Sql("SELECT count(*) FROM payout_reconciliations WHERE resolved_at IS NOT NULL AND id='" + id + "'") ==
           "1";
  };
  // The worker runs on its own after the server is up, so the test polls, 600 times 50 ms or about
  // 30 s at most.
  for (int i = 0; i < 600 && !(resolved(debit) && resolved(persist)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(resolved(debit) && resolved(persist)) << s_->process().Stderr();
  // The failing row is waited for separately, as its retry may be recorded after the other two are
  // resolved.
  for (int i = 0; i < 600 && s_->Sql("SELECT retry_count FROM payout_reconciliations WHERE id='" + orphan + "'") != "1";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 1000 - 500: the row that only had to store its reference took nothing.
  EXPECT_EQ(BalanceOf(tenant_b_), 500);
  EXPECT_EQ(s_->Sql("SELECT payout_reference FROM bounty_responses WHERE id='" + sub + "'"), "tr_p");
  EXPECT_EQ(s_->Sql("SELECT u.username || ':' || u.role_type FROM payout_reconciliations r JOIN users u ON "
                    "u.id=r.payout_reconciliation_resolved_by WHERE r.id='" + debit + "'"),
            "system:system");
  // The note is added below the original error, which stays readable.
  EXPECT_EQ(s_->Sql("SELECT error_detail FROM payout_reconciliations WHERE id='" + debit + "'"),
            "boom\n\n--- resolution note ---\nauto-resolved by retry worker");
  EXPECT_EQ(s_->Sql("SELECT last_retry_error FROM payout_reconciliations WHERE id='" + orphan + "'"),
            "load tenant edge: ent: tenant not found");
  // The system user cannot sign in, even with its placeholder.
  EXPECT_EQ(LogIn(*s_, "system@reconciliation.invalid", "!acct-locked-out!").status, 401);

  probe::Headers root = SignIn(*s_);
  op_a_ = SignIn(*s_, "op-a@example.com");
  probe::Reply r = s_->Do("GET", "/api/v1/admin/billing/reconciliation/", root);
  ASSERT_EQ(r.status, 200) << r.body;
  // Two of the three rows were resolved by the worker.
  EXPECT_EQ(Body(r), (json{{"open", 1}}));
  EXPECT_EQ(s_->Do("GET", "/api/v1/admin/billing/reconciliation/", op_a_).status, 403);
  // "closed" is not a filter the list knows; it answers with the open rows, here the orphan alone.
  json list = Body(s_->Do("GET", "/api/v1/admin/billing/reconciliation/list/?status=closed", root));
  ASSERT_EQ(list["total"], 1);
  EXPECT_EQ(list["items"][0]["id"], orphan);
  // Empty columns are left out of the item and not sent as null.
  EXPECT_FALSE(list["items"][0].contains("tenant_id"));
  EXPECT_FALSE(list["items"][0].contains("resolved_at"));
  // A limit that is no number is ignored, not refused.
  list = Body(s_->Do("GET", "/api/v1/admin/billing/reconciliation/list/?status=all&limit=x", root));
  EXPECT_EQ(list["total"], 3);
  // The total counts every matching row, not the page.
  for (int limit : {1, 2}) {
    list = Body(s_->Do("GET", "/api/v1/admin/billing/reconciliation/list/?status=all&limit=" + std::to_string(limit),
                       root));
    EXPECT_EQ(list["items"].size(), static_cast<size_t>(limit));
    EXPECT_EQ(list["total"], 3) << "limit " << limit;
  }

  const std::string path = "/api/v1/admin/billing/reconciliation/" + orphan + "/resolve/";
  // An unknown key and a body of blanks are both refused, and the row must stay open for the valid
  // call below. An empty error text means that only the status is checked.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/admin/billing/reconciliation/nope/resolve/", "", 400, "invalid reconciliation id"},
      {"/api/v1/admin/billing/reconciliation/" + Uuid::New().String() + "/resolve/", "", 404,
       "reconciliation row not found"},
      {path, R"({"note":"x","other":1})", 400, ""},
      {path, "   ", 400, ""},
  };
  for (const auto& tc : cases) {
    r = s_->Do("POST", tc.path, root, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.path << " " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(ErrorText(r), tc.error);
    }
  }
  r = s_->Do("POST", path, root, R"({"note":"paid by hand"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json row = Body(r);
  EXPECT_EQ(row["error_detail"], "boom\n\n--- resolution note ---\npaid by hand");
  EXPECT_TRUE(row.contains("resolved_at"));
  EXPECT_EQ(row["bounty_id"], bounty);
  // Sent with no body at all, and still refused because of the row's state: a resolved row keeps
  // its first resolution.
  r = s_->Do("POST", path, root);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorText(r), "row already resolved");
  EXPECT_EQ(Body(s_->Do("GET", "/api/v1/admin/billing/reconciliation/", root)), (json{{"open", 0}}));
  // Two entries from the worker and one from the administrator.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM audit_logs WHERE resource_type='payout_reconciliation' AND action='resolve'"),
            "3");
}

// Debits failed on purpose through the test hook, and the passes of the
// retry worker run at times the test names: the back-off, the system
// resolver and the threshold mail with its cooldown.
class ReconcileTest : public PayoutTest {
 protected:
  // Starts from BillingTest's list, which holds the fake provider's address, and adds the test
  // hooks and the fake mail server.
  Env ServerEnv() const override {
    Env env = BillingTest::ServerEnv();
    env.push_back({"NQDB_E2E_BILLING", "1"});
    env.push_back({"NQDB_RESEND_BASE_URL", mail_.URL()});
    return env;
  }
  // The public address ends in a slash, and the mail's link must still have a single one before
  // "admin".
  std::vector<std::string> ServerArgs() const override {
    return {"--test", "--reconciliation-alert-threshold", "2", "--reconciliation-alert-email", "ops@example.com",
            "--public-url", "http://nq.example/"};
  }
  void SetUp() override {
    PayoutTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(s_->Do("PUT", "/api/v1/admin/config/", SignIn(*s_), R"({"resend_api_key":"re_test_key"})").status, 200);
  }
  // Arms the next `n` settlements to fail. Payouts and retries draw on the same count, so a test
  // has to allow for both.
  void FailSettles(int n) {
    ASSERT_EQ(s_->Do("POST", "/__e2e/billing/fail-settles?n=" + std::to_string(n)).status, 200);
  }
  // `t` is the time in Unix seconds that the pass takes as now, so hours of back-off and cooldown
  // pass without waiting.
  void PassAt(int64_t t) {
    probe::Reply r = s_->Do("POST", "/__e2e/billing/reconcile?at=" + std::to_string(t));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A won bounty paid out over transfer `tr` while its settlement fails.
  std::string PaidWithFailedSettle(const std::string& tr) {
    // A fixed answer, so the caller chooses the transfer id and can find the drift row by it.
    stripe_.On("POST", "/v1/transfers", {200, R"({"id":")" + tr + R"(","object":"transfer"})"});
    auto [b, sub] = Won(10000, 0);
    probe::Reply r = Pay(op_a_, b);
    // The payout is a success to the operator even though settling failed, because the transfer
    // has been made.
    EXPECT_EQ(r.status, 200) << r.body;
    // Empty when no row was written; the caller has to check for that.
    return s_->Sql("SELECT id FROM payout_reconciliations WHERE stripe_transfer_id='" + tr + "'");
  }
  std::string Of(const std::string& row, const std::string& column) {
    return s_->Sql("SELECT " + column + " FROM payout_reconciliations WHERE id='" + row + "'");
  }
  bool IsOpen(const std::string& row) {
    return s_->Sql("SELECT count(*) FROM payout_reconciliations WHERE resolved_at IS NULL AND id='" + row + "'") == "1";
  }

  FakeMailServer mail_;
};

// Two repairs run side by side: the reservation is settled by asking the provider again under the
// same key, and the drift row is retried on its own schedule. Both must end in the one debit.
TEST_P(ReconcileTest, FailedSettlementIsRetriedWithBackoffAndResolvedBySystem) {
  Balance(tenant_b_, 100000);
  // Used up by the payout on the next line.
  FailSettles(1);
  const std::string row = PaidWithFailedSettle("tr_b");
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(Of(row, "observed_state"), "transfer-ok-persist-failed");
  EXPECT_EQ(Of(row, "error_detail"), "settle failed: armed by the test");
  EXPECT_EQ(Of(row, "expected_debit"), "10000");
  // The share left the balance before the transfer; the payout is still
  // reserved under its key.
  EXPECT_EQ(BalanceOf(tenant_b_), 90000);
  // The debit is not yet filed under the transfer's id, because that is what settling does.
  EXPECT_EQ(RowsOf("tr_b"), 0);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounty_responses WHERE payout_reference LIKE 'bounty-payout-%'"), "1");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM audit_logs WHERE resource_type='payout_reconciliation' AND action='create'"),
            "1");

  // The pass settles the reservation by the provider's replay of the key; the
  // drift row's own step fails twice more: after the first attempt it waits
  // 1 minute, after the second 4 minutes; the third finds it settled.
  FailSettles(2);
  const int64_t t0 = NowUnix();
  // Each wait is tested on both sides: at +59 s nothing happens and at +60 s the second try runs;
  // then +299 s is one second short of the 240 s that follow it. Passes that come too early must
  // not raise the count.
  struct Step {
    int64_t at;
    std::string retries;
  } steps[] = {{t0, "1"}, {t0 + 59, "1"}, {t0 + 60, "2"}, {t0 + 60 + 239, "2"}};
  for (const auto& st : steps) {
    PassAt(st.at);
    EXPECT_EQ(Of(row, "retry_count"), st.retries) << "pass at +" << st.at - t0;
    EXPECT_TRUE(IsOpen(row));
  }
  EXPECT_EQ(Of(row, "last_retry_error"), "settle failed: armed by the test");
  // The submission already carries the transfer id while the drift row is still open, so the two
  // repairs do not depend on each other's success.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounty_responses WHERE payout_reference='tr_b'"), "1");
  EXPECT_EQ(RowsOf("tr_b"), 1);
  // 300 s after the first pass the row is due, and no armed failure is left.
  PassAt(t0 + 60 + 240);
  EXPECT_FALSE(IsOpen(row));
  // Only failed tries are counted, so the one that resolves the row leaves the count at 2.
  EXPECT_EQ(Of(row, "retry_count"), "2");
  EXPECT_EQ(s_->Sql("SELECT u.username || ':' || u.role_type FROM payout_reconciliations r JOIN users u ON "
                    "u.id=r.payout_reconciliation_resolved_by WHERE r.id='" + row + "'"),
            "system:system");
  // One transfer, one debit, whatever the passes did.
  EXPECT_EQ(Transfers(), 2u);  // the payout and the pass's replay of its key
  // Still 100000 - 10000; a retry that debited again would show as 80000.
  EXPECT_EQ(BalanceOf(tenant_b_), 90000);
  EXPECT_EQ(RowsOf("tr_b"), 1);
  // A pass an hour later finds nothing to do.
  PassAt(t0 + 3600);
  EXPECT_EQ(BalanceOf(tenant_b_), 90000);
  EXPECT_EQ(mail_.Bodies().size(), 0u);  // one open row stays below the threshold of 2
}

// The worker mails when the number of open rows reaches the threshold, keeps quiet during the
// cooldown, and forgets the cooldown once a pass sees the number below the threshold.
TEST_P(ReconcileTest, AlertMailsOncePerCooldownAndAgainAfterFallingBelow) {
  Balance(tenant_b_, 1000000);
  // Far more failures than the test can use up, so that no retry closes a row and changes the
  // count.
  FailSettles(1000);  // every settlement fails, retries included
  const std::string first = PaidWithFailedSettle("tr_m1");
  const int64_t t = NowUnix();
  PassAt(t);
  EXPECT_EQ(mail_.Bodies().size(), 0u);  // 1 open, threshold 2
  const std::string second = PaidWithFailedSettle("tr_m2");
  // The second row reaches the threshold and the pass at +60 s mails. The passes at 15 and 30
  // minutes fall into the cooldown. The last is exactly 3600 s after the first mail and sends the
  // second.
  struct Step {
    int64_t at;
    size_t mails;
  } steps[] = {{t + 60, 1}, {t + 15 * 60, 1}, {t + 30 * 60, 1}, {t + 60 + 3600, 2}};
  for (const auto& st : steps) {
    PassAt(st.at);
    EXPECT_EQ(mail_.Bodies().size(), st.mails) << "pass at +" << st.at - t;
  }
  const std::string body = mail_.Bodies().at(0);
  EXPECT_NE(body.find("ops@example.com"), std::string::npos) << body;
  EXPECT_NE(body.find("http://nq.example/admin/reconciliation/"), std::string::npos) << body;
  EXPECT_NE(body.find("transfer-ok-persist-failed"), std::string::npos) << body;

  // An administrator resolves one: below the threshold, no mail; a new row
  // brings it back up and mails at once, cooldown or not.
  probe::Reply r = s_->Do("POST", "/api/v1/admin/billing/reconciliation/" + first + "/resolve/", SignIn(*s_),
                          R"({"note":"booked by hand"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // This pass is needed: it sees one open row, below the threshold of 2, which ends the cooldown.
  PassAt(t + 60 + 3600 + 60);
  EXPECT_EQ(mail_.Bodies().size(), 2u);
  PaidWithFailedSettle("tr_m3");
  // Two minutes after the second mail, so an unbroken cooldown would have kept this one back.
  PassAt(t + 60 + 3600 + 120);
  EXPECT_EQ(mail_.Bodies().size(), 3u);
  // With this row still open, the new one brought the count to 2 again.
  EXPECT_TRUE(IsOpen(second));
}

// Payouts and new bounties draw on the same balance, so the check that it suffices and the debit
// have to be one step.
TEST_P(PayoutLedgerTest, ParallelPayoutsNeverSpendOneBalanceTwice) {
  // The researcher's tenant covers one payout of 10000; its operator posts
  // bounties at the same time, each taking 10000 in escrow.
  for (int round = 0; round < 3; ++round) {
    // Enough for one debit of 10000 but not for two.
    const int64_t start = 15000;
    // The ledger rows of earlier rounds remain while Balance sets the balance without writing any,
    // so only differences can be compared.
    const int64_t rows_before = RowSum(tenant_b_);
    Balance(tenant_b_, start);
    auto [b1, s1] = Won(10000, 0);
    auto [b2, s2] = Won(10000, 0);
    const size_t made_before = Made().size();
    std::atomic<int> paid{0}, escrows{0};
    std::vector<std::thread> threads;
    // Four payouts for each of the two bounties, with four new bounties in between: twelve
    // threads.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, b = i % 2 ? b1 : b2] { paid += Pay(op_a_, b).status == 200; });
      if (i % 2) {
        threads.emplace_back([&] {
          escrows += Call(op_b_, "POST", "/bounty/",
                          json{{"title", "spend"}, {"engine", "yara"}, {"target_os", "linux"}}.dump())
                         .status == 201;
        });
      }
    }
    for (auto& t : threads) t.join();
    const size_t made = Made().size() - made_before;
    EXPECT_LE(made, 1u) << "round " << round;
    // As many calls answered 200 as transfers were made, so no caller is told of a payout that did
    // not happen, nor the reverse.
    EXPECT_EQ(static_cast<size_t>(paid.load()), made) << "round " << round;
    // A payout and an escrow exclude each other too, since either one leaves only 5000.
    EXPECT_LE(static_cast<int64_t>(made) + escrows.load(), 1) << "round " << round;
    const int64_t left = BalanceOf(tenant_b_);
    // 5000 if one of them went through, 15000 if none did.
    EXPECT_EQ(left, start - 10000 * (static_cast<int64_t>(made) + escrows.load())) << "round " << round;
    EXPECT_EQ(RowSum(tenant_b_) - rows_before, left - start) << "round " << round;
    ExpectOneDebitPerTransfer();
  }
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM payout_reconciliations"), "0");
}

// The process is killed at three points of a payout. The reservation, written before the transfer,
// names the key, so the next start can ask the provider again and finish without paying twice.
TEST_P(PayoutLedgerTest, AKilledPayoutIsSettledAtStart) {
  struct Case {
    std::string name;
    std::string hold;                 // the stage the payout is killed at, or
    std::chrono::milliseconds delay;  // an answer the provider holds back
  } cases[] = {
      {"before the transfer", "before-transfer", std::chrono::milliseconds(0)},
      {"during the transfer", "", std::chrono::seconds(60)},
      {"after the transfer", "after-transfer", std::chrono::milliseconds(0)},
  };
  int64_t paid = 0;
  // Exactly three shares of 10000, so nothing is left at the end.
  Balance(tenant_b_, 30000);
  for (const auto& tc : cases) {
    auto [bounty, sub] = Won(10000, 0);
    const std::string key = "bounty-payout-" + bounty;
    {
      std::lock_guard lock(mu_);
      delay_ = tc.delay;
    }
    // Without a stage to hold at, the provider's delayed answer keeps the payout open instead.
    if (!tc.hold.empty()) {
      ASSERT_EQ(s_->Do("POST", "/__e2e/billing/hold?at=" + tc.hold).status, 200);
    }
    // On its own thread because the call does not return until the server is killed; its reply is
    // of no use.
    std::thread pay([&, b = bounty] { (void)Pay(op_a_, b); });
    // The kill must not come too early. A held payout reports its stage, and the delayed one is
    // under way once the provider has seen its key.
    const bool reached = Eventually([&] {
      if (!tc.hold.empty()) return Held() == tc.hold;
      for (const auto& q : stripe_.Requests()) {
        if (q.idempotency_key == key) return true;
      }
      return false;
    });
    ASSERT_TRUE(reached) << tc.name << "\n" << s_->process().Stderr();
    // The share is already off the balance, held for this payout.
    EXPECT_EQ(BalanceOf(tenant_b_), 30000 - paid - 10000) << tc.name;
    // The reservation has to be in the database before the kill, as nothing in memory survives it.
    EXPECT_EQ(s_->Sql("SELECT payout_reference FROM bounty_responses WHERE id='" + sub + "'"), key) << tc.name;
    {
      // The delay is lifted before the restart, or the replay at start would also wait 60 s.
      std::lock_guard lock(mu_);
      delay_ = std::chrono::milliseconds(0);
    }
    // SIGKILL cannot be handled, so no clean-up code gets to finish the payout.
    ASSERT_TRUE(s_->Restart(SIGKILL)) << tc.name << "\n" << s_->process().Stderr();
    // Joined after the kill, which breaks the connection and ends the waiting call.
    pay.join();
    // Settling happens after the start, and the key giving way to another reference marks its end.
    ASSERT_TRUE(Eventually([&] {
      return s_->Sql("SELECT payout_reference FROM bounty_responses WHERE id='" + sub + "'") != key;
    })) << tc.name << "\n" << s_->process().Stderr();
    paid += 10000;
    const auto made = Made();
    // Killed before the transfer, the payout reaches the provider for the first time after the
    // restart; in the other two cases the key is replayed and brings back the id already made.
    ASSERT_EQ(made.count(key), 1u) << tc.name;
    EXPECT_EQ(s_->Sql("SELECT payout_reference FROM bounty_responses WHERE id='" + sub + "'"), made.at(key)) << tc.name;
    EXPECT_EQ(BalanceOf(tenant_b_), 30000 - paid) << tc.name;
    // Balance writes no rows, so the sum holds the payouts alone: -10000, then -20000, then
    // -30000.
    EXPECT_EQ(RowSum(tenant_b_), -paid) << tc.name;
    ExpectOneDebitPerTransfer();
    op_a_ = SignIn(*s_, "op-a@example.com");
    op_b_ = SignIn(*s_, "op-b@example.com");
    res_ = SignIn(*s_, "res@example.com");
  }
  // The tenant cannot spend what was paid out: its balance is gone, and a
  // further payout of a settled bounty meets its reference.
  EXPECT_EQ(Call(op_b_, "POST", "/bounty/", json{{"title", "t"}, {"engine", "yara"}, {"target_os", "linux"}}.dump())
                .status,
            402);
  // The reservation was enough to recover from, so no drift row was needed.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM payout_reconciliations"), "0");
}

// Outside test mode the CSRF check stands; only the webhook passes it without a token.
class BillingCsrfTest : public BackendTest {};

TEST_P(BillingCsrfTest, OnlyTheWebhookPassesWithoutAToken) {
  // A server of its own, without the fixtures above, and so without their keys.
  BackendServer s(GetParam());
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  probe::Reply r = s.Do("POST", "/billing/webhook", {{"Cookie", "session=x"}, {"Origin", "https://evil.example"}}, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "OK");  // no payment keys: acknowledged unread
  // The same foreign origin and cookie as the webhook call, so the path alone makes the
  // difference.
  r = s.Do("POST", "/api/v1/billing/checkout/", {{"Cookie", "session=x"}, {"Origin", "https://evil.example"}}, "{}");
  EXPECT_EQ(r.status, 403) << r.body;
}

// An instantiation covers the tests declared on the named fixture and not those of classes derived
// from it, so each one needs its own line, or its tests would not run on either database.
INSTANTIATE_TEST_SUITE_P(Backends, BillingCsrfTest, ::testing::Values("sqlite", "postgres"));
INSTANTIATE_TEST_SUITE_P(Backends, PayoutTest, ::testing::Values("sqlite", "postgres"));
INSTANTIATE_TEST_SUITE_P(Backends, ReconcileTest, ::testing::Values("sqlite", "postgres"));
INSTANTIATE_TEST_SUITE_P(Backends, PayoutLedgerTest, ::testing::Values("sqlite", "postgres"));

INSTANTIATE_TEST_SUITE_P(Backends, BillingTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
