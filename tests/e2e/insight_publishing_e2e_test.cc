// The download gate, share requests, the Markdown export and publishing to
// the hosted service against the real nqdb on each database: the gate under
// every policy (stored values outside the three included) with its one audit
// row per call, approvals used once by any user, lapsed requests and the
// sweeper, the approval guard, the export's file, and publishing's checks in
// their order, versions, history rows and revocations, down to a
// publication's record in the tenant ledger of a real ledger server.
#include "e2e_session.h"
#include "remote_ledger.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::e2e::publishing {
namespace {

using nlohmann::json;

// The single quotes are part of the value, so it is spliced into a statement as a finished SQL
// literal; the two ids below carry no quotes and need them added at each use.
const std::string kNow = "'2026-01-01T00:00:00Z'";
const std::string kBeta = "00000000-0000-4000-8000-0000000000b0";
const std::string kRing = "00000000-0000-4000-8000-00000000e0e0";
// Compared whole, dash included, both with the gate's "reason" and with the tail of the export's
// refusal, so a change of this wording has to reach both routes.
const std::string kDisabled = "your org's publishing policy is set to disabled \u2014 ask a consortium admin to enable";
// What a time that was never set reads as in a reply, such as decided_at of a request that is
// still pending or that expired on approval.
const std::string kZeroTime = "0001-01-01T00:00:00Z";

// Gives the tests two organisations: the administrator's, with two more operators in it, and a
// second one with a single operator, so that each rule can be tried by the owner, by a colleague
// and by an outsider. The policies and states under test are mostly written straight into the
// database, and the calls then go through the HTTP routes.
class PublishingE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so it has to be
    // asked about here; otherwise Prepare would dereference a server that may not have come up.
    if (IsSkipped() || HasFatalFailure()) return;
    Prepare(*s_);
  }

  // Returns void because the fatal assertion inside needs it. The order counts: the second
  // tenant's row goes in before the operator that belongs to it, and the operators exist before
  // they sign in.
  void Prepare(BackendServer& s) {
    tenant_ = s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    admin_id_ = s.Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
    const std::string out = s.Sql("INSERT INTO tenants (id, created_at, updated_at, name, slug) VALUES ('" + kBeta +
                                  "', " + kNow + ", " + kNow + ", 'Beta', 'beta')");
    // The answer to an INSERT depends on the database: either nothing, or the command tag, whose
    // last number is the one row written. Other output is an error text and is shown.
    ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
    AddOperator(s, "00000000-0000-4000-8000-0000000000a1", "a-op@example.com");
    AddOperator(s, "00000000-0000-4000-8000-0000000000a2", "a-green@example.com", "", "green");
    AddOperator(s, "00000000-0000-4000-8000-0000000000b1", "b-op@example.com", kBeta);
    op_ = SignIn(s, "a-op@example.com");
    green_ = SignIn(s, "a-green@example.com");
    beta_ = SignIn(s, "b-op@example.com");
  }

  // A body that is not JSON gives a discarded value instead of a parse exception at this point.
  json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }
  // Writes the column directly, which lets a test store values that are not among the three
  // policies, the empty string included. The server is not restarted, and the next call is
  // expected to follow the new value.
  void Policy(const std::string& tenant, const std::string& policy) {
    s_->Sql("UPDATE tenants SET publishing_policy = '" + policy + "' WHERE id = '" + tenant + "'");
  }
  // The report is padded with blanks on purpose: the export test expects it back as "The report."
  // without them. The status check is non-fatal because a function that returns a value cannot use
  // a fatal assertion.
  std::string NewInsight(const probe::Headers& h, const std::string& title, const std::string& tlp = "white",
                         const std::string& query = "") {
    probe::Reply r = Call(h, "POST", "/insight/",
                          json{{"title", title}, {"tlp", tlp}, {"report", "  The report.  "}, {"query", query}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }
  probe::Reply Download(const probe::Headers& h, const std::string& id) {
    return Call(h, "POST", "/insight/" + id + "/download/");
  }
  // Reads the stored status rather than asking the API, so a test can tell what a call wrote from
  // what a reply says.
  std::string RequestStatus(const std::string& id) {
    return s_->Sql("SELECT request_status FROM insight_share_requests WHERE id = '" + id + "'");
  }
  // Moves only the expiry into the past and leaves request_status alone. That is the state of a
  // request between its lapse and the moment something marks it expired.
  void Lapse(const std::string& id) {
    s_->Sql("UPDATE insight_share_requests SET expires_at = '2026-01-02T00:00:00Z' WHERE id = '" + id + "'");
  }
  // The download audit rows of the insight, oldest first: "action|payload|actor|tenant".
  std::string DownloadAudit(const std::string& insight) {
    // The action filter keeps other audit rows about the same insight, if there are some, out of
    // the comparison. Several rows come back as lines joined by a line break, without one at the
    // end.
    return s_->Sql("SELECT action || '|' || payload || '|' || audit_log_actor || '|' || audit_log_tenant FROM "
                   "audit_logs WHERE resource_id = '" + insight + "' AND action LIKE 'download:%' ORDER BY created_at");
  }

  // The tenant and user id are the signed-in administrator's. op_ and green_ belong to that
  // tenant, beta_ to the second one; green_ reads white insights but gets "not found" for an amber
  // one.
  std::string tenant_, admin_id_;
  probe::Headers op_, green_, beta_;
};

TEST_P(PublishingE2E, TheGateUnderEveryPolicyWritesOneAuditRowPerCall) {
  // One insight serves every case, so its audit rows add up and each round checks the whole
  // history so far.
  const std::string id = NewInsight(admin_, "Gate");
  struct PolicyCase {
    std::string policy;
    int status;
    json body;  // "insight" and "share_request_id" are checked apart
  };
  // The order matters. The third case leaves a pending request behind, and the cases after it show
  // that such a request opens nothing when the policy is unknown. The last two show that a policy
  // is matched with its exact case: "AUTO_APPROVE" is refused like an empty value, with "not
  // configured" as the reason.
  const std::vector<PolicyCase> cases = {
      {"disabled", 403, {{"decision", "denied"}, {"reason", kDisabled}}},
      {"auto_approve", 200, {{"decision", "allow"}}},
      {"requires_approval", 202, {{"decision", "requires_approval"}}},
      {"", 403, {{"decision", "denied"}, {"reason", "publishing policy not configured"}}},
      {"AUTO_APPROVE", 403, {{"decision", "denied"}, {"reason", "publishing policy not configured"}}},
      {"Requires_Approval", 403, {{"decision", "denied"}, {"reason", "publishing policy not configured"}}},
  };
  std::string expected_audit;
  for (const auto& c : cases) {
    SCOPED_TRACE("policy '" + c.policy + "'");
    Policy(tenant_, c.policy);
    probe::Reply r = Download(admin_, id);
    ASSERT_EQ(r.status, c.status) << r.body;
    json got = Body(r);
    // The parts that vary are checked and then erased, so the comparison of the rest is exact and
    // an unexpected extra key in the reply fails the case.
    if (c.status == 200) {
      EXPECT_EQ(got["insight"], (json{{"id", id}, {"title", "Gate"}, {"tlp", "white"}}));
      EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"decision", "insight"}));
      got.erase("insight");
    }
    if (c.status == 202) {
      EXPECT_EQ(RequestStatus(got.value("share_request_id", "")), "pending");
      got.erase("share_request_id");
    }
    EXPECT_EQ(got, c.body) << r.body;
    // The audit word follows from the status: 200 gives "allow", 202 "requires_approval" and 403
    // "denied". After the first three cases the expected text is therefore three lines, with the
    // actions ending in denied, allow and requires_approval, in that order.
    const std::string word = c.status == 200 ? "allow" : c.status == 202 ? "requires_approval" : "denied";
    if (!expected_audit.empty()) expected_audit += "\n";
    expected_audit += "download:requested:" + word + "|{\"target\":\"export\"}|" + admin_id_ + "|" + tenant_;
    EXPECT_EQ(DownloadAudit(id), expected_audit);
  }
  // Only the gate's own refusals and lookups answer otherwise; none writes a row.
  Policy(tenant_, "auto_approve");
  // An insight of another tenant answers exactly like an id that nobody holds, so the reply does
  // not tell that it exists. The policy is auto_approve at this point, so the refusal cannot come
  // from the gate.
  const std::string beta_insight = NewInsight(beta_, "Theirs");
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight/not-an-id/download/", "", 400, "invalid insight id"},
          {"POST", "/api/v1/insight/" + beta_insight + "/download/", "", 404, "not found"},
          {"POST", "/api/v1/insight/00000000-0000-4000-8000-000000000999/download/", "", 404, "not found"}});
  EXPECT_EQ(DownloadAudit(beta_insight), "");
}

TEST_P(PublishingE2E, AnApprovalIsUsedOnceByAnyUserOfTheTenant) {
  Policy(tenant_, "requires_approval");
  const std::string id = NewInsight(admin_, "Approve me");
  probe::Reply first = Download(admin_, id);
  ASSERT_EQ(first.status, 202) << first.body;
  // The conversion to a string throws if the key is missing or is not a string, which ends the
  // test here instead of running on with an empty id.
  const std::string req = Body(first)["share_request_id"];
  // A second call while it waits answers the same request and makes none.
  EXPECT_EQ(Body(Download(op_, id))["share_request_id"], req);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM insight_share_requests"), "1");

  // The list and one record.
  probe::Reply list = Call(op_, "GET", "/insight-share-request/");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(KeyOrder(list), (std::vector<std::string>{"requests", "count"}));
  const json rows = Body(list);
  ASSERT_EQ(rows["count"], 1) << list.body;
  EXPECT_EQ(rows["requests"][0]["id"], req);
  // Only the value "1" switches to the bare count; "true", on the next line, still answers with
  // the full list. A target that is valid but has no requests gives an empty list with count 0,
  // not an error.
  EXPECT_EQ(Call(op_, "GET", "/insight-share-request/?count_only=1").body, R"({"count":1})");
  EXPECT_EQ(Body(Call(op_, "GET", "/insight-share-request/?count_only=true"))["requests"].size(), 1u);
  EXPECT_EQ(Call(op_, "GET", "/insight-share-request/?target=ferv").body, R"({"requests":[],"count":0})");
  probe::Reply one = Call(op_, "GET", "/insight-share-request/" + req + "/");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(KeyOrder(one), (std::vector<std::string>{"id", "created_at", "updated_at", "tlp", "requester_tenant_id",
                                                     "insight_id", "target", "request_status", "decided_at",
                                                     "expires_at", "edges"}));
  const json rec = Body(one);
  EXPECT_EQ(rec["requester_tenant_id"], tenant_);
  EXPECT_EQ(rec["insight_id"], id);
  EXPECT_EQ(rec["target"], "export");
  EXPECT_EQ(rec["request_status"], "pending");
  EXPECT_EQ(rec["decided_at"], kZeroTime);
  EXPECT_EQ(rec["edges"], json::object());
  // Targets are compared with their case, so "FERV" is refused although "ferv" was accepted above.
  // The form of an id is checked before the lookup, hence 400 for "nope" and 404 for a well-formed
  // id without a row. op_ may read this request but did not make it, so withdrawing it answers
  // 404.
  Expect(*s_, op_,
         {{"GET", "/api/v1/insight-share-request/?target=FERV", "", 400, "invalid target"},
          {"GET", "/api/v1/insight-share-request/?target=graphic", "", 400, "invalid target"},
          {"GET", "/api/v1/insight-share-request/nope/", "", 400, "invalid request id"},
          {"GET", "/api/v1/insight-share-request/00000000-0000-4000-8000-000000000999/", "", 404, "not found"},
          {"POST", "/api/v1/insight-share-request/nope/withdraw/", "", 400, "invalid request id"},
          // Only the requester withdraws; another tenant sees nothing of it.
          {"POST", "/api/v1/insight-share-request/" + req + "/withdraw/", "", 404, "not found"}});
  Expect(*s_, beta_,
         {{"GET", "/api/v1/insight-share-request/" + req + "/", "", 404, "not found"}});
  EXPECT_EQ(Call(beta_, "GET", "/insight-share-request/?count_only=1").body, R"({"count":0})");

  // Approved by a consortium administrator of the tenant, it is decided.
  probe::Reply ok = Call(admin_, "POST", "/insight-share-request/" + req + "/approve/");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Comparing the raw body with an ordered_json dump checks the order of the keys as well as the
  // values; the plain json type would sort them by name.
  EXPECT_EQ(ok.body, nlohmann::ordered_json({{"status", "approved"}, {"approval_id", req}, {"approved_by", admin_id_}}).dump());
  EXPECT_EQ(s_->Sql("SELECT decided_by_user_id FROM insight_share_requests WHERE id = '" + req + "'"), admin_id_);
  // The first decision is final: approving again, rejecting and withdrawing all give the same 409,
  // for the requester as well, who is the administrator here.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight-share-request/" + req + "/approve/", "", 409, "already decided"},
          {"POST", "/api/v1/insight-share-request/" + req + "/reject/", "", 409, "already decided"},
          {"POST", "/api/v1/insight-share-request/" + req + "/withdraw/", "", 409, "already decided"},
          {"POST", "/api/v1/insight-share-request/nope/approve/", "", 400, "invalid request id"}});

  // The next download by another user takes it, even with the policy now disabled.
  Policy(tenant_, "disabled");
  // op_ neither made nor approved the request. Using it turns "approved" into "consumed" but keeps
  // the approver in decided_by_user_id, so the record still shows who allowed the download.
  probe::Reply used = Download(op_, id);
  EXPECT_EQ(used.status, 200) << used.body;
  EXPECT_EQ(RequestStatus(req), "consumed");
  EXPECT_EQ(s_->Sql("SELECT decided_by_user_id FROM insight_share_requests WHERE id = '" + req + "'"), admin_id_);
  // The approval is spent, so the same call now falls back to the policy, which is disabled.
  EXPECT_EQ(Download(op_, id).status, 403);
  Policy(tenant_, "requires_approval");
  // With approvals required again, a consumed request is not reused: the download queues a new one
  // with its own id.
  const std::string second = Body(Download(admin_, id)).value("share_request_id", "");
  EXPECT_NE(second, req);
  EXPECT_EQ(RequestStatus(second), "pending");

  // Rejecting: an empty body stores no reason; a key it does not take is refused.
  probe::Reply bad = Call(admin_, "POST", "/insight-share-request/" + second + "/reject/", R"({"extra":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(ErrorText(bad).find("unknown field \"extra\""), std::string::npos) << bad.body;
  probe::Reply no = Call(admin_, "POST", "/insight-share-request/" + second + "/reject/");
  ASSERT_EQ(no.status, 200) << no.body;
  EXPECT_EQ(no.body, nlohmann::ordered_json({{"status", "rejected"}, {"approval_id", second}, {"reason", ""}}).dump());
  // The coalesce makes a missing reason and an empty one read alike, so this check accepts either
  // form in the column.
  EXPECT_EQ(s_->Sql("SELECT coalesce(reason, '') FROM insight_share_requests WHERE id = '" + second + "'"), "");
  // A rejected request does not hold up the next download. It gets a fresh pending request, which
  // the rejection with a reason then needs, as a decided one would answer 409.
  const std::string third = Body(Download(admin_, id)).value("share_request_id", "");
  probe::Reply why = Call(admin_, "POST", "/insight-share-request/" + third + "/reject/", R"({"reason":"not now"})");
  EXPECT_EQ(Body(why)["reason"], "not now") << why.body;
  EXPECT_EQ(Body(Call(op_, "GET", "/insight-share-request/" + third + "/"))["reason"], "not now");

  // The requester withdraws a pending one.
  const std::string fourth = Body(Download(op_, id)).value("share_request_id", "");
  probe::Reply gone = Call(op_, "POST", "/insight-share-request/" + fourth + "/withdraw/");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, nlohmann::ordered_json({{"status", "withdrawn"}, {"approval_id", fourth}}).dump());
  EXPECT_EQ(RequestStatus(fourth), "withdrawn");
  EXPECT_EQ(s_->Sql("SELECT coalesce(decided_by_user_id, '') FROM insight_share_requests WHERE id = '" + fourth + "'"),
            "");
  // Another tenant's request is not found by its approver.
  const std::string theirs = NewInsight(beta_, "Theirs");
  // The second tenant needs this policy itself, otherwise its download would create no request for
  // the administrator to be refused.
  Policy(kBeta, "requires_approval");
  const std::string beta_req = Body(Download(beta_, theirs)).value("share_request_id", "");
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight-share-request/" + beta_req + "/approve/", "", 404, "not found"},
          {"POST", "/api/v1/insight-share-request/" + beta_req + "/reject/", "", 404, "not found"}});
}

TEST_P(PublishingE2E, TheApprovalGuard) {
  Policy(tenant_, "requires_approval");
  const std::string id = NewInsight(admin_, "Guarded");
  const std::string req = Body(Download(admin_, id)).value("share_request_id", "");
  // An operator whose tenant is removed before the sign-in, so that the session has none. Being
  // neither in a tenant nor an administrator, this user also shows which of the two checks comes
  // first.
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000f1", "lost@example.com");
  s_->Sql("UPDATE users SET user_tenant = NULL WHERE email = 'lost@example.com'");
  const probe::Headers lost = SignIn(*s_, "lost@example.com");
  // The guard asks in the order credentials, tenant, role: no session gives 401, the tenant-less
  // operator gets the tenant text although the role is missing too, and op_ gets as far as the
  // role check. None of the calls may change the request, which is checked at the end.
  for (const char* step : {"approve", "reject"}) {
    SCOPED_TRACE(step);
    const std::string path = "/api/v1/insight-share-request/" + req + "/" + step + "/";
    Expect(*s_, {{"Content-Type", "application/json"}}, {{"POST", path, "", 401, "not authenticated"}});
    Expect(*s_, lost, {{"POST", path, "", 403, "no tenant context"}});
    Expect(*s_, op_, {{"POST", path, "", 403, "consortium admin role required"}});
  }
  // Each refusal by role is one security event; the others record none.
  EXPECT_TRUE(Eventually([&] {
    return s_->Sql("SELECT count(*) FROM security_events WHERE event_type = 'rbac_denial' AND actor_email = "
                   "'a-op@example.com' AND severity = 'warn' AND outcome = 'denied' AND details LIKE "
                   "'%required_role%consortium_admin%'") == "2";
  })) << s_->Sql("SELECT event_type, actor_email, details FROM security_events");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM security_events WHERE event_type = 'rbac_denial' AND actor_email = "
                    "'lost@example.com'"),
            "0");
  // The tenant-less user's own routes answer 401.
  Expect(*s_, lost, {{"GET", "/api/v1/insight-share-request/", "", 401, "no tenant context"}});
  EXPECT_EQ(RequestStatus(req), "pending");
}

TEST_P(PublishingE2E, LapsedRequestsBetweenSweeps) {
  Policy(tenant_, "requires_approval");
  const std::string id = NewInsight(admin_, "Lapse");
  const std::string first = Body(Download(admin_, id)).value("share_request_id", "");
  Lapse(first);
  // Left out of the list and its count, still pending when read by id.
  EXPECT_EQ(Call(admin_, "GET", "/insight-share-request/").body, R"({"requests":[],"count":0})");
  EXPECT_EQ(Call(admin_, "GET", "/insight-share-request/?count_only=1").body, R"({"count":0})");
  EXPECT_EQ(Body(Call(admin_, "GET", "/insight-share-request/" + first + "/"))["request_status"], "pending");
  // Approving it answers 410 and expires it, without a decision time.
  Expect(*s_, admin_, {{"POST", "/api/v1/insight-share-request/" + first + "/approve/", "", 410, "expired"}});
  EXPECT_EQ(RequestStatus(first), "expired");
  EXPECT_EQ(Body(Call(admin_, "GET", "/insight-share-request/" + first + "/"))["decided_at"], kZeroTime);
  // A download replaces a lapsed one with a new request.
  const std::string second = Body(Download(admin_, id)).value("share_request_id", "");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // Unlike the first request, this one lapses without an approval attempt, so it is still
  // "pending" in the database when the next download comes. That download has to expire it itself
  // before it queues the third.
  Lapse(second);
  const std::string third = Body(Download(admin_, id)).value("share_request_id", "");
  EXPECT_NE(third, second);
  EXPECT_EQ(RequestStatus(second), "expired");
  // Rejecting and withdrawing ask nothing of the lapse.
  Lapse(third);
  // Approval of a lapsed request answers 410, but a rejection goes through, as does the withdrawal
  // below. Neither of them opens a download, whatever the time.
  EXPECT_EQ(Call(admin_, "POST", "/insight-share-request/" + third + "/reject/").status, 200);
  const std::string fourth = Body(Download(admin_, id)).value("share_request_id", "");
  Lapse(fourth);
  EXPECT_EQ(Call(admin_, "POST", "/insight-share-request/" + fourth + "/withdraw/").status, 200);
  EXPECT_EQ(RequestStatus(fourth), "withdrawn");
}

TEST_P(PublishingE2E, DatabaseFailuresAnswerTheRoutesOwnTexts) {
  Policy(tenant_, "requires_approval");
  // This request has to be queued before inserts are refused, since the failing decisions below
  // need a pending row to act on.
  const std::string queued = NewInsight(admin_, "Queued");
  const std::string req = Body(Download(admin_, queued)).value("share_request_id", "");
  // A second insight is needed: a download of the first would answer with its waiting request and
  // never try the insert that is to fail.
  const std::string id = NewInsight(admin_, "Refused");
  RefuseWrites(*s_, "no_share_requests", "INSERT", "insight_share_requests", "share requests refused");
  // The audit row of the decision is written before the request is queued, and stays.
  ExpectServerError(*s_, Download(admin_, id), 500, "failed to authorize download", "share requests refused");
  EXPECT_EQ(DownloadAudit(id), "download:requested:requires_approval|{\"target\":\"export\"}|" + admin_id_ + "|" + tenant_);
  RefuseWrites(*s_, "no_share_decisions", "UPDATE", "insight_share_requests", "decisions refused");
  // Both decisions fail on the same refused UPDATE, but each route answers with its own text. The
  // status check afterwards shows that neither left the request half decided.
  ExpectServerError(*s_, Call(admin_, "POST", "/insight-share-request/" + req + "/reject/"), 500, "failed to reject",
                    "decisions refused");
  ExpectServerError(*s_, Call(admin_, "POST", "/insight-share-request/" + req + "/approve/"), 500, "failed to approve",
                    "decisions refused");
  EXPECT_EQ(RequestStatus(req), "pending");
  // A publication whose state cannot be stored writes no history row.
  s_->Sql("UPDATE tenants SET slug = 'acme', ferv_publishing_enabled = true WHERE id = '" + tenant_ + "'");
  s_->Sql("UPDATE insights SET insight_status = 'published' WHERE id = '" + id + "'");
  RefuseWrites(*s_, "no_insight_writes", "UPDATE", "insights", "insight writes refused");
  ExpectServerError(*s_, Call(admin_, "POST", "/insight/" + id + "/publish/", R"({"slug":"refused"})"), 500,
                    "publish failed", "insight writes refused");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM insight_publication_events"), "0");
}

// Built on the plain backend fixture because the tests start their own servers with a sweep
// interval on the command line.
class SweeperE2E : public BackendTest {};

TEST_P(SweeperE2E, StartLinesAndTheSweepAtStart) {
  // An interval of 0 turns the sweeper off altogether. The number counts minutes: 1 shows up in
  // the start line as "1m0s".
  for (const std::string interval : {"0", "1"}) {
    SCOPED_TRACE("interval " + interval);
    BackendServer s(GetParam(), {"--test", "--share-request-sweep-interval=" + interval});
    ASSERT_TRUE(s.ready()) << s.process().Stderr();
    const probe::Headers admin = SignIn(s);
    const std::string tenant = s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    s.Sql("UPDATE tenants SET publishing_policy = 'requires_approval' WHERE id = '" + tenant + "'");
    std::vector<std::string> reqs;
    // One insight for each request, because a second download of the same insight would answer the
    // waiting request instead of making another.
    for (const char* title : {"One", "Two", "Three"}) {
      probe::Reply made = s.Do("POST", "/api/v1/insight/", admin, json{{"title", title}, {"report", "r"}}.dump());
      ASSERT_EQ(made.status, 201) << made.body;
      probe::Reply d = s.Do("POST", "/api/v1/insight/" + json::parse(made.body)["id"].get<std::string>() + "/download/",
                            admin);
      reqs.push_back(json::parse(d.body).value("share_request_id", ""));
    }
    // Two lapse, one stays live.
    s.Sql("UPDATE insight_share_requests SET expires_at = '2026-01-02T00:00:00Z' WHERE id IN ('" + reqs[0] + "', '" +
          reqs[1] + "')");
    // The rows lapse while the first process runs, and the restart keeps the database, so the
    // sweep made at startup has exactly two rows to find.
    ASSERT_TRUE(s.Restart()) << s.process().Stderr();
    const std::string err = s.process().Stderr();
    const std::string statuses =
        s.Sql("SELECT request_status FROM insight_share_requests ORDER BY created_at");
    // Without the sweeper the two lapsed rows stay "pending", no start line appears and no audit
    // row is written. The statuses read above serve only this branch; with a sweeper they could be
    // read before the sweep is done.
    if (interval == "0") {
      EXPECT_EQ(err.find("insight-share-request sweeper"), std::string::npos) << err;
      EXPECT_EQ(statuses, "pending\npending\npending");
      EXPECT_EQ(s.Sql("SELECT count(*) FROM audit_logs WHERE action = 'expire:sweep'"), "0");
      continue;
    }
    EXPECT_NE(err.find("[-] insight-share-request sweeper: starting (interval 1m0s)"), std::string::npos) << err;
    // The server can be ready before the sweep has finished, so its line is waited for. The
    // database is read only after that line, when the rows have been changed.
    ASSERT_TRUE(Eventually([&] {
      return s.process().Stderr().find("[-] insight-share-request sweeper: expired 2 pending rows at startup") !=
             std::string::npos;
    })) << s.process().Stderr();
    EXPECT_EQ(s.Sql("SELECT request_status FROM insight_share_requests ORDER BY created_at"),
              "expired\nexpired\npending");
    // The sweep sets decided_at, whereas a request that expires on an approval attempt keeps the
    // unset time. Comparing with a later bound than the lapse tells a real time from both an unset
    // one and the expiry.
    EXPECT_EQ(s.Sql("SELECT count(*) FROM insight_share_requests WHERE request_status = 'expired' AND decided_at > "
                    "'2026-06-01'"),
              "2");
    // One audit row covers the whole sweep and carries the count, rather than one row for each
    // request. Actor and tenant are NULL and print as "-"; the casts let coalesce put a text in
    // their place whatever the type of the columns.
    EXPECT_EQ(s.Sql("SELECT resource_type || '|' || payload || '|' || coalesce(CAST(audit_log_actor AS text), '-') || '|' || "
                    "coalesce(CAST(audit_log_tenant AS text), '-') FROM audit_logs WHERE action = 'expire:sweep'"),
              "insight_share_request|{\"actor\":\"system\",\"count\":2}|-|-");
  }
}

// Adds nothing to the fixture but a suite name of its own. The tests of the base suite are not run
// again under it.
class ExportE2E : public PublishingE2E {};

TEST_P(ExportE2E, TheFileItsNameAndTheAcceptHeader) {
  Policy(tenant_, "auto_approve");
  // The Accept header names JSON second and with a lower weight, and the reply is still the JSON
  // form: naming it is enough, being preferred is not required.
  auto exported = [&](const std::string& id, const std::string& body = "") {
    probe::Headers h = admin_;
    h.emplace_back("Accept", "text/html, application/json;q=0.9");
    probe::Reply r = Call(h, "POST", "/insight/" + id + "/export/", body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"markdown", "filename"}));
    return Body(r);
  };
  struct TitleCase {
    std::string title, line, filename;
  };
  // A title is put in double quotes, with quotes, backslashes and line feeds escaped, when it
  // holds one of these or a colon; slashes, angle brackets and a bar leave it bare. For the file
  // name it is lowercased, letters with accents included, and a run of separators gives one dash:
  // "C:\temp" becomes "c-temp". " / / " leaves nothing, so the name falls back to "insight.md".
  const std::vector<TitleCase> cases = {
      {"Meeting at 10:30", "title: \"Meeting at 10:30\"", "meeting-at-10-30.md"},
      {"Say \"hi\" #1", "title: \"Say \\\"hi\\\" #1\"", "say-hi-#1.md"},
      {"Two\nlines", "title: \"Two\\nlines\"", "two-lines.md"},
      {"C:\\temp", "title: \"C:\\\\temp\"", "c-temp.md"},
      {" / / ", "title:  / / ", "insight.md"},
      {"What: now? yes", "title: \"What: now? yes\"", "what-now-yes.md"},
      {"Ünïcode Straße <b>|x", "title: Ünïcode Straße <b>|x", "ünïcode-straße-bx.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string id = NewInsight(admin_, c.title);
    const json got = exported(id);
    EXPECT_EQ(got["filename"], c.filename);
    const std::string md = got["markdown"];
    // The search starts at 4 to step over the opening "---" and its line break, so the cut falls
    // at the end of the title line. A line feed in the title must have been escaped, or the cut
    // would come too early.
    EXPECT_EQ(md.substr(0, md.find('\n', 4)), "---\n" + c.line) << md;
  }

  // The whole file: front matter in order, the trimmed report, the query on request.
  const std::string id = NewInsight(admin_, "Full", "white", "nbi where value = \"x\"\n");
  // Chosen to show the details of the front matter: the colon in the summary forces quotes, and
  // the half second of created_at is dropped, not rounded.
  s_->Sql("UPDATE insights SET insight_status = 'published', summary = 'Sum: up', report_type = 'brief', "
          "confidence_level = 'high', created_at = '2026-03-04T05:06:07.5Z', published_at = '2026-03-05T00:00:00Z' "
          "WHERE id = '" + id + "'");
  const std::string head =
      "---\ntitle: Full\ntlp: white\nstatus: published\nsummary: \"Sum: up\"\nreport_type: brief\nconfidence: high\n"
      "created_at: 2026-03-04T05:06:07Z\npublished_at: 2026-03-05T00:00:00Z\n---\n\nThe report.\n";
  EXPECT_EQ(exported(id)["markdown"], head);
  EXPECT_EQ(exported(id, R"({"include_query":false})")["markdown"], head);
  // The query was stored with a line break at its end, but only one stands before the closing
  // fence, so the query is trimmed. The file then ends with the fence itself, without a final line
  // break, unlike the form without a query.
  EXPECT_EQ(exported(id, R"({"include_query":true})")["markdown"],
            head + "\n## Query\n\n```nqql\nnbi where value = \"x\"\n```");
  s_->Sql("UPDATE insights SET query = 'nbi', report = '', insight_status = '' WHERE id = '" + id + "'");
  const std::string bare = exported(id, R"({"include_query":true})")["markdown"];
  // Even an empty report keeps its place: of the four line breaks after the dashes, two end the
  // front matter, one ends the empty report and one makes the blank line before the heading. An
  // empty status drops its whole line instead.
  EXPECT_EQ(bare.substr(bare.find("---\n\n")), "---\n\n\n\n## Query\n\n```nqql\nnbi\n```");
  EXPECT_EQ(bare.find("status:"), std::string::npos);
  // Asking for the query adds no empty section when there is none.
  s_->Sql("UPDATE insights SET query = '' WHERE id = '" + id + "'");
  EXPECT_EQ(std::string(exported(id, R"({"include_query":true})")["markdown"]).find("## Query"), std::string::npos);

  // Without an Accept that names JSON: the attachment, its name without line breaks.
  ASSERT_EQ(Call(admin_, "PUT", "/insight/" + id + "/", json{{"title", "a\rb"}}.dump()).status, 200);
  probe::Reply file = Call(admin_, "POST", "/insight/" + id + "/export/");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.headers.find("content-type")->second, "text/markdown; charset=utf-8");
  EXPECT_EQ(file.headers.find("content-disposition")->second, "attachment; filename=\"a b.md\"");
  EXPECT_EQ(file.body.substr(0, 4), "---\n");
}

TEST_P(ExportE2E, TheCallersOwnPolicyDecides) {
  const std::string id = NewInsight(admin_, "Shared", "white");
  const std::string amber = NewInsight(admin_, "Amber", "amber");
  const std::string deny = "insight: export denied by publishing policy: ";
  // The reason is appended to a fixed prefix. For requires_approval there is no reason, so the
  // text ends with the colon and a blank, and that blank is part of what clients get. Case is not
  // folded here either: "Auto_Approve" counts as not configured.
  for (const auto& [policy, text] : std::vector<std::pair<std::string, std::string>>{
           {"disabled", deny + kDisabled},
           {"requires_approval", deny},
           {"", deny + "publishing policy not configured"},
           {"Auto_Approve", deny + "publishing policy not configured"}}) {
    Policy(tenant_, policy);
    Expect(*s_, admin_, {{"POST", "/api/v1/insight/" + id + "/export/", "", 403, text}}, "policy " + policy);
  }
  // Another organisation's insight shared with the caller: the caller's policy
  // decides, whatever the owner's.
  Policy(tenant_, "disabled");
  Policy(kBeta, "auto_approve");
  s_->Sql("INSERT INTO consortia (id, created_at, updated_at, name, slug, description, visibility) VALUES ('" + kRing +
          "', " + kNow + ", " + kNow + ", 'Ring', 'ring', '', 'private')");
  int n = 0;
  // Both organisations join the consortium, since sharing through it depends on membership. The
  // counter completes the last digit of each id, giving d001 and d002. The unset time in
  // revoked_at marks a membership as still in force, and the column named like the table holds the
  // consortium's id.
  for (const std::string& t : {tenant_, kBeta}) {
    s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, "
            "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-00000000d00" +
            std::to_string(++n) + "', " + kNow + ", " + kNow + ", " + kNow + ", '0001-01-01T00:00:00Z', '" + kRing +
            "', '" + t + "')");
  }
  s_->Sql("UPDATE insights SET insight_consortium = '" + kRing + "' WHERE id = '" + id + "'");
  // The owner's policy is disabled and the caller's is auto_approve, so a success can only come
  // from the caller's.
  probe::Reply theirs = Call(beta_, "POST", "/insight/" + id + "/export/");
  EXPECT_EQ(theirs.status, 200) << theirs.body;
  // Refusals before the policy: the path, the body, what the caller cannot see.
  Policy(tenant_, "auto_approve");
  // An insight above the caller's clearance answers "not found" rather than "forbidden", even
  // though the policy would allow the export.
  Expect(*s_, green_,
         {{"POST", "/api/v1/insight/" + amber + "/export/", "", 404, "not found"},
          {"POST", "/api/v1/insight/nope/export/", "", 400, "invalid insight id"}});
  // A body that does not decode: the decoder's own message.
  probe::Reply typed = Call(green_, "POST", "/insight/" + id + "/export/", R"({"include_query":"yes"})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_NE(ErrorText(typed).find("include_query"), std::string::npos) << typed.body;
  probe::Reply extra = Call(green_, "POST", "/insight/" + id + "/export/", R"({"other":1})");
  EXPECT_EQ(extra.status, 400);
  EXPECT_NE(ErrorText(extra).find("unknown field \"other\""), std::string::npos) << extra.body;
}

// Adds what a publication needs from the organisations: the invitation flag on both, and a known
// slug for the first one, which ends up in job ids and public addresses.
class PublishE2E : public PublishingE2E {
 protected:
  void SetUp() override {
    PublishingE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s_->Sql("UPDATE tenants SET slug = 'acme', ferv_publishing_enabled = true WHERE id = '" + tenant_ + "'");
    s_->Sql("UPDATE tenants SET ferv_publishing_enabled = true WHERE id = '" + kBeta + "'");
  }
  // Makes a white insight that passes the publication checks. The status is set in the database
  // because the insight is created without it.
  std::string Ready(const std::string& title, const std::string& query = "") {
    const std::string id = NewInsight(admin_, title, "white", query);
    s_->Sql("UPDATE insights SET insight_status = 'published' WHERE id = '" + id + "'");
    return id;
  }
  // The slug is always sent, also for "republish", which accepts the key but keeps the slug of the
  // first publication.
  probe::Reply Publish(const probe::Headers& h, const std::string& id, const std::string& slug,
                       const std::string& verb = "publish") {
    return Call(h, "POST", "/insight/" + id + "/" + verb + "/", json{{"slug", slug}}.dump());
  }
  // Each line reads "event|version|transaction|reason". A NULL reason prints as "-", so it can be
  // told from an empty one, which leaves nothing after the last bar.
  std::string Events(const std::string& id) {
    return s_->Sql("SELECT event || '|' || version || '|' || immudb_tx_id || '|' || coalesce(reason, '-') FROM "
                   "insight_publication_events WHERE insight_id = '" + id + "' ORDER BY created_at");
  }
};

TEST_P(PublishE2E, TheChecksInTheirOrder) {
  const std::string id = Ready("Checks");
  const std::string p = "/api/v1/insight/" + id + "/publish/";
  // One slug at the upper limit and one a character beyond it: the first passes the slug check,
  // the second does not.
  const std::string s60(60, 'a'), s61(61, 'a');
  auto body = [](const std::string& slug) { return json{{"slug", slug}}.dump(); };
  // Appends the condition itself, so a statement passed in must end before its WHERE; otherwise
  // the result is not valid SQL.
  auto set = [&](const std::string& sql) { s_->Sql(sql + " WHERE id = '" + id + "'"); };
  // Worst first: each fix uncovers the next check.
  set("UPDATE insights SET tlp = 'green', insight_status = 'draft'");
  s_->Sql("UPDATE tenants SET ferv_publishing_enabled = false, slug = NULL WHERE id = '" + tenant_ + "'");
  const std::string other = Ready("Holder");
  // The holder is already revoked, which shows further down that a revoked insight still keeps its
  // slug from others in the organisation.
  s_->Sql("UPDATE insights SET public_slug = 'taken', published_version = 1, revoked_at = " + kNow + " WHERE id = '" +
          other + "'");
  // At this point the insight is green and a draft, and the tenant has neither invitation nor
  // slug. The answers about the body and the slug therefore prove that these are checked before
  // the rest. With the sixty-character slug the call gets past them and stops at the invitation.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight/00000000-0000-4000-8000-000000000999/publish/", body("x1"), 404, "not found"},
          {"POST", "/api/v1/insight/nope/publish/", body("x1"), 400, "invalid insight id"},
          {"POST", p, "", 400, "invalid body"},
          {"POST", p, R"({"slug":"x1","extra":1})", 400, "invalid body"},
          {"POST", p, R"({"slug":7})", 400, "invalid body"},
          {"POST", p, R"({"slug":"x1","hero_png":"not base64!"})", 400, "invalid body"},
          {"POST", p, body(""), 400, "slug required on first publish"},
          {"POST", p, body("Caps"), 400, "slug must match ^[a-z0-9-]+$ (2..60)"},
          {"POST", p, body("-lead"), 400, "slug must match ^[a-z0-9-]+$ (2..60)"},
          {"POST", p, body("trail-"), 400, "slug must match ^[a-z0-9-]+$ (2..60)"},
          {"POST", p, body(s61), 400, "slug must match ^[a-z0-9-]+$ (2..60)"},
          {"POST", p, body(s60), 403, "tenant not invited to publish on ferv"}});
  EXPECT_EQ(Body(Publish(admin_, id, s60))["reason"], "your org is not invited \u2014 contact support");
  s_->Sql("UPDATE tenants SET ferv_publishing_enabled = true WHERE id = '" + tenant_ + "'");
  probe::Reply green = Publish(admin_, id, s60);
  EXPECT_EQ(green.status, 403);
  EXPECT_EQ(green.body, R"({"error":"TLP not WHITE","reason":"only TLP:WHITE insights can be published to ferv"})");
  set("UPDATE insights SET tlp = 'white'");
  // A draft and a missing tenant slug both give the same general text, so only the order of the
  // fixes tells which one is meant: after the status is cleared, the second 500 can come only from
  // the slug.
  Expect(*s_, admin_, {{"POST", p, body(s60), 500, "publish failed"}});  // draft
  set("UPDATE insights SET insight_status = ''");                       // no status passes
  Expect(*s_, admin_, {{"POST", p, body(s60), 500, "publish failed"}});  // no tenant slug
  s_->Sql("UPDATE tenants SET slug = 'acme' WHERE id = '" + tenant_ + "'");
  Expect(*s_, admin_, {{"POST", p, body("taken"), 409, "slug already taken in this org"}});
  EXPECT_EQ(Events(id), "");

  // The sixty characters pass; nothing was written by the refusals.
  probe::Reply ok = Publish(admin_, id, s60);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(KeyOrder(ok), (std::vector<std::string>{"job_id", "public_url", "version", "content_hash", "same_content"}));
  const json got = Body(ok);
  // The job id and the public address are both built from the tenant's slug and the insight's, so
  // "acme" and the insight slug give "noop-acme-" followed by that slug. The first version is 1.
  EXPECT_EQ(got["job_id"], "noop-acme-" + s60);
  EXPECT_EQ(got["public_url"], "https://ferv.norquill.net/shared-insights/acme/" + s60 + "/");
  EXPECT_EQ(got["version"], 1);
  EXPECT_EQ(got["content_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(got["same_content"], false);
  // The database must hold the same hash as the reply, since a later republication needs the
  // stored state to tell whether the content has changed.
  EXPECT_EQ(s_->Sql("SELECT public_slug || '|' || published_version || '|' || published_snapshot_content_hash FROM "
                    "insights WHERE id = '" + id + "'"),
            s60 + "|1|" + got["content_hash"].get<std::string>());
  // The transaction id is 0 here; the test with a ledger server further down expects ids above 0
  // in its records. A publication has no reason, hence the NULL.
  EXPECT_EQ(Events(id), "published|1|0|-");
  // Even a free slug does not allow a second first publication, so the address of a published
  // insight cannot be changed this way.
  Expect(*s_, admin_, {{"POST", p, body("another"), 409, "insight already published; use republish"}});
  // The same slug in another organisation is its own.
  s_->Sql("UPDATE tenants SET slug = 'beta' WHERE id = '" + kBeta + "'");
  const std::string theirs = NewInsight(beta_, "Theirs");
  s_->Sql("UPDATE insights SET insight_status = 'published' WHERE id = '" + theirs + "'");
  EXPECT_EQ(Publish(beta_, theirs, s60).status, 200);
  // Another organisation's insight is not found here.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight/" + theirs + "/republish/", "{}", 404, "not found"},
          {"POST", "/api/v1/insight/" + theirs + "/revoke/", "", 404, "not found"}});
}

TEST_P(PublishE2E, VersionsSameContentHistoryAndRevocation) {
  const std::string id = Ready("Versions", "nbi");
  // The query matches both nodes, but only the white one may count towards the published content.
  // The green one is there so that a mix-up would show in the hash.
  NewNode({{"type_name", "nbi"}, {"tlp", "white"}, {"properties", {{"value", "1.2.3.4"}, {"indicator_type", "ip"}}}});
  NewNode({{"type_name", "nbi"}, {"tlp", "green"}, {"properties", {{"value", "5.6.7.8"}, {"indicator_type", "ip"}}}});
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight/" + id + "/republish/", "{}", 409, "insight has not been published"},
          {"POST", "/api/v1/insight/" + id + "/revoke/", "", 409, "insight has not been published"}});
  const json v1 = Body(Publish(admin_, id, "versions"));
  ASSERT_EQ(v1["version"], 1) << v1.dump();
  // Unchanged content (a green node joining changes nothing): the stored version, nothing sent or written.
  NewNode({{"type_name", "nbi"}, {"tlp", "green"}, {"properties", {{"value", "9.9.9.9"}, {"indicator_type", "ip"}}}});
  // The slug sent along is ignored: the address in the reply still ends in "versions". The empty
  // job_id tells the caller that no job was started.
  probe::Reply same = Publish(admin_, id, "ignored", "republish");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body, nlohmann::ordered_json({{"job_id", ""},
                             {"public_url", "https://ferv.norquill.net/shared-insights/acme/versions/"},
                             {"version", 1},
                             {"content_hash", v1["content_hash"]},
                             {"same_content", true}})
                           .dump());
  // A new white node, the author's new name and the attribution policy each make a new version.
  NewNode({{"type_name", "nbi"}, {"tlp", "white"}, {"properties", {{"value", "4.3.2.1"}, {"indicator_type", "ip"}}}});
  const json v2 = Body(Publish(admin_, id, "", "republish"));
  EXPECT_EQ(v2["version"], 2) << v2.dump();
  EXPECT_NE(v2["content_hash"], v1["content_hash"]);
  EXPECT_EQ(v2["job_id"], "noop-acme-versions");
  // Neither this change nor the next touches the insight itself. Each still raises the version by
  // one, from 2 to 3 and from 3 to 4, so the published content includes how its author is
  // presented.
  s_->Sql("UPDATE users SET username = 'renamed' WHERE id = '" + admin_id_ + "'");
  EXPECT_EQ(Body(Publish(admin_, id, "", "republish"))["version"], 3);
  s_->Sql("UPDATE tenants SET attribution_policy = 'code' WHERE id = '" + tenant_ + "'");
  EXPECT_EQ(Body(Publish(admin_, id, "", "republish"))["version"], 4);
  // Four rows for five successful calls: the republication without a change left none.
  EXPECT_EQ(Events(id), "published|1|0|-\nrepublished|2|0|-\nrepublished|3|0|-\nrepublished|4|0|-");

  // Revoked twice: two rows, the version in force, the reason stored even when empty.
  probe::Reply rev = Call(admin_, "POST", "/insight/" + id + "/revoke/");
  ASSERT_EQ(rev.status, 200) << rev.body;
  EXPECT_EQ(rev.body, nlohmann::ordered_json({{"status", "revoked"}, {"insight_id", id}}).dump());
  EXPECT_EQ(Call(admin_, "POST", "/insight/" + id + "/revoke/", R"({"reason":"takedown","show_reason":true})").status,
            200);
  const std::string history = Events(id);
  // Cuts the history down to its last three rows. Both revocations carry version 4, so revoking
  // does not count as a new version, and a second one is recorded rather than refused.
  EXPECT_EQ(history.substr(history.rfind("republished|4|0|-")), "republished|4|0|-\nrevoked|4|0|\nrevoked|4|0|takedown");
  probe::Reply typed = Call(admin_, "POST", "/insight/" + id + "/revoke/", R"({"reason":5})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_NE(ErrorText(typed).find("reason"), std::string::npos) << typed.body;
  // An unchanged republication of a revoked insight answers the same content and stays revoked.
  probe::Reply back = Publish(admin_, id, "", "republish");
  EXPECT_EQ(Body(back)["same_content"], true) << back.body;
  // The bound lies before the time of the run and after the unset time, so the count is 1 while
  // the insight is revoked and 0 once the column has been cleared, however that is stored.
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM insights WHERE id = '" + id + "' AND revoked_at > '2026-06-01'"), "1");
  // A changed one publishes version 5 and clears the revocation.
  s_->Sql("UPDATE insights SET summary = 'new' WHERE id = '" + id + "'");
  EXPECT_EQ(Body(Publish(admin_, id, "", "republish"))["version"], 5);
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM insights WHERE id = '" + id + "' AND revoked_at > '2026-06-01'"), "0");
  Expect(*s_, admin_, {{"POST", "/api/v1/insight/" + id + "/publish/", json{{"slug", "versions"}}.dump(), 409,
                        "insight already published; use republish"}});
}

class PublishLedgerE2E : public BackendTest {};

TEST_P(PublishLedgerE2E, APublicationIsInTheTenantLedgerAndProvesOut) {
  // Declared before the backend, so it is destroyed after it: the ledger stays up for as long as
  // the backend may still write to it.
  RemoteLedger ledger;
  ASSERT_GT(ledger.port(), 0) << ledger.Stderr();
  std::vector<std::string> args = {"--test"};
  for (const auto& a : ledger.ServeArgs()) args.push_back(a);
  args.push_back("--ledger-state-dir=trust");
  BackendServer s(GetParam(), args);
  ASSERT_TRUE(s.ready()) << s.process().Stderr();
  // Checked before anything is published, so that a backend running without its ledger fails here
  // with its log and not later with missing records.
  ASSERT_NE(s.process().Stderr().find("consortium ledger connected"), std::string::npos) << s.process().Stderr();
  const probe::Headers h = SignIn(s);
  const std::string tenant = s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  s.Sql("UPDATE tenants SET slug = 'acme', ferv_publishing_enabled = true WHERE id = '" + tenant + "'");
  probe::Reply made = s.Do("POST", "/api/v1/insight/", h, json{{"title", "Ledgered"}, {"report", "r"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = json::parse(made.body)["id"];
  s.Sql("UPDATE insights SET insight_status = 'published' WHERE id = '" + id + "'");
  probe::Reply pub = s.Do("POST", "/api/v1/insight/" + id + "/publish/", h, R"({"slug":"ledgered"})");
  ASSERT_EQ(pub.status, 200) << pub.body;
  ASSERT_EQ(s.Do("POST", "/api/v1/insight/" + id + "/revoke/", h).status, 200);
  // One publication and one revocation make two history rows, which Sql returns with a single line
  // break between them; hence the count of 1 below.
  const std::string rows = s.Sql("SELECT id || '|' || immudb_tx_id FROM insight_publication_events WHERE insight_id = '" +
                                 id + "' ORDER BY created_at");
  ASSERT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;

  probe::Reply list = s.Do("GET", "/api/v1/ledger/?source=insight", h);
  ASSERT_EQ(list.status, 200) << list.body;
  const json records = json::parse(list.body)["records"];
  ASSERT_EQ(records.size(), 2u) << list.body;
  // Each record is verified by its own id, so the proof covers the revocation as well as the
  // publication. A transaction id above 0 means that the ledger took the entry.
  for (const json& r : records) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["resource_id"], id);
    EXPECT_GT(r["tx_id"].get<int64_t>(), 0);
    probe::Reply v = s.Do("POST", "/api/v1/ledger/verify/", h, json{{"source", "insight"}, {"id", r["id"]}}.dump());
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(json::parse(v.body)["verified"], true) << v.body;
  }
  // The list runs newest first, the opposite of the history rows above, so the revocation comes
  // before the publication.
  EXPECT_EQ(records[0]["action"], "revoked");
  EXPECT_EQ(records[1]["action"], "published");
}

// Each fixture needs its own instantiation, or its tests would not run on either database. The
// generator uses the database's name as the suffix of the test name, which must stay within
// letters and digits to be accepted.
INSTANTIATE_TEST_SUITE_P(Backends, PublishingE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, SweeperE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, ExportE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, PublishE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, PublishLedgerE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e::publishing
