// Who sees which bounty and submission, paging, submissions with their
// refusals, and acceptance with its fee, event and single winner, on both
// databases.
#include "bounty_e2e.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace nq::e2e {
namespace {

using namespace std::chrono_literals;

// Runs a live server through HTTP calls made as several roles, and reads or changes its database
// directly where a check needs that. A case first sets tenant A's balance, since posting a bounty
// takes its price from there, then posts bounties, submits to them and compares what each caller
// gets. Expected lists are exact, so the order of posting matters. The last two cases also set the
// price and the fee before posting, and follow the money through balances and transaction rows.
class BountyViewsE2E : public MarketTest {
 protected:
  // Fetches one page of the list and keeps the titles in the server's order, which the callers
  // expect to be newest first. The status check is an EXPECT because ASSERT macros need a function
  // returning void; a bad status is therefore recorded and the function carries on.
  std::vector<std::string> Titles(const probe::Headers& h, const std::string& query = "") {
    probe::Reply r = Call(h, "GET", "/bounty/" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const json page = Body(r);
    for (const auto& row : page["rows"]) out.push_back(row["title"]);
    return out;
  }
};

TEST_P(BountyViewsE2E, EachRoleAndClearanceSeesItsView) {
  Balance(tenant_a_, 1000000);
  const std::string white = Post(op_a_, {{"title", "white"}});
  Post(op_a_, {{"title", "amber"}, {"tlp", "amber"}});
  const std::string draft = Post(op_a_, {{"title", "draft"}});
  // The draft begins as an ordinary post and is then changed. It must stay in the operator's list
  // but out of every researcher's, even though its visibility was left alone.
  ASSERT_EQ(Call(op_a_, "PUT", "/bounty/" + draft + "/", json{{"status", "draft"}}.dump()).status, 200);
  const std::string priv = Post(op_a_, {{"title", "private"}, {"visibility", "private"}});
  Post(op_a_, {{"title", "green"}, {"tlp", "green"}});
  Balance(tenant_b_, 100000);
  // Posted last by the other tenant, so it heads the researchers' lists and has to be absent from
  // operator A's.
  Post(op_b_, {{"title", "beta"}});

  // The operator: the own tenant's, drafts and private ones included, within amber.
  EXPECT_EQ(Titles(op_a_), (std::vector<std::string>{"green", "private", "draft", "amber", "white"}));
  // A green researcher: public, not draft, at most green, of every tenant.
  EXPECT_EQ(Titles(res_), (std::vector<std::string>{"beta", "green", "white"}));
  // The administrator sees as a researcher (red clearance).
  EXPECT_EQ(Titles(admin_), (std::vector<std::string>{"beta", "green", "amber", "white"}));
  // A clearance in the wrong case admits white alone.
  s_->Sql("UPDATE users SET tlp='Green' WHERE email='res@example.com'");
  // Signs in after the row has changed, so this session begins with the altered clearance. 'Green'
  // matches no known level and falls back to the lowest view instead of failing the request. The
  // row is put back afterwards because later checks share this user.
  const probe::Headers odd = SignIn(*s_, "res@example.com");
  EXPECT_EQ(Titles(odd), (std::vector<std::string>{"beta", "white"}));
  s_->Sql("UPDATE users SET tlp='green' WHERE email='res@example.com'");

  // A verified researcher who answered the private bounty sees it afterwards.
  Expect(*s_, res_red_, {{"GET", "/api/v1/bounty/" + priv + "/", "", 404, "not found"}});
  // Submitting is what opens the private bounty to this researcher: the same GET answers 404
  // before this line and 200 after it, so the two requests must keep their order.
  Submit(res_red_, priv);
  probe::Reply got = Call(res_red_, "GET", "/bounty/" + priv + "/");
  ASSERT_EQ(got.status, 200) << got.body;
  json b = Body(got);
  EXPECT_EQ(b["title"], "private");
  // Having answered a bounty does not entitle the caller to the list of answers inside it.
  EXPECT_FALSE(b["edges"].contains("responses"));
  // Edges are allow-listed: the tenant's id and name, the creator's id and names.
  EXPECT_EQ(b["edges"]["tenant"].size(), 2u) << b.dump();
  EXPECT_TRUE(b["edges"]["tenant"].contains("name"));
  // The creator's fields are not counted here, so the sensitive ones are checked by name. A field
  // newly added to users or tenants should be added to this list if it must stay private.
  for (const char* k : {"email", "role_type", "tlp", "verified", "nqx_balance", "stripe_account_id"}) {
    EXPECT_FALSE(b["edges"]["creator"].contains(k)) << k;
    EXPECT_FALSE(b["edges"]["tenant"].contains(k)) << k;
  }
  // External is relative to the viewer: true here because the caller is outside the bounty's
  // tenant, false for the same kind of request made by operator A below.
  EXPECT_EQ(b["attribution"]["external"], true);
  // The private bounty takes its place by creation, between green and amber. The draft stays
  // hidden even at red clearance.
  EXPECT_EQ(Titles(res_red_), (std::vector<std::string>{"beta", "green", "private", "amber", "white"}));

  // Pseudonymous attribution hides the creator's names from other tenants.
  s_->Sql("UPDATE tenants SET attribution_policy='code' WHERE id='" + tenant_a_ + "'");
  json seen = Body(Call(res_, "GET", "/bounty/" + white + "/"));
  // Only one creator field is left under this policy; the display string carries the attribution
  // instead.
  EXPECT_EQ(seen["edges"]["creator"].size(), 1u) << seen.dump();
  EXPECT_NE(seen["attribution"]["display"].get<std::string>().find("-u"), std::string::npos) << seen.dump();
  json own = Body(Call(op_a_, "GET", "/bounty/" + white + "/"));
  EXPECT_TRUE(own["edges"]["creator"].contains("username")) << own.dump();
  EXPECT_EQ(own["attribution"]["external"], false);

  // Another tenant's operator neither lists nor opens A's public bounty.
  Expect(*s_, op_b_, {{"GET", "/api/v1/bounty/" + white + "/", "", 404, "not found"}});
}

TEST_P(BountyViewsE2E, PagingIsBoundedAndCountsTheView) {
  Balance(tenant_a_, 1000000);
  for (int i = 0; i < 3; ++i) Post(op_a_, {{"title", "b" + std::to_string(i)}});
  struct Row {
    std::string query;
    int64_t limit, offset;
    size_t rows;
  };
  // With three bounties, a limit of 0 or one that is no number becomes 50, 1000 is cut to 500 and
  // offset -4 becomes 0. Limit 2 with offset 2 leaves one row, and offset 9 leaves none while the
  // total remains 3, so the total does not depend on the page.
  for (const Row& tc : std::vector<Row>{{"?limit=0", 50, 0, 3},
                                        {"?limit=1000", 500, 0, 3},
                                        {"?limit=2&offset=-4", 2, 0, 2},
                                        {"?limit=2&offset=2", 2, 2, 1},
                                        {"?limit=x&offset=9", 50, 9, 0}}) {
    json page = Body(Call(res_, "GET", "/bounty/" + tc.query));
    EXPECT_EQ(page["limit"], tc.limit) << tc.query;
    EXPECT_EQ(page["offset"], tc.offset) << tc.query;
    EXPECT_EQ(page["total"], 3) << tc.query;
    EXPECT_EQ(page["rows"].size(), tc.rows) << tc.query;
  }
  // Three rows exist, but none in this operator's view, so the total must be 0. The rows must be
  // an empty array, not null.
  json none = Body(Call(op_b_, "GET", "/bounty/"));
  EXPECT_EQ(none["rows"], json::array());
  EXPECT_EQ(none["total"], 0);
}

TEST_P(BountyViewsE2E, SubmissionsKeepToTheirScopesAndFields) {
  Balance(tenant_a_, 1000000);
  const std::string open = Post(op_a_, {{"title", "open"}});
  const std::string priv = Post(op_a_, {{"title", "private"}, {"visibility", "private"}});
  const std::string draft = Post(op_a_, {{"title", "draft"}});
  ASSERT_EQ(Call(op_a_, "PUT", "/bounty/" + draft + "/", json{{"status", "draft"}}.dump()).status, 200);
  // Written straight into the table, so the values are SQL literals with their own quotes. It is
  // open and white, yet the researcher below gets the same 404 as for an unknown id, which keeps
  // its existence hidden.
  const std::string consortium = seed_->Insert(
      "bounties", {{"title", "'c'"}, {"visibility", "'consortium'"}, {"status", "'open'"}, {"tlp", "'white'"},
                   {"bounty_tenant", "'" + tenant_a_ + "'"}});
  auto body = [](json j) { return j.dump(); };
  // The bodies show which check answers first. Naming a rule engine without a rule asks for rule
  // text, not for content. A malformed id gives 400, a well-formed unknown one 404. The private
  // bounty gives this unverified researcher 403, and the draft 409.
  Expect(*s_, res_,
         {{"POST", "/api/v1/submission/", body({{"submission", "x"}}), 400, "bounty_id is required"},
          {"POST", "/api/v1/submission/", body({{"bounty_id", open}, {"rule_engine", "yara"}}), 400,
           "rule text is required"},
          {"POST", "/api/v1/submission/", body({{"bounty_id", open}}), 400, "submission content is required"},
          {"POST", "/api/v1/submission/", body({{"bounty_id", "nope"}, {"submission", "x"}}), 400, "invalid bounty_id"},
          {"POST", "/api/v1/submission/", body({{"bounty_id", Uuid::New().String()}, {"submission", "x"}}), 404,
           "bounty not found"},
          {"POST", "/api/v1/submission/", body({{"bounty_id", consortium}, {"submission", "x"}}), 404,
           "bounty not found"},
          {"POST", "/api/v1/submission/", body({{"bounty_id", priv}, {"submission", "x"}}), 403,
           "account must be verified to submit against private bounties"},
          {"POST", "/api/v1/submission/", body({{"bounty_id", draft}, {"submission", "x"}}), 409, "bounty is not open"},
          {"GET", "/api/v1/submission/?bounty_id=nope", "", 400, "invalid bounty_id"},
          {"GET", "/api/v1/submission/zzz/", "", 400, "invalid id"}},
         "researcher");
  Expect(*s_, op_a_, {{"POST", "/api/v1/submission/", body({{"bounty_id", open}, {"submission", "x"}}), 403,
                       "only researchers can submit against bounties"}});
  // The administrator sees bounties as a researcher does, but that view gives no right to submit.
  Expect(*s_, admin_, {{"POST", "/api/v1/submission/", body({{"bounty_id", open}, {"submission", "x"}}), 403,
                        "only researchers can submit against bounties"}});

  // The rule text stands in for missing content; a new row shows no decision.
  probe::Reply made = Call(res_, "POST", "/submission/",
                           body({{"bounty_id", open}, {"rule_text", "rule a { condition: true }"},
                                 {"rule_engine", "YARA"}, {"tlp", "green"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  json sub = Body(made);
  EXPECT_EQ(sub["submission"], "rule a { condition: true }");
  EXPECT_EQ(sub["rule_text"], "rule a { condition: true }");
  for (const char* k : {"status", "quality_score", "payout_reference", "platform_fee_cents", "ci_status",
                        "svc_job_status"}) {
    EXPECT_FALSE(sub.contains(k)) << k;
  }
  // An unset decision time and job id are still sent, as zero values, so a client has to compare
  // the value and cannot test for a missing key.
  EXPECT_EQ(sub["decision_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(sub["svc_job_id"], "00000000-0000-0000-0000-000000000000");
  const std::string id = sub["id"];
  // A second row on the same bounty, above the operator's amber clearance. Without it the totals
  // of 1 below would prove no filtering.
  const std::string red = Submit(res_red_, open, {{"tlp", "red"}});

  // The researcher sees only the own; the amber operator of the bounty's
  // tenant every one within amber; the other tenant's operator none.
  EXPECT_EQ(Body(Call(res_, "GET", "/submission/"))["total"], 1);
  EXPECT_EQ(Body(Call(op_a_, "GET", "/submission/?bounty_id=" + open))["total"], 1);
  EXPECT_EQ(Body(Call(op_b_, "GET", "/submission/"))["total"], 0);
  // This route answers with a bare array, unlike the paged object of the submission list.
  json listed = Body(Call(op_a_, "GET", "/bounty/" + open + "/submissions/"));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_TRUE(listed[0]["edges"].contains("bounty"));
  EXPECT_EQ(listed[0]["edges"]["user"]["id"], ids_["res@example.com"]);
  EXPECT_FALSE(listed[0]["edges"]["user"].contains("email"));
  EXPECT_EQ(Body(Call(res_, "GET", "/bounty/" + open + "/submissions/")).size(), 1u);
  // A submission outside the caller's view gives 404 for a write as well as a read, so a PUT does
  // not reveal that the row exists.
  Expect(*s_, res_, {{"GET", "/api/v1/submission/" + red + "/", "", 404, "not found"},
                     {"PUT", "/api/v1/submission/" + red + "/", body({{"comments", "x"}}), 404, "not found"}});
  Expect(*s_, op_b_, {{"GET", "/api/v1/submission/" + id + "/", "", 404, "not found"}});

  // The researcher edits content only; the decision is the operator's.
  Expect(*s_, res_,
         {{"PUT", "/api/v1/submission/" + id + "/", body({{"status", "rejected"}}), 403,
           "only the bounty's operator can change this field"},
          {"PUT", "/api/v1/submission/" + id + "/", body({{"quality_score", 50}}), 403,
           "only the bounty's operator can change this field"},
          {"PUT", "/api/v1/submission/" + id + "/", body({{"decision_at", "2026-01-01T00:00:00Z"}}), 403,
           "only the bounty's operator can change this field"},
          {"PUT", "/api/v1/submission/" + id + "/", body({{"payout_reference", "tr_1"}}), 400,
           "payout_reference is set by the payout"}});
  EXPECT_EQ(Body(Call(res_, "PUT", "/submission/" + id + "/", body({{"comments", "more"}})))["comments"], "more");
  // The first body breaks two rules and must be answered for the status, so status is checked
  // before score; 'Accepted' fails on its capital letter. For decision_at, a date alone and a time
  // without a zone offset are both refused.
  Expect(*s_, op_a_,
         {{"PUT", "/api/v1/submission/" + id + "/", body({{"status", "Accepted"}, {"quality_score", 101}}), 400,
           "status must be one of: pending, accepted, rejected, paid"},
          {"PUT", "/api/v1/submission/" + id + "/", body({{"quality_score", 101}}), 400, "quality_score must be 0-100"},
          {"PUT", "/api/v1/submission/" + id + "/", body({{"quality_score", -1}}), 400, "quality_score must be 0-100"},
          {"PUT", "/api/v1/submission/" + id + "/", body({{"decision_at", "2026-01-01"}}), 400,
           "invalid decision_at (RFC3339 required)"},
          {"PUT", "/api/v1/submission/" + id + "/", body({{"decision_at", "2026-01-01T10:00:00"}}), 400,
           "invalid decision_at (RFC3339 required)"}});
  // Score 0 is the lower end of the range and must pass, where -1 was refused above.
  json decided = Body(Call(op_a_, "PUT", "/submission/" + id + "/", body({{"status", "rejected"}, {"quality_score", 0}})));
  EXPECT_EQ(decided["status"], "rejected");
}

TEST_P(BountyViewsE2E, AcceptingPaysTheEscrowOutOnceWithTheFee) {
  Config("platform_fee_pct=15, platform_tenant_id='" + platform_ + "'");
  // The price has to be set before the bounty is posted. 333 cents at 15 percent gives 49.95, so
  // the fee shows how a fraction of a cent is handled.
  Config("bounty_pricing=" + SqlJson({{"base_nqx_cents", 333}}));
  Balance(tenant_a_, 100000);
  const std::string b = Post(op_a_, {{"title", "paid"}});
  const std::string first = Submit(res_, b);
  const std::string second = Submit(res_red_, b);

  // The researcher's tenant's event stream hears of the payout.
  const std::string sid = SessionId(*s_, "res@example.com");
  int fd = probe::Connect(s_->port(), 200ms);
  ASSERT_GE(fd, 0);
  std::string req = "GET /api/v1/events/ HTTP/1.1\r\nHost: 127.0.0.1\r\nsessionid: " + sid + "\r\n\r\n";
  // MSG_NOSIGNAL makes a connection closed by the server fail this assertion instead of killing
  // the test process with SIGPIPE.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Waits until the stream is open before anything is accepted; otherwise the payout event could
  // be sent before this client is listening.
  ASSERT_NE(probe::ReadUntil(fd, ": connected\n\n", 10s).find(": connected"), std::string::npos);

  auto body = [](json j) { return j.dump(); };
  Expect(*s_, res_, {{"PUT", "/api/v1/submission/" + first + "/", body({{"status", "accepted"}}), 403,
                      "only operators can accept submissions"}});
  Expect(*s_, op_b_, {{"PUT", "/api/v1/submission/" + first + "/", body({{"status", "accepted"}}), 403,
                       "bounty belongs to another tenant"}});
  // Acceptance and a bad score come in one body: the score must be refused before any money moves,
  // which the zero balance below confirms.
  Expect(*s_, op_a_, {{"PUT", "/api/v1/submission/" + first + "/", body({{"status", "accepted"}, {"quality_score", 101}}),
                       400, "quality_score must be 0-100"}});
  EXPECT_EQ(BalanceOf(tenant_b_), 0);

  probe::Reply ok = Call(op_a_, "PUT", "/submission/" + first + "/",
                         body({{"status", "accepted"}, {"quality_score", 90}, {"comments", "ignored"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  json s = Body(ok);
  EXPECT_EQ(s["status"], "accepted");
  EXPECT_EQ(s["quality_score"], 90);
  EXPECT_EQ(s["platform_fee_cents"], 49);  // floor(333 × 15 / 100)
  // The comment sent along with the acceptance is not stored, while the score is.
  EXPECT_FALSE(s.contains("comments"));
  EXPECT_EQ(BalanceOf(platform_), 49);
  // The researcher's tenant gets the remainder, 333 - 49 = 284. Rounding 85 percent down
  // separately would give 283 and lose a cent.
  EXPECT_EQ(BalanceOf(tenant_b_), 284);
  // The frame is compared byte for byte, so the server's key order, spacing and closing blank line
  // all count.
  const std::string frame = "event: bounty_payout_received\ndata: " +
                            json{{"analyst_cents", 284}, {"bounty_id", b}, {"bounty_title", "paid"},
                                 {"platform_fee_cents", 49}, {"submission_id", first}}.dump() + "\n\n";
  EXPECT_NE(probe::ReadUntil(fd, frame, 10s).find(frame), std::string::npos);
  ::close(fd);
  EXPECT_EQ(Body(Call(op_a_, "GET", "/bounty/" + b + "/"))["status"], "closed");
  EXPECT_EQ(s_->Sql("SELECT action FROM audit_logs WHERE resource_type='submission' AND resource_id='" + first + "'"),
            "accept");

  // Accepting the winner again is a conflict too, not a quiet success, so a repeated request
  // cannot pay twice.
  Expect(*s_, op_a_,
         {{"PUT", "/api/v1/submission/" + second + "/", body({{"status", "accepted"}}), 409, "bounty is already closed"},
          {"PUT", "/api/v1/submission/" + first + "/", body({{"status", "accepted"}}), 409, "bounty is already closed"},
          {"POST", "/api/v1/bounty/" + b + "/cancel/", "", 409, "only open bounties can be canceled"}});
  // A cancelled bounty's escrow has gone back: it is never paid.
  const std::string gone = Post(op_a_, {{"title", "gone"}});
  // The submission must exist before the cancel, so that the accept below meets a real candidate
  // on a cancelled bounty.
  const std::string late = Submit(res_, gone);
  ASSERT_EQ(Call(op_a_, "POST", "/bounty/" + gone + "/cancel/").status, 200);
  Expect(*s_, op_a_, {{"PUT", "/api/v1/submission/" + late + "/", body({{"status", "accepted"}}), 409,
                       "bounty is not open"}});
  EXPECT_EQ(BalanceOf(tenant_b_), 284);
}

TEST_P(BountyViewsE2E, ConcurrentDebitsAcceptsAndCancelsHaveExactlyTheirWinners) {
  // 20 posts of 600 cents against 10000: 16 fit.
  Config("bounty_pricing=" + SqlJson({{"base_nqx_cents", 600}}));
  Config("platform_fee_pct=10, platform_tenant_id='" + platform_ + "'");
  Balance(tenant_a_, 10000);
  std::atomic<int> created{0}, refused{0};
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 20; ++i) {
      // The index is copied because the loop goes on changing it. The other captures are
      // references, which hold because the threads are joined inside this block.
      ts.emplace_back([&, i] {
        probe::Reply r = Call(op_a_, "POST", "/bounty/",
                              json{{"title", "p" + std::to_string(i)}, {"engine", "yara"}, {"target_os", "linux"}}.dump());
        // Any other status is counted in neither total, so a server error under contention shows
        // up as a sum below 20.
        if (r.status == 201) ++created;
        if (r.status == 402) ++refused;
      });
    }
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(created.load(), 16);
  EXPECT_EQ(refused.load(), 4);
  // 10000 - 16 × 600 = 400, too little for a seventeenth post. The transaction rows must tell the
  // same story, -9600, without the starting balance.
  EXPECT_EQ(BalanceOf(tenant_a_), 400);
  EXPECT_EQ(RowSum(tenant_a_), -9600);

  // Parallel accepts of one bounty's submissions, and accepts against a cancel.
  Balance(tenant_a_, 100000);
  const std::string contested = Post(op_a_, {{"title", "contested"}});
  std::vector<std::string> subs;
  // The two researchers take turns with three submissions each, so all six compete for one escrow.
  for (int i = 0; i < 6; ++i) subs.push_back(Submit(i % 2 ? res_ : res_red_, contested));
  const std::string raced = Post(op_a_, {{"title", "raced"}});
  const std::string raced_sub = Submit(res_, raced);
  std::atomic<int> accepted{0}, raced_wins{0};
  {
    std::vector<std::thread> ts;
    for (const auto& id : subs) {
      ts.emplace_back([&, id] {
        if (Call(op_a_, "PUT", "/submission/" + id + "/", json{{"status", "accepted"}}.dump()).status == 200) ++accepted;
      });
    }
    ts.emplace_back([&] {
      // The accept and the cancel share one counter, so a final value of 1 means exactly one of
      // them succeeded, whichever it was.
      if (Call(op_a_, "PUT", "/submission/" + raced_sub + "/", json{{"status", "accepted"}}.dump()).status == 200) {
        ++raced_wins;
      }
    });
    ts.emplace_back([&] {
      if (Call(op_a_, "POST", "/bounty/" + raced + "/cancel/").status == 200) ++raced_wins;
    });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(raced_wins.load(), 1);
  // Every cent is accounted for: what A paid is what B and the platform got,
  // less what came back to A.
  const int64_t returned = std::stoll(s_->Sql(
      "SELECT coalesce(sum(amount), 0) FROM nqx_transactions WHERE reason='escrow_return'"));
  EXPECT_EQ(100000 - BalanceOf(tenant_a_), BalanceOf(tenant_b_) + BalanceOf(platform_));
  // Two escrows of 600 make 1200. If the accept wins the race, B holds 1080 and the platform 120,
  // with nothing returned. If the cancel wins, they hold 540 and 60, and 600 went back to A.
  EXPECT_EQ(BalanceOf(tenant_b_) + BalanceOf(platform_) + returned, 1200);
  // B and the platform only ever receive payouts here, so their rows add up to their balances. A's
  // balance was set directly, so the same check would not hold for A.
  EXPECT_EQ(RowSum(tenant_b_), BalanceOf(tenant_b_));
  EXPECT_EQ(RowSum(platform_), BalanceOf(platform_));
  // The contested bounty always gives one accepted row; the raced one adds a second only if its
  // escrow was not returned.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM bounty_responses WHERE status='accepted'"),
            raced_wins.load() == 1 && returned == 0 ? "2" : "1");
}

// Runs every case once per database and uses the database's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, BountyViewsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
