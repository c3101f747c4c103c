// The per-tenant event stream over a real connection. Authentication is
// stood in for by a middleware that puts a user into the request locals.
#include "core/services.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "api/events/events.h"
#include "midware/request_locals.h"
#include "routes_server.h"

#include <nlohmann/json.hpp>

namespace nq::routes::testing {

// The handlers under test are the events area's.
using namespace nq::events;
namespace {

using namespace std::chrono_literals;

// Drives the events endpoint over real sockets and publishes straight into the hub the route was
// given, so a test controls both ends of a stream. SetUp puts a middleware ahead of the route that
// turns the X-Test-Tenant header into a user; Open sends that header by hand and waits for the
// greeting, and the tests then watch hub.Subscribers. Middleware and route both have to be in
// place before the server starts. The plain tests at the end cover the frame encoding and a mount
// without a hub.
class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // X-Test-Tenant: the user's tenant id; "none": a user without its tenant loaded.
    server.app().Use([](http::Ctx& c) -> Error {
      std::string_view t = c.Get("X-Test-Tenant");
      if (t.empty()) return c.Next();
      auto user = std::make_shared<data::User>();
      user->ID = Uuid::New();
      if (t != "none") {
        user->Edges.Tenant = std::make_shared<data::Tenant>();
        user->Edges.Tenant->ID = Uuid::MustParse(t);
      }
      c.Locals(accounts::kUserLocal, std::shared_ptr<const data::User>(std::move(user)));
      return c.Next();
    });
    auto api = server.app().Group("/api/v1");
    RegisterEvents(api, Services{.hub = &hub});
    server.Start();
  }

  // Opens a stream for `tenant` and returns the client once ": connected" arrived.
  std::unique_ptr<Client> Open(const Uuid& tenant, std::string* head = nullptr) {
    auto c = std::make_unique<Client>(server.port());
    EXPECT_TRUE(c->WriteRaw("GET /api/v1/events/ HTTP/1.1\r\nHost: x\r\nX-Test-Tenant: " + tenant.String() +
                            "\r\n\r\n"));
    std::string got = c->ReadUntil(": connected\n\n");
    EXPECT_NE(got.find(": connected\n\n"), std::string::npos);
    if (head) *head = got;
    return c;
  }

  // Declared before the server and so destroyed after it: the route was handed this hub's address,
  // and TestServer's destructor still shuts the app down.
  events::Hub hub;
  TestServer server;
};

TEST_F(EventStreamTest, RefusesRequestsWithoutATenant) {
  // Two ways to lack a tenant: no user in the locals at all, and a user whose Tenant edge is null.
  for (const Headers& h : {Headers{}, Headers{{"X-Test-Tenant", "none"}}}) {
    Reply r = server.Do("GET", "/api/v1/events/", h);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"error", "not authenticated"}}));
  }
}

TEST_F(EventStreamTest, StreamsOfATenantReceiveItsEventsOnly) {
  Uuid a = Uuid::New(), b = Uuid::New();
  std::string head;
  auto s1 = Open(a, &head);
  auto s2 = Open(a);
  auto other = Open(b);
  // Publishing waits until the hub counts all three streams, because an event sent before a stream
  // is subscribed could miss it.
  ASSERT_TRUE(Eventually([&] { return hub.Subscribers(a) == 2 && hub.Subscribers(b) == 1; }));
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);

  hub.Publish("nodes_ingested", nlohmann::json{{"total_ingested", 2}, {"feeds", {"urlhaus"}}}, a);
  hub.Publish("consortium_updated", nullptr, a);
  // The keys come out sorted although total_ingested was given first: nlohmann's default object
  // type is an ordered map.
  const std::string first = "event: nodes_ingested\ndata: {\"feeds\":[\"urlhaus\"],\"total_ingested\":2}\n\n";
  const std::string second = "event: consortium_updated\ndata: null\n\n";
  // The stream is chunked: each frame arrives whole in its own chunk, in order.
  for (auto* c : {s1.get(), s2.get()}) {
    std::string got = c->ReadUntil(second);
    size_t at_first = got.find(first), at_second = got.find(second);
    ASSERT_NE(at_first, std::string::npos) << got;
    ASSERT_NE(at_second, std::string::npos) << got;
    EXPECT_LT(at_first, at_second) << got;
  }
  EXPECT_EQ(other->ReadUntil("event:", 200ms).find("event:"), std::string::npos);
}

TEST_F(EventStreamTest, ClientThatLeavesIsUnsubscribedAtTheNextWrite) {
  Uuid t = Uuid::New();
  auto stays = Open(t);
  auto leaves = Open(t);
  ASSERT_TRUE(Eventually([&] { return hub.Subscribers(t) == 2; }));
  leaves->Close();
  ASSERT_TRUE(Eventually([&] {
    // Publishing is part of the polled condition because only a write reveals the closed peer, and
    // the first write after a close may still succeed.
    hub.Publish("pending_change_queued", nlohmann::json{{"id", "x"}}, t);
    return hub.Subscribers(t) == 1;
  }));
  EXPECT_NE(stays->ReadUntil("pending_change_queued").find("event: pending_change_queued"), std::string::npos);
}

TEST(EventFrames, EncodeTypeAndData) {
  EXPECT_EQ(EventFrame({"x", nullptr}), "event: x\ndata: null\n\n");
  auto data = std::make_shared<const nlohmann::json>(nlohmann::json{{"analyst_cents", 1500.0}});
  EXPECT_EQ(EventFrame({"bounty_payout_received", data}),
            "event: bounty_payout_received\ndata: {\"analyst_cents\":1500}\n\n");
}

TEST(EventMount, NoHubRegistersNothing) {
  TestServer server;
  auto api = server.app().Group("/api/v1");
  RegisterEvents(api, Services{});
  server.Start();
  // A registered route would answer 401 here, since no user is set; 404 shows that there is none.
  EXPECT_EQ(server.Do("GET", "/api/v1/events/").status, 404);
}

}  // namespace
}  // namespace nq::routes::testing
