// Error reporting over HTTP: the reporter middleware, the browser tunnel and
// the client's own sender, against a fake reporting server on loopback.
#include "core/sentry.h"
#include "core/services.h"
#include "data/gen/platform_config.h"
#include "http/errors.h"
#include "api/error_reports/sentry.h"
#include "routes_server.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <sstream>

namespace nq::routes::testing {

// The handlers under test are the sentry area's.
using namespace nq::sentry;
namespace {

using namespace std::chrono_literals;

// Registers the tunnel for a platform configuration record that names `dsn`.
Error Tunnel(http::Router& root, const std::string& dsn) {
  Services s;
  // Captures the DSN by value, so the function stays usable after Tunnel has returned.
  s.platform_config = [dsn](const Context&) -> Result<std::shared_ptr<data::PlatformConfig>> {
    auto cfg = std::make_shared<data::PlatformConfig>();
    cfg->SentryDsn = dsn;
    return cfg;
  };
  return RegisterSentryTunnel(root, s);
}

// The reporting project's envelope endpoint, recording what it receives.
class FakeSentry {
 public:
  // One request as it reached the fake server. Only headers that came with a value are recorded,
  // so a count of 0 in a test means that the header did not arrive with one.
  struct Received {
    std::map<std::string, std::string> headers;  // the interesting ones
    std::string body;
  };
  FakeSentry() {
    // The 3 in the path is the project number at the end of Dsn(); an envelope for another project
    // would find no route here.
    server.app().Post("/api/3/envelope/", [this](http::Ctx& c) -> Error {
      Received r;
      for (const char* h : {"X-Sentry-Auth", "User-Agent", "Content-Type", "Content-Encoding", "X-Forwarded-For",
                            "Cookie", "Accept", "Expect"}) {
        if (!c.Get(h).empty()) r.headers[h] = std::string(c.Get(h));
      }
      // Copied into a string because the record outlives the request.
      r.body = std::string(c.Body());
      {
        // The handler runs on the server's threads while the test reads through Got, so both take
        // the lock.
        std::lock_guard lk(mu);
        got.push_back(std::move(r));
      }
      // Only the tunnel's chosen headers go upstream, so the body asks for a refusal.
      if (c.Body() == "limit-me") {
        c.Set("Retry-After", "60");
        c.Set("X-Sentry-Rate-Limits", "60:error:organization");
        c.Set("Connection", "close");
        c.Status(429);
        return c.SendString("slow down");
      }
      return c.JSON(200, {{"id", "abc"}});
    });
    server.Start();
  }
  // Usable as soon as the object exists: the constructor has started the server, and only then is
  // the port known.
  std::string Dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/3"; }
  std::vector<Received> Got() {
    std::lock_guard lk(mu);
    // Hands out a copy, so a test can read it without the lock but has to call again to see later
    // requests.
    return got;
  }

  TestServer server;
  std::mutex mu;
  std::vector<Received> got;
};

TEST(SentryAuth, RewriteKeepsEverythingButTheKey) {
  // A key that has a value is replaced where it stands, every time it occurs. Where there is none
  // the configured key is appended, and an empty header becomes a complete one. "sentry_key=," has
  // no value to replace, so it stays and the real key follows at the end.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "Sentry sentry_version=7, sentry_key=K"},
      {"Sentry sentry_version=7, sentry_key=browser, sentry_client=js",
       "Sentry sentry_version=7, sentry_key=K, sentry_client=js"},
      {"Sentry sentry_key=a,sentry_key=b", "Sentry sentry_key=K,sentry_key=K"},
      {"Sentry sentry_version=7", "Sentry sentry_version=7, sentry_key=K"},
      {"Sentry sentry_key=, sentry_version=7", "Sentry sentry_key=, sentry_version=7, sentry_key=K"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteSentryAuth(c.in, "K"), c.out) << c.in;
}

TEST(SentryTunnel, ForwardsTheEnvelopeWithTheConfiguredKey) {
  FakeSentry upstream;
  TestServer server;
  ASSERT_FALSE(Tunnel(server.app(), upstream.Dsn()));
  server.Start();

  Reply r = server.Do("POST", "/api/sentry",
                      {{"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=browserkey"},
                       {"Content-Type", "text/plain;charset=UTF-8"},
                       {"User-Agent", "Mozilla/5.0"},
                       {"X-Forwarded-For", "203.0.113.9"},
                       {"Cookie", "sessionid=secret"}},
                      "{\"event_id\":\"1\"}\n{}\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["id"], "abc");
  auto got = upstream.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "{\"event_id\":\"1\"}\n{}\n");
  // The browser's key gives way to the one in the DSN, while the version it sent is kept.
  EXPECT_EQ(got[0].headers["X-Sentry-Auth"], "Sentry sentry_version=7, sentry_key=pubkey");
  EXPECT_EQ(got[0].headers["Content-Type"], "text/plain;charset=UTF-8");
  EXPECT_EQ(got[0].headers["User-Agent"], "Mozilla/5.0");
  // The address of the connection is added after the one the request claimed, so neither is lost.
  EXPECT_EQ(got[0].headers["X-Forwarded-For"], "203.0.113.9, 127.0.0.1");
  // The cookie belongs to this site and must not travel on to the reporting project.
  EXPECT_EQ(got[0].headers.count("Cookie"), 0u);
  // The request above named no Accept, so the tunnel must not add one of its own.
  EXPECT_EQ(got[0].headers.count("Accept"), 0u);

  // Without headers of its own the browser's request gets the key and its address.
  r = server.Do("POST", "/api/sentry", {}, "x");
  EXPECT_EQ(r.status, 200);
  got = upstream.Got();
  // The fake keeps what it received earlier, so the second request is at index 1.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].headers["X-Sentry-Auth"], "Sentry sentry_version=7, sentry_key=pubkey");
  EXPECT_EQ(got[1].headers["X-Forwarded-For"], "127.0.0.1");
  EXPECT_EQ(got[1].headers.count("Content-Type"), 0u);
}

TEST(SentryTunnel, PassesUpstreamRefusalsAndReportsAnUnreachableProject) {
  FakeSentry upstream;
  TestServer server;
  ASSERT_FALSE(Tunnel(server.app(), upstream.Dsn()));
  // A port with nothing behind it.
  uint16_t dead_port;
  {
    // Starting on port 0 yields a free port number; at the end of the block the destructor stops
    // the server and only the number remains.
    TestServer gone;
    gone.Start();
    dead_port = gone.port();
  }
  server.Start();

  // This body makes the fake answer 429. Status, text and both rate limit headers have to come
  // back, because the browser's client can slow down only if it sees them.
  Reply limited = server.Do("POST", "/api/sentry", {}, "limit-me");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "slow down");
  EXPECT_EQ(limited.Header("retry-after"), "60");
  EXPECT_EQ(limited.Header("x-sentry-rate-limits"), "60:error:organization");

  TestServer dead;
  ASSERT_FALSE(Tunnel(dead.app(), "http://k@127.0.0.1:" + std::to_string(dead_port) + "/9"));
  dead.Start();
  Reply r = dead.Do("POST", "/api/sentry", {}, "{}");
  // 502 stands for no answer at all, as opposed to a refusal, which keeps its own status.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "sentry unreachable");
}

TEST(SentryTunnel, RefusesABadDsn) {
  TestServer server;
  Error e = Tunnel(server.app(), "https://o1.example.com/42");
  ASSERT_TRUE(e);
  // rfind from position 0 tests for a prefix, so whatever detail follows the message is left open.
  EXPECT_EQ(e.Message().rfind("sentryproxy: parse DSN: DSN must include public key", 0), 0u) << e.Message();
  // This DSN has a key but no project after the host, which is refused as well.
  EXPECT_TRUE(Tunnel(server.app(), "https://k@o1.example.com"));
}

// The reporter middleware with the process client sending to the fake server.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reporting client is shared by the whole process, so anything an earlier test configured
    // is closed first and the test starts unconfigured.
    sentry::Close();
    // Registered before the routes so that it wraps them and sees both the errors they return and
    // the exceptions they let escape.
    server.app().Use(SentryReporter());
    server.app().Get("/ok", [](http::Ctx& c) { return c.SendString("ok"); });
    server.app().Get("/plain", [](http::Ctx&) { return NewError("database is down"); });
    // The 404 sits inside a wrapping error, so the reporter has to look through the wrapping to
    // leave it out.
    server.app().Get("/missing", [](http::Ctx&) { return Wrap(http::NewHttpError(404, "Not Found"), "lookup: "); });
    server.app().Get("/teapot", [](http::Ctx&) { return http::NewHttpError(418, "teapot"); });
    server.app().Get("/refused", [](http::Ctx&) -> Error { return http::Fail(401, "not authenticated"); });
    server.app().Get("/gone", [](http::Ctx&) { return NewError(ErrorKind::kNotFound, "no such report"); });
    server.app().Get("/broken", [](http::Ctx&) { return http::NewHttpError(500, "broken"); });
    server.app().Get("/throws", [](http::Ctx&) -> Error { throw std::runtime_error("bad state"); });
    // Writes its 500 through the context and so gives the reporter no failure to report, whatever
    // the status says.
    server.app().Get("/answers", [](http::Ctx& c) { return c.JSONError(500, "failed to load"); });
    server.Start();
  }
  // Runs before the members are destroyed, so the client is closed while the server it sends to
  // still exists.
  void TearDown() override { sentry::Close(); }

  // The event payloads received so far.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    for (const auto& r : upstream.Got()) {
      std::istringstream in(r.body);
      std::string line, last;
      // An envelope is a series of lines: its header, the item's header, then the payload. With
      // one event in each, the last line that is not empty is the event.
      while (std::getline(in, line)) {
        if (!line.empty()) last = line;
      }
      out.push_back(nlohmann::json::parse(last));
    }
    return out;
  }

  FakeSentry upstream;
  TestServer server;
};

TEST_F(ReporterTest, ReportsReturnedErrorsAndEscapingExceptionsOnly) {
  // Not configured: the chain runs unchanged and nothing is sent.
  EXPECT_EQ(server.Do("GET", "/plain").status, 500);
  // Configured only after the first request, so that failure of /plain must not show up among the
  // events counted below.
  ASSERT_FALSE(sentry::Init(upstream.Dsn(), "test", "9.9.9"));

  for (const char* path : {"/ok", "/missing", "/teapot", "/refused", "/gone", "/answers", "/plain", "/broken", "/throws"}) {
    server.Do("GET", path);
  }
  // Waits up to 5 s for the events to go out; reading the fake server's record sooner could find
  // it incomplete.
  ASSERT_TRUE(sentry::Flush(5s));
  auto events = Events();
  // Nine requests leave three events: /plain, /broken and /throws. The 4xx errors, the not-found
  // kind and the handler that answered by itself are left out.
  ASSERT_EQ(events.size(), 3u);
  std::map<std::string, nlohmann::json> by_path;
  // Keyed by path, so the checks do not depend on the order in which the events arrived.
  for (const auto& e : events) by_path[e["tags"]["path"]] = e;
  EXPECT_EQ(by_path["/plain"]["exception"]["values"][0]["value"], "database is down");
  EXPECT_EQ(by_path["/plain"]["tags"]["method"], "GET");
  EXPECT_EQ(by_path["/plain"]["level"], "error");
  EXPECT_EQ(by_path["/plain"]["environment"], "test");
  EXPECT_EQ(by_path["/broken"]["exception"]["values"][0]["value"], "broken");
  EXPECT_EQ(by_path["/throws"]["exception"]["values"][0]["value"], "bad state");
  auto got = upstream.Got();
  EXPECT_EQ(got[0].headers["Content-Type"], "application/x-sentry-envelope");
  EXPECT_NE(got[0].headers["X-Sentry-Auth"].find("sentry_key=pubkey"), std::string::npos);
}

}  // namespace
}  // namespace nq::routes::testing
