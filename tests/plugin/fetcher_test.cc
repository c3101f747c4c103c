// The guarded fetcher against a loopback server: methods, schemes, the
// placeholders, the body cut, the masked secret, redirects followed hop by
// hop, the address guard on every hop, and no proxy taken from the
// environment.
#include "plugin/fetcher.h"

#include "core/address_guard.h"
#include "http/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace nq::plugin {
namespace {

using nlohmann::json;

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Use([this](http::Ctx& c) -> Error {
      std::string p(c.Path());
      // 6 MiB is 6291456 bytes, 1 MiB more than the 5242880 the default limit lets through, so the
      // cut shows in the size.
      if (p == "/big") return c.SendString(std::string(6 * 1024 * 1024, 'x'));
      if (p == "/slow") {  // past the fetcher's own limit, unless released
        // Waits at most 400 x 50 ms = 20 s, and notices release_ within one 50 ms step, so a
        // released handler does not hold up the 5 s shutdown.
        for (int i = 0; i < 400 && !release_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return c.SendString("late");
      }
      if (p == "/missing") return c.JSON(404, json{{"error", "no"}});
      if (p.starts_with("/hop/")) {
        // /hop/N costs N+1 redirects: /hop/2 goes to /hop/1, /hop/0, then /echo. The rest of the
        // path must be digits, since std::stoi throws otherwise.
        int n = std::stoi(p.substr(5));
        return n == 0 ? c.Redirect("/echo", 302) : c.Redirect("/hop/" + std::to_string(n - 1), 302);
      }
      if (p == "/to-other") return c.Redirect(std::string(c.Query("to")), 307);
      json h = json::object();
      // Only these four headers are echoed, and absent ones are left out, so a test can compare
      // the whole object without tripping over Host or User-Agent.
      for (const char* k : {"Authorization", "X-Key", "Content-Type", "X-Plain"}) {
        if (auto v = c.Get(k); !v.empty()) h[k] = std::string(v);
      }
      return c.JSON(json{{"method", std::string(c.Method())}, {"url", std::string(c.OriginalURL())},
                         {"body", std::string(c.Body())}, {"headers", h}});
    });
    // Port 0 has the system pick a free port, which is why base_ is built last. An Error is true
    // when something failed, hence ASSERT_FALSE.
    ASSERT_FALSE(app_.Bind("127.0.0.1", 0));
    ASSERT_FALSE(app_.Start());
    base_ = "http://127.0.0.1:" + std::to_string(app_.Port());
  }
  void TearDown() override { app_.Shutdown(std::chrono::seconds(5)); }

  GuardedFetcher Make(FetcherOptions o = {}) {
    // Empty fields are filled in here, so a test that needs no endpoint has to construct
    // GuardedFetcher itself.
    if (o.secret.empty()) o.secret = "s3cr3t";
    // The extra slashes are deliberate input: the server must still see "/api?k=s3cr3t" for
    // "$ENDPOINT/api?k=$SECRET", so the fetcher has to trim them.
    if (o.endpoint.empty()) o.endpoint = base_ + "//";
    return GuardedFetcher(std::move(o));
  }
  json Echo(const Result<HTTPResponse>& r) {
    // EXPECT rather than ASSERT, because ASSERT needs a void function. A failed fetch yields a
    // null json instead of parsing a body that is not there.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? json::parse(r.value().body) : json();
  }

  // Atomic because a server thread polls it while the test thread sets it. Declared before app_,
  // so it is destroyed after the server whose handler reads it.
  std::atomic<bool> release_{false};
  http::App app_;
  std::string base_;
};

// The fetcher's stop (the server's shutdown) ends a fetch in progress.
TEST_F(FetcherTest, TheStopEndsAFetchInProgress) {
  auto [stop, cancel] = WithCancel(Context::Background());
  FetcherOptions o;
  o.stop = stop;
  auto f = Make(o);
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  HTTPRequest req;
  req.method = "GET";
  req.url = base_ + "/slow";
  auto r = f.Fetch(req);
  stopper.join();
  // Set only once Fetch has returned, so the "late" answer cannot be what ended the fetch; it then
  // frees the handler before TearDown.
  release_ = true;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos) << r.error().Message();
}

TEST_F(FetcherTest, MethodsAndSchemes) {
  auto f = Make();
  struct Case {
    const char* method;
    const char* url;
    const char* want;  // the method the server saw, or the error
  } cases[] = {
      {" post ", "$ENDPOINT/echo", "POST"},
      {"", "$ENDPOINT/echo", "GET"},
      {"get", "$ENDPOINT/echo", "GET"},
      {"PUT", "$ENDPOINT/echo", "error: method \"PUT\" not allowed"},
      {"DELETE", "$ENDPOINT/echo", "error: method \"DELETE\" not allowed"},
      {"GET", "HTTP://127.0.0.1/", "error: only http/https URLs are allowed"},
      {"GET", "file:///etc/passwd", "error: only http/https URLs are allowed"},
      {"GET", "", "error: only http/https URLs are allowed"},
  };
  for (const auto& c : cases) {
    auto r = f.Fetch({c.method, c.url, {}, "", nullptr});
    std::string got = r.ok() ? json::parse(r.value().body)["method"].get<std::string>() : "error: " + r.error().Message();
    EXPECT_EQ(got, c.want) << c.method << " " << c.url;
  }
  // With no endpoint configured, "$ENDPOINT/echo" cannot turn into an http URL, so it fails the
  // scheme check before any connection.
  GuardedFetcher no_endpoint(FetcherOptions{});
  EXPECT_EQ(no_endpoint.Fetch({"GET", "$ENDPOINT/echo", {}, "", nullptr}).error().Message(),
            "only http/https URLs are allowed");
  auto head = f.Fetch({"HEAD", "$ENDPOINT/echo", {}, "", nullptr});
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().body, "");
}

TEST_F(FetcherTest, PlaceholdersGoIntoURLHeadersAndFieldsOnly) {
  auto f = Make();
  json e = Echo(f.Fetch({"POST", "$ENDPOINT/api?k=$SECRET", {{"x-key", "Key $SECRET"}, {"content-type", "text/plain"}},
                         "body $SECRET", nullptr}));
  EXPECT_EQ(e["url"], "/api?k=s3cr3t");
  EXPECT_EQ(e["headers"]["X-Key"], "Key s3cr3t");
  EXPECT_EQ(e["headers"]["Content-Type"], "text/plain");
  // The raw body goes out literally, so a plug-in that needs the secret in a form has to use a
  // multipart field, as below.
  EXPECT_EQ(e["body"], "body $SECRET");

  // The members are the fields, the file's field name, its file name and its bytes. An empty field
  // name means no file part, hence no "filename=" in the body. Fetch gets only a pointer, so the
  // struct must live through the call.
  MultipartBody m{{{"token", "$SECRET"}}, "", "", ""};
  json mp = Echo(f.Fetch({"POST", "$ENDPOINT/echo", {}, "", &m}));
  EXPECT_NE(mp["body"].get<std::string>().find("\r\n\r\ns3cr3t\r\n"), std::string::npos);
  EXPECT_EQ(mp["body"].get<std::string>().find("filename="), std::string::npos);
  EXPECT_TRUE(mp["headers"]["Content-Type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  // The file name is left empty here, and the fetcher puts "sample.bin" in its place.
  MultipartBody file{{}, "file", "", "BYTES"};
  json fp = Echo(f.Fetch({"POST", "$ENDPOINT/echo", {}, "", &file}));
  EXPECT_NE(fp["body"].get<std::string>().find("name=\"file\"; filename=\"sample.bin\""), std::string::npos);
  EXPECT_NE(fp["body"].get<std::string>().find("BYTES"), std::string::npos);
}

TEST_F(FetcherTest, BodyCutAtTheLimitAndStatusesAreAnswers) {
  auto f = Make();
  auto big = f.Fetch({"GET", "$ENDPOINT/big", {}, "", nullptr});
  ASSERT_TRUE(big.ok()) << big.error().Message();
  // The limit is 5 x 1024 x 1024, and reaching it is no error: the caller gets the first bytes and
  // an ok result.
  EXPECT_EQ(big.value().body.size(), 5242880u);
  FetcherOptions small;
  small.max_body_bytes = 10;
  auto s = Make(small).Fetch({"GET", "$ENDPOINT/big", {}, "", nullptr});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().body, std::string(10, 'x'));
  auto missing = f.Fetch({"GET", "$ENDPOINT/missing", {}, "", nullptr});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value().status, 404);
}

TEST_F(FetcherTest, TransportErrorsMaskTheSecret) {
  FetcherOptions o;
  o.secret = "s3cr3t";
  GuardedFetcher f(o);
  // Port 1 is expected to have no listener, so the connection fails and the error quotes the URL
  // with the secret already filled in.
  auto r = f.Fetch({"GET", "http://127.0.0.1:1/x?key=$SECRET", {}, "", nullptr});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().find("s3cr3t"), std::string::npos) << r.error().Message();
  // Without this check the one above would also pass for a message that left the URL out; the
  // secret must be turned back into its placeholder.
  EXPECT_NE(r.error().Message().find("key=$SECRET"), std::string::npos) << r.error().Message();
}

TEST_F(FetcherTest, RedirectsFollowedAndBounded) {
  auto f = Make();
  // /hop/9 takes nine redirects down to /hop/0 and a tenth to /echo, exactly the allowance.
  // /hop/10 needs an eleventh and fails.
  json e = Echo(f.Fetch({"GET", "$ENDPOINT/hop/9", {{"Authorization", "Bearer $SECRET"}}, "", nullptr}));
  EXPECT_EQ(e["url"], "/echo");
  EXPECT_EQ(e["headers"]["Authorization"], "Bearer s3cr3t");  // same host: kept
  auto r = f.Fetch({"GET", "$ENDPOINT/hop/10", {}, "", nullptr});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("stopped after 10 redirects"), std::string::npos) << r.error().Message();

  // To another host (localhost names the same server): the secret's headers stay behind.
  std::string other = "http://localhost:" + std::to_string(app_.Port()) + "/echo";
  json moved = Echo(f.Fetch({"GET", "$ENDPOINT/to-other?to=" + other,
                             {{"X-Key", "$SECRET"}, {"X-Plain", "p"}, {"Authorization", "Bearer $SECRET"}}, "", nullptr}));
  // X-Key is dropped for carrying $SECRET although its name is not a standard credential header,
  // while X-Plain travels on.
  EXPECT_EQ(moved["headers"], json({{"X-Plain", "p"}}));
  auto ftp = f.Fetch({"GET", "$ENDPOINT/to-other?to=ftp://x/", {}, "", nullptr});
  EXPECT_EQ(ftp.error().Message(), "only http/https URLs are allowed");
}

TEST_F(FetcherTest, AllowlistOnEveryHop) {
  struct Case {
    const char* url;
    bool pass;
  } cases[] = {
      {"https://api.Example.com:8443/x", true}, {"https://example.com", true}, {"https://notexample.com/", false},
      {"https://example.com.evil.net/", false}, {"https://user@example.com/", false}, {"https://a.b.example.com?q", true},
  };
  // An entry matches the host itself or a subdomain at a dot, ignoring case and port, so
  // "notexample.com" fails. A URL with user info is refused even when its host is on the list.
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.url, {"EXAMPLE.com"}), c.pass) << c.url;
  FetcherOptions o;
  o.allow_hosts = {"127.0.0.1"};
  auto f = Make(o);
  EXPECT_TRUE(f.Fetch({"GET", "$ENDPOINT/echo", {}, "", nullptr}).ok());
  std::string other = "http://localhost:" + std::to_string(app_.Port()) + "/echo";
  EXPECT_EQ(f.Fetch({"GET", "$ENDPOINT/to-other?to=" + other, {}, "", nullptr}).error().Message(), "host not in allowlist");
  EXPECT_EQ(f.Fetch({"GET", other, {}, "", nullptr}).error().Message(), "host not in allowlist");
}

TEST_F(FetcherTest, GuardJudgesTheResolvedAddressOnEveryHopWithoutAProxy) {
  FetcherOptions o;
  std::vector<std::string> judged;
  o.address_guard = [&judged](std::string_view host, std::string_view ip) -> Error {
    judged.emplace_back(std::string(host) + "=" + std::string(ip));
    if (host == "localhost") return Errorf("{} is a loopback address", ip);
    return Error();
  };
  ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9/", 1);
  auto f = Make(o);
  EXPECT_TRUE(f.Fetch({"GET", "$ENDPOINT/echo", {}, "", nullptr}).ok());
  std::string other = "http://localhost:" + std::to_string(app_.Port()) + "/echo";
  auto r = f.Fetch({"GET", "$ENDPOINT/to-other?to=" + other, {}, "", nullptr});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // The proxy variables are unset before this line because ASSERT returns early and would leave
  // them set for later tests.
  ASSERT_FALSE(r.ok());
  ASSERT_GE(judged.size(), 2u);
  EXPECT_EQ(judged[0], "127.0.0.1=127.0.0.1");
  EXPECT_TRUE(judged.back().starts_with("localhost=")) << judged.back();
  const std::string ip = judged.back().substr(judged.back().find('=') + 1);
  EXPECT_NE(r.error().Message().find("ssrf guard: refusing to connect to " + ip), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("loopback"), std::string::npos) << "the guard's reason stays in the log";
}

// The shared address guard as the plug-ins get it: its refusal reaches the
// plug-in in the fetcher's own words.
TEST_F(FetcherTest, RealGuardRefusalsReadAsTheFetchersOwn) {
  FetcherOptions o;
  o.address_guard = net::MakeAddressGuard({});
  auto f = Make(o);
  auto r = f.Fetch({"GET", "$ENDPOINT/echo", {}, "", nullptr});
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().Message();
  // Only the ending is compared, which leaves room for whatever the transport puts in front.
  EXPECT_TRUE(m.ends_with("ssrf guard: refusing to connect to 127.0.0.1")) << m;
  EXPECT_EQ(m.find("outbound-allow-cidrs"), std::string::npos) << m;
}

}  // namespace
}  // namespace nq::plugin
