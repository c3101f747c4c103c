// The generic filters of the middleware chain.
#include "http/filters.h"
#include "test_server.h"

#include <zlib.h>

#include <mutex>

namespace nq::http::testing {
namespace {

// Unpacks a whole body in one call. The 1 MiB output buffer is the upper limit: a larger,
// truncated or damaged stream does not end with Z_STREAM_END and gives "<corrupt>", whose 9 bytes
// then fail the size check of the compression test.
std::string Inflate(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 32);  // gzip or zlib, detected
  std::string out(1 << 20, '\0');
  // By default zlib declares next_in without const, although inflate does not write to its input;
  // hence the cast.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // total_out is the number of bytes really written; without the cut, the zero filling of the
  // buffer would count as body.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

std::string CookieValue(const Reply& r, const std::string& name) {
  // A reply may carry several Set-Cookie headers, so the whole range is searched.
  auto [first, last] = r.headers.equal_range("set-cookie");
  for (auto it = first; it != last; ++it) {
    // The name is matched together with its "=" at the start of the header, so csrf_token does not
    // match csrf_token_8181. From "csrf_token_8181=abc; Path=/" the value is "abc".
    if (it->second.rfind(name + "=", 0) == 0) {
      std::string v = it->second.substr(name.size() + 1);
      return v.substr(0, v.find(';'));
    }
  }
  // Differs from an empty value, so a test can tell a cookie that was cleared from one that was
  // not sent.
  return "<none>";
}

class FiltersTest : public ServerTest {
 protected:
  // Guards panics and messages, which on_panic fills from the server's side while the test reads
  // them on its own thread.
  std::mutex mu;
  std::vector<PanicReport> panics;
  std::vector<std::string> messages;

  // The chain as the server mounts it, then a few routes.
  void Mount(bool test_mode, std::string deployment = "local", int port = 8181) {
    ChainOptions o;
    o.test_mode = test_mode;
    o.deployment = std::move(deployment);
    o.port = port;
    o.csrf_cookie = "csrf_token_8181";
    o.on_panic = [this](std::string_view msg, const PanicReport& p) {
      std::lock_guard lk(mu);
      messages.emplace_back(msg);
      panics.push_back(p);
    };
    o.after_health = [](App& a) { a.Get("/metrics", [](Ctx& c) { return c.SendString("metrics"); }); };
    // The chain is installed ahead of the routes below so that it runs before them. The /metrics
    // route is different: after_health places it inside the chain, behind the health checks and
    // before the security part.
    InstallMiddleware(app(), o);
    std::string big(4000, 'x');
    // The two paths differ only in the final slash: with it the path is the event stream, without
    // it an ordinary one. Both send the same 4000 bytes, so a difference in the reply comes from
    // the compression rule.
    app().Get("/api/v1/events/", [big](Ctx& c) { return c.SendString(big); });
    app().Get("/api/v1/events", [big](Ctx& c) { return c.SendString(big); });
    app().Get("/small", [](Ctx& c) { return c.SendString("tiny"); });
    // One route throws a standard exception and the next a typed Error; both must end in a 500
    // answer with the message as its body.
    app().Get("/panic", [](Ctx&) -> Error { throw std::runtime_error("kaboom"); });
    app().Get("/panic-error", [](Ctx&) -> Error { Throw(NewError("typed failure")); });
    app().Post("/livez", [](Ctx& c) { return c.SendString("route"); });
    // Catches API paths that have no route of their own, so "reached" or a 200 shows that the
    // filters let the request through. /api/sentry lies outside the pattern and gives 404.
    app().All("/api/v1/*", [](Ctx& c) { return c.SendString("reached"); });
    app().Post("/sentry/webhook", [](Ctx& c) { return c.SendString("hook"); });
    app().Post("/billing/webhook", [](Ctx& c) { return c.SendString("hook"); });
    Run();
  }
};

TEST_F(FiltersTest, PanicsAreLoggedAndAnswered500) {
  Mount(false);
  Reply r = Get("/panic", {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "kaboom");
  Reply typed = Get("/panic-error");
  EXPECT_EQ(typed.status, 500);
  EXPECT_EQ(typed.body, "typed failure");
  // The lock is held to the end of the test, also during the last request. That works because
  // /small does not panic: on_panic would wait for mu while this thread waits for the reply.
  std::lock_guard lk(mu);
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(messages[0], "panic recovered");
  EXPECT_EQ(panics[0].panic, "kaboom");
  EXPECT_EQ(panics[0].path, "/panic");
  EXPECT_EQ(panics[0].method, "GET");
  EXPECT_EQ(panics[0].ip, "127.0.0.1");
  EXPECT_EQ(Get("/small").body, "tiny");  // and the server goes on
}

TEST_F(FiltersTest, CompressionFollowsAcceptEncodingButNeverTheEventStream) {
  Mount(true);
  // The higher weight wins, so deflate at 0.9 beats gzip at 0.5; with equal weights gzip is taken.
  // A weight of 0 rules a coding out, and br is not offered. An empty want_encoding means that the
  // body must arrive uncompressed.
  struct Case {
    std::string target, accept, want_encoding;
  } cases[] = {
      {"/api/v1/events", "gzip, deflate", "gzip"},
      {"/api/v1/events", "deflate", "deflate"},
      {"/api/v1/events", "gzip;q=0.5, deflate;q=0.9", "deflate"},
      {"/api/v1/events", "gzip;q=0, deflate;q=0", ""},
      {"/api/v1/events", "br", ""},
      {"/api/v1/events", "", ""},
      {"/api/v1/events/", "gzip, deflate", ""},
      {"/small", "gzip", ""},
  };
  for (const auto& tc : cases) {
    Headers h;
    // An empty accept stands for a request without the header, not for a header with an empty
    // value.
    if (!tc.accept.empty()) h.emplace_back("Accept-Encoding", tc.accept);
    Reply r = Get(tc.target, h);
    ASSERT_EQ(r.status, 200) << tc.target;
    EXPECT_EQ(r.Header("content-encoding"), tc.want_encoding) << tc.target << " " << tc.accept;
    std::string body = tc.want_encoding.empty() ? r.body : Inflate(r.body);
    // Comparing the unpacked size, 4 bytes for "tiny" and 4000 for the others, catches a cut or
    // damaged body that the header check alone would miss.
    EXPECT_EQ(body.size(), tc.target == "/small" ? 4u : 4000u) << tc.target << " " << tc.accept;
  }
}

TEST_F(FiltersTest, HealthChecksAnswerBeforeTheSecurityHeaders) {
  Mount(false);
  for (const char* p : {"/livez", "/readyz", "/livez/", "/readyz//"}) {
    Reply r = Get(p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, "OK") << p;
    // The missing header and cookie show that a health check ends the chain before the security
    // headers and the CSRF filter, so a probe is not issued a token.
    EXPECT_FALSE(r.Has("x-frame-options")) << p;
    EXPECT_FALSE(r.Has("set-cookie")) << p;
  }
  // Other methods pass on to the routes (and need a CSRF token there).
  EXPECT_EQ(Fetch(port(), "POST", "/livez", {{"Authorization", "Bearer t"}}).body, "route");
  // The metrics route sits before the security part too.
  EXPECT_FALSE(Get("/metrics").Has("x-frame-options"));
  // An ordinary route lies behind the security part and gets the whole set with these exact
  // values.
  Reply r = Get("/small");
  struct {
    const char* name;
    const char* value;
  } want[] = {
      {"x-xss-protection", "0"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "SAMEORIGIN"},
      {"referrer-policy", "strict-origin-when-cross-origin"},
      {"cross-origin-embedder-policy", "require-corp"},
      {"cross-origin-opener-policy", "same-origin"},
      {"cross-origin-resource-policy", "same-origin"},
      {"origin-agent-cluster", "?1"},
      {"x-dns-prefetch-control", "off"},
      {"x-download-options", "noopen"},
      {"x-permitted-cross-domain-policies", "none"},
      {"permissions-policy",
       "accelerometer=(), autoplay=(), camera=(), display-capture=(), encrypted-media=(), "
       "fullscreen=(), geolocation=(), gyroscope=(), hid=(), idle-detection=(), magnetometer=(), microphone=(), "
       "midi=(), payment=(), picture-in-picture=(), publickey-credentials-create=(self), "
       "publickey-credentials-get=(self), screen-wake-lock=(), serial=(), usb=(), xr-spatial-tracking=()"},
      {"content-security-policy", "default-src 'none'; frame-ancestors 'self'"},
  };
  for (const auto& w : want) EXPECT_EQ(r.Header(w.name), w.value) << w.name;
  // HSTS is left out here: the local deployment is served over plain HTTP.
  EXPECT_FALSE(r.Has("strict-transport-security"));
}

TEST_F(FiltersTest, CorsAdmitsTheLocalFrontEndAndTheContactForm) {
  Mount(false, "local", 8181);
  // The port is part of an origin, so localhost:9999 is refused where 8181 is admitted. The
  // contact form's origin is admitted on the contact path and without credentials; on
  // /api/v1/graph the same origin gets no header.
  struct Case {
    std::string method, target, origin;
    std::string want_origin;  // "" = no Access-Control-Allow-Origin
    bool credentials;
  } cases[] = {
      {"GET", "/small", "http://127.0.0.1:8181", "http://127.0.0.1:8181", true},
      {"GET", "/small", "http://localhost:8181", "http://localhost:8181", true},
      {"GET", "/small", "http://localhost:9999", "", false},
      {"OPTIONS", "/api/v1/graph", "http://localhost:8181", "http://localhost:8181", true},
      {"OPTIONS", "/api/v1/graph", "http://evil.example", "", false},
      {"OPTIONS", "/api/v1/contact/", "https://norquill.com", "https://norquill.com", false},
      {"OPTIONS", "/api/v1/graph", "https://norquill.com", "", false},
  };
  for (const auto& tc : cases) {
    Headers h{{"Origin", tc.origin}};
    // An OPTIONS request counts as a CORS preflight when it names the method to be sent, so these
    // headers are what makes it one.
    if (tc.method == "OPTIONS") {
      h.emplace_back("Access-Control-Request-Method", "POST");
      h.emplace_back("Access-Control-Request-Headers", "X-CSRF-Token");
    }
    Reply r = Fetch(port(), tc.method, tc.target, h);
    EXPECT_EQ(r.Header("access-control-allow-origin"), tc.want_origin) << tc.method << " " << tc.origin;
    EXPECT_EQ(r.Has("access-control-allow-credentials"), tc.credentials) << tc.method << " " << tc.origin;
    // The 204 shows that the filter answered the preflight itself and did not pass it on to a
    // route.
    if (!tc.want_origin.empty() && tc.method == "OPTIONS") {
      EXPECT_EQ(r.status, 204);
    }
    // Exposed headers matter on the real answer, where a script wants to read them, so they are
    // checked on GET and not on the preflight.
    if (!tc.want_origin.empty() && tc.method == "GET") {
      EXPECT_EQ(r.Header("access-control-expose-headers"), "X-Total-Count, X-Result-Truncated");
    }
  }
  Reply contact = Fetch(port(), "OPTIONS", "/api/v1/contact",
                        {{"Origin", "https://www.norquill.com"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(contact.Header("access-control-allow-methods"), "POST, OPTIONS");
  EXPECT_EQ(contact.Header("access-control-allow-headers"), "Content-Type");
  Reply local = Fetch(port(), "OPTIONS", "/x",
                      {{"Origin", "http://localhost:8181"}, {"Access-Control-Request-Method", "PUT"},
                       {"Access-Control-Request-Headers", "X-CSRF-Token, Content-Type"}});
  EXPECT_EQ(local.Header("access-control-allow-methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  // The requested headers come back as the allowed ones, in the order asked. The contact path has
  // a fixed list: its preflight above named no headers and still got Content-Type.
  EXPECT_EQ(local.Header("access-control-allow-headers"), "X-CSRF-Token, Content-Type");
}

TEST_F(FiltersTest, HostedDeploymentAdmitsNoFrontEndOrigin) {
  Mount(false, "hosted", 8181);
  // The same origin and port that the local deployment admits, so the refusal comes from the
  // deployment name alone.
  Reply r = Get("/small", {{"Origin", "http://localhost:8181"}});
  EXPECT_FALSE(r.Has("access-control-allow-origin"));
  // The hosted cookie carries Secure, which keeps browsers from sending it over plain HTTP.
  EXPECT_NE(r.Header("set-cookie").find("; Secure"), std::string::npos);
}

TEST_F(FiltersTest, TestModeAdmitsEveryOriginWithoutSecurityHeadersOrCsrf) {
  Mount(true);
  Reply r = Get("/small", {{"Origin", "http://anything.example:1234"}});
  // The origin is repeated and not replaced by "*", because browsers refuse a wildcard on requests
  // with credentials.
  EXPECT_EQ(r.Header("access-control-allow-origin"), "http://anything.example:1234");
  EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
  EXPECT_FALSE(r.Has("x-frame-options"));
  EXPECT_FALSE(r.Has("set-cookie"));
  // The POST has no token and no cookie, yet reaches the catch-all route, so the CSRF check is not
  // active in test mode.
  EXPECT_EQ(Fetch(port(), "POST", "/api/v1/graph/nodes").body, "reached");
}

TEST_F(FiltersTest, CsrfDoubleSubmitCheck) {
  Mount(false);
  const std::string kCookie = "csrf_token_8181";
  // A GET without the cookie receives a fresh token.
  Reply first = Get("/small");
  std::string token = CookieValue(first, kCookie);
  // 36 characters is the length of a UUID in its text form.
  ASSERT_EQ(token.size(), 36u);
  EXPECT_NE(first.Header("set-cookie").find("; SameSite=Lax"), std::string::npos);
  // The cookie must stay readable for scripts: the front end has to copy its value into the
  // X-CSRF-Token header, and HttpOnly would prevent that.
  EXPECT_EQ(first.Header("set-cookie").find("HttpOnly"), std::string::npos);
  EXPECT_EQ(first.Header("set-cookie").find("Secure"), std::string::npos);
  // The reply depends on the cookie sent, so a cache must not give one visitor's token to another.
  EXPECT_NE(first.Header("vary").find("Cookie"), std::string::npos);
  // A GET with a known token keeps it.
  Reply again = Get("/small", {{"Cookie", kCookie + "=" + token}});
  // The value is read from the reply's Set-Cookie, so a known token is sent out again and not
  // merely left alone.
  EXPECT_EQ(CookieValue(again, kCookie), token);
  // A GET with an unknown token gets a new one.
  EXPECT_NE(CookieValue(Get("/small", {{"Cookie", kCookie + "=forged"}}), kCookie), "forged");

  const std::string refused = R"({"error":"CSRF token mismatch or missing"})";
  // Cookie and header must both be present and equal. A browser attaches cookies and stored Basic
  // credentials by itself, while a bearer token has to be added by the calling code, so "Bearer",
  // in this exact case, takes the place of the check. Exempt paths match as a whole:
  // /api/v1/auth/token passes with or without its final slash, but /api/v1/auth/token/x is
  // refused.
  struct Case {
    std::string name, target;
    Headers headers;
    int status;
  } cases[] = {
      {"no header", "/api/v1/graph/nodes", {{"Cookie", kCookie + "=" + token}}, 403},
      {"empty header", "/api/v1/graph/nodes", {{"Cookie", kCookie + "=" + token}, {"X-CSRF-Token", ""}}, 403},
      {"no cookie", "/api/v1/graph/nodes", {{"X-CSRF-Token", token}}, 403},
      {"mismatch", "/api/v1/graph/nodes", {{"Cookie", kCookie + "=" + token}, {"X-CSRF-Token", token + "x"}}, 403},
      // Only a bearer token skips the check; Basic credentials need the token like a session.
      {"basic credentials", "/api/v1/graph/nodes", {{"Authorization", "Basic a2V5OnNlY3JldA=="}}, 403},
      {"basic credentials with the sign-in cookie", "/api/v1/graph/nodes",
       {{"Authorization", "Basic a2V5OnNlY3JldA=="}, {"Cookie", "sessionid_8181=s"}}, 403},
      {"basic credentials with the sign-in cookie and its token", "/api/v1/graph/nodes",
       {{"Authorization", "Basic a2V5OnNlY3JldA=="}, {"Cookie", "sessionid_8181=s; " + kCookie + "=" + token},
        {"X-CSRF-Token", token}},
       200},
      {"lower-case basic", "/api/v1/graph/nodes", {{"Authorization", "basic a2V5OnNlY3JldA=="}}, 403},
      {"session cookie alone", "/api/v1/graph/nodes", {{"Cookie", "sessionid_8181=s"}}, 403},
      {"lower-case bearer", "/api/v1/graph/nodes", {{"Authorization", "bearer t"}}, 403},
      {"matching", "/api/v1/graph/nodes", {{"Cookie", kCookie + "=" + token}, {"X-CSRF-Token", token}}, 200},
      {"bearer", "/api/v1/graph/nodes", {{"Authorization", "Bearer abc"}}, 200},
      {"token exchange", "/api/v1/auth/token/", {}, 200},
      {"token exchange bare", "/api/v1/auth/token", {}, 200},
      {"contact", "/api/v1/contact", {}, 200},
      {"error tunnel", "/api/sentry", {}, 404},  // passes the check; no such route here
      {"sentry webhook", "/sentry/webhook", {}, 200},
      {"billing webhook", "/billing/webhook", {}, 200},
      {"exempt path only exact", "/api/v1/auth/token/x", {}, 403},
  };
  for (const auto& tc : cases) {
    Reply r = Fetch(port(), "POST", tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    if (tc.status == 403) {
      EXPECT_EQ(r.body, refused) << tc.name;
    }
  }

  // A matching pair the store does not know (as after a restart): refused, and
  // the cookie is expired.
  Reply unknown = Fetch(port(), "POST", "/api/v1/graph/nodes",
                        {{"Cookie", kCookie + "=stale-token"}, {"X-CSRF-Token", "stale-token"}});
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, refused);
  EXPECT_EQ(CookieValue(unknown, kCookie), "");
  EXPECT_NE(unknown.Header("set-cookie").find("Expires="), std::string::npos);
}

// Tokens verify by their MAC under the key: a flood of anonymous GETs cannot
// push a user's token out, a second filter with the same key (a restart with
// the same secret) accepts it, and one under another key does not.
TEST_F(ServerTest, CsrfTokensNeedNoStoreAndSurviveFloods) {
  const std::string key = CsrfKey("token-signing-secret");
  // The derived key has a fixed length of 32 bytes, whatever the length of the secret given here.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, CsrfKey("another-secret"));
  EXPECT_EQ(CsrfKey(""), "");
  // Each call builds a filter of its own, so the ones on /a and /b have nothing in common but the
  // key.
  auto filter = [](std::string k) {
    CsrfOptions o;
    o.key = std::move(k);
    return Csrf(std::move(o));
  };
  app().Use("/a", filter(key));
  app().Use("/b", filter(key));
  app().Use("/c", filter(CsrfKey("another-secret")));
  for (const char* p : {"/a", "/b", "/c"}) {
    app().Get(p, [](Ctx& c) { return c.SendString("ok"); });
    app().Post(p, [](Ctx& c) { return c.SendString("ok"); });
  }
  Run();
  const std::string token = CookieValue(Get("/a"), "csrf_token");
  ASSERT_EQ(token.size(), 36u);
  // These requests carry no cookie, so each one asks for a new token. A bounded store could lose
  // the first token on the way.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Get("/a").status, 200);
  // Sends one value as both cookie and header, so the comparison of the two passes and a refusal
  // can only come from checking the token itself.
  auto post = [&](const std::string& path, const std::string& t) {
    return Fetch(port(), "POST", path, {{"Cookie", "csrf_token=" + t}, {"X-CSRF-Token", t}}).status;
  };
  EXPECT_EQ(post("/a", token), 200);
  EXPECT_EQ(post("/b", token), 200);
  EXPECT_EQ(post("/c", token), 403);
  // A UUID the filter did not issue, and the same token in upper case.
  EXPECT_EQ(post("/a", "9b2f6c1e-4d3a-4f5e-8a7b-0c1d2e3f4a5b"), 403);
  std::string upper = token;
  // toupper is defined only for values that fit an unsigned char, so a char that may be negative
  // is converted first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A token that happens to contain no letters is unchanged by the conversion and would be
  // accepted, so the check is left out for it.
  if (upper != token) {
    EXPECT_EQ(post("/a", upper), 403);
  // A GET keeps an issued token.
  }
  // The token came from /a, and the filter on /b keeps it: on a GET, too, the key decides whether
  // a token is known.
  EXPECT_EQ(CookieValue(Get("/b", {{"Cookie", "csrf_token=" + token}}), "csrf_token"), token);
}

TEST(CsrfTokenStoreTest, ExpiresAndBoundsTokens) {
  // With a lifetime of zero a token has expired as soon as it is stored, so the test needs no
  // waiting; the expired entry no longer counts in Size() either.
  CsrfTokenStore expiring(std::chrono::seconds(0));
  expiring.Touch("a");
  EXPECT_FALSE(expiring.Valid("a"));
  EXPECT_EQ(expiring.Size(), 0u);

  CsrfTokenStore bounded(std::chrono::hours(1), 3);
  for (std::string t : {"a", "b", "c", "d"}) bounded.Touch(t);
  // The fourth token pushes out the oldest one: a, b, c, d leaves b, c, d.
  EXPECT_EQ(bounded.Size(), 3u);
  EXPECT_FALSE(bounded.Valid("a"));
  EXPECT_TRUE(bounded.Valid("d"));
  // Touching b moves it behind d, so the order is c, d, b, and adding e pushes out c where b would
  // otherwise have gone.
  bounded.Touch("b");  // extended: now the newest
  bounded.Touch("e");
  EXPECT_TRUE(bounded.Valid("b"));
  EXPECT_FALSE(bounded.Valid("c"));

  // A large store is sharded; the bound still holds over all shards.
  constexpr std::size_t kMax = 65536;
  CsrfTokenStore large(std::chrono::hours(1), kMax);
  // 65536 + 16384 = 81920 tokens, t0 to t81919, a quarter more than the bound.
  for (std::size_t i = 0; i < kMax + kMax / 4; ++i) large.Touch("t" + std::to_string(i));
  EXPECT_LE(large.Size(), kMax);
  // Sharding can leave the total below the bound, so no exact count is expected; this lower limit
  // of 32768 catches a store that drops far too many.
  EXPECT_GT(large.Size(), kMax / 2);
  EXPECT_TRUE(large.Valid("t" + std::to_string(kMax + kMax / 4 - 1)));
  EXPECT_FALSE(large.Valid("t0"));
}

TEST(WebSecurityConfigTest, ByDeployment) {
  WebSecurity local = WebSecurityConfig("local", 8181);
  EXPECT_EQ(local.same_site, "Lax");
  EXPECT_FALSE(local.secure);
  EXPECT_EQ(local.cookie_domain, "");
  // Both local host names are listed because a browser treats them as different origins, and the
  // vector comparison also pins their order.
  EXPECT_EQ(local.cors_origins, (std::vector<std::string>{"http://localhost:8181", "http://127.0.0.1:8181"}));
  WebSecurity hosted = WebSecurityConfig("hosted", 443);
  EXPECT_TRUE(hosted.secure);
  EXPECT_TRUE(hosted.cors_origins.empty());
}

}  // namespace
}  // namespace nq::http::testing
