/*
 * Tests the sliding-window limiter directly with a clock moved by hand, then through the HTTP
 * middleware on a running App, where refusals must also leave security events. The HTTP tests
 * register middleware and routes, call Run, and then send requests from the loopback address.
 * Limits set through ConfigureRateLimits outlive a test, so the tests that lower one raise it to
 * 1000 at the end.
 */
#include "keys_fixture.h"
#include "midware/ratelimit.h"

namespace nq::accounts::testing {
namespace {

using midware::RateLimiter;
using namespace std::chrono_literals;

// The function handed out reads t through this, so the clock must outlive the limiter and stay
// where it is. The tests declare it first for that reason.
struct FakeClock {
  RateLimiter::Clock::time_point t{std::chrono::hours(1000)};
  RateLimiter::Now fn() {
    return [this] { return t; };
  }
};

TEST(RateLimiterTest, SlidingWindowCountsOnlyAdmittedRequests) {
  FakeClock clock;
  RateLimiter l(3, 60s, clock.fn());
  auto start = clock.t;
  EXPECT_TRUE(l.Allow("a"));
  clock.t += 10s;
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("a"));
  // The window now holds hits at 0, 10 and 10 seconds, which is the limit of three.
  EXPECT_FALSE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("b")) << "keys have windows of their own";
  // Refusals do not extend the block: the oldest hit leaves the window at start+60s.
  clock.t = start + 59s;
  EXPECT_FALSE(l.Allow("a"));
  clock.t = start + 60s;  // a hit exactly at the cutoff still counts
  EXPECT_FALSE(l.Allow("a"));
  clock.t = start + 60s + 1ns;
  EXPECT_TRUE(l.Allow("a"));
  // One nanosecond past the cutoff frees just the first hit's place. The two from second 10 still
  // count, so a single request fits before the key is full again.
  EXPECT_FALSE(l.Allow("a"));
}

TEST(RateLimiterTest, CleanupDropsKeysIdleForAWholeWindow) {
  FakeClock clock;
  RateLimiter l(5, 60s, clock.fn());
  l.Allow("old");
  clock.t += 30s;
  l.Allow("recent");
  clock.t += 31s;  // "old" is 61 s idle, "recent" 31 s
  l.Cleanup();
  EXPECT_EQ(l.Size(), 1u);
  // The hit made 31 seconds ago still holds one of the five places, so four calls must pass and
  // the fifth may be refused. Allow stands first in the condition so that it runs on every pass.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("recent") || i == 4);
  clock.t += 61s;
  l.Cleanup();
  EXPECT_EQ(l.Size(), 0u);
  EXPECT_TRUE(l.Allow("recent")) << "a fresh window after clean-up";
}

using RateLimitGuardTest = KeysTest;

TEST_F(RateLimitGuardTest, SignInLimitAnswers429AndFollowsConfiguration) {
  // The first number is the sign-in limit per address, the second the query limit per tenant.
  midware::ConfigureRateLimits(2, 0);
  app().Use("/login", midware::RateLimitByIP());
  app().Use("/reset-password", midware::RateLimitByIP());
  app().Post("/login/", [](http::Ctx& c) -> Error { return c.SendStatus(200); });
  app().Get("/reset-password/:t/", [](http::Ctx& c) -> Error { return c.SendStatus(200); });
  Run();

  // Both prefixes share one window.
  EXPECT_EQ(Do("POST", "/login/").status, 200);
  EXPECT_EQ(Do("GET", "/reset-password/x/").status, 200);
  Reply r = Do("POST", "/login/", {{"User-Agent", "brute/1"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("retry-after"), "60");
  EXPECT_EQ(J(r), (nlohmann::json{{"error", "too many requests \u2014 sign-in rate limit: max 2 per minute"},
                                  {"source", "nq-login-ip-limit"}}));
  // Events waits for the recorder's queue to drain, so the count is final. Two admitted requests
  // and one refusal leave a single event.
  auto ev = Events("rate_limit_ip");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Severity, "warn");
  EXPECT_EQ(ev[0]->Outcome, "denied");
  EXPECT_EQ(ev[0]->ActorIP, "127.0.0.1");
  EXPECT_EQ(ev[0]->UserAgent, "brute/1");
  EXPECT_EQ(ev[0]->RequestPath, "/login/");

  midware::ConfigureRateLimits(0, 0);  // keeps the limiter and its hits
  EXPECT_EQ(midware::LoginLimitMax(), 2);
  EXPECT_EQ(Do("POST", "/login/").status, 429);
  midware::ConfigureRateLimits(3, 0);  // a new limiter starts empty
  EXPECT_EQ(Do("POST", "/login/").status, 200);
  EXPECT_EQ(Do("POST", "/login/").status, 200);
  EXPECT_EQ(Do("POST", "/login/").status, 200);
  r = Do("POST", "/login/");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(J(r)["error"], "too many requests \u2014 sign-in rate limit: max 3 per minute");
  // The limiter is shared by the process and later tests come from the same address, so a low
  // limit left here could refuse their requests.
  midware::ConfigureRateLimits(1000, 0);
}

TEST_F(RateLimitGuardTest, ContactFormAllowsFivePerHour) {
  app().Use("/contact", midware::RateLimitContactByIP());
  app().Post("/contact/", [](http::Ctx& c) -> Error { return c.SendStatus(202); });
  Run();
  // ASSERT, because the next request is meant to be the sixth and means nothing if an earlier one
  // failed.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Do("POST", "/contact/").status, 202);
  Reply r = Do("POST", "/contact/");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("retry-after"), "3600");
  EXPECT_EQ(J(r), (nlohmann::json{{"error", "too many requests \u2014 contact form rate limit: max 5 per hour"},
                                  {"source", "nq-contact-ip-limit"}}));
}

TEST_F(RateLimitGuardTest, TenantLimitCountsOnlyCallersWithATenant) {
  auto tenant = NewTenant("acme");
  auto user = NewUser(tenant, "researcher");
  // No tenant is set for this user, so there is nothing to count the requests against.
  auto homeless = NewUser(nullptr, "researcher");
  midware::ConfigureRateLimits(0, 1);
  app().Use("/lonely", AsUser(homeless));
  app().Use("/lonely", midware::RateLimitByTenant());
  app().Get("/lonely/q/", [](http::Ctx& c) -> Error { return c.SendStatus(200); });
  // The user is put into the request ahead of the limiter, which needs the user's tenant. Each
  // prefix has its own fixed user, so one App can serve both callers.
  app().Use("/q", AsUser(user));
  app().Use("/q", midware::RateLimitByTenant());
  app().Get("/q/", [](http::Ctx& c) -> Error { return c.SendStatus(200); });
  Run();

  // Three requests pass under a limit of one, and none of them uses up the tenant's single place
  // below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Do("GET", "/lonely/q/").status, 200);
  EXPECT_EQ(Do("GET", "/q/").status, 200);
  Reply r = Do("GET", "/q/");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("retry-after"), "60");
  EXPECT_EQ(J(r), (nlohmann::json{{"error", "query rate limit exceeded \u2014 max 1 per minute"},
                                  {"source", "nq-tenant-query-limit"}}));
  auto ev = Events("rate_limit_tenant");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->ActorEmail, user->Email);
  // Events loads no edges, so the link to tenant and actor is checked by a query that filters on
  // both.
  EXPECT_TRUE(Must(db_.SecurityEvent()
                  .Query()
                  .Where({data::securityevent::Tenant.HasWith({data::tenant::ID(tenant->ID)}),
                          data::securityevent::Actor.HasWith({data::user::ID(user->ID)})})
                  .Exist(ctx_)));
  midware::ConfigureRateLimits(0, 1000);
}

}  // namespace
}  // namespace nq::accounts::testing
