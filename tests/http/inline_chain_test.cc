// Requests whose handlers are all marked NonBlocking run on the I/O thread;
// everything else goes to the worker pool, so a blocking handler never holds
// up the I/O threads.
#include "http/route_table.h"
#include "test_server.h"

#include <future>
#include <thread>

namespace nq::http::testing {
namespace {

Error Pass(Ctx& c) { return c.Next(); }
Error Answer(Ctx& c) { return c.SendString("x"); }
bool AnswersPing(std::string_view method, std::string_view path) { return method == "GET" && path == "/ping"; }

TEST(RunsInlineTest, OnlyWhenEveryReachableHandlerIsMarked) {
  RouteTable t;
  t.AddMiddleware("/", NonBlocking(Pass));
  t.AddMiddleware("/", NonBlocking(Pass, AnswersPing));
  t.AddMiddleware("/slow", Pass);  // unmarked, but only under /slow
  t.AddRoute("GET", "/fast/:id", NonBlocking(Answer));
  t.AddRoute("GET", "/blocking", Answer);
  t.AddRoute("POST", "/fast/:id", Answer);
  t.AddMiddleware("/", Pass);  // an unmarked catch-all after the routes
  t.AddRoute("GET", "/ping", Answer);
  struct Case {
    std::string_view method, path;
    bool inline_;
  } cases[] = {
      {"GET", "/fast/1", true},        // marked middleware, then a marked route
      {"HEAD", "/fast/1", true},       // a GET route answers HEAD
      {"POST", "/fast/1", false},      // the POST route is not marked
      {"GET", "/blocking", false},     // unmarked route
      {"GET", "/slow/fast/1", false},  // unmarked middleware on the way
      {"GET", "/ping", true},          // ended by the marked middleware itself
      {"GET", "/nowhere", false},      // reaches the unmarked catch-all
  };
  for (const auto& tc : cases) EXPECT_EQ(t.RunsInline(tc.method, tc.path), tc.inline_) << tc.method << " " << tc.path;

  RouteTable only_marked;
  only_marked.AddMiddleware("/", NonBlocking(Pass));
  EXPECT_TRUE(only_marked.RunsInline("GET", "/missing")) << "the 404 answer never blocks";
}

class InlineChainTest : public ServerTest {};

TEST_F(InlineChainTest, MarkedRequestsAreAnsweredWhileTheOnlyWorkerAndTheOnlyIoThreadCouldBeBlocked) {
  AppOptions o;
  o.io_threads = 1;
  o.worker_threads = 1;
  MakeApp(o);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  app().Use(NonBlocking([](Ctx& c) {
    c.Set("X-Mw", "1");
    return c.Next();
  }));
  app().Get("/slow", [&](Ctx& c) {
    entered.set_value();
    released.wait();
    return c.SendString("slow");
  });
  app().Get("/quick", NonBlocking([](Ctx& c) { return c.SendString("quick"); }));
  Run();

  auto slow = std::async(std::launch::async, [&] { return Get("/slow"); });
  entered.get_future().wait();  // the one worker is now taken
  Reply quick = Get("/quick");  // neither the pool nor the I/O thread may be needed by /slow
  release.set_value();
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  EXPECT_EQ(quick.Header("x-mw"), "1");
  Reply s = slow.get();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "slow");
}

}  // namespace
}  // namespace nq::http::testing
