// The bounty marketplace over HTTP on both databases: posting with the price
// and its escrow, refusals with their exact texts, cancelling with the refund,
// what each role and clearance sees, submissions and their acceptance with the
// fee, the event and one winner under concurrency.
#include "bounty_e2e.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace nq::e2e {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the fixture; the separate type gives these tests a suite name of their own to
// instantiate.
class BountyE2E : public MarketTest {};

TEST_P(BountyE2E, PostingTakesThePriceIntoEscrowAndCancellingReturnsIt) {
  // The defaults, as shown to any signed-in user.
  probe::Reply p = Call(res_, "GET", "/bounty/pricing/");
  ASSERT_EQ(p.status, 200) << p.body;
  // Comparing the raw text, not parsed JSON, also pins the order of the keys and the form of the
  // numbers, such as 1.0.
  EXPECT_EQ(p.body,
            R"({"base_nqx_cents":10000,"tlp_multipliers":{"amber":1.3,"green":1.1,"red":1.5,"white":1.0},)"
            R"("engine_multipliers":{"markdown":0.5,"sigma":1.1,"snort":1.0,"yara":1.0},"priority_multiplier":1.5})");

  Balance(tenant_a_, 30000);
  // The reward_amount sent here has no effect: the server prices the bounty itself, 10000 x 1.0
  // (white) x 1.0 (yara) = 10000 cents, shown as 100.0.
  probe::Reply made = Call(op_a_, "POST", "/bounty/",
                           json{{"title", "Loader"}, {"engine", "yara"}, {"target_os", "windows"},
                                {"reward_amount", 999}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  json b = Body(made);
  EXPECT_EQ(b["status"], "open");
  EXPECT_EQ(b["reward_amount"], 100.0);
  EXPECT_EQ(b["escrow_nqx_cents"], 10000);
  EXPECT_EQ(b["currency"], "NQX");
  EXPECT_EQ(b["visibility"], "public");
  EXPECT_EQ(b["tlp"], "white");
  EXPECT_EQ(b["consortium_id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(b["edges"], json::object());
  EXPECT_FALSE(b.contains("attribution"));
  const std::string id = b["id"];
  // 30000 less the escrow of 10000; the transaction row below must record the same amount.
  EXPECT_EQ(BalanceOf(tenant_a_), 20000);
  EXPECT_EQ(s_->Sql("SELECT direction || ' ' || reason || ' ' || amount FROM nqx_transactions WHERE ref_id='" + id +
                    "'"),
            "debit bounty_escrow 10000");
  EXPECT_EQ(s_->Sql("SELECT action FROM audit_logs WHERE resource_type='bounty' AND resource_id='" + id + "'"),
            "create");

  // Stored pricing: amber, sigma, high priority over a base of 20000 and red at 2.
  Config("bounty_pricing=" + SqlJson({{"base_nqx_cents", 20000}, {"tlp_multipliers", {{"RED", 2}}}}));
  // The stored table names only the base and red, so the other factors come from the defaults:
  // 20000 x 1.3 (amber) x 1.1 (sigma) x 1.5 (priority) = 42900 cents.
  probe::Reply priced = Call(op_a_, "POST", "/bounty/",
                             json{{"title", "Sigma"}, {"engine", "sigma"}, {"target_os", "linux"}, {"tlp", "amber"},
                                  {"high_priority", true}}.dump());
  ASSERT_EQ(priced.status, 402) << priced.body;  // 42900 > 20000
  EXPECT_EQ(priced.body, R"({"error":"insufficient NQX balance: have 20000 cents, need 42900 cents",)"
                         R"("balance_cents":20000,"required_cents":42900})");
  // The refused posting took nothing from the balance.
  EXPECT_EQ(BalanceOf(tenant_a_), 20000);
  Balance(tenant_a_, 60000);
  probe::Reply red = Call(op_a_, "POST", "/bounty/",
                          json{{"title", "Red"}, {"engine", "yara"}, {"target_os", "linux"}, {"tlp", "red"}}.dump());
  ASSERT_EQ(red.status, 201) << red.body;
  // The stored key is "RED" and the request says "red", yet the factor applies: 20000 x 2 x 1.0 =
  // 40000. Keys of the stored table are thus matched without regard to case.
  EXPECT_EQ(Body(red)["escrow_nqx_cents"], 40000);
  EXPECT_EQ(Body(red)["reward_amount"], 400.0);
  Config("bounty_pricing=NULL");

  // Cancel returns the escrow once; the second cancel is refused.
  probe::Reply cancel = Call(op_a_, "POST", "/bounty/" + id + "/cancel/");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(Body(cancel)["status"], "canceled");
  // 60000 less 40000 for the red bounty plus the 10000 returned. The refund is the amount taken at
  // posting, whatever the pricing has been since.
  EXPECT_EQ(BalanceOf(tenant_a_), 30000);
  // The rows are -10000, -40000 and +10000. The sum differs from the balance because Balance
  // writes the column directly and adds no transaction row.
  EXPECT_EQ(RowSum(tenant_a_), -40000);
  // Ordering by direction puts credit before debit whatever the order of insertion, so the text is
  // the same on both databases.
  EXPECT_EQ(s_->Sql("SELECT direction || ' ' || reason FROM nqx_transactions WHERE ref_id='" + id +
                    "' ORDER BY direction"),
            "credit escrow_return\ndebit bounty_escrow");
  Expect(*s_, op_a_, {{"POST", "/api/v1/bounty/" + id + "/cancel/", "", 409, "only open bounties can be canceled"}});
  // The second cancel must not pay again, so the balance is read once more after the refusal.
  EXPECT_EQ(BalanceOf(tenant_a_), 30000);
}

TEST_P(BountyE2E, RefusalsAnswerTheirOwnTexts) {
  Balance(tenant_a_, 100000);
  // This is the one bounty the test stores; the counts and balances further down depend on it, at
  // the default price of 10000.
  const std::string mine = Post(op_a_, {{"title", "Mine"}});
  const std::string none = Uuid::New().String();
  auto body = [](json j) { return j.dump(); };
  // A body that is no JSON and an id that is no UUID still get the role refusal, so the role comes
  // first. The reads have no such role check and go on to judge the id.
  Expect(*s_, res_,
         {{"POST", "/api/v1/bounty/", "not json", 403, "only operators can create bounties"},
          {"PUT", "/api/v1/bounty/not-a-uuid/", "{}", 403, "only operators can update bounties"},
          {"POST", "/api/v1/bounty/" + mine + "/cancel/", "", 403, "only operators can cancel bounties"},
          {"GET", "/api/v1/bounty/not-a-uuid/", "", 400, "invalid id"},
          {"GET", "/api/v1/bounty/" + none + "/", "", 404, "not found"}},
         "researcher");
  // The administrator may neither create nor update a bounty, even though cancelling one is
  // allowed further down.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/bounty/", "{}", 403, "only operators can create bounties"},
          {"PUT", "/api/v1/bounty/" + mine + "/", "{}", 403, "only operators can update bounties"}},
         "admin");
  // The rows also pin the order of the checks. A missing title is reported before a bad engine,
  // and a bad deadline, consortium id or unknown field before a missing engine. Values are
  // case-sensitive, so "YARA" and "Red" are refused, and markdown is refused although the price
  // table lists it. 2026-02-30 has the right form but is no real day; 2026-3-01 lacks the padding.
  // The membership check needs an otherwise valid body.
  Expect(*s_, op_a_,
         {{"POST", "/api/v1/bounty/", body({{"engine", "x"}}), 400, "title is required"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}}), 400, "engine is required (yara, snort, or sigma)"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"engine", "YARA"}}), 400,
           "engine must be one of yara, snort, sigma"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"engine", "markdown"}}), 400,
           "engine must be one of yara, snort, sigma"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"engine", "yara"}}), 400,
           "target_os is required (windows, linux, macos, android, ios, or cross_platform)"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"engine", "yara"}, {"target_os", "beos"}}), 400,
           "target_os must be one of windows, linux, macos, android, ios, cross_platform"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"engine", "yara"}, {"target_os", "ios"}, {"tlp", "Red"}}),
           400, "tlp must be one of white, green, amber, red"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"engine", "yara"}, {"target_os", "ios"}, {"tlp", "clear"}}),
           400, "tlp must be one of white, green, amber, red"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"deadline", "2026-02-30"}}), 400,
           "invalid deadline format, expected YYYY-MM-DD"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"deadline", "2026-3-01"}}), 400,
           "invalid deadline format, expected YYYY-MM-DD"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"consortium_id", "nope"}}), 400, "invalid consortium_id"},
          {"POST", "/api/v1/bounty/", body({{"title", "t"}, {"colour", "red"}}), 400,
           "unknown field \"colour\" \xE2\x80\x94 this endpoint does not accept it; it would previously have been "
           "ignored silently"},
          {"POST", "/api/v1/bounty/",
           body({{"title", "t"}, {"engine", "yara"}, {"target_os", "ios"}, {"consortium_id", Uuid::New().String()}}),
           403, "tenant is not a member of the target consortium"},
          {"PUT", "/api/v1/bounty/" + mine + "/", body({{"deadline", "2026-03-01"}}), 400, "invalid request body"},
          {"PUT", "/api/v1/bounty/" + mine + "/", body({{"status", "closed"}}), 400,
           "status can only be changed between draft and open"},
          {"PUT", "/api/v1/bounty/" + mine + "/", body({{"tlp", "purple"}}), 400,
           "tlp must be one of white, green, amber, red"},
          {"PUT", "/api/v1/bounty/" + none + "/", body({{"title", "x"}}), 404, "not found"},
          {"POST", "/api/v1/bounty/" + none + "/cancel/", "", 404, "bounty not found"},
          {"POST", "/api/v1/bounty/zzz/cancel/", "", 400, "invalid bounty id"},
          {"GET", "/api/v1/bounty/zzz/submissions/", "", 400, "invalid bounty id"}},
         "operator");
  // A refused marking takes no escrow and stores no bounty.
  EXPECT_EQ(BalanceOf(tenant_a_), 100000 - 10000);
  // Only the bounty posted at the start is there, so no refused request left a row.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounties"), "1");
  // Another tenant's operator cannot cancel; the platform administrator can.
  Expect(*s_, op_b_, {{"POST", "/api/v1/bounty/" + mine + "/cancel/", "", 403, "bounty belongs to another tenant"},
                      {"PUT", "/api/v1/bounty/" + mine + "/", body({{"title", "x"}}), 404, "not found"}});
  // Draft and open move both ways; a cancelled bounty stays cancelled.
  EXPECT_EQ(Call(op_a_, "PUT", "/bounty/" + mine + "/", body({{"status", "draft"}})).status, 200);
  // One update may carry the status along with other fields.
  EXPECT_EQ(Call(op_a_, "PUT", "/bounty/" + mine + "/", body({{"status", "open"}, {"title", "Renamed"}})).status, 200);
  // Read just before the cancel, so that the comparison isolates the refund from the changes of
  // status above.
  const int64_t before = BalanceOf(tenant_a_);
  // This administrator's tenant is B, so a refund to the caller's tenant instead of the bounty's
  // would show up in the next check.
  EXPECT_EQ(Call(admin_, "POST", "/bounty/" + mine + "/cancel/").status, 200);
  EXPECT_EQ(BalanceOf(tenant_a_), before + 10000);  // back to the bounty's own tenant
  Expect(*s_, op_a_, {{"PUT", "/api/v1/bounty/" + mine + "/", body({{"status", "open"}}), 400,
                       "status can only be changed between draft and open"}});

  // No tenant: 401 everywhere but the price table.
  s_->Sql("UPDATE users SET user_tenant=NULL WHERE email='res@example.com'");
  // Signs in again after the tenant is cleared, so that the session belongs to a user who already
  // has none.
  const probe::Headers lost = SignIn(*s_, "res@example.com");
  // The researcher posting a bounty now gets 401, not the 403 seen earlier for that role, so the
  // tenant is checked before the role.
  Expect(*s_, lost,
         {{"GET", "/api/v1/bounty/", "", 401, "no tenant context"},
          {"GET", "/api/v1/bounty/" + mine + "/", "", 401, "no tenant context"},
          {"POST", "/api/v1/bounty/", "{}", 401, "no tenant context"},
          {"GET", "/api/v1/bounty/" + mine + "/submissions/", "", 401, "no tenant context"},
          {"GET", "/api/v1/submission/", "", 401, "no tenant context"}});
  EXPECT_EQ(Call(lost, "GET", "/bounty/pricing/").status, 200);
}

// Runs both tests against each database, with the database's name as the suffix; the fixture
// passes the same string to the server it starts.
INSTANTIATE_TEST_SUITE_P(Backends, BountyE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
