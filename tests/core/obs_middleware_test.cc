/*
 * Runs the request middleware, the error handler and the log-level routes inside a real HTTP
 * server and judges them from outside, by replies, captured log lines, the error ring and metrics
 * text. The fixture starts a new application for each of its tests; requests pass through request
 * id, statistics and access log before reaching a route, and a returned error goes to the error
 * handler. The logger, the error log and the metrics are process-wide, so setup configures the
 * first two again and metrics checks allow for earlier requests. The last tests cover the loopback
 * restriction and secret scrubbing without the fixture.
 */
#include "obs/client_errors.h"
#include "api/observability/loglevel_routes.h"
#include "api/observability/metrics_routes.h"
#include "obs/request_middleware.h"

#include "core/errorlog.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/reqstats.h"
#include "core/uuid.h"
#include "http/app.h"

#include "../e2e/http_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace nq::obs {
namespace {

// An application with the first three middleware and a few routes, on a free
// loopback port, and the structured log captured.
class ObsTest : public ::testing::Test {
 protected:
  // An Error tests true when it holds a failure, so the ASSERT_FALSE calls below demand success.
  // The debug level lets info lines through; tests that need another level set it themselves.
  void SetUp() override {
    logger::Options o;
    o.log_level = "debug";
    // Log lines can come from server threads while the test thread reads them, hence the lock.
    o.out = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    (void)logger::Init(o);
    ASSERT_FALSE(errorlog::Init("", 256));
    http::AppOptions opts;
    opts.error_handler = AnswerError;
    app_ = std::make_unique<http::App>(opts);
    // Access log entries include the request id and the database figures, so the middleware that
    // supply those are registered before it.
    app_->Use(RequestID());
    app_->Use(RequestStats(true));
    app_->Use(AccessLog());
    app_->Get("/items/:id", [](http::Ctx& c) -> Error {
      // Three queries of 2 ms and one mutation of 5 ms: 4 operations, 11 ms in total, slowest 5
      // ms. The log and metrics checks rely on these figures.
      for (int i = 0; i < 3; ++i) reqstats::RecordQuery(c.RequestContext(), std::chrono::milliseconds(2));
      reqstats::RecordQuery(c.RequestContext(), std::chrono::milliseconds(5), true);
      return c.SendString("item");
    });
    app_->Get("/api/v1/invite/:token/", [](http::Ctx& c) -> Error { return c.SendString("peek"); });
    app_->Get("/boom", [](http::Ctx&) -> Error {
      return NewError("connect postgres://nq:hunter2@db:5432/nq failed: password=hunter2 sslkey=/k.pem");
    });
    // A slow handler that fails as its database calls would once the client is gone.
    app_->Get("/wait", [](http::Ctx& c) -> Error {
      // Waits at most 1000 * 10 ms = 10 s, but leaves as soon as the request context is done.
      for (int i = 0; i < 1000 && !c.RequestContext().Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The context's error is returned behind a prefix, and the request must still be classed as
      // cancelled.
      if (Error e = c.RequestContext().Err()) return Wrap(e, "failed to run query: ");
      return c.SendString("waited");
    });
    auto admin = app_->Group("/api/v1/admin");
    SetLogLevelRoutes(admin, [this](http::Ctx&, const std::string& from, const std::string& to) {
      changes_.push_back(from + "->" + to);
    });
    // Port 0 lets the system choose a free port, so the real number has to be asked for
    // afterwards.
    ASSERT_FALSE(app_->Bind("127.0.0.1", 0));
    ASSERT_FALSE(app_->Start());
    port_ = app_->Port();
  }
  void TearDown() override {
    // The server stops first, so no handler is left to log. The sink is then replaced because it
    // captures this fixture, which is about to be destroyed.
    app_->Shutdown(std::chrono::seconds(5));
    (void)logger::Init(logger::Options{false, "", [](std::string_view) {}});
  }

  // Returns parsed copies of the captured lines with this message, oldest first, so the caller can
  // examine them without the lock. Lines that are not valid JSON are skipped rather than throwing.
  std::vector<nlohmann::json> Entries(const std::string& message) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("message", "") == message) out.push_back(j);
    }
    return out;
  }

  std::unique_ptr<http::App> app_;
  uint16_t port_ = 0;
  // Guards lines_, which the logger's sink fills and Entries reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Level changes reported by the log-level routes, as "from->to".
  std::vector<std::string> changes_;
};

TEST_F(ObsTest, RequestIdIsEchoedOrMade) {
  auto given = probe::Fetch(port_, "GET", "/items/1", {{"X-Request-ID", "abc-123"}});
  EXPECT_EQ(given.Header("x-request-id"), "abc-123");
  auto made = probe::Fetch(port_, "GET", "/items/1");
  // Without a client-supplied id the middleware makes one, which must parse as a UUID.
  EXPECT_TRUE(Uuid::Parse(made.Header("x-request-id")).ok()) << made.Header("x-request-id");
}

TEST_F(ObsTest, AccessLogCarriesDatabaseWorkAndMasksTokens) {
  ASSERT_EQ(probe::Fetch(port_, "GET", "/items/7?x=1", {{"X-Request-ID", "r1"}, {"User-Agent", "t/1"}}).status, 200);
  ASSERT_EQ(probe::Fetch(port_, "GET", "/api/v1/invite/0123abcd/?token=0123abcd&next=/x").status, 200);
  // Entries are read right after the replies, so a request's line has to be written by the time
  // its reply arrives. The requests ran one after the other, which fixes the order of the two
  // entries.
  auto ok = Entries("Success");
  ASSERT_EQ(ok.size(), 2u);
  const auto& e = ok[0];
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["db_queries"], 3);
  EXPECT_EQ(e["db_mutations"], 1);
  EXPECT_EQ(e["db_ms"], 11);
  EXPECT_EQ(e["db_slowest_ms"], 5);
  EXPECT_EQ(e["requestid"], "r1");
  EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(e["method"], "GET");
  EXPECT_EQ(e["route"], "/items/:id");
  EXPECT_EQ(e["url"], "/items/7?x=1");
  EXPECT_EQ(e["ip"], "127.0.0.1");
  EXPECT_EQ(e["ua"], "t/1");
  EXPECT_TRUE(e["latency"].is_string());
  // The token is masked both as a path segment and as a query value, while the harmless next
  // parameter survives.
  EXPECT_EQ(ok[1]["url"], "/api/v1/invite/[REDACTED]/?token=[REDACTED]&next=/x");
  // Compares just the beginning, so a trailing slash in the logged route is accepted either way.
  EXPECT_EQ(ok[1]["route"].get<std::string>().rfind("/api/v1/invite/:token", 0), 0u);
  // Four operations: none at or below 2, all at or below 5.
  std::string text = metrics::Exposition();
  // Other tests may have requested this route in the same process. A zero at bound 2 still holds,
  // since each such request does four operations, but the count at 5 can exceed 1, so the next
  // check merely rules out zero.
  EXPECT_NE(text.find("nq_http_db_queries_per_request_bucket{method=\"GET\",route=\"/items/:id\",le=\"2\"} 0\n"),
            std::string::npos);
  EXPECT_EQ(text.find("nq_http_db_queries_per_request_bucket{method=\"GET\",route=\"/items/:id\",le=\"5\"} 0\n"),
            std::string::npos);
}

TEST_F(ObsTest, ServerErrorsAreScrubbedLoggedAndKeptInTheRing) {
  auto r = probe::Fetch(port_, "GET", "/boom");
  EXPECT_EQ(r.status, 500);
  // Scrubbing removes the password from the URL but keeps user, host and database, so the message
  // stays useful for diagnosis.
  EXPECT_EQ(r.body, "connect postgres://nq:[REDACTED]@db:5432/nq failed: password=[REDACTED] sslkey=[REDACTED]");
  auto errs = Entries("Server error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["level"], "error");
  // A default Time is the earliest bound, so this reads the whole ring. The ring keeps the JSON
  // log line as its message, which is why the route is searched for as text.
  auto ring = errorlog::Process()->ring()->Since(Time());
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_NE(ring[0].message.find("\"route\":\"/boom\""), std::string::npos);
  // Unmatched paths are answered 404 by the framework and logged as client errors.
  EXPECT_EQ(probe::Fetch(port_, "GET", "/nowhere").status, 404);
  EXPECT_EQ(Entries("Client error").size(), 1u);
}

TEST_F(ObsTest, ARequestWhoseClientLeftIsCancelledNotAServerError) {
  // A bare socket is used because the test must hang up while the handler is still running.
  const int fd = probe::Connect(port_, std::chrono::seconds(5));
  ASSERT_GE(fd, 0);
  const std::string req = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Gives the server time to read the request and enter the handler before the client disappears.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fd);
  // Longer than the handler's own 10 s limit, so a handler that misses the disconnect finishes
  // within the wait and the test fails on the missing entry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (Entries("Request cancelled").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto cancelled = Entries("Request cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["level"], "warn");
  EXPECT_EQ(cancelled[0]["route"], "/wait");
  EXPECT_EQ(cancelled[0]["cancelled"], true);
  // A departed client must neither raise a server error nor take up space in the error ring.
  EXPECT_TRUE(Entries("Server error").empty());
  EXPECT_TRUE(errorlog::Process()->ring()->Since(Time()).empty());
}

TEST_F(ObsTest, SuccessIsSilentAtWarnLevel) {
  logger::SetLevel(logger::Level::kWarn);
  probe::Fetch(port_, "GET", "/items/1");
  probe::Fetch(port_, "GET", "/missing");
  EXPECT_TRUE(Entries("Success").empty());
  // The 404 still appears at this level, so silence about the success comes from its lower level
  // and not from a dead sink.
  EXPECT_EQ(Entries("Client error").size(), 1u);
}

TEST_F(ObsTest, LogLevelRoutes) {
  logger::SetLevel(logger::Level::kInfo);
  auto get = probe::Fetch(port_, "GET", "/api/v1/admin/log-level/");
  EXPECT_EQ(get.body, "{\"level\":\"info\"}");
  // The cases run in order and share the level: after the first sets warn, four bodies are
  // refused, and the last must still report warn as the previous level. That includes the body
  // naming debug with an extra field, which must not be partly applied.
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"{\"level\":\"WARN\"}", 200, "{\"level\":\"warn\",\"previous\":\"info\"}"},
      {"{\"level\":\"fatal\"}", 400, "{\"error\":\"invalid log level \xe2\x80\x94 valid values: debug, info, warn, error\"}"},
      {"{\"level\":\"\"}", 400, "{\"error\":\"invalid log level \xe2\x80\x94 valid values: debug, info, warn, error\"}"},
      {"{\"level\":\"debug\",\"x\":1}", 400, nullptr},  // the strict decoder's own text
      {"{nope", 400, "{\"error\":\"invalid request body\"}"},
      {"{\"level\":\"Debug\"}", 200, "{\"level\":\"debug\",\"previous\":\"warn\"}"},
  };
  for (const auto& c : cases) {
    auto r = probe::Fetch(port_, "PUT", "/api/v1/admin/log-level/", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // A null answer means that the status alone is checked.
    if (c.answer) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  EXPECT_EQ(logger::GetLevel(), logger::Level::kDebug);
  // Refused requests do not reach the callback, and level names arrive in lower case whatever the
  // client sent.
  EXPECT_EQ(changes_, (std::vector<std::string>{"info->warn", "warn->debug"}));
}

TEST(MetricsOnTheAppPort, OnlyLoopbackClients) {
  struct Case {
    const char* ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true},  {"::1", true},         {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"192.168.1.2", false}, {"", false}, {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackClient(c.ip), c.loopback) << c.ip;

  // Over the wire: a client on a non-loopback address of this host is passed on.
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(getifaddrs(&ifs), 0);
  std::string own;
  // Takes the first IPv4 address that is not loopback. Interfaces may have no address at all,
  // hence the null check; if none qualifies, own stays empty and the wire check is skipped.
  for (ifaddrs* i = ifs; i && own.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (!IsLoopbackClient(buf)) own = buf;
  }
  freeifaddrs(ifs);
  http::App app;
  // For a client that is not on loopback, this route hands over to the handler registered next,
  // which answers 404.
  app.Get("/metrics", LoopbackOnly([](http::Ctx& c) { return c.SendString("metrics"); }));
  app.Use([](http::Ctx& c) { return c.Status(404).SendString("not here"); });
  // Listens on every IPv4 interface, so the server can be reached through both loopback and the
  // host's own address.
  ASSERT_FALSE(app.Bind("0.0.0.0", 0));
  ASSERT_FALSE(app.Start());
  EXPECT_EQ(probe::Fetch(app.Port(), "GET", "/metrics").body, "metrics");
  if (!own.empty()) {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::socket sock(io);
    // Connecting to the host's own address makes the client's source address that same one, so the
    // server sees a non-loopback client without a second machine.
    sock.connect({net::ip::make_address(own), app.Port()});
    std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    net::write(sock, net::buffer(req));
    std::string got;
    boost::system::error_code ec;
    // Reads until the server closes, as the request's Connection: close asks. End of stream is
    // reported through ec; the overload without it would throw.
    net::read(sock, net::dynamic_buffer(got), ec);
    EXPECT_NE(got.find("not here"), std::string::npos) << own;
  }
  app.Shutdown(std::chrono::seconds(2));
}

TEST(ClientErrors, ScrubSecrets) {
  // A registered value is masked wherever it occurs, even with no key name beside it, as in the
  // first case.
  RegisterSecret("topsecret-value");
  // A value ends at whitespace, a comma or an ampersand unless quoted; a quoted one is replaced
  // together with its quotes. Words that merely contain a key name, such as "keypair", and URLs
  // without credentials stay as they are.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dial failed: topsecret-value", "dial failed: [REDACTED]"},
      {"host=db user=nq password='a b' dbname=nq", "host=db user=nq password=[REDACTED] dbname=nq"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [REDACTED]"},
      {"api_key: sk_123, next", "api_key: [REDACTED], next"},
      {"secret_key=xyz&b=1", "secret_key=[REDACTED]&b=1"},
      {"https://user:pw@h/x and http://plain/x", "https://user:[REDACTED]@h/x and http://plain/x"},
      {"keypair not found", "keypair not found"},
      {"missing passwordless mode", "missing passwordless mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubSecrets(c.in), c.out) << c.in;
  // Metrics are on unless the setting is a recognised off word, compared without regard to case or
  // surrounding blanks. "disabled" is not such a word.
  EXPECT_TRUE(MetricsEnabledFrom(nullptr));
  EXPECT_TRUE(MetricsEnabledFrom("disabled"));
  EXPECT_FALSE(MetricsEnabledFrom("  OFF "));
  EXPECT_FALSE(MetricsEnabledFrom("0"));
}

}  // namespace
}  // namespace nq::obs
