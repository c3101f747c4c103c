#include "keys_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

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
  se::Record(bare);

  se::Input full = bare;
  full.EventType = "full";
  full.Severity = "warn";
  full.ActorEmail = "a@b.c";
  full.UserAgent = "ua";
  full.RequestID = "rid";
  full.Details = std::map<std::string, std::string>{{"z", "1"}, {"client_id", "nq_x"}};
  full.TenantID = tenant->ID;
  full.ActorID = user->ID;
  se::Record(full);

  se::Input empty_details = bare;
  empty_details.EventType = "empty_details";
  empty_details.Details.emplace();
  se::Record(empty_details);

  auto b = Events("bare");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]->Severity, "");  // not the column default
  auto raw = db_.config().driver->Query(
      ctx_,
      "SELECT actor_email IS NULL, user_agent IS NULL, request_id IS NULL, details IS NULL, "
      "security_event_tenant IS NULL, security_event_actor IS NULL FROM security_events WHERE event_type = 'bare'",
      {});
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->rows.size(), 1u);
  for (const auto& v : raw->rows[0]) EXPECT_EQ(data::driver::CellText(v), "1");

  auto f = Events("full");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->Details, R"({"client_id":"nq_x","z":"1"})");
  EXPECT_EQ(f[0]->ActorEmail, "a@b.c");
  EXPECT_TRUE(db_.SecurityEvent()
                  .Query()
                  .Where({data::securityevent::EventType("full"),
                          data::securityevent::HasTenantWith({data::tenant::ID(tenant->ID)}),
                          data::securityevent::HasActorWith({data::user::ID(user->ID)})})
                  .ExistX(ctx_));

  auto e = Events("empty_details");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->Details, "{}");
}

TEST_F(SecurityEventTest, AFailedInsertIsOnlyLogged) {
  se::Input in;
  in.EventType = "dangling";
  in.TenantID = Uuid::New();  // names no tenant: the foreign key refuses it
  se::Record(in);
  EXPECT_TRUE(Events("dangling").empty());
}

TEST_F(SecurityEventTest, QueueIsBoundedAndDropsAreCounted) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  auto block = [&](const data::Client&, const Context&) {
    started++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  // Occupy every writer, then fill the queue.
  int accepted = 0;
  while (se::Submit(block)) {
    if (++accepted > 100000) break;
  }
  EXPECT_LT(accepted, 100000);
  uint64_t before = se::Dropped();
  se::Input in;
  in.EventType = "overflow";
  se::Record(in);
  EXPECT_EQ(se::Dropped(), before + 1);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(se::WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(started.load(), accepted);
}

TEST_F(SecurityEventTest, ListFiltersCountsAndPages) {
  auto mine = NewTenant("mine");
  auto other = NewTenant("other");
  for (int i = 0; i < 45; ++i) {
    data::SecurityEventCreate c = db_.SecurityEvent().Create();
    c.SetEventType(i % 3 == 0 ? "logout" : "login_success").SetSeverity("info").SetOutcome("success")
        .SetActorIP("10.0.0.1").SetRequestPath("/").SetRequestMethod("GET")
        .SetCreatedAt(Time::FromUnix(1700000000 + i));
    c.SetTenantID(i < 40 ? mine->ID : other->ID);
    c.ExecX(ctx_);
  }
  auto all = se::List(db_, ctx_, {.TenantID = mine->ID, .Page = 3, .PageSize = 20});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->Total, 40);
  EXPECT_TRUE(all->Rows.empty());  // 40 skipped

  auto page2 = se::List(db_, ctx_, {.TenantID = mine->ID, .Page = 2, .PageSize = 15});
  ASSERT_TRUE(page2.ok());
  ASSERT_EQ(page2->Rows.size(), 15u);
  EXPECT_EQ(page2->Rows.front()->CreatedAt, Time::FromUnix(1700000000 + 39 - 15));  // newest first, 15 skipped

  auto logouts = se::List(db_, ctx_, {.EventType = "logout"});
  ASSERT_TRUE(logouts.ok());
  EXPECT_EQ(logouts->Total, 15);
  EXPECT_EQ(logouts->Rows.size(), 15u);  // page size 0 means 50

  auto none = se::List(db_, ctx_, {.ActorIP = "10.0.0.2"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0);
}

TEST_F(SecurityEventTest, InputFromCtxTakesTheRequestFacts) {
  se::Input got;
  app().Use([](http::Ctx& c) -> Error {
    c.Locals(logger::kRequestIDKey, std::string("req-1"));
    return c.Next();
  });
  app().Post("/x/", [&](http::Ctx& c) -> Error {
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
  EXPECT_TRUE(got.EventType.empty());
  EXPECT_FALSE(got.Details.has_value());
}

}  // namespace
}  // namespace nq::accounts::testing
