// Consortium bounties for detection content over HTTP on both databases:
// posting with its truncated escrow, the refusals with their texts, the
// detection check at submission, approval paying the author's tenant or
// returning the escrow to the poster, TLP clearance on both lists, and one
// winner among parallel approvals with the ledger rows matching balances.
#include "bounty_e2e.h"

#include <atomic>
#include <thread>

namespace nq::e2e {
namespace {

// A complete rule that the compiler accepts with a full score. It is the default content of
// SubmitTo, so tests that are not about syntax get past the check at submission.
constexpr const char* kYara = "rule demo { strings: $a = \"evil\" condition: $a }";

// Both consortia have the same two member tenants. Most tests work in consortium_; other_ supplies
// bounties and detections that exist, and whose consortium the caller belongs to, but which lie
// outside the path being called.
class ConsortiumBountyE2E : public MarketTest {
 protected:
  void SetUp() override {
    MarketTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, not from this
    // one. Without this check the seeding below would go on with a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    consortium_ = NewConsortium("c1", {tenant_a_, tenant_b_});
    other_ = NewConsortium("c2", {tenant_a_, tenant_b_});
  }
  // Writes the rows directly into the database, not over HTTP. Insert takes its values as SQL
  // text, hence Q() around strings here and the ready-quoted 'member' in Join.
  std::string NewConsortium(const std::string& slug, const std::vector<std::string>& members) {
    const std::string id = seed_->Insert("consortia", {{"name", Seeder::Q(slug)}, {"slug", Seeder::Q(slug)}});
    for (const auto& t : members) Join(id, t);
    return id;
  }
  // A revoked membership gets the same moment for joining and revoking; an active one passes a
  // default Time as revoked_at. The column named consortium_memberships holds the id of the
  // consortium.
  void Join(const std::string& consortium, const std::string& tenant, bool revoked = false) {
    const std::string now = seed_->T(Time::Now());
    seed_->Insert("consortium_memberships", {{"consortium_memberships", Seeder::Q(consortium)},
                                             {"consortium_membership_tenant", Seeder::Q(tenant)},
                                             {"role", "'member'"},
                                             {"joined_at", now},
                                             {"revoked_at", revoked ? now : seed_->T(Time())}});
  }
  // The path has no /api/v1 in front. Call takes it in this form, while the tables given to Expect
  // need the prefix added.
  std::string Path(const std::string& rest = "") { return "/consortium/" + consortium_ + "/bounty/" + rest; }
  // A bounty posted by `h` in the consortium (201 expected); its answer.
  json PostBounty(const probe::Headers& h, json body) {
    // Fills in the two required fields when the caller leaves them out, so this helper cannot test
    // their absence; such cases go through Call or Expect. A body given as {} arrives as null and
    // becomes an object with the first assignment.
    if (!body.contains("title")) body["title"] = "Loader rule";
    if (!body.contains("artifact_type")) body["artifact_type"] = "yara_rule";
    probe::Reply r = Call(h, "POST", Path(), body.dump());
    EXPECT_EQ(r.status, 201) << r.body << "\n" << LastServerError();
    return Body(r);
  }
  // The status check does not stop the test: after a refusal the answer has no id and an empty
  // string comes back, so later requests built from it fail as well.
  std::string SubmitTo(const probe::Headers& h, const std::string& bounty, const std::string& content = kYara) {
    probe::Reply r = Call(h, "POST", Path(bounty + "/submit/"), json{{"content", content}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }
  // Counts ledger rows for one tenant, reason and reference; for bounty movements the reference is
  // the bounty's id, not the detection's.
  int64_t Rows(const std::string& tenant, const std::string& reason, const std::string& ref) {
    return std::stoll(s_->Sql("SELECT count(*) FROM nqx_transactions WHERE nqx_transaction_tenant='" + tenant +
                              "' AND reason='" + reason + "' AND ref_id='" + ref + "'"));
  }

  std::string consortium_, other_;
};

TEST_P(ConsortiumBountyE2E, EscrowIsTruncatedCentsAndApprovalPaysTheAuthorsTenant) {
  Balance(tenant_a_, 10000);
  Balance(tenant_b_, 500);
  json b = PostBounty(op_a_, {{"reward_nqx", 12.345}, {"description", "d"}});
  EXPECT_EQ(b["reward_amount"], 12.345);
  // escrow_nqx holds cents although the reward is given in NQX: 12.345 times 100 is 1234.5,
  // truncated to 1234. The reward itself is kept unrounded, and escrow_nqx_cents stays 0 or
  // absent.
  EXPECT_EQ(b["escrow_nqx"], 1234.0);
  EXPECT_EQ(b.value("escrow_nqx_cents", 0), 0);
  EXPECT_EQ(b["tlp"], "green");
  EXPECT_EQ(b["status"], "open");
  EXPECT_EQ(b["visibility"], "consortium");
  EXPECT_EQ(b["indicator_type"], "yara_rule");
  EXPECT_EQ(BalanceOf(tenant_a_), 10000 - 1234);
  // Truncation acts on the binary product: 19.99 * 100 comes to just under 1999 and gives 1998,
  // and 0.29 * 100 to just under 29 and gives 28. Rounding instead would change both figures.
  EXPECT_EQ(PostBounty(op_a_, {{"reward_nqx", 19.99}})["escrow_nqx"], 1998.0);
  EXPECT_EQ(PostBounty(op_a_, {{"reward_nqx", 0.29}})["escrow_nqx"], 28.0);
  const std::string id = b["id"];

  // A researcher of another member tenant submits; the poster approves.
  probe::Reply sub = Call(res_, "POST", Path(id + "/submit/"), json{{"content", kYara}}.dump());
  ASSERT_EQ(sub.status, 201) << sub.body;
  // Pins the order of the fields in the answer, which comparing parsed objects would not show.
  EXPECT_EQ(KeyOrder(sub), (std::vector<std::string>{"id", "artifact_type", "status", "score_syntax", "syntax_error",
                                                       "tlp"}));
  json s = Body(sub);
  EXPECT_EQ(s["status"], "pending");
  EXPECT_EQ(s["tlp"], "green");
  // Three escrows have been taken by now, 1234, 1998 and 28 cents, which leaves 6740. Approval
  // must not move this figure, since the poster paid when posting.
  const int64_t poster_before = BalanceOf(tenant_a_);
  probe::Reply ok = Call(op_a_, "POST", Path(id + "/approve/" + s["id"].get<std::string>() + "/"));
  ASSERT_EQ(ok.status, 200) << ok.body << LastServerError();
  // Compared as text with an ordered object, so field order matters and any extra field, such as
  // the note of a self-approval, would fail.
  EXPECT_EQ(ok.body, nlohmann::ordered_json({{"detection_id", s["id"]}, {"bounty_id", id}, {"status", "approved"},
                                             {"reward_nqx", 12.345}}).dump())
      << "no note on a payout";
  EXPECT_EQ(BalanceOf(tenant_b_), 500 + 1234);
  EXPECT_EQ(BalanceOf(tenant_a_), poster_before);
  EXPECT_EQ(Rows(tenant_b_, "bounty_payout", id), 1);
  // The opening 10000 is set without a ledger row, so the rows add up to the change alone: 6740 -
  // 10000 = -3260.
  EXPECT_EQ(RowSum(tenant_a_), BalanceOf(tenant_a_) - 10000);
  EXPECT_EQ(s_->Sql("SELECT status FROM bounties WHERE id='" + id + "'"), "fulfilled");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM audit_logs WHERE resource_type='consortium_bounty' AND resource_id='" + id +
                    "'"),
            "2")
      << "create, fulfil";
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM audit_logs WHERE action='approve' AND resource_id='" +
                    s["id"].get<std::string>() + "'"),
            "1");

  // Once fulfilled: no more submissions or approvals.
  Expect(*s_, op_a_,
         {{"POST", "/api/v1" + Path(id + "/approve/" + s["id"].get<std::string>() + "/"), "", 409,
           "bounty already fulfilled or closed"},
          {"POST", "/api/v1" + Path(id + "/submit/"), json{{"content", kYara}}.dump(), 409,
           "bounty is not open for submissions"}});

  // Self-approval returns the escrow to the poster.
  json mine = PostBounty(op_a_, {{"reward_nqx", 5}});
  const std::string own = SubmitTo(op_a_, mine["id"]);
  // Read after posting, when the 500 cents are already in escrow, so their return shows as a gain
  // of 500.
  const int64_t before = BalanceOf(tenant_a_);
  probe::Reply self = Call(op_a_, "POST", Path(mine["id"].get<std::string>() + "/approve/" + own + "/"));
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(Body(self)["note"], "self-approval: escrow returned");
  EXPECT_EQ(BalanceOf(tenant_a_), before + 500);
  EXPECT_EQ(Rows(tenant_a_, "escrow_return", mine["id"]), 1);

  // A reward below a cent takes and pays nothing.
  json tiny = PostBounty(op_a_, {{"reward_nqx", 0.004}});
  // 0.004 * 100 is 0.4, which truncates to 0 cents. The default of 0.0 lets the field be either
  // zero or absent.
  EXPECT_EQ(tiny.value("escrow_nqx", 0.0), 0.0);
  const std::string t = SubmitTo(res_, tiny["id"]);
  const int64_t b_before = BalanceOf(tenant_b_);
  probe::Reply none = Call(op_a_, "POST", Path(tiny["id"].get<std::string>() + "/approve/" + t + "/"));
  ASSERT_EQ(none.status, 200) << none.body;
  // The author belongs to the other tenant, so this is an ordinary approval that pays 0 and not a
  // self-approval; no note may appear.
  EXPECT_FALSE(Body(none).contains("note"));
  EXPECT_EQ(BalanceOf(tenant_b_), b_before);
}

// A consortium bounty keeps its escrow in the older column: cancelling it
// through the marketplace's cancel route returns that escrow, and a poster
// whose tenant is no longer a member cannot approve (and so pay out).
TEST_P(ConsortiumBountyE2E, CancelReturnsTheEscrowAndOnlyMembersApprove) {
  Balance(tenant_a_, 10000);
  const std::string id = PostBounty(op_a_, {{"reward_nqx", 12.34}})["id"];
  EXPECT_EQ(BalanceOf(tenant_a_), 10000 - 1234);
  // This route names no consortium. It has to find the escrow from the bounty's id alone and give
  // back the full 1234 cents.
  probe::Reply cancelled = Call(op_a_, "POST", "/bounty/" + id + "/cancel/");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body << LastServerError();
  EXPECT_EQ(BalanceOf(tenant_a_), 10000);
  EXPECT_EQ(Rows(tenant_a_, "escrow_return", id), 1);

  const std::string open = PostBounty(op_a_, {{"reward_nqx", 3}})["id"];
  const std::string det = SubmitTo(res_, open);
  // Ends the poster's membership after the bounty and a submission exist, while its session goes
  // on. The 403 shows that membership is checked at approval and not just at posting, and the
  // bounty has to stay open.
  s_->Sql("UPDATE consortium_memberships SET revoked_at = joined_at WHERE consortium_memberships = '" + consortium_ +
          "' AND consortium_membership_tenant = '" + tenant_a_ + "'");
  probe::Reply refused = Call(op_a_, "POST", Path(open + "/approve/" + det + "/"));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(ErrorText(refused), "you are not a member of this consortium");
  EXPECT_EQ(s_->Sql("SELECT status FROM bounties WHERE id='" + open + "'"), "open");
}

TEST_P(ConsortiumBountyE2E, RefusalsAnswerTheirOwnTexts) {
  Balance(tenant_a_, 1000);
  const std::string open = PostBounty(op_a_, {{"reward_nqx", 1}})["id"];
  const std::string det = SubmitTo(op_b_, open);
  // Built by hand because Path and PostBounty are tied to consortium_. The bounty is real and the
  // caller belongs to its consortium, yet through the path of consortium_ it must answer 404, like
  // an id that does not exist.
  const std::string elsewhere = [&] {
    probe::Reply r = Call(op_a_, "POST", "/consortium/" + other_ + "/bounty/",
                          json{{"title", "x"}, {"artifact_type", "ioc_list"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }();
  const std::string other_det = [&] {
    probe::Reply r = Call(op_b_, "POST", "/consortium/" + other_ + "/bounty/" + elsewhere + "/submit/",
                          json{{"content", "1.2.3.4"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }();
  auto body = [](json j) { return j.dump(); };
  const std::string base = "/api/v1" + Path();
  // A fresh, well-formed id that matches nothing, so it tests the lookups; "zzz" in the same
  // places tests the parsing of ids and gets 400.
  const std::string none = Uuid::New().String();
  // The table also fixes the order of checks. An empty body sent to an unknown consortium answers
  // 403 and not the 400 for a missing title, so membership comes before the body. Artifact types
  // are case-sensitive, and a deadline must be a real day: 2027-02-30 has the right shape and is
  // refused.
  Expect(*s_, op_a_,
         {{"POST", base, body({{"title", "t"}}), 400, "title and artifact_type are required"},
          {"POST", base, body({{"artifact_type", "yara_rule"}}), 400, "title and artifact_type are required"},
          {"POST", base, body({{"title", "t"}, {"artifact_type", "yara"}}), 400, "invalid artifact_type"},
          {"POST", base, body({{"title", "t"}, {"artifact_type", "YARA_RULE"}}), 400, "invalid artifact_type"},
          {"POST", base, body({{"title", "t"}, {"artifact_type", "report"}, {"tlp", "purple"}}), 400,
           "tlp must be one of white, green, amber, red"},
          {"POST", base, body({{"title", "t"}, {"artifact_type", "report"}, {"reward_nqx", -5}}), 400,
           "reward_nqx must not be negative"},
          {"POST", base, body({{"title", "t"}, {"artifact_type", "report"}, {"deadline", "31-12-2027"}}), 400,
           "invalid deadline format (use YYYY-MM-DD)"},
          {"POST", base, body({{"title", "t"}, {"artifact_type", "report"}, {"deadline", "2027-02-30"}}), 400,
           "invalid deadline format (use YYYY-MM-DD)"},
          {"POST", base, body({{"title", "t"}, {"artifact_type", "report"}, {"reward", 1}}), 400,
           "unknown field \"reward\" \xE2\x80\x94 this endpoint does not accept it; it would previously have been "
           "ignored silently"},
          {"POST", "/api/v1/consortium/zzz/bounty/", "{}", 400, "invalid consortium id"},
          {"POST", "/api/v1/consortium/" + none + "/bounty/", "{}", 403, "you are not a member of this consortium"},
          {"POST", base + "zzz/submit/", "{}", 400, "invalid bounty id"},
          {"POST", base + none + "/submit/", body({{"content", "x"}}), 404, "bounty not found"},
          {"POST", base + elsewhere + "/submit/", body({{"content", "x"}}), 404, "bounty not found"},
          {"POST", base + open + "/submit/", body({{"content", ""}}), 400, "content is required"},
          {"POST", base + open + "/approve/zzz/", "", 400, "invalid detection id"},
          {"POST", base + none + "/approve/" + det + "/", "", 404, "bounty not found"},
          {"POST", base + open + "/approve/" + none + "/", "", 404, "detection not found"},
          {"POST", base + open + "/approve/" + other_det + "/", "", 404, "detection not found for this bounty"}},
         "poster");

  // 10.01 NQX against 1000 cents: 402 with both figures, nothing created.
  Balance(tenant_a_, 1000);
  // Counts the whole table. The figure in n is taken before the refused posts and compared after
  // each group of them, so a single stored bounty would show.
  const std::string count = "SELECT count(*) FROM bounties";
  const std::string n = s_->Sql(count);
  probe::Reply low = Call(op_a_, "POST", Path(), json{{"title", "t"}, {"artifact_type", "report"},
                                                      {"reward_nqx", 10.01}}.dump());
  EXPECT_EQ(low.status, 402);
  EXPECT_EQ(low.body, R"({"error":"insufficient NQX balance","balance_cents":1000,"required_cents":1001})");
  EXPECT_EQ(s_->Sql(count), n);

  // A reward past what the ledger holds is refused with the limit, nothing
  // escrowed or stored, however large the balance.
  Balance(tenant_a_, 9000000000000000000);
  // 9.3e16 NQX is 9.3e18 cents, just past the largest signed 64-bit value of about 9.22e18; 1e300
  // is far beyond it. The balance of 9e18 still fits, and the answer must be the 400 for the
  // limit, not the 402 for too little money.
  for (double reward : {1e300, 9.3e16}) {
    probe::Reply big = Call(op_a_, "POST", Path(), json{{"title", "t"}, {"artifact_type", "report"},
                                                        {"reward_nqx", reward}}.dump());
    EXPECT_EQ(big.status, 400) << reward;
    EXPECT_EQ(ErrorText(big), "reward_nqx exceeds the ledger's limit of 92233720368547758.07 NQX") << reward;
  }
  EXPECT_EQ(s_->Sql(count), n);
  EXPECT_EQ(BalanceOf(tenant_a_), 9000000000000000000);

  // The syntax check: a Sigma rule without its detection block.
  const std::string sigma = PostBounty(op_a_, {{"artifact_type", "sigma_rule"}})["id"];
  probe::Reply bad = Call(op_b_, "POST", Path(sigma + "/submit/"),
                          json{{"content", "title: x\nlogsource:\n  product: windows\n"}}.dump());
  EXPECT_EQ(bad.status, 422) << bad.body;
  EXPECT_EQ(Body(bad)["error"], "artifact failed syntax validation");
  // The wording of the syntax error is left open; it just has to say something.
  EXPECT_FALSE(Body(bad).value("syntax_error", "").empty());
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM detections WHERE bounty_id='" + sigma + "'"), "0");

  // Who may post and approve: an operator or organisation admin of the poster.
  Expect(*s_, res_,
         {{"POST", base, body({{"title", "t"}, {"artifact_type", "report"}}), 403,
           "only operators or organisation admins can post consortium bounties"}},
         "researcher");
  // This caller is an operator in a member tenant, so role and membership are in order and being
  // the poster is what is lacking. The next case turns that round: the poster's own tenant, but a
  // researcher.
  Expect(*s_, op_b_,
         {{"POST", base + open + "/approve/" + det + "/", "", 403, "only the bounty poster can approve submissions"}},
         "member, not poster");
  const probe::Headers res_a = User("res-a@example.com", tenant_a_, "researcher", "red");
  Expect(*s_, res_a,
         {{"POST", base + open + "/approve/" + det + "/", "", 403,
           "only operators or organisation admins can approve submissions"}},
         "researcher of the poster");
  // The secret is read from the answer that creates the key and sent as Basic credentials in the
  // form key_id:secret. Such a key with graph:write is refused for its role, although the
  // administrator created it.
  probe::Reply created = Call(admin_, "POST", "/auth/api-keys/", R"({"name":"rw","scopes":["graph:write"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  const json key = Body(created);
  const probe::Headers by_key = {{"Authorization", "Basic " + probe::Base64(key["key_id"].get<std::string>() + ":" +
                                                                           key["secret"].get<std::string>())},
                                 {"Content-Type", "application/json"}};
  Expect(*s_, by_key,
         {{"POST", base, body({{"title", "t"}, {"artifact_type", "report"}}), 403,
           "only operators or organisation admins can post consortium bounties"}},
         "api key");

  // A revoked membership is none; a tenant that only asked to join neither.
  const std::string gamma = seed_->Insert("tenants", {{"name", "'Gamma'"}, {"slug", "'gamma'"}});
  Join(consortium_, gamma, true);
  // An operator, so the role would be enough and the revoked membership alone decides the answer.
  const probe::Headers op_c = User("op-c@example.com", gamma, "operator", "red");
  Expect(*s_, op_c,
         {{"GET", base, "", 403, "you are not a member of this consortium"},
          {"GET", base + open + "/submissions/", "", 403, "you are not a member of this consortium"}},
         "revoked");

  // An approved detection of an open bounty cannot be approved again.
  s_->Sql("UPDATE detections SET status='rejected' WHERE id='" + det + "'");
  // The status was set to rejected directly in the database, while the bounty is still open. The
  // refusal therefore comes from the detection's own state and not from that of the bounty.
  Expect(*s_, op_a_,
         {{"POST", base + open + "/approve/" + det + "/", "", 409, "detection already approved or rejected"}});
  EXPECT_EQ(s_->Sql("SELECT status FROM bounties WHERE id='" + open + "'"), "open") << "rolled back";

  // The tenant is removed before signing in again, so the new session has none. Signing in still
  // works; the consortium route then answers 401.
  s_->Sql("UPDATE users SET user_tenant=NULL WHERE email='res@example.com'");
  const probe::Headers lost = SignIn(*s_, "res@example.com");
  Expect(*s_, lost, {{"GET", base, "", 401, "no tenant context"}}, "no tenant");
}

TEST_P(ConsortiumBountyE2E, ListsShowWhatTheClearanceAdmitsWithAttribution) {
  Balance(tenant_a_, 1000);
  // Posted without a tlp, which makes it green; the amber one has to say so. Neither has a reward,
  // so the balance plays no part in this test.
  const std::string green = PostBounty(op_a_, {{"title", "g"}})["id"];
  const std::string amber = PostBounty(op_a_, {{"title", "a"}, {"tlp", "amber"}})["id"];
  SubmitTo(op_b_, green);
  // Goes through Call because SubmitTo cannot send a tlp. The green bounty now has a green and a
  // red submission from the same author.
  probe::Reply r = Call(op_b_, "POST", Path(green + "/submit/"), json{{"content", kYara}, {"tlp", "red"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  s_->Sql("UPDATE tenants SET attribution_policy='code' WHERE id='" + tenant_a_ + "'");

  // The researcher of clearance green sees the green bounty only, and the
  // poster's creator redacted behind a code.
  probe::Reply list = Call(res_, "GET", Path());
  ASSERT_EQ(list.status, 200) << list.body;
  json rows = Body(list);
  ASSERT_EQ(rows.size(), 1u) << list.body;
  EXPECT_EQ(rows[0]["id"], green);
  const json creator = rows[0]["edges"]["creator"];
  // Under the policy 'code' the identifying fields must be absent, not blank, for a reader from
  // another tenant. The display text then has to be present and differ from the creator's address.
  for (const char* k : {"email", "username", "first_name", "last_name", "display_name"}) {
    EXPECT_FALSE(creator.contains(k)) << k;
  }
  EXPECT_NE(rows[0]["attribution"]["display"], "") << rows[0]["attribution"];
  EXPECT_NE(rows[0]["attribution"]["display"], "op-a@example.com");
  // The poster's own operator (amber) sees both, its creator named.
  json own = Body(Call(op_a_, "GET", Path()));
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1]["id"], amber) << "oldest first";
  EXPECT_EQ(own[0]["edges"]["creator"]["username"], "op-a@example.com");

  json subs = Body(Call(op_a_, "GET", Path(green + "/submissions/")));
  ASSERT_EQ(subs.size(), 1u) << "the red submission is above amber";
  EXPECT_EQ(subs[0]["edges"]["author"]["edges"]["tenant"]["id"], tenant_b_);
  EXPECT_EQ(subs[0]["content"], kYara);
  // The submitter still gets both, the red one included, while the poster's operator above got one
  // from the same route.
  EXPECT_EQ(Body(Call(op_b_, "GET", Path(green + "/submissions/"))).size(), 2u);
}

// Ten approvals of ten different detections race for one bounty. The escrow must leave once, so
// exactly one detection is approved and the balances and ledger rows show a single payment of
// 250.5 NQX, or 25050 cents.
TEST_P(ConsortiumBountyE2E, ParallelApprovalsPayExactlyOnce) {
  Balance(tenant_a_, 100000);
  Balance(tenant_b_, 0);
  const std::string id = PostBounty(op_a_, {{"reward_nqx", 250.5}})["id"];
  std::vector<std::string> dets;
  // The authors alternate, but both belong to tenant B, so the expected balances are the same
  // whichever detection wins.
  for (int i = 0; i < 10; ++i) dets.push_back(SubmitTo(i % 2 ? res_ : op_b_, id));
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (const auto& d : dets) {
    threads.emplace_back([&, d] {
      probe::Reply r = Call(op_a_, "POST", Path(id + "/approve/" + d + "/"));
      // Any other answer raises neither counter. The sums 1 and 9 then no longer account for all
      // ten threads, and the checks below fail.
      if (r.status == 200) ++won;
      else if (r.status == 409 && ErrorText(r) == "bounty already fulfilled or closed") ++lost;
    });
  }
  // Joining comes before the counters and balances are read. A fatal assertion between starting
  // and joining would destroy running threads, which ends the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 9);
  EXPECT_EQ(BalanceOf(tenant_b_), 25050);
  EXPECT_EQ(RowSum(tenant_b_), 25050);
  EXPECT_EQ(BalanceOf(tenant_a_), 100000 - 25050);
  // The poster's opening balance has no ledger row, so its rows hold just the escrow of -25050;
  // approval adds nothing on this side.
  EXPECT_EQ(RowSum(tenant_a_), -25050);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM detections WHERE status='approved' AND bounty_id='" + id + "'"), "1");
}

// YARA submissions are only compiled, and a rule may name no file of the
// server: an include of a file that exists and of one that does not get the
// same refusal, so the answer tells nothing about the server's files.
TEST_P(ConsortiumBountyE2E, YaraRulesAreCompiledOnlyAndIncludesRefused) {
  // Looks for the compiler on the path of the test process. A non-zero result skips the test,
  // since without yarac the server falls back to the structural check that the last suite covers.
  if (::system("command -v yarac >/dev/null 2>&1") != 0) GTEST_SKIP() << "no yarac on the search path";
  const std::string id = PostBounty(op_a_, {})["id"];
  // Returns the reply unchecked, unlike SubmitTo, because most of these submissions are meant to
  // be refused.
  const auto submit = [&](const std::string& content) {
    return Call(res_, "POST", Path(id + "/submit/"), json{{"content", content}}.dump());
  };
  // A valid rule follows the include in both cases, so the include is the sole reason for refusal.
  const probe::Reply present = submit("include \"/etc/passwd\"\n" + std::string(kYara));
  const probe::Reply missing = submit("include \"/etc/nq-no-such-file.yar\"\n" + std::string(kYara));
  EXPECT_EQ(present.status, 422) << present.body;
  EXPECT_EQ(present.body,
            R"({"error":"artifact failed syntax validation","syntax_error":"include directives are not allowed in )"
            R"(submitted rules"})");
  EXPECT_EQ(missing.status, present.status);
  EXPECT_EQ(missing.body, present.body);

  const probe::Reply good = submit(kYara);
  EXPECT_EQ(good.status, 201) << good.body;
  EXPECT_EQ(Body(good)["score_syntax"], 1);
  EXPECT_EQ(Body(good)["syntax_error"], "");
  // A condition that would spin for minutes over a scanned file is never run.
  const probe::Reply spin = submit("rule spin { condition: for all i in (0..100000000000) : (i >= 0) }");
  EXPECT_EQ(spin.status, 201) << spin.body;

  // The rule is well formed but uses a string it never declares. The error has to name that
  // string, which shows that the compiler's own message reaches the answer.
  const probe::Reply broken = submit("rule broken { condition: $missing }");
  EXPECT_EQ(broken.status, 422) << broken.body;
  EXPECT_EQ(Body(broken)["error"], "artifact failed syntax validation");
  EXPECT_NE(Body(broken).value("syntax_error", "").find("undefined string \"$missing\""), std::string::npos)
      << broken.body;
  // Five submissions were made; the accepted rule and the spinning one are stored, the three
  // refused ones are not.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM detections WHERE bounty_id='" + id + "'"), "2");
}

// The name generator puts the database name into each test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Backends, ConsortiumBountyE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Without the rule compiler on the search path a YARA rule of odd but
// balanced shape is kept with the structural check's half score.
class ConsortiumBountyNoYaraE2E : public MarketTest {};

TEST_P(ConsortiumBountyNoYaraE2E, StructuralCheckScoresHalf) {
  // The fixture's server has yara on its PATH when installed; this one
  // starts its own without it.
  BackendServer bare(GetParam(), {"--test"}, Env{{"PATH", "/nonexistent"}});
  ASSERT_TRUE(bare.ready()) << bare.process().Stderr();
  Seeder seed(bare);
  // This server does not share the fixture's rows, so the test sets up its own: the
  // administrator's tenant, a consortium, the membership and an operator. The operator must exist
  // before signing in.
  const std::string tenant = bare.Sql("SELECT user_tenant FROM users WHERE email='" + std::string(kAdminEmail) + "'");
  const std::string c = seed.Insert("consortia", {{"name", "'c'"}, {"slug", "'c'"}});
  seed.Insert("consortium_memberships", {{"consortium_memberships", Seeder::Q(c)},
                                         {"consortium_membership_tenant", Seeder::Q(tenant)},
                                         {"role", "'owner'"},
                                         {"joined_at", seed.T(Time::Now())}});
  const std::string id = Uuid::New().String();
  AddOperator(bare, id, "op@example.com", tenant, "red");
  const probe::Headers op = SignIn(bare, "op@example.com");
  probe::Reply b = bare.Do("POST", "/api/v1/consortium/" + c + "/bounty/", op,
                           json{{"title", "t"}, {"artifact_type", "yara_rule"}}.dump());
  ASSERT_EQ(b.status, 201) << b.body;
  // The rule has no name, which the compiler would reject, but its braces balance. The structural
  // check accepts it with 201.
  probe::Reply r = bare.Do("POST", "/api/v1/consortium/" + c + "/bounty/" + json::parse(b.body)["id"].get<std::string>() +
                                       "/submit/",
                           op, json{{"content", "rule { condition: true }"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::parse(r.body)["score_syntax"], 0.5);
  // Unlike a compiled rule, which has an empty syntax_error, this one is accepted and still
  // carries a text alongside its score of 0.5.
  EXPECT_FALSE(json::parse(r.body)["syntax_error"].get<std::string>().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsortiumBountyNoYaraE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
