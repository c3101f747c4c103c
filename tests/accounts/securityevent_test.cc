/*
 * Exercises the security-event recorder, its retention pass, its list query and the two HTTP log
 * routes against a test database. Events handed to Record or RecordRefusal pass through a bounded
 * queue to writers, so the tests read them back through Events or after WaitIdle. Tests that
 * depend on exact times or row counts insert through the data client instead, with CreatedAt set
 * by hand. The route tests add a middleware that picks the signed-in user from a header, and it
 * has to be registered ahead of the routes it feeds.
 */
#include "core/services.h"
#include "api/apikeys/apikey_routes.h"
#include "keys_fixture.h"
#include "core/scheduler.h"
#include "midware/auth.h"
#include "midware/user_event.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace nq::accounts::testing {
namespace {

namespace se = securityevent;

using SecurityEventTest = KeysTest;

TEST_F(SecurityEventTest, StoresOptionalColumnsAsNullAndKeepsEmptyTexts) {
  auto tenant = NewTenant("acme");
  auto user = NewUser(tenant, "admin");

  se::Input bare;  // nil ids, no details, empty severity
  bare.EventType = "bare";
  bare.Outcome = "success";
  events_.Record(bare);

  // Copying bare carries its Outcome over, so only the optional columns differ between the two
  // events.
  se::Input full = bare;
  full.EventType = "full";
  full.Severity = "warn";
  full.ActorEmail = "a@b.c";
  full.UserAgent = "ua";
  full.RequestID = "rid";
  // The keys are given out of order on purpose: std::map sorts them, so the stored JSON starts
  // with client_id.
  full.Details = std::map<std::string, std::string>{{"z", "1"}, {"client_id", "nq_x"}};
  full.TenantID = tenant->ID;
  full.ActorID = user->ID;
  events_.Record(full);

  se::Input empty_details = bare;
  empty_details.EventType = "empty_details";
  // emplace() makes the optional hold an empty map, which is not the same as unset: it is stored
  // as "{}", while an unset one is stored as NULL.
  empty_details.Details.emplace();
  events_.Record(empty_details);

  auto b = Events("bare");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->Severity, "");  // not the column default
  // Raw SQL is needed because IS NULL tells a null column from an empty text, and the entity's
  // string fields cannot show that difference.
  auto raw = db_.config().driver->Query(
      ctx_,
      "SELECT actor_email IS NULL, user_agent IS NULL, request_id IS NULL, details IS NULL, "
      "security_event_tenant IS NULL, security_event_actor IS NULL FROM security_events WHERE event_type = 'bare'",
      {});
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->rows.size(), 1u);
  // One cell per IS NULL test, in the order of the SELECT; "1" means the column is null.
  for (const auto& v : raw->rows[0]) EXPECT_EQ(data::driver::CellText(v), "1");

  auto f = Events("full");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Details, R"({"client_id":"nq_x","z":"1"})");
  EXPECT_EQ(f[0]->ActorEmail, "a@b.c");
  // Tenant and actor are edges, so they are checked by a query that matches only if both point at
  // the rows created above.
  EXPECT_TRUE(Must(db_.SecurityEvent()
                  .Query()
                  .Where({data::securityevent::EventType("full"),
                          data::securityevent::Tenant.HasWith({data::tenant::ID(tenant->ID)}),
                          data::securityevent::Actor.HasWith({data::user::ID(user->ID)})})
                  .Exist(ctx_)));

  auto e = Events("empty_details");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->Details, "{}");
}

// Record hands no error to the test, so the refused insert shows only as a missing row. The
// fixture's recorder must get past it without throwing.
TEST_F(SecurityEventTest, AFailedInsertIsOnlyLogged) {
  se::Input in;
  in.EventType = "dangling";
  in.TenantID = Uuid::New();  // names no tenant: the foreign key refuses it
  events_.Record(in);
  EXPECT_TRUE(Events("dangling").empty());
}

// A write lock held past the busy time-out (a checkpoint, a long import
// batch) delays the event; it is stored once the lock is free.
TEST_F(SecurityEventTest, AnEventWaitsOutABusyDatabase) {
  // The random part of the name keeps parallel runs from sharing one database file.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nq-se-" + Uuid::New().String());
  std::filesystem::create_directories(dir);
  // Declared before the client and the recorder, so it is destroyed after them and removes the
  // directory last, also when an ASSERT returns early.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  // The time-out is 100 ms and the lock below is held for about 600 ms, so an insert tried at the
  // start of the hold runs out of its wait well before the commit.
  auto db = data::Client::Open("sqlite3", "file:" + (dir / "se.db").string() + "?_busy_timeout=100").value();
  ASSERT_FALSE(db.Schema().Create(ctx_));
  se::Recorder recorder;
  recorder.Start(db);
  {
    auto held = db.BeginTx(ctx_).value();  // the write lock, for longer than the time-out
    se::Input in;
    in.EventType = "login_failure";
    in.Outcome = "failure";
    recorder.Record(in);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The commit has to come before WaitIdle: while this transaction holds the lock the event
    // cannot be stored, and waiting here would only use up the time limit.
    ASSERT_FALSE(held->Commit());
  }
  EXPECT_TRUE(recorder.WaitIdle(std::chrono::seconds(20)));
  recorder.Stop();
  // Exactly one row: the wait must neither lose the event nor store it twice, and it must not
  // count as a drop.
  EXPECT_EQ(Must(db.SecurityEvent().Query().Where(data::securityevent::EventType.EQ("login_failure")).All(ctx_)).size(),
            1u);
  EXPECT_EQ(recorder.Dropped(), 0u);
  (void)db.Close();
}

TEST_F(SecurityEventTest, QueueIsBoundedAndDropsAreCounted) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  // Counts itself as started before it blocks, so `started` is the number of writers now held. It
  // captures locals by reference, which is why the test releases the tasks and waits for them
  // before it returns.
  auto block = [&](const data::Client&, const Context&) {
    started++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  // Occupy every writer, then fill the queue.
  int accepted = 0;
  // Submits one task at a time and gives it 200 ms to start. With two writers, say, the third task
  // stays queued: accepted is 3, started is 2, and the loop ends with both writers held.
  for (;;) {  // until a write stays queued because every writer is blocked
    ASSERT_TRUE(events_.Submit(block));
    ++accepted;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (started.load() < accepted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (started.load() < accepted) break;
  }
  // With no writer free, nothing leaves the queue, so Submit must return false once it is full.
  // The refused task is not added to accepted. The cap ends the loop if the queue has no bound,
  // and the next check then fails.
  while (events_.Submit(block)) {
    if (++accepted > 100000) break;
  }
  EXPECT_LT(accepted, 100000);
  // Read after the filling loop, so a drop counted for the refused Submit does not blur the one
  // expected from Record.
  uint64_t before = events_.Dropped();
  se::Input in;
  in.EventType = "overflow";
  events_.Record(in);
  EXPECT_EQ(events_.Dropped(), before + 1);
  {
    // The flag changes under the mutex, so a writer cannot test it, miss the notification and then
    // sleep for good.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(events_.WaitIdle(std::chrono::seconds(10)));
  // Each accepted task ran once, and the refused one did not run.
  EXPECT_EQ(started.load(), accepted);
}

// A refusal flood far beyond the queue's size becomes, per event type and key,
// its first refusal and one count, and leaves room for every other event
// recorded meanwhile.
TEST_F(SecurityEventTest, RefusalFloodsAreAggregatedAndCrowdOutNothing) {
  // Taken as a base, so the last check covers only drops caused by this test.
  const uint64_t dropped = events_.Dropped();
  std::thread flood([this] {
    for (int i = 0; i < 20000; ++i) {
      se::Input in;
      in.EventType = "rate_limit_ip";
      const std::string ip = i % 4 ? "10.0.0.1" : "10.0.0.2";
      in.ActorIP = ip;
      in.RequestPath = "/api/v1/login/";
      events_.RecordRefusal(std::move(in), ip);
    }
  });
  // Recorded from this thread while the flood runs, so these events compete with it for the queue;
  // all 20 must be stored.
  for (int i = 0; i < 20; ++i) {
    se::Input in;
    in.EventType = "rbac_denial";
    in.ActorEmail = "u" + std::to_string(i) + "@corp.test";
    events_.Record(std::move(in));
  }
  flood.join();
  se::Input tenant;
  tenant.EventType = "rate_limit_tenant";
  events_.RecordRefusal(tenant, "10.0.0.1");  // another type: its own window

  EXPECT_EQ(Events("rbac_denial").size(), 20u);
  auto ip = Events("rate_limit_ip");
  // Two addresses with two rows each: the first refusal, stored without details, and the closing
  // count.
  ASSERT_EQ(ip.size(), 4u);
  // A multiset keeps equal details apart, so a doubled row would show, and it does not depend on
  // the order of the rows.
  std::map<std::string, std::multiset<std::string>> details;  // by address
  for (const auto& e : ip) {
    details[e->ActorIP].insert(e->Details);
    EXPECT_EQ(e->RequestPath, "/api/v1/login/");
  }
  // The count covers the whole window with its first refusal included: 15000, not 14999.
  EXPECT_EQ(details["10.0.0.1"], (std::multiset<std::string>{"", R"({"count":"15000"})"}));
  EXPECT_EQ(details["10.0.0.2"], (std::multiset<std::string>{"", R"({"count":"5000"})"}));
  auto single = Events("rate_limit_tenant");
  ASSERT_EQ(single.size(), 1u) << "a window of one refusal has no count";
  EXPECT_EQ(single[0]->Details, "");
  EXPECT_EQ(events_.Dropped(), dropped);
}

TEST_F(SecurityEventTest, RefusalKeysAreBounded) {
  // One refusal per key, with 100 keys more than the recorder tracks separately.
  for (std::size_t i = 0; i < se::kMaxRefusalKeys + 100; ++i) {
    se::Input in;
    in.EventType = "rate_limit_ip";
    events_.RecordRefusal(std::move(in), "k" + std::to_string(i));
  }
  // A first refusal per key held and one for the keys past the bound, which
  // share one window and so one count.
  auto ev = Events("rate_limit_ip");
  // If the bound were 1000, 1100 keys would give 1000 first refusals, one first refusal for the
  // shared window and one count for it: 1002 rows.
  ASSERT_EQ(ev.size(), se::kMaxRefusalKeys + 2);
  std::size_t counts = 0, shared = 0;
  for (const auto& e : ev) {
    // Adds a bool as 0 or 1. Windows of a single refusal leave details empty, so only the shared
    // window's count is expected to have any.
    counts += !e->Details.empty();
    shared += e->Details == R"({"count":"100"})";
  }
  EXPECT_EQ(counts, 1u);
  EXPECT_EQ(shared, 1u);
}

// Retention deletes what is older than its days, on the scheduler.
TEST_F(SecurityEventTest, RetentionPassDeletesOldEvents) {
  // Taken once, so all ages are measured from the same moment.
  const Time now = Time::Now();
  // 91 and 89 lie a day on either side of the 90-day limit, so the time the test itself takes
  // cannot move a row across it.
  for (int days : {100, 91, 89, 0}) {
    // The cast comes first so that the whole product is 64-bit: 100 days are 8.64e15 ns, far
    // beyond a 32-bit int.
    Must(db_.SecurityEvent().Create().SetEventType("aged").SetOutcome("success").SetActorIP("").SetRequestPath("")
        .SetRequestMethod("").SetCreatedAt(now.Add(-int64_t{days} * 24 * 3600 * 1000000000LL)).Exec(ctx_));
  }
  scheduler::Scheduler sched;
  EXPECT_EQ(se::ScheduleRetention(sched, db_, 0), nullptr) << "0 days keeps every event";
  auto h = se::ScheduleRetention(sched, db_, 90);
  ASSERT_NE(h, nullptr);
  h->Trigger();
  // The pass runs on the scheduler, not in Trigger's caller, so this polls for up to about five
  // seconds.
  for (int i = 0; i < 500 && h->Passes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Stopped before counting, so no further pass can run during the query. The rows of 89 and 0
  // days remain.
  sched.Stop();
  EXPECT_EQ(Must(db_.SecurityEvent().Query().Count(ctx_)), 2);

  // Unset, empty or not wholly numeric text gives 90, so "7d" is not read as 7. "0" is kept, and
  // ScheduleRetention then starts nothing.
  struct Case {
    const char* value;
    int days;
  } cases[] = {{nullptr, 90}, {"", 90}, {"30", 30}, {"0", 0}, {"abc", 90}, {"7d", 90}};
  for (const Case& tc : cases) EXPECT_EQ(se::RetentionDays(tc.value), tc.days) << (tc.value ? tc.value : "unset");
}

TEST_F(SecurityEventTest, ListFiltersCountsAndPages) {
  auto mine = NewTenant("mine");
  auto other = NewTenant("other");
  // Events one second apart: the first 40 belong to mine, the last 5 to other. Every third is a
  // logout, 15 in all, of which i = 42 is in the other tenant.
  for (int i = 0; i < 45; ++i) {
    data::SecurityEventCreate c = db_.SecurityEvent().Create();
    c.SetEventType(i % 3 == 0 ? "logout" : "login_success").SetSeverity("info").SetOutcome("success")
        .SetActorIP("10.0.0.1").SetRequestPath("/").SetRequestMethod("GET")
        .SetCreatedAt(Time::FromUnix(1700000000 + i));
    c.SetTenantID(i < 40 ? mine->ID : other->ID);
    Must(c.Exec(ctx_));
  }
  // A nil tenant or an empty text leaves that filter out; page and size are passed on unchecked,
  // zeros included.
  auto filter = [](Uuid tenant, int page, int size, std::string type = "", std::string ip = "") {
    se::Filter f;
    f.TenantID = tenant;
    f.Page = page;
    f.PageSize = size;
    f.EventType = std::move(type);
    f.ActorIP = std::move(ip);
    return f;
  };
  auto all = se::List(db_, ctx_, filter(mine->ID, 3, 20));
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // Total counts all matches, not the rows of the page, so a page past the end still reports 40
  // and is no error.
  EXPECT_EQ(all->Total, 40);
  EXPECT_TRUE(all->Rows.empty());  // 40 skipped

  auto page2 = se::List(db_, ctx_, filter(mine->ID, 2, 15));
  ASSERT_TRUE(page2.ok());
  ASSERT_EQ(page2->Rows.size(), 15u);
  // The newest of mine is i = 39; skipping 15 leaves i = 24 at the front.
  EXPECT_EQ(page2->Rows.front()->CreatedAt, Time::FromUnix(1700000000 + 39 - 15));  // newest first, 15 skipped

  // The nil tenant spans both tenants: 14 logouts of mine and one of other make 15. Page 0 is
  // served as the first page.
  auto logouts = se::List(db_, ctx_, filter(Uuid(), 0, 0, "logout"));
  ASSERT_TRUE(logouts.ok());
  EXPECT_EQ(logouts->Total, 15);
  EXPECT_EQ(logouts->Rows.size(), 15u);  // page size 0 means 50

  auto none = se::List(db_, ctx_, filter(Uuid(), 0, 0, "", "10.0.0.2"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0);
}

TEST_F(SecurityEventTest, InputFromCtxTakesTheRequestFacts) {
  se::Input got;
  // Stands in for the middleware that gives a request its id; it runs before the handler, so the
  // id is there when InputFromCtx reads it.
  app().Use([](http::Ctx& c) -> Error {
    c.Locals(logger::kRequestIDKey, std::string("req-1"));
    return c.Next();
  });
  app().Post("/x/", [&](http::Ctx& c) -> Error {
    // Filled while the request is being handled; the checks read it after Do has the reply.
    got = se::InputFromCtx(c);
    return c.SendStatus(204);
  });
  Run();
  Reply r = Do("POST", "/x/", {{"User-Agent", "probe/1"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(got.ActorIP, "127.0.0.1");
  EXPECT_EQ(got.UserAgent, "probe/1");
  EXPECT_EQ(got.RequestPath, "/x/");
  EXPECT_EQ(got.RequestMethod, "POST");
  EXPECT_EQ(got.RequestID, "req-1");
  // Type and details are left for the caller to set, since the request alone does not say what
  // happened.
  EXPECT_TRUE(got.EventType.empty());
  EXPECT_FALSE(got.Details.has_value());
}


// The two log routes behind a stand-in for authentication ("X-Test-User").
class SecurityLogRouteTest : public KeysTest {
 protected:
  // The users are created before Run, and the user middleware is added ahead of both routes, so
  // their checks find the user already in place.
  void SetUp() override {
    KeysTest::SetUp();
    mine_ = NewTenant("mine");
    other_ = NewTenant("other");
    users_by_name_["org_admin"] = NewUser(mine_, "operator", "org_admin");
    users_by_name_["analyst"] = NewUser(mine_, "researcher");
    auto platform = NewUser(mine_, "admin");
    Grant(platform, "tenant", mine_->ID, "a");
    // Read again because the first copy was loaded before the grant was made.
    users_by_name_["platform"] = Reload(platform->ID);
    // An unknown name sets no user and the request still goes on, which is how "nobody" reaches
    // the tenant log and gets its 401.
    app().Use([this](http::Ctx& c) -> Error {
      auto it = users_by_name_.find(std::string(c.Get("X-Test-User")));
      if (it != users_by_name_.end()) c.Locals(kUserLocal, std::shared_ptr<const data::User>(it->second));
      return c.Next();
    });
    RegisterSecurityEventRoutes(app(), Services{.db = &db_});
    // The guards sit on the group, so they run before the platform log. The tenant log above has
    // no such group, and its 401 and 403 come with its own registration.
    http::Router admin = app().Group("/admin", midware::EnforceOrgAdmin(), midware::EnforceAdmin());
    RegisterAdminSecurityEventRoutes(admin, Services{.db = &db_});
    Run();
  }

  // Inserts n events one second apart from t0, so the newest is at t0 + n - 1. They bypass the
  // recorder: the rows are there on return, with chosen times.
  void Seed(const std::shared_ptr<data::Tenant>& t, int n, const std::string& severity, int64_t t0) {
    std::vector<data::SecurityEventCreate> bs;
    for (int i = 0; i < n; ++i) {
      bs.push_back(db_.SecurityEvent().Create());
      bs.back().SetEventType("login_failure").SetSeverity(severity).SetOutcome("failure").SetActorIP("10.1.1.1")
          .SetRequestPath("/api/v1/login/").SetRequestMethod("POST").SetCreatedAt(Time::FromUnix(t0 + i))
          .SetTenantID(t->ID);
    }
    Must(db_.SecurityEvent().CreateBulk(std::move(bs)).Exec(ctx_));
  }

  Reply As(const std::string& who, const std::string& target) { return Do("GET", target, {{"X-Test-User", who}}); }

  std::shared_ptr<data::Tenant> mine_, other_;
  // Filled before Run and only read afterwards, since the middleware looks users up without a
  // lock.
  std::map<std::string, std::shared_ptr<data::User>> users_by_name_;
};

TEST_F(SecurityLogRouteTest, TenantLogChecksAndLimits) {
  Seed(mine_, 510, "warn", 1700000000);
  Seed(other_, 3, "warn", 1800000000);  // newer, other tenant: never shown

  struct Case {
    std::string who, query;
    int status;
    std::string error;
    std::size_t rows;
  };
  const Case cases[] = {
      {"nobody", "", 401, "no tenant context", 0},
      {"analyst", "", 403, "org_admin role required", 0},
      {"org_admin", "?limit=-1", 400, "limit must be positive", 0},
      {"org_admin", "?severity=Warn", 400, "severity must be info, warn, or critical", 0},
      {"org_admin", "", 200, "", 200},
      {"org_admin", "?limit=abc", 200, "", 200},
      {"org_admin", "?limit=10000", 200, "", 500},
      {"org_admin", "?limit=7&actor_ip=9.9.9.9", 200, "", 7},
      {"org_admin", "?severity=critical", 200, "", 0},
      {"org_admin", "?event_type=logout", 200, "", 0},
  };
  for (const Case& tc : cases) {
    Reply r = As(tc.who, "/security-events/" + tc.query);
    ASSERT_EQ(r.status, tc.status) << tc.who << tc.query << " → " << r.body.substr(0, 200);
    if (tc.status != 200) {
      EXPECT_EQ(J(r), (nlohmann::json{{"error", tc.error}}));
      continue;
    }
    EXPECT_EQ(J(r)["events"].size(), tc.rows) << tc.query;
    // The total ignores the limit. 513 instead of 510 would mean that the other tenant's three
    // events were counted.
    EXPECT_EQ(J(r)["total"], tc.rows == 0 ? 0 : 510) << tc.query;
  }
  // Parsed as ordered_json because the plain type sorts its keys and would hide the order in which
  // the route writes them. Columns without a value are left out of the event.
  nlohmann::ordered_json first = nlohmann::ordered_json::parse(As("org_admin", "/security-events/?limit=1").body);
  std::vector<std::string> keys;
  for (auto& [k, _] : first["events"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "event_type", "severity", "outcome", "actor_ip", "request_path",
                                            "request_method", "created_at"}));
  EXPECT_EQ(first["events"][0]["created_at"], Time::FromUnix(1700000000 + 509).RFC3339());
}

// The tenant log writes its answer by hand: it must be the text the JSON
// library writes for the same members, byte for byte, for quotes,
// backslashes, control characters, DEL, non-ASCII and invalid UTF-8 (replaced
// as the library replaces it), texts longer than a word and empty ones, and
// an odd stored time (a fraction with trailing zeros, a time zone).
TEST_F(SecurityLogRouteTest, TenantLogTextIsWhatTheLibraryWrites) {
  const char kOdd[] = "q\"b\\s/\x01\x1f\x7f\b\f\n\r\t nul\0end";
  // The length is passed because the text holds a NUL byte, at which a plain C string would end;
  // the - 1 drops the closing terminator.
  const std::string odd(kOdd, sizeof kOdd - 1);
  // \xff and \xfe occur nowhere in UTF-8, the last \xc3 lacks its second byte, and \xed\xa0\x80
  // encodes a surrogate. The quote after 70 plain characters checks that escaping still works late
  // in a long text.
  auto e = Must(db_.SecurityEvent().Create().SetEventType("login_failure").SetSeverity("warn").SetOutcome(odd)
                    .SetActorEmail("caf\xc3\xa9@\xf0\x9f\x98\x80.example").SetActorIP("::1")
                    .SetUserAgent("bad \xff\xfe tail \xc3").SetRequestPath(std::string(70, 'p') + "\"")
                    .SetRequestMethod("").SetRequestID("req-\xed\xa0\x80").SetDetails(R"({"count":"3"})")
                    .SetCreatedAt(Time::FromUnix(1700000000, 120000000, 2 * 3600)).SetTenantID(mine_->ID)
                    .Save(ctx_));
  // The members stand in the order the route writes them, since the comparison is by text.
  // created_at is read back from the database, as a stored time may return in another form than it
  // was given.
  nlohmann::ordered_json want_event = {{"id", e->ID.String()},
                                       {"event_type", "login_failure"},
                                       {"severity", "warn"},
                                       {"outcome", odd},
                                       {"actor_email", e->ActorEmail},
                                       {"actor_ip", "::1"},
                                       {"user_agent", e->UserAgent},
                                       {"request_path", e->RequestPath},
                                       {"request_method", ""},
                                       {"request_id", e->RequestID},
                                       {"details", R"({"count":"3"})"},
                                       {"created_at", Must(db_.SecurityEvent().Get(ctx_, e->ID))->CreatedAt.RFC3339()}};
  nlohmann::ordered_json want = {{"events", {want_event}}, {"total", 1}};
  Reply r = As("org_admin", "/security-events/");
  ASSERT_EQ(r.status, 200);
  // dump(-1) writes no white space, and the replace handler puts U+FFFD for bad bytes, where the
  // default handler would throw.
  EXPECT_EQ(r.body, want.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // 1700000000 falls on second 20 of its minute, and 120000000 ns must print as .12 without the
  // trailing zeros.
  EXPECT_NE(r.body.find(":20.12"), std::string::npos) << r.body;
}

TEST_F(SecurityLogRouteTest, PlatformLogPagesEveryTenant) {
  Seed(mine_, 70, "warn", 1700000000);
  Seed(other_, 30, "info", 1600000000);

  struct Case {
    std::string query;
    // An int cannot hold the 14-digit page of the last case, so -1 marks it and the check below
    // puts the real number in.
    int page, page_size;
    std::size_t items;
    int64_t total;
  };
  // A page below 1 or not a number becomes 1; a size of 101 or -3 becomes 50, while 100 is
  // accepted. Page 2 of 60 has the 40 rows left, and page 6 of 20 skips all 100. A huge page is
  // echoed and empty.
  const Case cases[] = {
      {"", 1, 50, 50, 100},
      {"?page=0&page_size=101", 1, 50, 50, 100},
      {"?page=x&page_size=-3", 1, 50, 50, 100},
      {"?page=3&page_size=20", 3, 20, 20, 100},
      {"?page=6&page_size=20", 6, 20, 0, 100},
      {"?page=2&page_size=60", 2, 60, 40, 100},
      {"?severity=info&page_size=100", 1, 100, 30, 30},
      {"?actor_ip=10.1.1.2", 1, 50, 0, 0},
      {"?page=99999999999999", -1, 50, 0, 100},
  };
  for (const Case& tc : cases) {
    Reply r = As("platform", "/admin/security-events/" + tc.query);
    ASSERT_EQ(r.status, 200) << tc.query << " → " << r.body.substr(0, 200);
    nlohmann::json j = J(r);
    EXPECT_EQ(j["page"], tc.page == -1 ? 99999999999999 : tc.page) << tc.query;
    EXPECT_EQ(j["page_size"], tc.page_size) << tc.query;
    EXPECT_EQ(j["items"].size(), tc.items) << tc.query;
    EXPECT_EQ(j["total"], tc.total) << tc.query;
  }
  // Page 3 of 20 starts after the 40 newest rows.
  nlohmann::json p3 = J(As("platform", "/admin/security-events/?page=3&page_size=20"));
  // The 70 events of mine are all newer than those of other, so skipping 40 from i = 69 gives i =
  // 29.
  EXPECT_EQ(p3["items"][0]["created_at"], Time::FromUnix(1700000000 + 69 - 40).RFC3339());
  EXPECT_EQ(p3["items"][0]["edges"], nlohmann::json::object());
  EXPECT_FALSE(p3["items"][0].contains("actor_email"));

  // The role that opens the tenant log is not enough for the platform log.
  EXPECT_EQ(As("org_admin", "/admin/security-events/").status, 403);
}

}  // namespace
}  // namespace nq::accounts::testing
