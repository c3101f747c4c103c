// Users' feedback against the real nqdb on each database: submission and its
// refusals, the own list, the recent server errors, the forward of a report to
// the fake broker, and the platform administrator's triage with issue filing
// on a fake Forgejo.
#include "e2e_session.h"
#include "support/fake_broker.h"
#include "support/fake_upstream.h"

#include "core/time.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::FakeBroker;
using testsupport::FakeUpstream;

// The server is started with this address plus a trailing slash, and the forwarded report must
// name it without one, so the constant holds the form expected back.
const std::string kPublicURL = "http://nq.example";
// "hello" in base64.
const std::string kShot = "aGVsbG8=";

// The parameter is the database, "sqlite" or "postgres". A test first calls one of the start
// helpers: until then s_ is null and user_ carries no session. The one signed-in administrator in
// user_ plays both roles, submitter and platform administrator, and a second account exists only
// where a test calls Member().
class FeedbackE2E : public BackendTest {
 protected:
  // A failed ASSERT leaves this function but not the test that called it. Callers therefore wrap
  // it in ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a server that is not ready and
  // empty headers.
  void Start(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "--test");
    s_ = std::make_unique<BackendServer>(GetParam(), flags);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    user_ = SignIn(*s_);
  }
  // The local deployment, beside the broker once the installation registered.
  void StartLocalWithBroker() {
    ASSERT_TRUE(broker_.ready());
    ASSERT_NO_FATAL_FAILURE(
        Start({"--deployment=local", "--broker-url=" + broker_.URL(), "--public-url=" + kPublicURL + "/"}));
    // Being ready does not mean being registered, so the broker's record is polled. An attempt the
    // broker could not verify does not end the wait; on a timeout the recorded requests are
    // printed.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& r : broker_.Requests()) {
        if (r["path"] == "/pki/register" && r["verified"] == true) return true;
      }
      return false;
    })) << broker_.Requests().dump();
  }
  void StartHosted(std::vector<std::string> flags = {}) {
    flags.push_back("--deployment=hosted");
    // Only the SQLite run names its database here; on PostgreSQL the list gains nothing but the
    // deployment.
    if (GetParam() == "sqlite") flags.push_back("--sqlite-dsn=nq.db");
    Start(flags);
  }
  // A member of the administrator's organisation, no administrator, signed in.
  probe::Headers Member() {
    // The id and the address are fixed, so a test calls this at most once per server: a second
    // call would try to add the same account again.
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000c1", "member@example.com");
    return SignIn(*s_, "member@example.com");
  }
  // Takes paths relative to /api/v1. The tables given to Expect and the direct calls of Do need
  // the whole path instead.
  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  // Files a report as user_ and returns its id. The id is read from the reply and put back into
  // the expected text, so the comparison covers everything but its value: the two keys, their
  // order, and the absence of further ones. The checks are EXPECT because gtest's ASSERT cannot be
  // used in a function that returns a value.
  std::string Submit(const json& body) {
    probe::Reply r = Call(user_, "POST", "/feedback/", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, ordered_json({{"id", json::parse(r.body, nullptr, false).value("id", "")},
                                    {"message", "feedback received, thank you"}})
                          .dump());
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // Counts the rows of all users. Sql answers text, hence the comparisons with "0" and "1".
  std::string Rows() { return s_->Sql("SELECT COUNT(*) FROM feedbacks"); }
  // Asks the broker anew on each call, which lets a test poll it from Eventually.
  json Received() { return broker_.Control("feedback-received"); }
  std::string Stderr() { return s_->process().Stderr(); }

  // Declared before s_, and members are destroyed in reverse order: the server is gone before the
  // broker it talks to.
  FakeBroker broker_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers user_;
};

// The refusals run first, on an empty table, so that a single row count afterwards speaks for all
// of them. The accepted submissions follow, and the list is read last.
TEST_P(FeedbackE2E, SubmissionRefusalsStoreNothingAndTheOwnListIsNewestFirst) {
  ASSERT_NO_FATAL_FAILURE(StartHosted());
  // In the table below, "Bug" shows that the type is compared with its case, and a message of
  // blanks counts as missing. Of the two bad screenshots one has characters outside the base64
  // alphabet, the other is kShot without its padding sign.
  const std::string unknown =
      "unknown field \"extra\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";
  // The type is checked before the message, and the screenshot last.
  Expect(*s_, user_,
         {{"POST", "/api/v1/feedback/", "", 400, "invalid request body"},
          {"POST", "/api/v1/feedback/", "{}", 400, "feedback_type must be bug, feature, or general"},
          {"POST", "/api/v1/feedback/", R"({"feedback_type":"Bug","message":"x"})", 400,
           "feedback_type must be bug, feature, or general"},
          {"POST", "/api/v1/feedback/", R"({"feedback_type":"bug","message":" \n\t "})", 400, "message is required"},
          {"POST", "/api/v1/feedback/", R"({"feedback_type":"bug","message":"x","extra":1})", 400, unknown},
          {"POST", "/api/v1/feedback/", R"({"feedback_type":"bug","message":"x","screenshot":"data:image/png;base64,@@"})",
           400, "invalid screenshot encoding"},
          {"POST", "/api/v1/feedback/", R"({"feedback_type":"bug","message":"x","screenshot":"aGVsbG8"})", 400,
           "invalid screenshot encoding"}});
  // The request carries a body that would be accepted from a signed-in user, so the 401 can only
  // come from the missing session.
  for (const std::string path : {"/api/v1/feedback/", "/api/v1/feedback/mine", "/api/v1/feedback/recent-errors/"}) {
    probe::Reply r = s_->Do(path == "/api/v1/feedback/" ? "POST" : "GET", path, {{"Content-Type", "application/json"}},
                            R"({"feedback_type":"bug","message":"x"})");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(ErrorText(r), "not authenticated") << path;
  }
  // Past 8 MiB the body is refused before it is read; a screenshot past the
  // ordinary 1 MiB is taken.
  const std::string huge = json{{"feedback_type", "bug"}, {"message", "x"},
                                {"screenshot", std::string((9u << 20) / 4 * 4, 'A')}}.dump();
  // 9u << 20 is 9,437,184 letters, above the 8,388,608 bytes of 8 MiB. The length is a multiple of
  // four and 'A' belongs to the base64 alphabet, so the encoding gives no ground for a refusal and
  // the size alone decides.
  EXPECT_EQ(Call(user_, "POST", "/feedback/", huge).status, 413);
  EXPECT_EQ(Rows(), "0");
  // A user without reports gets an empty array, not null.
  EXPECT_EQ(Call(user_, "GET", "/feedback/mine").body, "[]");
  Submit({{"feedback_type", "bug"}, {"message", "big"}, {"screenshot", std::string((2u << 20) / 4 * 4, 'A')}});
  ASSERT_EQ(Rows(), "1");
  // Without this the big report would be a fourth entry, and the size and the positions checked
  // below would be off by one.
  s_->Sql("DELETE FROM feedbacks");

  // The blanks around the message are there to be trimmed: the list must answer "it broke".
  const std::string first = Submit({{"feedback_type", "bug"}, {"message", "  it broke  "},
                                    {"screenshot", "data:image/png;base64," + kShot}});
  const std::string second = Submit({{"feedback_type", "general"}, {"message", "bare"}, {"screenshot", kShot}});
  const std::string third = Submit({{"feedback_type", "feature"}, {"message", "empty shot"},
                                    {"screenshot", "data:image/png;base64,"}});
  // The header and the bare form store the same bytes; an empty rest stores none.
  EXPECT_EQ(s_->Sql("SELECT COUNT(DISTINCT screenshot) FROM feedbacks WHERE id IN ('" + first + "', '" + second + "')"),
            "1");
  probe::Reply mine = Call(user_, "GET", "/feedback/mine");
  ASSERT_EQ(mine.status, 200) << mine.body;
  const ordered_json list = ordered_json::parse(mine.body);
  // Fatal, because the checks below index up to list[2].
  ASSERT_EQ(list.size(), 3u) << mine.body;
  // The reply is parsed as ordered_json because plain json sorts its keys, which would hide the
  // order that is compared here.
  EXPECT_EQ(KeyOrder(list[0]),
            (std::vector<std::string>{"id", "feedback_type", "message", "status", "has_screenshot", "created_at"}));
  std::vector<std::string> order;
  for (const auto& r : list) order.push_back(r["id"]);
  // The own list runs newest first, the reverse of the administrator's triage list. list[0] is
  // therefore the third report, whose data URL had nothing after the comma, and list[2] is the
  // first one.
  EXPECT_EQ(order, (std::vector<std::string>{third, second, first}));
  EXPECT_EQ(list[2]["message"], "it broke");
  EXPECT_EQ(list[2]["status"], "open");
  EXPECT_EQ(list[2]["has_screenshot"], true);
  EXPECT_EQ(list[0]["has_screenshot"], false);
  // Hosted: nothing goes to a broker (none is even configured here) and the
  // ring of every tenant's errors is the platform administrator's alone.
  probe::Reply errors = Call(Member(), "GET", "/feedback/recent-errors/");
  EXPECT_EQ(errors.status, 403) << errors.body;
  EXPECT_EQ(ErrorText(errors), "unauthorized");
  // The same request from the platform administrator passes, so the 403 above depends on the role
  // and not on the deployment or the route.
  EXPECT_EQ(Call(user_, "GET", "/feedback/recent-errors/").status, 200);
}

TEST_P(FeedbackE2E, RecentErrorsWindowIsBounded) {
  ASSERT_NO_FATAL_FAILURE(Start({"--deployment=local"}));
  // A missing, zero, negative or non-numeric value falls back to 60 seconds, while one above the
  // bound is cut to it: 601 becomes 600 and not 60.
  for (const auto& [query, window] : std::vector<std::pair<std::string, int>>{
           {"", 60}, {"?seconds=0", 60}, {"?seconds=-5", 60}, {"?seconds=abc", 60},
           {"?seconds=1", 1}, {"?seconds=600", 600}, {"?seconds=601", 600}}) {
    probe::Reply r = Call(user_, "GET", "/feedback/recent-errors/" + query);
    ASSERT_EQ(r.status, 200) << query << ": " << r.body;
    const ordered_json j = ordered_json::parse(r.body);
    EXPECT_EQ(KeyOrder(j), (std::vector<std::string>{"window_seconds", "entries"})) << query;
    EXPECT_EQ(j["window_seconds"], window) << query;
    // With nothing recorded the entries must still be an array; null would fail here.
    EXPECT_TRUE(j["entries"].is_array()) << query;
  }
}

// The ring holds every tenant's failed requests: in the local deployment too,
// only the platform administrator reads them; a member's window is empty.
TEST_P(FeedbackE2E, RecentErrorsOfTheLocalDeploymentAreTheAdministratorsAlone) {
  ASSERT_NO_FATAL_FAILURE(Start({"--deployment=local"}));
  // E-mail is off: the contact form answers 503, a server error in the ring.
  probe::Reply failed = Call({{"Content-Type", "application/json"}}, "POST", "/contact/",
                             R"({"type":"newsletter","email":"a@example.com"})");
  // The rest depends on this failure: without a 5xx there would be no entry to look for.
  ASSERT_EQ(failed.status, 503) << failed.body;
  // Asks for the widest window, 600 seconds, so that the failed request does not drop out of it
  // while the test runs.
  auto entries = [&](const probe::Headers& h) {
    probe::Reply r = Call(h, "GET", "/feedback/recent-errors/?seconds=600");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["entries"];
  };
  // Polled, since the entry need not be in the ring at the moment the 503 arrives. Finding it as
  // administrator first also gives the member's check its meaning: the ring is known to hold
  // something when the member is shown an empty array.
  ASSERT_TRUE(Eventually([&] { return entries(user_).dump().find("/api/v1/contact/") != std::string::npos; }))
      << entries(user_).dump();
  EXPECT_EQ(entries(Member()), json::array());
}

TEST_P(FeedbackE2E, LocalReportGoesToTheBrokerSignedAfterTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartLocalWithBroker());
  // The broker keeps every forward waiting: the 201 cannot wait for it.
  broker_.Control("feedback-hold", {{"hold", true}});
  // The hold is lifted further down, after this call has returned. An answer that waited for the
  // broker would thus keep the test from ever reaching that line.
  const std::string id = Submit({{"feedback_type", "bug"},
                                 {"message", "  forwarded  "},
                                 {"screenshot", "data:image/png;base64," + kShot},
                                 {"console_logs", "console line"}});
  ASSERT_FALSE(id.empty());
  // The broker records the forward on arrival, while its answer is still held back, so the count
  // can reach one before the release.
  ASSERT_TRUE(Eventually([&] { return Received().size() == 1; })) << broker_.Requests().dump();
  broker_.Control("feedback-hold", {{"hold", false}});
  // Kept only when its signature over the exact body verified.
  const ordered_json wrapper = ordered_json::parse(Received()[0]["body"].get<std::string>());
  // The payload is a string that itself holds JSON, so two parses are needed: one for the wrapper
  // and one for the report inside.
  EXPECT_EQ(KeyOrder(wrapper), (std::vector<std::string>{"payload", "sender_public_url"}));
  // The flag was given with a slash at the end; the wrapper must carry the address without it.
  EXPECT_EQ(wrapper["sender_public_url"], kPublicURL);
  const ordered_json env = ordered_json::parse(wrapper["payload"].get<std::string>());
  EXPECT_EQ(KeyOrder(env), (std::vector<std::string>{"local_id", "submitted_at", "feedback_type", "message",
                                                      "console_logs", "screenshot", "submitter_username",
                                                      "submitter_email"}));
  // Ties the forwarded report to the id that the submitter got in the 201.
  EXPECT_EQ(env["local_id"], id);
  EXPECT_EQ(env["message"], "forwarded");
  EXPECT_EQ(env["screenshot"], "data:image/png;base64," + kShot);
  EXPECT_EQ(env["submitter_email"], kAdminEmail);
  json mine = json::parse(Call(user_, "GET", "/feedback/mine").body);
  ASSERT_EQ(mine.size(), 1u);
  // The row's creation time (PostgreSQL keeps it to the microsecond).
  auto sent_at = Time::ParseRFC3339(env["submitted_at"].get<std::string>());
  auto stored_at = Time::ParseRFC3339(mine[0]["created_at"].get<std::string>());
  ASSERT_TRUE(sent_at.ok() && stored_at.ok()) << env.dump();
  // Compared as times and not as text, since one side may carry more digits than the other. A
  // difference below 1000 is let pass for what the rounding drops.
  EXPECT_LT(std::llabs(sent_at->Sub(*stored_at)), 1000) << env["submitted_at"] << " " << mine[0]["created_at"];
}

TEST_P(FeedbackE2E, BrokerRefusalIsLoggedWithTheStartOfItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartLocalWithBroker());
  // 2000 characters, of which the log may show the first 512. The cut falls inside the run of 600
  // 'a', so the expected line ends in 512 of them.
  const std::string answer = std::string(600, 'a') + std::string(1400, 'b');
  // Scripted before the report is submitted, because the forward can start as soon as the row is
  // stored.
  broker_.Control("script", {{"method", "POST"}, {"path", "/feedback"}, {"responses", {{{"status", 503}, {"body", answer}}}}});
  Submit({{"feedback_type", "general"}, {"message", "lost"}});
  const std::string line = "[feedback] forward to broker failed: broker /feedback returned 503: " + std::string(512, 'a');
  ASSERT_TRUE(Eventually([&] { return Stderr().find(line) != std::string::npos; })) << Stderr();
  // The 513th character of the answer is an 'a' too. An answer logged at greater length would
  // contain the line followed by one more 'a'.
  EXPECT_EQ(Stderr().find(line + "a"), std::string::npos);
  // The row stays as it was stored.
  EXPECT_EQ(Rows(), "1");
}

TEST_P(FeedbackE2E, TriageListsPagesAndFiltersOldestFirst) {
  ASSERT_NO_FATAL_FAILURE(StartHosted());
  // 27 reports make one full page of 25 and a second of two. The indexes divisible by three, 0 to
  // 24, are the nine features; the other eighteen are bugs.
  std::vector<std::string> ids;
  for (int i = 0; i < 27; ++i) {
    ids.push_back(Submit({{"feedback_type", i % 3 == 0 ? "feature" : "bug"}, {"message", "report " + std::to_string(i)}}));
  }
  // Distinct, increasing creation times, so the order is the one written.
  for (int i = 0; i < 27; ++i) {
    // The quotes belong to the text, which is pasted into the SQL as it is. Two digits suffice for
    // the seconds since i ends at 26, and the result takes 24 characters and the terminator.
    char at[40];
    std::snprintf(at, sizeof at, "'2026-01-01T00:00:%02d.5Z'", i);
    s_->Sql("UPDATE feedbacks SET created_at = " + std::string(at) + " WHERE id = '" + ids[i] + "'");
  }
  const probe::Headers admin = user_;
  EXPECT_EQ(Call(Member(), "GET", "/admin/feedback/").status, 403);
  // Parses without throwing and checks with EXPECT, so a bad reply is reported together with its
  // query.
  auto page = [&](const std::string& query) {
    probe::Reply r = Call(admin, "GET", "/admin/feedback/" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return ordered_json::parse(r.body, nullptr, false);
  };
  const ordered_json first = page("");
  EXPECT_EQ(KeyOrder(first), (std::vector<std::string>{"total", "page", "page_size", "items"}));
  EXPECT_EQ(first["total"], 27);
  ASSERT_EQ(first["items"].size(), 25u);
  // Oldest first: ids[0] has the earliest of the times written above.
  EXPECT_EQ(first["items"][0]["id"], ids[0]);
  EXPECT_EQ(KeyOrder(first["items"][0]),
            (std::vector<std::string>{"id", "feedback_type", "message", "status", "has_screenshot", "has_error_log",
                                      "user_agent", "console_logs", "created_at", "user"}));
  EXPECT_EQ(first["items"][0]["user"]["email"], kAdminEmail);
  const ordered_json second = page("?page=2");
  // Page two holds what is left after 25, namely ids[25] and ids[26].
  ASSERT_EQ(second["items"].size(), 2u);
  EXPECT_EQ(second["items"][1]["id"], ids[26]);
  // A page past the end is no error. It answers an empty array, and the total still counts all 27.
  const ordered_json beyond = page("?page=3");
  EXPECT_EQ(beyond["items"], ordered_json::array());
  EXPECT_EQ(beyond["total"], 27);
  // A page size outside 1 to 100 is replaced by the default and not cut to the bound: 101 gives
  // 25, while 100 is taken. A page below one becomes the first.
  for (const auto& [query, number, size] : std::vector<std::tuple<std::string, int, int>>{
           {"?page_size=0", 1, 25}, {"?page_size=101", 1, 25}, {"?page_size=x", 1, 25},
           {"?page_size=100", 1, 100}, {"?page=0", 1, 25}, {"?page=-3", 1, 25}}) {
    const ordered_json p = page(query);
    EXPECT_EQ(p["page"], number) << query;
    EXPECT_EQ(p["page_size"], size) << query;
  }
  // ids[3] is a feature, 3 being divisible by three, so closing it takes one row from the filter
  // below.
  ASSERT_EQ(Call(admin, "PATCH", "/admin/feedback/" + ids[3] + "/status/", R"({"status":"closed"})").status, 200);
  // Both filters must hold at once, and the total counts the filtered rows, not the table.
  const ordered_json filtered = page("?type=feature&status=open");
  EXPECT_EQ(filtered["total"], 8);  // nine features, one closed
  for (const auto& item : filtered["items"]) {
    EXPECT_EQ(item["feedback_type"], "feature");
    EXPECT_NE(item["id"], ids[3]);
  }
}

TEST_P(FeedbackE2E, TriageDetailAndStatus) {
  ASSERT_NO_FATAL_FAILURE(StartHosted());
  // Two answers depend on this report: its bare screenshot must come back with a data URL header,
  // and its error log of nothing but line breaks must not count as one.
  const std::string shot = Submit({{"feedback_type", "bug"}, {"message", "with shot"}, {"screenshot", kShot},
                                   {"error_log", "\n\n"}});
  const std::string plain = Submit({{"feedback_type", "general"}, {"message", "plain"}});
  const probe::Headers admin = user_;
  // A well-formed id without a row, to tell 404 apart from the 400 that "nope" gets for its form.
  const std::string missing = "00000000-0000-4000-8000-00000000f00d";
  Expect(*s_, admin,
         {{"GET", "/api/v1/admin/feedback/nope/", "", 400, "invalid feedback id"},
          {"GET", "/api/v1/admin/feedback/" + missing + "/", "", 404, "feedback not found"},
          {"PATCH", "/api/v1/admin/feedback/nope/status/", R"({"status":"closed"})", 400, "invalid feedback id"},
          {"PATCH", "/api/v1/admin/feedback/" + plain + "/status/", "", 400, "invalid request body"},
          {"PATCH", "/api/v1/admin/feedback/" + plain + "/status/", R"({"status":"done"})", 400,
           "status must be open, reviewed, or closed"},
          // Kept as it is: an id that matches no row fails the update.
          {"PATCH", "/api/v1/admin/feedback/" + missing + "/status/", R"({"status":"closed"})", 500,
           "failed to update status"}});
  const ordered_json d = ordered_json::parse(Call(admin, "GET", "/admin/feedback/" + shot + "/").body);
  // The source and external keys are present even for a report filed here. The screenshot is the
  // exception: the plain report below has no such key at all.
  EXPECT_EQ(KeyOrder(d), (std::vector<std::string>{"id", "feedback_type", "message", "status", "user_agent",
                                                    "console_logs", "error_log", "created_at", "source_tenant_id",
                                                    "source_public_url", "external_source", "external_id",
                                                    "external_url", "screenshot", "user"}));
  EXPECT_EQ(d["screenshot"], "data:image/png;base64," + kShot);
  EXPECT_EQ(KeyOrder(d["user"]), (std::vector<std::string>{"id", "email", "username", "first_name", "last_name"}));
  const json p = json::parse(Call(admin, "GET", "/admin/feedback/" + plain + "/").body);
  EXPECT_FALSE(p.contains("screenshot"));
  const json listed = json::parse(Call(admin, "GET", "/admin/feedback/").body)["items"];
  EXPECT_EQ(listed[0]["has_error_log"], false);  // only line breaks
  // Covers moves in both directions, closed back to open included. The last one leaves "closed",
  // which the submitter's list is checked for.
  for (const std::string status : {"reviewed", "closed", "open", "closed"}) {
    probe::Reply r = Call(admin, "PATCH", "/admin/feedback/" + plain + "/status/", json{{"status", status}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, ordered_json({{"id", plain}, {"status", status}}).dump());
  }
  // The submitter sees the new status.
  for (const auto& r : json::parse(Call(user_, "GET", "/feedback/mine").body)) {
    if (r["id"] == plain) {
      EXPECT_EQ(r["status"], "closed");
    }
  }
}

TEST_P(FeedbackE2E, FilingAnIssueOnForgejo) {
  FakeUpstream forgejo("forgejo");
  ASSERT_TRUE(forgejo.ready());
  ASSERT_NO_FATAL_FAILURE(StartHosted());
  // One letter more than the 60 that a derived title keeps, so the title must be cut.
  const std::string long_message = std::string(61, 'm');
  const std::string id = Submit({{"feedback_type", "bug"},
                                 {"message", long_message},
                                 {"user_agent", "UA/1"},
                                 {"error_log", "boom\n```\nafter"},
                                 {"screenshot", kShot}});
  const probe::Headers admin = user_;
  const std::string missing = "00000000-0000-4000-8000-00000000f00d";
  const std::string unset =
      "Forgejo integration not configured \u2014 set forgejo_base_url, forgejo_token, forgejo_repo in platform config";
  // The settings are tested before the report is looked up.
  Expect(*s_, admin,
         {{"POST", "/api/v1/admin/feedback/nope/file-issue/", "", 400, "invalid feedback id"},
          {"POST", "/api/v1/admin/feedback/" + missing + "/file-issue/", "", 422, unset},
          {"POST", "/api/v1/admin/feedback/" + id + "/file-issue/", "", 422, unset}});
  // The base address gets two slashes at its end. Both must go, or the request path and the issue
  // address checked below would contain them.
  probe::Reply put = Call(admin, "PUT", "/admin/config/",
                          json{{"forgejo_base_url", forgejo.URL() + "//"}, {"forgejo_token", "T0k3n"},
                               {"forgejo_repo", "acme/feedback"}}
                              .dump());
  ASSERT_EQ(put.status, 200) << put.body;
  // The settings can be read back, but the token must not be among them.
  EXPECT_EQ(Call(admin, "GET", "/admin/config/").body.find("T0k3n"), std::string::npos);
  Expect(*s_, admin,
         {{"POST", "/api/v1/admin/feedback/" + missing + "/file-issue/", "", 404, "feedback not found"},
          {"POST", "/api/v1/admin/feedback/" + id + "/file-issue/", R"({"x":1})", 400,
           "unknown field \"x\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"},
          {"POST", "/api/v1/admin/feedback/" + id + "/file-issue/", R"({"title":"a"} {})", 400,
           "unexpected trailing content after the JSON body"}});
  // None of the refused calls reached Forgejo. This also makes the issue filed next the first
  // recorded request, on which the indexes below rely.
  EXPECT_TRUE(forgejo.Requests().empty());

  // A title of blanks counts as none, so one is built from the type and the message: "[bug] ", 60
  // letters and an ellipsis.
  probe::Reply filed = Call(admin, "POST", "/admin/feedback/" + id + "/file-issue/", R"({"title":"   "})");
  ASSERT_EQ(filed.status, 201) << filed.body;
  const ordered_json answer = ordered_json::parse(filed.body);
  EXPECT_EQ(KeyOrder(answer), (std::vector<std::string>{"issue_url", "issue_number", "issue_title", "status"}));
  EXPECT_EQ(answer["issue_url"], forgejo.URL() + "/acme/feedback/issues/1");
  EXPECT_EQ(answer["issue_number"], 1);
  EXPECT_EQ(answer["issue_title"], "[bug] " + std::string(60, 'm') + "\u2026");
  // Filing moves the report from open to reviewed. The answer says so here, and the stored row is
  // read again further down.
  EXPECT_EQ(answer["status"], "reviewed");
  const json sent = forgejo.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/v1/repos/acme/feedback/issues");
  EXPECT_EQ(testsupport::RecordedHeader(sent[0], "Authorization"), "token T0k3n");
  const json issue = json::parse(sent[0]["body"].get<std::string>());
  const std::string body = issue["body"];
  // The body carries all 61 letters; only the title is shortened.
  EXPECT_TRUE(body.starts_with("**Type:** bug\n\n**Message:**\n\n" + long_message + "\n\n---\n\n**Submitter:** ")) << body;
  EXPECT_NE(body.find("**User Agent:** `UA/1`\n\n"), std::string::npos) << body;
  // A log holding a fence gets a longer one.
  EXPECT_NE(body.find("**Server error log (recent tail):**\n\n````\nboom\n```\nafter\n````\n\n"), std::string::npos) << body;
  // The picture itself is not sent, just a note of where to look at it.
  EXPECT_NE(body.find("*Screenshot attached in original feedback (view in admin dashboard).*\n\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("Filed from NQ admin feedback review (feedback id: `" + id + "`).")) << body;
  EXPECT_EQ(json::parse(Call(admin, "GET", "/admin/feedback/" + id + "/").body)["status"], "reviewed");

  // Any 2xx counts; a refusal is relayed in `detail`.
  forgejo.Respond({{"path", "/api/v1/repos/acme/feedback/issues"}, {"status", 200},
                   {"body", R"({"number":7,"html_url":"http://f/7","title":"given"})"}});
  // The status answered stays 201 although Forgejo said 200, a given title is trimmed, and a
  // report already filed can be filed again.
  probe::Reply ok200 = Call(admin, "POST", "/admin/feedback/" + id + "/file-issue/", R"({"title":" given "})");
  EXPECT_EQ(ok200.status, 201) << ok200.body;
  EXPECT_EQ(json::parse(ok200.body)["issue_number"], 7);
  EXPECT_EQ(json::parse(forgejo.Requests()[1]["body"].get<std::string>())["title"], "given");
  forgejo.Respond({{"path", "/api/v1/repos/acme/feedback/issues"}, {"status", 404}, {"body", "no such repo"}});
  // Sent without a body, which this route accepts: the title is optional.
  probe::Reply refused = Call(admin, "POST", "/admin/feedback/" + id + "/file-issue/");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, ordered_json({{"error", "forgejo returned 404"}, {"detail", "no such repo"}}).dump());
  // Looked for last, so the output of the successful and the refused calls above is covered as
  // well.
  EXPECT_EQ(Stderr().find("T0k3n"), std::string::npos);
  EXPECT_EQ(s_->process().Stdout().find("T0k3n"), std::string::npos);
}

TEST_P(FeedbackE2E, ForgejoThatDoesNotAnswerIsAGatewayFailure) {
  FakeUpstream forgejo("forgejo");
  ASSERT_TRUE(forgejo.ready());
  ASSERT_NO_FATAL_FAILURE(StartHosted());
  const std::string id = Submit({{"feedback_type", "general"}, {"message", "slow"}});
  const probe::Headers admin = user_;
  ASSERT_EQ(Call(admin, "PUT", "/admin/config/",
                 json{{"forgejo_base_url", forgejo.URL()}, {"forgejo_token", "T"}, {"forgejo_repo", "a/b"}}.dump())
                .status,
            200);
  // The fake takes the request but keeps its answer back until Release.
  forgejo.Respond({{"path", "/api/v1/repos/a/b/issues"}, {"hold", true}, {"status", 201}});
  probe::Reply r = Call(admin, "POST", "/admin/feedback/" + id + "/file-issue/");
  // Call has returned while the answer was still held, so the server gave up by itself. The held
  // request is let go here, before the fake goes out of scope.
  forgejo.Release();
  EXPECT_EQ(r.status, 502) << r.body;
  // Only the start is fixed, the rest being the description of the transport failure.
  EXPECT_TRUE(ErrorText(r).starts_with("forgejo request failed: ")) << r.body;
  // A filing that failed must not mark the report as reviewed.
  EXPECT_EQ(json::parse(Call(admin, "GET", "/admin/feedback/" + id + "/").body)["status"], "open");
}

// The two strings go to BackendServer, and StartHosted compares with one of them, so they must
// stay as spelled. Without a name function gtest numbers the cases: /0 is SQLite and /1 is
// PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, FeedbackE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
