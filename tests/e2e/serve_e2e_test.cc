/*
 * Runs the real nqdb program as a child process and checks it from outside: over HTTP, by exit
 * code, and by what it wrote to stdout, stderr and its working directory. A test takes a free
 * port, starts `serve` on it and waits until it answers, because a request sent earlier would meet
 * no listener. Output is mostly read after the process has stopped, when it is complete. Small
 * helpers unpack gzip bodies, Set-Cookie headers and JSON log lines. The parameterized tests at
 * the end play two servers against each other over one database, on SQLite and on PostgreSQL.
 */
#include "../pg_required.h"
#include "e2e_backend.h"
#include "http_probe.h"
#include "nqdb_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace nq::e2e {
namespace {

using probe::Fetch;

// Decompresses a whole gzip body in memory. Anything but Z_OK ends the loop, so both the end of
// the stream and broken or cut-off input return the text decoded up to that point, with no error
// reported to the caller.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS (15, so 31 in all) makes zlib expect the gzip header and trailer. With
  // MAX_WBITS alone it expects the zlib wrapper and rejects a gzip body at its first bytes.
  inflateInit2(&zs, 16 + MAX_WBITS);
  // zlib declares next_in without const, but inflate only reads from it, so the caller's string
  // stays unchanged.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[32768];
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left, so the difference is what this round produced. A text of 100000
    // bytes arrives as three full rounds of 32768 and a last one of 1696. Appending before the
    // result is tested keeps that last piece, which comes together with Z_STREAM_END.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret == Z_OK);
  inflateEnd(&zs);
  return out;
}

// The value of `name` in the Set-Cookie headers, "" when none sets it.
std::string CookieValue(const probe::Reply& r, const std::string& name) {
  auto range = r.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it) {
    // rfind with position 0 is a prefix test. The "=" belongs to it: without it, looking for
    // `csrf_token` would also match a cookie named `csrf_token_8080`.
    if (it->second.rfind(name + "=", 0) == 0) {
      std::string v = it->second.substr(name.size() + 1);
      // Cuts off the attributes: "csrf_token=abc; Path=/" gives "abc". With no semicolon, find
      // returns npos and substr keeps the whole value.
      return v.substr(0, v.find(';'));
    }
  }
  return "";
}

// Tells a cookie set to an empty value from one that is not set at all; CookieValue returns "" for
// both.
bool HasCookie(const probe::Reply& r, const std::string& name) {
  auto range = r.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.rfind(name + "=", 0) == 0) return true;
  }
  return false;
}

// Picks the structured log entries out of output that also holds plain text such as the start
// banner. Lines that are not JSON objects are dropped without a message, so a caller that needs an
// entry must check that it was found.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // The last argument turns exceptions off: a line that does not parse comes back as a discarded
    // value instead of ending the test.
    auto j = nlohmann::json::parse(l, nullptr, false);
    // A bare number or quoted string is valid JSON too, but callers use value() with a key, which
    // throws on anything but an object.
    if (!j.is_discarded() && j.is_object()) out.push_back(j);
  }
  return out;
}

TEST(ServeE2E, LocalStartBannerHealthAndVersion) {
  uint16_t port = FreePort();
  NqdbProcess p({"serve", "--port", std::to_string(port), "--metrics-port", std::to_string(FreePort())});
  ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
  // One or more trailing slashes still reach the health check.
  for (const char* path : {"/livez", "/readyz/", "/livez//"}) {
    auto r = Fetch(port, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "OK");
    EXPECT_FALSE(r.Has("x-frame-options")) << "health checks come before the security headers";
    EXPECT_FALSE(r.Has("set-cookie"));
  }
  auto v = Fetch(port, "GET", "/api/v1/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"version\":\"v0.222.0\"}");
  EXPECT_EQ(v.Header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(v.Header("x-content-type-options"), "nosniff");
  EXPECT_FALSE(v.Header("x-request-id").empty());
  // The local default public URL has no port, so the cookie names are plain.
  EXPECT_TRUE(HasCookie(v, "csrf_token"));
  // Administrator routes admit nobody in this build.
  auto admin = Fetch(port, "GET", "/api/v1/admin/log-level/");
  EXPECT_EQ(admin.status, 401);
  EXPECT_EQ(admin.body, "{\"error\":\"not authenticated\"}");

  // An interrupt counts as an orderly stop, so the exit code is 0 and not a death by signal.
  // Stopping first also means the output read next is the whole run's.
  EXPECT_EQ(p.Stop(SIGINT), 0);
  std::string out = p.Stdout();
  // An empty folder: the bootstrap creates the administrator, so the banner shows the first boot.
  EXPECT_NE(out.find("  NQDB ready -- first boot\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Open       http://localhost:" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_NE(out.find("  Database   ./nq.db (SQLite -- just created)\n"), std::string::npos);
  EXPECT_NE(out.find("  Errors     ./errors.log\n"), std::string::npos);
  // The reset hint names the program as it was started.
  EXPECT_NE(out.find(std::string("  Reset later with: ") + NQDB_BINARY + " reset-admin --admin-email admin@nqdb.local\n"),
            std::string::npos)
      << out;
  // Local deployment without --verbose: successful requests leave no access-log line.
  for (const auto& e : JsonLines(out)) EXPECT_NE(e.value("message", ""), "Success");
  EXPECT_TRUE(std::filesystem::is_directory(p.dir() + "/uploads"));
  EXPECT_TRUE(std::filesystem::exists(p.dir() + "/errors.log"));
  // No secret was given by flag or environment, so the warning must appear; the next test checks
  // that it goes away once one is set.
  EXPECT_NE(p.Stderr().find("[!] No JWT secret configured"), std::string::npos);
}

TEST(ServeE2E, EnvironmentAndFlagPrecedence) {
  // Two different ports show which setting won: the server answers on just the one it took.
  uint16_t env_port = FreePort();
  uint16_t flag_port = FreePort();
  {
    // With no --port flag the variable alone decides. This proves that it works, so the second run
    // really shows it being overridden.
    NqdbProcess p({"serve", "--metrics-port", "0"}, {{"NQDB_PORT", std::to_string(env_port)}});
    EXPECT_TRUE(p.WaitReady(env_port)) << p.Stderr();
    EXPECT_EQ(p.Stop(SIGTERM), 0);
  }
  {
    NqdbProcess p({"serve", "--PORT", std::to_string(flag_port), "--metrics-port", "0"},
                  {{"NQDB_PORT", std::to_string(env_port)}, {"NQDB_BODY_LIMIT_MB", "lots"},
                   {"NQDB_JWT_SECRET", "0123456789abcdef0123456789abcdef"}});
    EXPECT_TRUE(p.WaitReady(flag_port)) << p.Stderr();  // the command line wins, names ignore case
    // The first process has stopped by now, so an answer here could only mean that the second one
    // took the port from the environment.
    EXPECT_FALSE(Fetch(env_port, "GET", "/livez").ok);
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    std::string err = p.Stderr();
    // A value that does not parse is reported, not fatal: the server was already answering above
    // despite it.
    EXPECT_NE(err.find("[!] env: failed to apply NQDB_BODY_LIMIT_MB=\"lots\" to --body-limit-mb: "
                       "strconv.ParseInt: parsing \"lots\": invalid syntax"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("No JWT secret"), std::string::npos);  // the secret came from the environment
  }
}

TEST(ServeE2E, CsrfCheckAndCookieNamesFromThePublicPort) {
  uint16_t port = FreePort();
  // A public URL with an explicit port puts that port into the cookie name, so port 8080 gives
  // `csrf_token_8080`.
  std::string csrf = "csrf_token_" + std::to_string(port);
  NqdbProcess p({"serve", "--port", std::to_string(port), "--metrics-port", "0", "--public-url",
                 "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
  auto refused = Fetch(port, "POST", "/api/v1/version", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"CSRF token mismatch or missing\"}");
  EXPECT_EQ(refused.Header("content-type").rfind("application/json", 0), 0u);
  // POST /livez is not a health check: it passes on and meets the CSRF check.
  EXPECT_EQ(Fetch(port, "POST", "/livez").status, 403);

  auto get = Fetch(port, "GET", "/api/v1/version");
  std::string token = CookieValue(get, csrf);
  ASSERT_FALSE(token.empty()) << "cookie " << csrf;
  // The cookie alone is not enough: the header must repeat the same token. The next request
  // differs only in that header and gets through.
  auto wrong = Fetch(port, "POST", "/api/v1/version", {{"Cookie", csrf + "=" + token}, {"X-CSRF-Token", "other"}});
  EXPECT_EQ(wrong.status, 403);
  auto passed = Fetch(port, "POST", "/api/v1/version", {{"Cookie", csrf + "=" + token}, {"X-CSRF-Token", token}});
  EXPECT_NE(passed.status, 403);  // reaches routing; no POST route exists there
  // A bearer header exempts the request from the CSRF check even without a cookie. Other tests
  // here rely on this to get a POST past it.
  auto bearer = Fetch(port, "POST", "/api/v1/version", {{"Authorization", "Bearer abc"}});
  EXPECT_NE(bearer.status, 403);
  // Pages and API answers deny the browser features the pages do not use;
  // the security-key sign-in stays open to this origin.
  for (const char* path : {"/api/v1/version", "/login/"}) {
    const std::string policy = Fetch(port, "GET", path).Header("permissions-policy");
    for (const char* want : {"camera=()", "microphone=()", "geolocation=()", "payment=()", "usb=()",
                             "publickey-credentials-get=(self)", "publickey-credentials-create=(self)"}) {
      EXPECT_NE(policy.find(want), std::string::npos) << path << ": " << want << " in " << policy;
    }
  }
  // Basic credentials skip nothing: a browser resends them on its own.
  auto basic = Fetch(port, "POST", "/api/v1/version", {{"Authorization", "Basic a2V5OnNlY3JldA=="}});
  EXPECT_EQ(basic.status, 403);
  EXPECT_EQ(basic.body, "{\"error\":\"CSRF token mismatch or missing\"}");
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

TEST(ServeE2E, OversizedBodyIsRefusedAndServingGoesOn) {
  uint16_t port = FreePort();
  NqdbProcess p({"serve", "--port", std::to_string(port), "--metrics-port", "0", "--body-limit-mb", "1"});
  ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
  // 2 << 20 is 2097152 bytes, twice the limit of 1 MB set above. The bearer header gets the
  // request past the CSRF check, so a 403 cannot take the place of the 413.
  auto big = Fetch(port, "POST", "/api/v1/version", {{"Authorization", "Bearer x"}}, std::string(2 << 20, 'a'));
  EXPECT_EQ(big.status, 413);
  // A small body must not be refused for its size. No POST route exists here, so the check is for
  // any status but 413.
  auto small = Fetch(port, "POST", "/api/v1/version", {{"Authorization", "Bearer x"}}, std::string(1000, 'a'));
  EXPECT_NE(small.status, 413);
  EXPECT_EQ(Fetch(port, "GET", "/livez").status, 200);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

TEST(ServeE2E, MetricsOnTheApplicationPortAreCompressed) {
  uint16_t port = FreePort();
  NqdbProcess p({"serve", "--port", std::to_string(port), "--metrics-port", "0"});
  ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
  // Fetch this route exactly once: the count line checked below ends in 1, and another GET of it
  // would change that number.
  Fetch(port, "GET", "/api/v1/version");
  Fetch(port, "GET", "/api/v1/nope");  // a 4xx (outside /api/ the front end answers)
  auto r = Fetch(port, "GET", "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-encoding"), "gzip");
  EXPECT_FALSE(r.Has("x-frame-options"));  // registered before the security headers
  std::string text = Gunzip(r.body);
  for (const char* family : {"nq_http_request_duration_seconds", "nq_http_db_queries_per_request",
                             "nq_http_db_duration_seconds"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " histogram\n"), std::string::npos) << family;
  }
  EXPECT_NE(text.find("nq_http_request_duration_seconds_count{method=\"GET\",route=\"/api/v1/version\",status=\"2xx\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("status=\"4xx\""), std::string::npos);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

TEST(ServeE2E, DedicatedMetricsPortAndSwitchOff) {
  uint16_t port = FreePort();
  uint16_t mport = FreePort();
  {
    NqdbProcess p({"serve", "--port", std::to_string(port), "--metrics-port", std::to_string(mport), "--verbose"});
    ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
    // No Accept-Encoding is sent, so the body is searched as plain text, without Gunzip.
    auto m = Fetch(mport, "GET", "/metrics");
    EXPECT_EQ(m.status, 200);
    EXPECT_NE(m.body.find("# TYPE nq_http_request_duration_seconds histogram"), std::string::npos);
    // The services' own families follow.
    for (const char* family : {"nq_graph_read_cache_hits_total counter", "nq_graph_read_cache_misses_total counter",
                               "nq_graph_read_cache_evictions_total counter", "nq_graph_read_cache_bytes gauge"}) {
      EXPECT_NE(m.body.find(std::string("# TYPE ") + family), std::string::npos) << family;
    }
    // The check looks at the body and not the status, because the front end answers paths outside
    // /api/ and may do so with a page of its own.
    EXPECT_EQ(Fetch(port, "GET", "/metrics").body.find("# TYPE"), std::string::npos);  // not on the application
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    EXPECT_NE(p.Stderr().find("[-] metrics: serving /metrics on dedicated port 127.0.0.1:" + std::to_string(mport)),
              std::string::npos);
  }
  {
    // The value is matched without regard to case or surrounding blanks. Port 0 puts the metrics
    // on the application port, as the test before shows, so their absence there is due to the
    // variable.
    NqdbProcess p({"serve", "--port", std::to_string(port), "--metrics-port", "0"}, {{"NQ_METRICS", " OFF "}});
    ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
    EXPECT_EQ(Fetch(port, "GET", "/metrics").body.find("# TYPE"), std::string::npos);  // not on the application
    EXPECT_EQ(p.Stop(SIGTERM), 0);
  }
}

TEST(ServeE2E, SigtermLetsTheOpenRequestFinish) {
  uint16_t port = FreePort();
  // The slow route needs both --test and the variable; the next test shows that the variable alone
  // does not open it.
  NqdbProcess p({"serve", "--test", "--port", std::to_string(port), "--metrics-port", "0"},
                {{"NQDB_E2E_SLOW_ROUTE", "1"}});
  ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
  // launch::async starts the request on its own thread at once. A deferred call would not run
  // until slow.get(), after both signals had been sent.
  auto slow = std::async(std::launch::async, [port] { return Fetch(port, "GET", "/__e2e/slow?ms=1500"); });
  // Gives the request time to reach the server. The signals go out at about 400 and 500 ms of a
  // request that takes 1500, so roughly a second of it is left to finish during the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.Signal(SIGTERM);  // a second signal changes nothing
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow done");
  // Wait and not Stop, since the signals have already been sent: the process must end by itself,
  // with code 0.
  EXPECT_EQ(p.Wait(), 0);
  // The buffered structured log is written out before the process ends.
  EXPECT_NE(p.Stdout().find("/__e2e/slow"), std::string::npos) << p.Stdout();
}

TEST(ServeE2E, SlowRouteExistsOnlyUnderTest) {
  uint16_t port = FreePort();
  NqdbProcess p({"serve", "--port", std::to_string(port), "--metrics-port", "0"}, {{"NQDB_E2E_SLOW_ROUTE", "1"}});
  ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
  EXPECT_NE(Fetch(port, "GET", "/__e2e/slow?ms=1").body, "slow done");  // the front end's page, not the route
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

TEST(ServeE2E, PortInUseExitsWithTheMessage) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port. getsockname then writes
  // the chosen one back into the same structure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // RunNqdb returns the exit code and output of the finished run, so the listening socket must
  // stay open until after this call; closed earlier, the port would be free and the server would
  // start.
  RunResult r = RunNqdb({"serve", "--port", std::to_string(port), "--metrics-port", "0"});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  // The hint proposes the next port up: with 40000 taken, it says --port 40001.
  EXPECT_NE(r.err.find("port " + std::to_string(port) +
                       " is already in use. Another NQDB instance may be running, or another app is using that "
                       "port. Try a different port:  " + NQDB_BINARY + " serve --admin-email <email> --port " +
                       std::to_string(port + 1)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[FATAL]"), std::string::npos);
}

TEST(ServeE2E, TestModeOnAllInterfacesWarnsAndOpensCors) {
  uint16_t port = FreePort();
  NqdbProcess p({"serve", "--test", "--host", "0.0.0.0", "--port", std::to_string(port), "--metrics-port",
                 std::to_string(FreePort())});
  ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
  // Sends neither a token nor a bearer header, so outside test mode this would be a 403.
  auto r = Fetch(port, "POST", "/api/v1/version", {{"Origin", "https://evil.example"}});
  EXPECT_NE(r.status, 403);  // no CSRF check under --test
  EXPECT_EQ(r.Header("access-control-allow-origin"), "https://evil.example");
  EXPECT_FALSE(r.Has("x-frame-options"));
  // Asking for JSON on the application port yields a monitoring object instead of the metrics
  // text, even though a separate metrics port is set.
  auto monitor = Fetch(port, "GET", "/metrics", {{"Accept", "application/json"}});
  EXPECT_EQ(monitor.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(monitor.body).contains("uptime_seconds")) << monitor.body;
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_NE(p.Stderr().find("[!] WARNING: --test is listening on every interface (not loopback)"), std::string::npos)
      << p.Stderr();
}

TEST(ServeE2E, AccessLogMasksOneTimeTokens) {
  uint16_t port = FreePort();
  NqdbProcess p({"serve", "--verbose", "--port", std::to_string(port), "--metrics-port", "0"});
  ASSERT_TRUE(p.WaitReady(port)) << p.Stderr();
  const std::string tok = "5f1e0c2b9a8d7e6f5f1e0c2b9a8d7e6f5f1e0c2b9a8d7e6f5f1e0c2b9a8d7e6f";
  // The X-Request-ID sent here comes back as `requestid` in the log entry, which is how the loop
  // below finds the entry for this request.
  Fetch(port, "GET", "/api/v1/reset-password/" + tok + "/", {{"X-Request-ID", "rid-mask"}});
  // The token also travels in a query string. This request has no id of its own; the search of the
  // whole output covers it.
  Fetch(port, "GET", "/reset-password?token=" + tok);
  Fetch(port, "GET", "/api/v1/version", {{"X-Request-ID", "rid-ok"}});
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  std::string out = p.Stdout();
  EXPECT_EQ(out.find(tok), std::string::npos) << out;
  // Both start false, so a log entry that is missing fails the test just as a wrong one does.
  bool masked = false, success = false;
  for (const auto& e : JsonLines(out)) {
    if (e.value("requestid", "") == "rid-mask") {
      masked = e["url"] == "/api/v1/reset-password/[REDACTED]/";
      EXPECT_EQ(e["message"], "Client error");
      EXPECT_EQ(e["service"], "nq-backend");
    }
    if (e.value("requestid", "") == "rid-ok") success = e["message"] == "Success" && e["status"] == 200;
  }
  EXPECT_TRUE(masked) << out;
  EXPECT_TRUE(success) << out;
}

// The files a local serve writes in its working directory (the top of the
// clone under scripts/run.sh) are all ignored by the clone's .gitignore.
TEST(ServeE2E, FilesOfALocalServeAreIgnoredByGit) {
  uint16_t port = FreePort();
  // mkdtemp needs the six X at the end and overwrites them in place, hence a modifiable string
  // passed through data().
  std::string tmpl = (std::filesystem::temp_directory_path() / "nqdb-e2e-git.XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::copy_file(std::string(NQ_SOURCE_DIR) + "/.gitignore", dir + "/.gitignore");
  // A quiet init prints nothing, and stderr is merged in, so any output is an error and appears in
  // the failure message.
  ASSERT_EQ(ShellOut("git -C " + dir + " init -q 2>&1"), "");
  {
    NqdbProcess p({"serve", "--port", std::to_string(port), "--metrics-port", "0"}, {}, dir);
    ASSERT_TRUE(p.WaitReady(port, std::chrono::seconds(30))) << p.Stderr();
    EXPECT_EQ(p.Stop(SIGTERM), 0);
  }
  // These files must exist for the check below to mean anything: one that was never written would
  // pass for an ignored one.
  for (const char* made : {"nq.db", "errors.log", "identity.pem", "ledger-state"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + made)) << made;
  }
  std::set<std::string> untracked;
  // Lists each untracked file by itself. By default git folds a wholly untracked directory into a
  // single line.
  std::istringstream status(ShellOut("git -C " + dir + " status --porcelain --untracked-files=all"));
  for (std::string line; std::getline(status, line);) untracked.insert(line);
  // Only the ignore file itself and the test's capture of the output.
  EXPECT_EQ(untracked, (std::set<std::string>{"?? .gitignore", "?? stderr.txt", "?? stdout.txt"}));
  std::filesystem::remove_all(dir);
}

// One serve per database: a second one on a database that a live serve holds
// refuses with a message that names the holder; one that finds the holder
// stopping waits for it to let go, then starts.
class ServeLockE2E : public ::testing::TestWithParam<std::string> {};

std::string HostName() {
  // Zero-filled, and the call below is given one byte less than the size, so even a truncated name
  // ends in a null byte.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST_P(ServeLockE2E, SecondServeRefusesThenWaitsForAHolderThatStops) {
  if (!BackendServer::Available(GetParam())) NQ_SKIP_WITHOUT_PG();
  BackendServer first(GetParam());
  ASSERT_TRUE(first.ready()) << first.process().Stderr();
  // The name the server uses for the database in its messages: the file path for SQLite, the
  // database name with host and port for PostgreSQL.
  const std::string what = GetParam() == "sqlite" ? first.process().dir() + "/nq.db"
                                                  : first.database() + " on 127.0.0.1:" + std::getenv("NQ_TEST_PG_PORT");
  {
    const uint16_t port = FreePort();
    NqdbProcess second(first.SameDatabaseArgs(port));
    // The second server has to give up by itself within the minute; nothing here signals it.
    EXPECT_EQ(second.Wait(std::chrono::seconds(60)), 1);
    EXPECT_NE(second.Stderr().find("the database " + what + " is in use by another nqdb serve (pid " +
                                   std::to_string(first.process().pid()) + " on " + HostName() +
                                   "): the system runs as one process per database."),
              std::string::npos)
        << second.Stderr();
    EXPECT_EQ(Fetch(first.port(), "GET", "/livez").status, 200);  // the first serves on
  }
  // The first server must be gone before the test takes its place as holder, or the lock attempt
  // below would fail.
  ASSERT_EQ(first.process().Stop(SIGTERM), 0);

  // A holder that says it is stopping (as a serve does once it is signalled).
  const std::string note = "nqdb serve (stopping) pid 4242 on elsewhere";
  int fd = -1;
  FILE* psql = nullptr;
  if (GetParam() == "sqlite") {
    // Opened without O_CREAT, so the lock file must be left over from the first server. O_CLOEXEC
    // matters because a flock lasts while any copy of the descriptor is open: one inherited by the
    // next server would keep the lock after the close here.
    fd = ::open((first.process().dir() + "/nq.db.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Empties the file first, so that no tail of a longer earlier note remains behind the new one.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_GT(::pwrite(fd, note.data(), note.size(), 0), 0);
  } else {
    psql = ::popen((first.PsqlCommand() + " >/dev/null 2>&1").c_str(), "we");  // not inherited by the serve started next
    ASSERT_NE(psql, nullptr);
    // An advisory lock taken this way belongs to the session and lasts as long as psql keeps
    // running, waiting for more input. The application name carries the note that the lock file
    // carries for SQLite.
    std::fprintf(psql, "SET application_name = '%s';\nSELECT pg_advisory_lock(1852925026, 1936881253);\n",
                 note.c_str());
    // Without the flush the statements could stay in the stdio buffer and the lock would not be
    // taken.
    std::fflush(psql);
    // psql works on its own time, so this polls until the lock is granted to the session with that
    // name. Starting the next server earlier could let it get the lock first.
    ASSERT_TRUE(Eventually([&] {
      return first.Sql("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE l.locktype = "
                       "'advisory' AND l.granted AND l.objid = 1936881253 AND a.application_name = '" + note + "'") ==
             "1";
    }));
  }
  const uint16_t port = FreePort();
  NqdbProcess next(first.SameDatabaseArgs(port));
  const bool waits = Eventually([&] {
    return next.Stderr().find("waiting for the other nqdb serve (pid 4242 on elsewhere) to let go of the database " +
                              what) != std::string::npos;
  });
  EXPECT_TRUE(waits) << next.Stderr();
  if (!waits) next.Stop(SIGKILL);  // it may hold the lock psql waits for
  // While it waits it must not serve; only after the holder lets go below is it expected to become
  // ready.
  EXPECT_NE(Fetch(port, "GET", "/livez").status, 200);
  // Closing the only descriptor releases the flock. The two handles start as -1 and null, so just
  // the holder for the current backend is closed.
  if (fd >= 0) ::close(fd);
  if (psql) ::pclose(psql);  // psql ends with its input: its session lets go
  ASSERT_TRUE(next.WaitReady(port, std::chrono::seconds(30))) << next.Stderr();
  EXPECT_EQ(next.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServeLockE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
