// The first-party proxies against the real nqdb on each database: the
// analytics script and events to a fake analytics host, and the marketplace
// paths to a fake central marketplace that echoes what it receives.
#include "e2e_session.h"
#include "support/fake_upstream.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;
using testsupport::FakeUpstream;
using testsupport::RecordedHeader;

class ProxiesE2E : public BackendTest {
 protected:
  void Start(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "--test");
    s_ = std::make_unique<BackendServer>(GetParam(), flags);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
  }
  std::unique_ptr<BackendServer> s_;
};

TEST_P(ProxiesE2E, AnalyticsScriptAndEventsReachTheAnalyticsHost) {
  FakeUpstream up("analytics");
  ASSERT_TRUE(up.ready());
  ASSERT_NO_FATAL_FAILURE(Start({"--analytics-domain=nq.example", "--analytics-host=" + up.URL() + "/"}));

  // The query stays behind; the script and its caching headers come back.
  probe::Reply js = s_->Do("GET", "/js/script.js?v=2", {{"User-Agent", "UA/2"}, {"Cookie", "secret=1"}});
  ASSERT_EQ(js.status, 200) << js.body;
  EXPECT_NE(js.body.find("plausible"), std::string::npos);
  EXPECT_EQ(js.Header("cache-control"), "public, max-age=86400");
  EXPECT_EQ(js.Header("content-type"), "application/javascript");
  json seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/js/script.js");
  EXPECT_EQ(seen[0]["query"], "");
  EXPECT_EQ(RecordedHeader(seen[0], "User-Agent"), "UA/2");
  EXPECT_EQ(RecordedHeader(seen[0], "Cookie"), "");

  // An unknown script is the host's own 404.
  probe::Reply unknown = s_->Do("GET", "/js/nope.js");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Not found");

  // Hop-by-hop headers and cookies stay behind; a body already compressed is
  // relayed as it came.
  up.Respond({{"path", "/js/script.gz.js"},
              {"status", 200},
              {"body", "console.log(1);"},
              {"gzip", true},
              {"headers", {{"Keep-Alive", "timeout=5"}, {"X-Upstream", "yes"}, {"Set-Cookie", "track=1"},
                           {"Content-Type", "text/javascript"}}}});
  probe::Reply gz = s_->Do("GET", "/js/script.gz.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
  EXPECT_EQ(gz.Header("x-upstream"), "yes");
  EXPECT_FALSE(gz.Has("keep-alive"));
  EXPECT_FALSE(gz.Has("set-cookie"));
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);  // gzip's own magic, once
  up.Respond({{"path", "/js/chunked.js"}, {"status", 200}, {"body", "x"}, {"chunked", true},
              {"headers", {{"Connection", "keep-alive"}}}});
  probe::Reply chunked = s_->Do("GET", "/js/chunked.js");
  EXPECT_EQ(chunked.body, "x");
  EXPECT_NE(chunked.Header("connection"), "keep-alive");

  // Redirects are followed on the analytics host only.
  up.Respond({{"path", "/js/old.js"}, {"status", 302}, {"headers", {{"Location", "/js/script.js"}}}});
  probe::Reply moved = s_->Do("GET", "/js/old.js");
  EXPECT_EQ(moved.status, 200);
  EXPECT_NE(moved.body.find("plausible"), std::string::npos);
  up.Respond({{"path", "/js/away.js"}, {"status", 302}, {"headers", {{"Location", "http://elsewhere.invalid/x.js"}}}});
  probe::Reply away = s_->Do("GET", "/js/away.js");
  EXPECT_EQ(away.status, 302);
  EXPECT_EQ(away.Header("location"), "http://elsewhere.invalid/x.js");

  // Dot segments and encoded slashes are not forwarded.
  const size_t before = up.Requests().size();
  for (const std::string path : {"/js/%2e%2e/admin", "/js/a%2Fb.js", "/js/./x.js", "/js/../x.js"}) {
    EXPECT_EQ(s_->Do("GET", path).status, 404) << path;
  }
  EXPECT_EQ(up.Requests().size(), before);

  // Events: the client's address appended to a forwarded chain, and alone
  // without one.
  probe::Reply ev = s_->Do("POST", "/api/event", {{"Content-Type", "text/plain"}, {"X-Forwarded-For", "203.0.113.7"}},
                           R"({"n":"pageview"})");
  EXPECT_EQ(ev.status, 202) << ev.body;
  EXPECT_EQ(ev.body, "ok");
  ASSERT_EQ(s_->Do("POST", "/api/event", {{"Content-Type", "text/plain"}}, "{}").status, 202);
  seen = up.Requests();
  const json first = seen[seen.size() - 2], second = seen[seen.size() - 1];
  EXPECT_EQ(first["body"], R"({"n":"pageview"})");
  EXPECT_EQ(RecordedHeader(first, "X-Forwarded-For"), "203.0.113.7, 127.0.0.1");
  EXPECT_EQ(RecordedHeader(first, "X-Real-IP"), "127.0.0.1");
  EXPECT_EQ(RecordedHeader(first, "Content-Type"), "text/plain");
  EXPECT_EQ(RecordedHeader(second, "X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(s_->Do("POST", "/api/event", {{"Content-Type", "text/plain"}}, std::string((64 << 10) + 1, 'e')).status,
            413);

  // A host that does not answer within 10 s.
  up.Respond({{"path", "/js/script.js"}, {"hold", true}, {"status", 200}, {"headers", {{"X-Late", "1"}}}});
  probe::Reply slow = s_->Do("GET", "/js/script.js");
  up.Release();
  EXPECT_EQ(slow.status, 502);
  EXPECT_EQ(slow.body, "plausible unreachable");
  EXPECT_FALSE(slow.Has("x-late"));
  EXPECT_TRUE(Eventually([&] {
    return s_->process().Stdout().find("plausibleproxy: script fetch failed") != std::string::npos;
  })) << s_->process().Stdout();
}

TEST_P(ProxiesE2E, AnalyticsAnswerCutShortAfterItsHead) {
  FakeUpstream up("analytics");
  ASSERT_TRUE(up.ready());
  ASSERT_NO_FATAL_FAILURE(Start({"--analytics-domain=nq.example", "--analytics-host=" + up.URL()}));
  // A script whose body breaks off: the host was reached, its body was not
  // read; its headers stay, the body is ours.
  for (const bool chunked : {false, true}) {
    up.Respond({{"path", "/js/cut.js"}, {"status", 200}, {"size", 8192}, {"cut", true}, {"chunked", chunked},
                {"headers", {{"X-Upstream", "yes"}, {"Content-Type", "application/javascript"}}}});
    probe::Reply cut = s_->Do("GET", "/js/cut.js");
    EXPECT_EQ(cut.status, 502) << chunked;
    EXPECT_EQ(cut.body, "plausible script proxy: read body") << chunked;
    EXPECT_EQ(cut.Header("x-upstream"), "yes") << chunked;
    EXPECT_EQ(cut.Header("content-type"), "text/plain; charset=utf-8") << chunked;
  }
  // An event's answer cut short goes back with its status and what came.
  up.Respond({{"method", "POST"}, {"path", "/api/event"}, {"status", 202}, {"body", "accepted-and-more"},
              {"cut", true}, {"headers", {{"Content-Type", "text/plain"}}}});
  probe::Reply ev = s_->Do("POST", "/api/event", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(ev.status, 202) << ev.body;
  EXPECT_EQ(ev.body, "accepted");
  const std::string out = s_->process().Stdout();
  EXPECT_EQ(out.find("plausibleproxy: script fetch failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("plausibleproxy: event POST failed"), std::string::npos) << out;
}

TEST_P(ProxiesE2E, NoAnalyticsProxyWithoutADomain) {
  FakeUpstream up("analytics");
  ASSERT_TRUE(up.ready());
  // The host alone (it has a build default) mounts nothing.
  ASSERT_NO_FATAL_FAILURE(Start({"--analytics-host=" + up.URL()}));
  EXPECT_EQ(s_->Do("GET", "/js/script.js").body.find("plausible"), std::string::npos);
  EXPECT_NE(s_->Do("POST", "/api/event", {{"Content-Type", "text/plain"}}, "{}").status, 202);
  EXPECT_TRUE(up.Requests().empty());
}

class MarketplaceE2E : public ProxiesE2E {
 protected:
  // Starts with `marketplace_url` stored in the platform configuration.
  // The browser-visible port of the public address gives the session cookie
  // a name of its own ("sessionid_8181").
  void StartWithMarketplace(const std::string& url, std::vector<std::string> flags = {}) {
    flags.push_back("--public-url=http://127.0.0.1:8181");
    ASSERT_NO_FATAL_FAILURE(Start(flags));
    s_->Sql("UPDATE platform_configs SET marketplace_url = '" + url + "'");
    ASSERT_TRUE(s_->Restart()) << s_->process().Stderr();
  }
};

TEST_P(MarketplaceE2E, ForwardsTheMarketplacePathsWithTheCallersSession) {
  FakeUpstream market("marketplace");
  ASSERT_TRUE(market.ready());
  ASSERT_NO_FATAL_FAILURE(StartWithMarketplace(market.URL() + "/"));
  // The session cookie under this installation's own name ("sessionid" and a port).
  probe::Reply in = LogIn(*s_);
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string sid = json::parse(in.body)["sessionid"];
  std::string cookie;
  for (const auto& [name, value] : in.headers) {
    if (name == "set-cookie" && value.starts_with("sessionid") && value.find(sid) != std::string::npos) {
      cookie = value.substr(0, value.find('='));
    }
  }
  ASSERT_NE(cookie, "sessionid") << "the test needs a port-suffixed cookie name";
  ASSERT_FALSE(cookie.empty());

  probe::Reply r = s_->Do("GET", "/api/v1/bounty/?page=2",
                          {{"Cookie", cookie + "=" + sid + "; other=1"}, {"User-Agent", "UA"},
                           {"X-Forwarded-For", "203.0.113.7"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("x-market"), "central");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  json echo = json::parse(r.body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/api/v1/bounty/");
  EXPECT_EQ(echo["query"], "page=2");
  int cookies = 0;
  EXPECT_EQ(RecordedHeader(echo, "Cookie", &cookies), "sessionid=" + sid);
  EXPECT_EQ(cookies, 1);
  EXPECT_EQ(RecordedHeader(echo, "Content-Type"), "application/json");
  EXPECT_EQ(RecordedHeader(echo, "Accept"), "application/json");
  EXPECT_EQ(RecordedHeader(echo, "X-Forwarded-For"), "");
  EXPECT_EQ(RecordedHeader(echo, "Authorization"), "");
  EXPECT_EQ(RecordedHeader(echo, "sessionid"), "");

  // Every method and body as sent, on each prefix.
  const probe::Headers session = SessionHeaders(sid);
  probe::Reply patch = s_->Do("PATCH", "/api/v1/submission/abc/review", session, R"({"score":3})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  echo = json::parse(patch.body);
  EXPECT_EQ(echo["method"], "PATCH");
  EXPECT_EQ(echo["path"], "/api/v1/submission/abc/review");
  EXPECT_EQ(echo["body"], R"({"score":3})");
  EXPECT_EQ(RecordedHeader(echo, "Cookie"), "");  // the header form of the session is not a cookie
  EXPECT_EQ(json::parse(s_->Do("GET", "/api/v1/billing/balance/", session).body)["path"], "/api/v1/billing/balance/");

  // An API key: its Authorization goes along; a read-only key cannot write.
  probe::Reply key = s_->Do("POST", "/api/v1/auth/api-keys/", session, R"({"name":"ro","scopes":["graph:read"]})");
  ASSERT_EQ(key.status, 201) << key.body;
  const json k = json::parse(key.body);
  const std::string basic =
      "Basic " + probe::Base64(k["key_id"].get<std::string>() + ":" + k["secret"].get<std::string>());
  echo = json::parse(s_->Do("GET", "/api/v1/bounty/", {{"Authorization", basic}}).body);
  EXPECT_EQ(RecordedHeader(echo, "Authorization"), basic);
  probe::Reply write = s_->Do("POST", "/api/v1/bounty/", {{"Authorization", basic}}, "{}");
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(ErrorText(write), "missing required scope: graph:write");

  // The central server's refusal is relayed with its headers and body.
  market.Respond({{"path", "/api/v1/billing/transactions/"}, {"status", 401}, {"body", R"({"error":"who?"})"},
                  {"headers", {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Bearer"}}}});
  probe::Reply denied = s_->Do("GET", "/api/v1/billing/transactions/", session);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, R"({"error":"who?"})");
  EXPECT_EQ(denied.Header("www-authenticate"), "Bearer");
  EXPECT_TRUE(Eventually([&] {
    return s_->process().Stdout().find("proxy request completed") != std::string::npos;
  })) << s_->process().Stdout();

  // A central server that does not answer within 30 s.
  market.Respond({{"path", "/api/v1/bounty/slow/"}, {"hold", true}, {"status", 200}});
  probe::Reply slow = probe::Fetch(s_->port(), "GET", "/api/v1/bounty/slow/", session, "", std::chrono::seconds(60));
  market.Release();
  EXPECT_EQ(slow.status, 502);
  EXPECT_EQ(slow.body, json({{"error", "marketplace service is currently unreachable"}}).dump());
}

TEST_P(MarketplaceE2E, CallsThatLeaveTheMarketplacePathsAreNotForwarded) {
  FakeUpstream market("marketplace");
  ASSERT_TRUE(market.ready());
  ASSERT_NO_FATAL_FAILURE(StartWithMarketplace(market.URL()));
  const probe::Headers session = SignIn(*s_);
  // Each target goes out as written: dots and separators in every spelling.
  for (const std::string target :
       {"/api/v1/bounty/../../../x", "/api/v1/bounty/%2e%2e/%2e%2e/admin/users/", "/api/v1/submission/..%2f..%2fadmin/",
        "/api/v1/billing/..%5C..%5Cx", "/api/v1/bounty/..\\..\\x", "/api/v1/bounty/.%2E/", "/api/v1/bounty//../../x"}) {
    probe::Reply r = s_->Do("GET", target, session);
    EXPECT_EQ(r.status, 404) << target << ": " << r.body;
  }
  EXPECT_TRUE(market.Requests().empty()) << market.Requests().dump();
  // A path that resolves to one of the marketplace's goes there resolved,
  // with its query.
  probe::Reply in = s_->Do("GET", "/api/v1/billing/%2e%2e/bounty//x/./y/../z/?q=1", session);
  ASSERT_EQ(in.status, 200) << in.body;
  const json echo = json::parse(in.body);
  EXPECT_EQ(echo["path"], "/api/v1/bounty/x/z/");
  EXPECT_EQ(echo["query"], "q=1");
}

TEST_P(MarketplaceE2E, AnswerCutShortAfterItsHeadIsAFailedRead) {
  FakeUpstream market("marketplace");
  ASSERT_TRUE(market.ready());
  ASSERT_NO_FATAL_FAILURE(StartWithMarketplace(market.URL()));
  const probe::Headers session = SignIn(*s_);
  for (const bool chunked : {false, true}) {
    market.Respond({{"path", "/api/v1/bounty/cut/"}, {"status", 200}, {"size", 8192}, {"cut", true},
                    {"chunked", chunked}, {"headers", {{"X-Market", "cut"}, {"Content-Type", "application/zip"}}}});
    probe::Reply cut = s_->Do("GET", "/api/v1/bounty/cut/", session);
    EXPECT_EQ(cut.status, 502) << chunked;
    EXPECT_EQ(cut.body, json({{"error", "marketplace proxy: failed to read response"}}).dump()) << chunked;
    EXPECT_EQ(cut.Header("x-market"), "cut") << chunked;
    EXPECT_EQ(cut.Header("content-type"), "application/json") << chunked;
  }
  const std::string out = s_->process().Stdout();
  EXPECT_EQ(out.find("proxy: marketplace unreachable"), std::string::npos) << out;
}

TEST_P(MarketplaceE2E, ArtifactsPassAtTheSizesTheLocalRoutesTake) {
  FakeUpstream market("marketplace");
  ASSERT_TRUE(market.ready());
  ASSERT_NO_FATAL_FAILURE(StartWithMarketplace(market.URL(), {"--body-limit-mb=4"}));
  const probe::Headers session = SignIn(*s_);
  const std::string artifact = "/api/v1/bounty/0b7e5d7c-3f0a-4b5e-9c1d-2a6f8e4b7c90/artifact/";
  // An upload past the ordinary 1 MiB and within the server's limit goes on
  // whole; past the limit it is refused as the local route refuses it.
  const std::string upload(2u << 20, 'z');
  probe::Reply sent = s_->Do("POST", artifact, session, upload);
  ASSERT_EQ(sent.status, 200) << sent.body.substr(0, 200);
  EXPECT_EQ(json::parse(sent.body)["body_bytes"], upload.size());
  EXPECT_EQ(s_->Do("POST", artifact, session, std::string((4u << 20) + 1, 'z')).status, 413);
  // Every other call keeps the ordinary limit.
  EXPECT_EQ(s_->Do("POST", "/api/v1/bounty/", session, upload).status, 413);
  EXPECT_EQ(market.Requests().size(), 1u);
  // An artifact's download may be larger than any other answer.
  market.Respond({{"path", artifact + "download/"}, {"status", 200}, {"size", 17u << 20},
                  {"headers", {{"Content-Type", "application/zip"}}}});
  probe::Reply down = s_->Do("GET", artifact + "download/", session);
  EXPECT_EQ(down.status, 200) << down.body.substr(0, 200);
  EXPECT_EQ(down.body.size(), 17u << 20);
  EXPECT_EQ(down.Header("content-type"), "application/zip");
}

TEST_P(MarketplaceE2E, ACallerThatLeavesIsNoServerError) {
  FakeUpstream market("marketplace");
  ASSERT_TRUE(market.ready());
  ASSERT_NO_FATAL_FAILURE(StartWithMarketplace(market.URL()));
  const std::string sid = SessionId(*s_);
  market.Respond({{"path", "/api/v1/bounty/held/"}, {"hold", true}, {"status", 200}});
  // The caller gives up while the central server has not answered.
  const int fd = probe::Connect(s_->port(), std::chrono::seconds(5));
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/v1/bounty/held/ HTTP/1.1\r\nHost: 127.0.0.1\r\nsessionid: " + sid + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(Eventually([&] { return market.Requests().size() == 1; }));
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return s_->process().Stdout().find("Request cancelled") != std::string::npos; }))
      << s_->process().Stdout();
  market.Release();
  EXPECT_EQ(s_->process().Stdout().find("Server error"), std::string::npos) << s_->process().Stdout();
  probe::Reply errors = s_->Do("GET", "/api/v1/feedback/recent-errors/", SessionHeaders(sid));
  ASSERT_EQ(errors.status, 200) << errors.body;
  const json ring = json::parse(errors.body);
  for (const json& e : ring["entries"]) {
    EXPECT_EQ(e["message"].get<std::string>().find("/api/v1/bounty/held/"), std::string::npos) << e.dump();
  }
}

TEST_P(MarketplaceE2E, NoProxyWithoutTheSettingAndNoPlainAddressOutsideLoopback) {
  FakeUpstream market("marketplace");
  ASSERT_TRUE(market.ready());
  ASSERT_NO_FATAL_FAILURE(Start({}));
  // Without the setting the local bounty routes answer; nothing reaches the market.
  probe::Reply local = s_->Do("GET", "/api/v1/bounty/", SignIn(*s_));
  EXPECT_EQ(local.status, 200) << local.body;
  EXPECT_TRUE(market.Requests().empty());
  // Credentials would travel in the clear: the start stops and says why.
  s_->Sql("UPDATE platform_configs SET marketplace_url = 'http://market.example.com'");
  EXPECT_FALSE(s_->Restart());
  EXPECT_TRUE(Eventually([&] {
    return s_->process().Stderr().find("is not an https:// address") != std::string::npos;
  })) << s_->process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Backends, ProxiesE2E, ::testing::Values("sqlite", "postgres"));
INSTANTIATE_TEST_SUITE_P(Backends, MarketplaceE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
