// Two background workers that talk to the broker, against the real nqdb on
// each database with the fake broker: the single pass after start that
// announces the public consortia again, and the feedback inbox poller that
// files the items other installations forwarded.
#include "e2e_session.h"
#include "support/fake_broker.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;
using testsupport::FakeBroker;

// kThen and kZero carry their own single quotes and are spliced into SQL as they stand; kOther has
// none, so its callers add them. In the membership rows below, the year-1 timestamp of kZero
// stands for a time that was never set.
const std::string kThen = "'2026-01-01T00:00:00Z'";
const std::string kZero = "'0001-01-01T00:00:00.000000000Z'";
const std::string kPublicURL = "http://nq.example";
const std::string kOther = "00000000-0000-4000-8000-0000000000b0";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A test gets a listening fake broker from SetUp but no server: it must call Start or StartHosted
// before using the helpers that go through s_, which is null until then.
class BrokerWorkersE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // GoogleTest returns from a skip or fatal failure in the base SetUp to this point, so both
    // have to be checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.ready());
  }
  // The common flags go in front of the caller's. Returning only after a verified registration has
  // reached the broker means the tests begin with a server the broker already knows. The
  // assertions leave only this function, hence the ASSERT_NO_FATAL_FAILURE around the calls.
  void Start(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"--test", "--broker-url=" + broker_.URL()});
    s_ = std::make_unique<BackendServer>(GetParam(), flags);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    ASSERT_TRUE(Eventually([&] { return !Signed("/pki/register").empty(); })) << broker_.Requests().dump();
  }
  // Outside the local deployment (on SQLite with the database file of the
  // scratch directory).
  void StartHosted(std::vector<std::string> flags) {
    flags.push_back("--deployment=hosted");
    if (GetParam() == "sqlite") flags.push_back("--sqlite-dsn=nq.db");
    Start(flags);
  }
  // `from` is an index into the broker's whole request log, not into the filtered result. Take
  // broker_.Requests().size() as a mark and pass it later to see only what came after; a mark at
  // the end of the log gives an empty list.
  std::vector<json> Signed(const std::string& path, size_t from = 0) {
    std::vector<json> out;
    const json all = broker_.Requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i]["path"] == path && all[i]["verified"] == true) out.push_back(all[i]);
    }
    return out;
  }
  // The administrator made a platform administrator (a tenant-wide "a"), signed
  // in.
  probe::Headers PlatformAdmin() {
    const std::string user = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
    const std::string tenant =
        s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    // Written straight to the database, so a server must be running and the administrator's row
    // must exist. (1=0) is a false value both databases accept: PostgreSQL does not take a plain 0
    // for a boolean column.
    s_->Sql(
        "INSERT INTO role_assignments (id, created_at, updated_at, tlp, "
        "archived, scope_type, scope_id, "
        "permission, role_assignment_user) VALUES "
        "('00000000-0000-4000-8000-0000000000e1', " +
        kThen + ", " + kThen + ", 'white', (1=0), 'tenant', '" + tenant + "', 'rwa', '" + user + "')");
    s_->Sql(std::string("UPDATE users SET role_type = 'admin' WHERE email = '") + kAdminEmail + "'");
    // Signing in comes last, so the returned headers belong to a session opened after both
    // changes.
    return SignIn(*s_);
  }
  std::string Stderr() { return s_->process().Stderr(); }
  // Looks for a substring in the whole output so far, so a line written before the call matches at
  // once. To wait for a new event, pass text that only that event produces, such as the cursor
  // values of a batch.
  bool LogShows(const std::string& line) {
    return Eventually([&] { return Stderr().find(line) != std::string::npos; });
  }

  // Declared before s_ and therefore destroyed after it: the server goes away while its broker
  // still exists.
  FakeBroker broker_;
  std::unique_ptr<BackendServer> s_;
};

// ---- the published-consortium reconciler ----

TEST_P(BrokerWorkersE2E, ReconcilerAnnouncesPublicConsortiaAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(Start({"--public-url=" + kPublicURL}));
  const probe::Headers admin = PlatformAdmin();
  // The administrator's tenant creates the consortia below, so it is the origin tenant expected in
  // the announcements.
  const std::string primary = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
  s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + kOther + "', " + kThen + ", " + kThen +
          ", 'Other')");
  std::map<std::string, std::string> ids;  // name -> id
  for (const auto& [name, visibility] : std::vector<std::pair<std::string, std::string>>{
           {"Open Ring", "public"}, {"Auto Ring", "public_auto_join"}, {"Closed Ring", "private"}}) {
    probe::Reply r = s_->Do("POST", "/api/v1/consortium/", admin,
                            json{{"name", name}, {"visibility", visibility}, {"description", name + " text"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    ids[name] = json::parse(r.body)["id"];
  }
  // Beside each owner: on "Open Ring" a revoked and a pending membership, on
  // "Auto Ring" one more active member.
  int n = 0;
  // The counter supplies the last digit of the row id (cc01, cc02, cc03). The fixed part leaves
  // room for one digit, so a tenth call would produce a malformed UUID.
  auto member = [&](const std::string& consortium, const std::string& joined, const std::string& revoked) {
    s_->Sql(
        "INSERT INTO consortium_memberships (id, created_at, updated_at, "
        "tlp, archived, joined_at, revoked_at, "
        "role, consortium_memberships, consortium_membership_tenant) "
        "VALUES ('00000000-0000-4000-8000-00000000cc0" +
        std::to_string(++n) + "', " + kThen + ", " + kThen + ", 'white', (1=0), " + joined + ", " + revoked +
        ", 'member', '" + consortium + "', '" + kOther + "')");
  };
  member(ids["Open Ring"], kThen, "'2026-02-01T00:00:00Z'");
  member(ids["Open Ring"], kZero, kZero);
  member(ids["Auto Ring"], kThen, kZero);
  // The creation announced both (and the first process's own pass may have).
  ASSERT_TRUE(Eventually([&] { return Signed("/consortium/publish").size() >= 2; })) << broker_.Requests().dump();
  // The new process's pass comes 5 s after its start: what the broker saw
  // until it listens is the old process's.
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  const size_t before = broker_.Requests().size();
  // The broker refuses the first announcement of the pass.
  broker_.Control("script", {{"method", "POST"},
                             {"path", "/consortium/publish"},
                             {"responses", {{{"status", 500}, {"body", "directory down"}}}}});
  // The count is 2 although one of the two announcements is refused: it covers the rows tried, not
  // those accepted. The line also marks the end of the pass, so the requests can be counted after
  // it.
  ASSERT_TRUE(LogShows("[-] consortium reconciler: republished 2 row(s) to " + broker_.URL())) << Stderr();

  const std::vector<json> sent = Signed("/consortium/publish", before);
  ASSERT_EQ(sent.size(), 2u) << broker_.Requests().dump();
  std::map<std::string, int64_t> active;
  std::string refused;
  for (const json& r : sent) {
    // ordered_json keeps the keys in the order they were sent. Plain json would sort them by name
    // and the comparison of the field order below would fail.
    const nlohmann::ordered_json body = nlohmann::ordered_json::parse(r["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "origin_tenant_id", "origin_public_url", "name", "slug",
                                              "description", "visibility", "active_members", "origin_created_at"}));
    const std::string name = body["name"];
    EXPECT_EQ(body["id"], ids[name]);
    EXPECT_EQ(body["origin_tenant_id"], primary);
    EXPECT_EQ(body["origin_public_url"], kPublicURL);
    EXPECT_EQ(body["description"], name + " text");
    EXPECT_EQ(body["visibility"], name == "Open Ring" ? "public" : "public_auto_join");
    active[name] = body["active_members"];
    // The pass may take the consortia in either order, so the refused one is found from the
    // requests and not assumed.
    if (refused.empty()) refused = name;  // the scripted 500 answered the first
  }
  // Open Ring counts its owner alone, since the revoked and the pending membership are left out:
  // 1. Auto Ring counts its owner and the added member: 2.
  EXPECT_EQ(active, (std::map<std::string, int64_t>{{"Open Ring", 1}, {"Auto Ring", 2}}));
  const std::string out = Stderr();
  EXPECT_NE(out.find("[!] consortium reconciler: publish " + refused + " (" + ids[refused] +
                     ") failed: broker returned status 500: directory down"),
            std::string::npos)
      << out;
  // The other consortium must still be announced: one refusal does not end the pass.
  const std::string announced = refused == "Open Ring" ? "Auto Ring" : "Open Ring";
  EXPECT_NE(out.find("[broker] consortium.Publish: " + announced + " (" + ids[announced] + ") \u2192 " + broker_.URL()),
            std::string::npos)
      << out;
  // Searching for the id catches a success line as well as a failure line for the private
  // consortium.
  EXPECT_EQ(out.find(ids["Closed Ring"]), std::string::npos) << out;
  // The poller stays off in the local deployment.
  if (GetParam() == "sqlite") {
    EXPECT_EQ(out.find("feedback poller"), std::string::npos) << out;
  }
}

// A public consortium exists before the restart, so the pass has something to announce and the
// missing URL is what holds it back.
TEST_P(BrokerWorkersE2E, ReconcilerNeedsAPublicURL) {
  ASSERT_NO_FATAL_FAILURE(StartHosted({}));
  probe::Reply r =
      s_->Do("POST", "/api/v1/consortium/", PlatformAdmin(), R"({"name":"Open Ring","visibility":"public"})");
  ASSERT_EQ(r.status, 201) << r.body;
  ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  // Taken after the restart, which leaves out whatever the first process sent.
  const size_t before = broker_.Requests().size();
  // Wait for this line first: finding no announcement means something only once the pass has
  // reached its decision.
  ASSERT_TRUE(LogShows("[-] consortium reconciler: no public URL configured; skipping")) << Stderr();
  EXPECT_TRUE(Signed("/consortium/publish", before).empty()) << broker_.Requests().dump();
  EXPECT_EQ(Stderr().find("republished"), std::string::npos);
}

// ---- the feedback inbox poller ----

json Envelope(const std::string& local_id, const std::string& message, json extra = json::object()) {
  json e = {
      {"local_id", local_id}, {"submitted_at", "2026-12-01T10:00:00Z"}, {"feedback_type", "bug"}, {"message", message}};
  // Fields in `extra` replace the defaults of the same name, so {"feedback_type", "praise"}
  // overrides "bug".
  e.update(extra);
  return e;
}

// A broker item; an envelope object travels as its JSON text.
json Item(int64_t id, const json& payload) {
  // The sender is derived from the id, so item 7 is found in the table as tenant-7. A string
  // payload is sent unchanged, which lets a test send an envelope that Envelope would not build.
  return {{"id", id},
          {"sender_tenant_id", "tenant-" + std::to_string(id)},
          {"sender_public_url", "https://sender.example"},
          {"payload", payload.is_string() ? payload.get<std::string>() : payload.dump()}};
}

const std::string kLocal7 = "11111111-1111-4111-8111-000000000007";

// The poller is already running, once a second, when a test body begins. Tests therefore change
// the broker or the database under a live poller and have to wait for a log line, a request or a
// row before they check results.
class FeedbackPollerE2E : public BrokerWorkersE2E {
 protected:
  void SetUp() override {
    BrokerWorkersE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartHosted({"--feedback-poll-interval=1"}));
    ASSERT_TRUE(LogShows("[-] feedback poller: starting (interval 1s)")) << Stderr();
  }
  std::string Cursor() { return s_->Sql("SELECT feedback_inbox_cursor FROM platform_configs"); }
  // Rows are sorted by the tenant name as text, which would put tenant-10 before tenant-7. The
  // tests list rows only while the ids have one digit and use Count after that.
  std::string Rows(const std::string& columns, const std::string& where = "1=1") {
    return s_->Sql("SELECT " + columns + " FROM feedbacks WHERE " + where + " ORDER BY source_tenant_id");
  }
  std::string Count(const std::string& where = "1=1") {
    return s_->Sql("SELECT count(*) FROM feedbacks WHERE " + where);
  }
  // SQLite's hex() gives capital letters and PostgreSQL's encode() small ones; upper() lets one
  // expected value serve both.
  std::string Hex(const std::string& column) {
    return GetParam() == "sqlite" ? "hex(" + column + ")" : "upper(encode(" + column + ", 'hex'))";
  }
  // Waits until the poller has asked the broker `n` more times.
  void Polls(size_t n) {
    // Counts from the requests seen at the time of the call. A poll counts once the broker has
    // recorded the request, which does not yet show that its answer has been processed.
    const size_t at = Signed("/feedback").size();
    ASSERT_TRUE(Eventually([&] { return Signed("/feedback").size() >= at + n; })) << broker_.Requests().dump();
  }
};

TEST_P(FeedbackPollerE2E, StoresItemsAfterTheCursorAndMovesIt) {
  ASSERT_NO_FATAL_FAILURE(Polls(1));  // an empty batch changes nothing
  EXPECT_EQ(Cursor(), "0");
  // Changed behind the running server, which shows that the poller reads its cursor from the
  // database again. Items offered before a request with since=6 could still be fetched from cursor
  // 0, and item 5 would then be stored.
  s_->Sql("UPDATE platform_configs SET feedback_inbox_cursor = 6");
  // The items come once a poll has read the new cursor.
  ASSERT_TRUE(Eventually([&] {
    for (const json& r : Signed("/feedback")) {
      if (r["query"] == "since=6&limit=100") return true;
    }
    return false;
  })) << broker_.Requests().dump();
  broker_.Control("feedback", {{"items",
                                {Item(5, Envelope("11111111-1111-4111-8111-000000000005", "before the cursor")),
                                 Item(7, Envelope(kLocal7, "  first\nline ",
                                                  {{"submitter_username", "kim"},
                                                   {"submitter_email", "kim@example.com"},
                                                   {"user_agent", "UA/1"},
                                                   {"console_logs", "console"},
                                                   {"error_log", "errors"},
                                                   {"screenshot", "data:image/png;base64,iVBORw=="}})),
                                 Item(8, Envelope("11111111-1111-4111-8111-000000000008", "second",
                                                  {{"feedback_type", "praise"}, {"screenshot", "not base64"}})),
                                 Item(9, Envelope("11111111-1111-4111-8111-000000000009", "third",
                                                  {{"submitter_email", "anon@example.com"}}))}}});
  // Items 7, 8 and 9 are stored and the cursor takes the highest id; item 5 lies below 6 and is
  // left out.
  ASSERT_TRUE(LogShows("[-] feedback poller: ingested 3 row(s) (cursor 6 -> 9)")) << Stderr();
  EXPECT_EQ(Cursor(), "9");
  EXPECT_EQ(Rows("source_tenant_id, source_public_url, feedback_type, status"),
            "tenant-7|https://sender.example|bug|open\n"
            "tenant-8|https://sender.example|praise|open\n"
            "tenant-9|https://sender.example|bug|open");
  // The sender's message follows the header untouched, with its leading spaces, line break and
  // trailing space.
  EXPECT_EQ(Rows("message", "source_tenant_id = 'tenant-7'"),
            "[forwarded from local install \u2014 kim <kim@example.com> \u2014 "
            "local id " +
                kLocal7 + "]\n\n  first\nline ");
  // Without a username the address stands alone, with no angle brackets.
  EXPECT_EQ(Rows("message", "source_tenant_id = 'tenant-9'"),
            "[forwarded from local install \u2014 anon@example.com \u2014 local id "
            "11111111-1111-4111-8111-000000000009]\n\nthird");
  // The data URL prefix is dropped and the rest decoded: iVBORw== becomes the four bytes 89 50 4E
  // 47.
  EXPECT_EQ(Rows("user_agent, console_logs, error_log, " + Hex("screenshot"), "source_tenant_id = 'tenant-7'"),
            "UA/1|console|errors|89504E47");
  // A screenshot that cannot be decoded does not cost the item: the row is stored with NULL there,
  // as it is for the absent user agent.
  EXPECT_EQ(Count("source_tenant_id = 'tenant-8' AND screenshot IS NULL AND user_agent IS NULL"), "1");
  // The next poll asks after the new cursor.
  ASSERT_NO_FATAL_FAILURE(Polls(1));
  EXPECT_EQ(Signed("/feedback").back()["query"], "since=9&limit=100");

  // Items that can never be stored are passed over; the one after them is
  // stored.
  broker_.Control("feedback", {{"items",
                                {Item(10, Envelope("11111111-1111-4111-8111-000000000010", " \n\t")),
                                 Item(11, "{\"local_id\":\"not-a-uuid\",\"message\":\"m\"}"),
                                 Item(12, Envelope("11111111-1111-4111-8111-000000000012", "fine"))}}});
  // One row is stored, yet the cursor moves by three, past 10 and 11. Otherwise the poller would
  // fetch the same two bad items again and again.
  ASSERT_TRUE(LogShows("[-] feedback poller: ingested 1 row(s) (cursor 9 -> 12)")) << Stderr();
  const std::string out = Stderr();
  // A message of nothing but white space counts as missing.
  EXPECT_NE(out.find("[feedback-poller] ingest item id=10: envelope missing message"), std::string::npos) << out;
  EXPECT_NE(out.find("[feedback-poller] ingest item id=11: decode envelope: "), std::string::npos) << out;
  // Three rows from the first batch and item 12.
  EXPECT_EQ(Count(), "4");

  // An item the broker lists again at or below the cursor is stored without
  // moving it.
  broker_.Control(
      "script",
      {{"method", "GET"},
       {"path", "/feedback"},
       {"responses",
        {{{"status", 200},
          {"body", json{{"items", {Item(4, Envelope("11111111-1111-4111-8111-000000000004", "again"))}}}.dump()}}}}});
  ASSERT_TRUE(Eventually([&] { return Count() == "5"; })) << Stderr();
  ASSERT_NO_FATAL_FAILURE(Polls(1));
  EXPECT_EQ(Cursor(), "12");
  // The two lines are those of the earlier batches: storing item 4 left the cursor alone and wrote
  // no such line.
  EXPECT_EQ(Occurrences(Stderr(), "[-] feedback poller: ingested"), 2u) << Stderr();
}

// Unlike an item that can never be stored, one the database refuses may succeed later, so the
// cursor must stay in front of it.
TEST_P(FeedbackPollerE2E, DatabaseFailureHoldsTheCursor) {
  // Writes of one message fail in the database until the trigger is gone.
  if (GetParam() == "sqlite") {
    s_->Sql(
        "CREATE TRIGGER refuse_poison BEFORE INSERT ON feedbacks WHEN "
        "NEW.message LIKE '%poison%' "
        "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END");
  } else {
    // A PostgreSQL trigger needs a function of its own, hence two statements. RETURN NEW lets the
    // other rows through.
    s_->Sql(
        "CREATE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql "
        "AS \\$\\$ BEGIN IF NEW.message LIKE "
        "'%poison%' THEN RAISE EXCEPTION 'poisoned row'; END IF; RETURN "
        "NEW; END \\$\\$");
    s_->Sql(
        "CREATE TRIGGER refuse_poison BEFORE INSERT ON feedbacks FOR EACH "
        "ROW EXECUTE FUNCTION refuse_poison()");
  }
  broker_.Control("feedback", {{"items",
                                {Item(1, Envelope("11111111-1111-4111-8111-000000000001", "fine")),
                                 Item(2, Envelope("11111111-1111-4111-8111-000000000002", "poison")),
                                 Item(3, Envelope("11111111-1111-4111-8111-000000000003", "waits"))}}});
  // The batch ends at the first failed save: item 1 is kept and the cursor stops at 1, so item 3
  // waits although nothing is wrong with it.
  ASSERT_TRUE(LogShows("[-] feedback poller: ingested 1 row(s) (cursor 0 -> 1)")) << Stderr();
  ASSERT_TRUE(LogShows("[feedback-poller] ingest item id=2: save feedback: ")) << Stderr();
  ASSERT_NO_FATAL_FAILURE(Polls(2));
  EXPECT_EQ(Cursor(), "1");
  EXPECT_EQ(Rows("source_tenant_id"), "tenant-1");
  // A lower bound, because the poller keeps retrying item 2 each second while the test runs.
  EXPECT_GE(Occurrences(Stderr(), "[feedback-poller] ingest item id=2: "), 2u);

  // PostgreSQL requires the table name when dropping a trigger; SQLite does not accept it.
  s_->Sql("DROP TRIGGER refuse_poison" + std::string(GetParam() == "sqlite" ? "" : " ON feedbacks"));
  // Only items 2 and 3 are counted: the retry starts after cursor 1, so item 1 is not stored
  // twice.
  ASSERT_TRUE(LogShows("[-] feedback poller: ingested 2 row(s) (cursor 1 -> 3)")) << Stderr();
  EXPECT_EQ(Rows("source_tenant_id"), "tenant-1\ntenant-2\ntenant-3");
}

TEST_P(FeedbackPollerE2E, BrokerAnswers) {
  // The scripted answers are used up in order, one for each poll. In the last one "items" is a
  // number instead of a list, so it fails to decode despite status 200.
  broker_.Control("script", {{"method", "GET"},
                             {"path", "/feedback"},
                             {"responses",
                              {{{"status", 503}, {"body", "busy"}},
                               {{"status", 500}, {"body", std::string(600, 'x')}},
                               {{"status", 200}, {"body", "{\"items\": 3}"}}}}});
  // The broker's body has 600 characters and the log keeps 512. The line break at the end of the
  // searched text proves the cut; without it a longer run of x would match too.
  ASSERT_TRUE(LogShows("[feedback-poller] fetch batch: broker /feedback returned 500: " + std::string(512, 'x') + "\n"))
      << Stderr();
  ASSERT_TRUE(Eventually([&] { return Occurrences(Stderr(), "[feedback-poller] fetch batch: ") == 2; })) << Stderr();
  ASSERT_NO_FATAL_FAILURE(Polls(1));
  // The 503 logged nothing: only the 500 and the bad body did.
  EXPECT_EQ(Occurrences(Stderr(), "[feedback-poller]"), 2u) << Stderr();
  // A failed fetch changes neither the cursor nor the table.
  EXPECT_EQ(Cursor(), "0");
  EXPECT_EQ(Count(), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, BrokerWorkersE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& i) { return i.param; });
// The derived fixture is a suite of its own and does not inherit the instantiation above; without
// this one its tests would not run on any database.
INSTANTIATE_TEST_SUITE_P(Backends, FeedbackPollerE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& i) { return i.param; });

}  // namespace
}  // namespace nq::e2e
