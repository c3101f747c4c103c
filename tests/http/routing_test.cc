// Routing, groups, guard order, locals, cookies and error answers.
#include "test_server.h"

#include <nlohmann/json.hpp>

namespace nq::http::testing {
namespace {

// The handler keeps its own copy of the text, since it runs long after this call has returned.
Handler Text(std::string s) {
  return [s](Ctx& c) { return c.SendString(s); };
}

class RoutingTest : public ServerTest {};

TEST_F(RoutingTest, MatchesMethodsPatternsAndTrailingSlashes) {
  app().Get("/items", Text("list"));
  app().Get("/items/:id", [](Ctx& c) { return c.SendString("item " + std::string(c.Param("id"))); });
  app().Post("/items/", Text("created"));
  app().Get("/files/*", [](Ctx& c) { return c.SendString("file " + std::string(c.Param("*"))); });
  app().Get("/a/:x/b/:y", [](Ctx& c) {
    return c.SendString(std::string(c.Param("x")) + "," + std::string(c.Param("y")));
  });
  Run();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/items", 200, "list"},
      {"GET", "/items/", 200, "list"},
      {"GET", "/items/42", 200, "item 42"},
      {"GET", "/items/a%20b/", 200, "item a b"},
      {"GET", "/items?limit=3", 200, "list"},
      {"POST", "/items", 200, "created"},
      {"GET", "/files/x/y.txt", 200, "file x/y.txt"},
      {"GET", "/files", 200, "file "},
      {"GET", "/a/1/b/2", 200, "1,2"},
      {"GET", "/a/1/b", 404, "Cannot GET /a/1/b"},
      {"GET", "/items/42/more", 404, "Cannot GET /items/42/more"},
      {"GET", "/Items", 404, "Cannot GET /Items"},
      {"DELETE", "/items", 405, "Method Not Allowed"},
      {"GET", "/nowhere", 404, "Cannot GET /nowhere"},
  };
  for (const auto& tc : cases) {
    Reply r = Fetch(port(), tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.method << " " << tc.target;
  }
  Reply head = Fetch(port(), "HEAD", "/items/42");
  EXPECT_EQ(head.status, 200);
  // HEAD is answered by the GET route: the length is that of "item 42", seven bytes, but no body
  // follows.
  EXPECT_EQ(head.Header("content-length"), "7");
  EXPECT_EQ(head.body, "");
}

// A guard mounted on a prefix covers the routes registered after it under that
// prefix, never those before it, and never a sibling prefix that merely shares
// the leading characters.
TEST_F(RoutingTest, GuardCoversOnlyRoutesRegisteredAfterIt) {
  // A guard lets a request through by calling Next and stops it by answering without that call, so
  // nothing later in the chain runs.
  Handler deny = [](Ctx& c) {
    if (c.Get("Authorization") == "yes") return c.Next();
    return c.JSONError(401, "not authenticated");
  };
  Router api = app().Group("/api/v1");
  // Stays public because it is registered before the guard; moving this line below Use would make
  // it answer 401.
  api.Get("/version", Text("public"));
  api.Use(deny);
  api.Get("/profile", Text("private"));
  // The group's own handler is mounted on /api/v1/admin and comes after the outer guard. A request
  // with only X-Admin therefore gets 401 from the outer guard and never reaches this one.
  Router admin = api.Group("/admin", [](Ctx& c) {
    if (c.Get("X-Admin") == "1") return c.Next();
    return c.JSONError(403, "unauthorized");
  });
  admin.Get("/users", Text("users"));
  app().Get("/api/v1x/open", Text("sibling"));
  // Registered later, elsewhere, still under the guarded prefix.
  app().Get("/api/v1/late", Text("late"));
  Run();

  // The guard runs for paths under its prefix even when no route matches: without credentials an
  // unknown path gives 401, and only with them does it show as 404.
  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/version", {}, 200, "public"},
      {"/api/v1/profile", {}, 401, R"({"error":"not authenticated"})"},
      {"/api/v1/profile", {{"Authorization", "yes"}}, 200, "private"},
      {"/api/v1/late", {}, 401, R"({"error":"not authenticated"})"},
      {"/api/v1/no/such/route", {}, 401, R"({"error":"not authenticated"})"},
      {"/api/v1/no/such/route", {{"Authorization", "yes"}}, 404, "Cannot GET /api/v1/no/such/route"},
      {"/api/v1/admin/users", {{"Authorization", "yes"}}, 403, R"({"error":"unauthorized"})"},
      {"/api/v1/admin/users", {{"Authorization", "yes"}, {"X-Admin", "1"}}, 200, "users"},
      {"/api/v1/admin/users", {{"X-Admin", "1"}}, 401, R"({"error":"not authenticated"})"},
      {"/api/v1x/open", {}, 200, "sibling"},
  };
  for (const auto& tc : cases) {
    Reply r = Get(tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
  }
}

// Each key carries the type of its value, so a lookup returns a typed pointer, which the reader
// below tests for null before use. The setting and reading handlers must use the same key objects.
const ContextKey<std::string> kUserKey{"user"};
const ContextKey<int> kCountKey{"count"};

TEST_F(RoutingTest, LocalsTravelWithTheRequestContextAndRoutePatternIsReported) {
  app().Use([&](Ctx& c) {
    // The values are set before Next so that later handlers can see them.
    c.Locals(kUserKey, std::string("alice"));
    c.Locals(kCountKey, 7);
    Error e = c.Next();
    // Read after Next, when the request has moved on to the route that answered. Setting a header
    // is still possible here, although the handler has already given its body.
    c.Set("X-Route", c.Route());
    return e;
  });
  app().Get("/users/:id/", [](Ctx& c) {
    const std::string* user = c.Locals(kUserKey);
    // Read through the request context instead of Locals, to show that both reach the same values.
    const int* n = c.RequestContext().Value(kCountKey);
    return c.SendString(fmt::format("{} {} {}", user ? *user : "-", n ? *n : -1, c.Query("q", "none")));
  });
  Run();
  Reply r = Get("/users/5?q=a+b%21");
  // In the query, '+' becomes a space and %21 becomes '!'.
  EXPECT_EQ(r.body, "alice 7 a b!");
  EXPECT_EQ(r.Header("x-route"), "/users/:id/");  // as registered
  // Unmatched: the mount path of the last middleware passed.
  EXPECT_EQ(Get("/elsewhere").Header("x-route"), "/");
}

// Covers both directions: values parsed from the Cookie header, where the quotes around "q" are
// dropped, and attributes written to Set-Cookie in a fixed order. Attributes left unset are
// omitted, except the path, which defaults to "/".
TEST_F(RoutingTest, CookiesAreReadAndSetWithAttributes) {
  app().Get("/c", [](Ctx& c) {
    Cookie k;
    k.name = "csrf_token";
    k.value = std::string(c.Cookies("sessionid")) + "-x";
    k.expires = std::chrono::system_clock::from_time_t(1700000000);
    k.same_site = "Lax";
    k.secure = true;
    c.SetCookie(k);
    Cookie h;
    h.name = "h";
    h.value = "v";
    h.http_only = true;
    // The second cookie must become a header line of its own and not replace the first.
    c.SetCookie(h);
    return c.SendString(std::string(c.Cookies("other")));
  });
  Run();
  Reply r = Get("/c", {{"Cookie", "sessionid=abc; other=\"q\"; empty="}});
  EXPECT_EQ(r.body, "q");
  auto [first, last] = r.headers.equal_range("set-cookie");
  std::vector<std::string> got;
  // Both lines share one name, so they are gathered in order before being compared by position.
  for (auto it = first; it != last; ++it) got.push_back(it->second);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "csrf_token=abc-x; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Secure; SameSite=Lax");
  EXPECT_EQ(got[1], "h=v; Path=/; HttpOnly");
  // A value cannot split the header.
  Cookie bad;
  bad.name = "n";
  bad.value = "a;b\r\nc";
  bad.path = "";
  // The semicolon, carriage return and line feed are dropped, which turns "a;b\r\nc" into "abc".
  // An empty path leaves out the Path attribute altogether.
  EXPECT_EQ(FormatSetCookie(bad), "n=abc");
}

TEST_F(RoutingTest, ErrorsBecomeAnswers) {
  app().Get("/json", [](Ctx& c) { return c.JSON(201, {{"a", 1}, {"b", "x"}}); });
  app().Get("/jsonerr", [](Ctx& c) { return c.JSONError(400, "invalid request body"); });
  app().Get("/plain", [](Ctx&) { return NewError("database is gone"); });
  // Wrapping puts its prefix before the message but keeps the status, so the answer is 409 with
  // "create: taken".
  app().Get("/coded", [](Ctx&) { return Wrap(NewHttpError(409, "taken"), "create: "); });
  // The return type must be spelled out, since a body that only throws would be deduced as void.
  // The exception becomes a 500 with its text as the body.
  app().Get("/throws", [](Ctx&) -> Error { throw std::runtime_error("boom"); });
  app().Get("/inject", [](Ctx& c) {
    c.Set("X-Echo", c.Query("v"));
    return c.Redirect("/to?" + c.Query("v"));
  });
  Run();
  struct Case {
    std::string target;
    int status;
    std::string type, body;
  } cases[] = {
      {"/json", 201, "application/json", R"({"a":1,"b":"x"})"},
      {"/jsonerr", 400, "application/json", R"({"error":"invalid request body"})"},
      {"/plain", 500, "text/plain; charset=utf-8", "database is gone"},
      {"/coded", 409, "text/plain; charset=utf-8", "create: taken"},
      {"/throws", 500, "text/plain; charset=utf-8", "boom"},
  };
  for (const auto& tc : cases) {
    Reply r = Get(tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.Header("content-type"), tc.type) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
  }
  // Values from input cannot add header lines.
  Reply inj = Get("/inject?v=a%0d%0aSet-Cookie:%20x=1%00z");
  // The query value decodes to text holding a line break and a zero byte. Those three bytes are
  // missing from both headers, so "Set-Cookie: x=1" stays part of the value.
  EXPECT_EQ(inj.status, 302);
  EXPECT_EQ(inj.Header("x-echo"), "aSet-Cookie: x=1z");
  EXPECT_EQ(inj.Header("location"), "/to?aSet-Cookie: x=1z");
  EXPECT_FALSE(inj.Has("set-cookie"));
}

TEST(ErrorKindTest, KindsSurviveWrappingAndDecideStatuses) {
  // A kind decides a status and a status decides a kind: kNotFound gives 404, and a plain 409
  // gives kConflict. Wrapping keeps the inner kind unless an outer layer sets its own. An exact
  // status also overrides the cause, so a 500 over a kNotFound cause stays kInternal.
  struct Case {
    std::string name;
    Error err;
    ErrorKind kind;
    int status;
  } cases[] = {
      {"no kind", NewError("boom"), ErrorKind::kInternal, 500},
      {"kind at the source", NewError(ErrorKind::kUnavailable, "connection refused"), ErrorKind::kUnavailable, 503},
      {"kept through wrapping", Wrap(WrapWithText(NewError(ErrorKind::kNotFound, "gone"), "lookup: gone"), "api: "),
       ErrorKind::kNotFound, 404},
      {"outer layer sets its own", WithKind(ErrorKind::kConflict, Wrap(NewError(ErrorKind::kNotFound, "x"), "y: ")),
       ErrorKind::kConflict, 409},
      {"an exact status wins over the cause", Fail(500, "failed to list", NewError(ErrorKind::kNotFound, "gone")),
       ErrorKind::kInternal, 500},
      {"status from a kind", Fail(ErrorKind::kTooManyRequests, "slow down"), ErrorKind::kTooManyRequests, 429},
      {"http error", Wrap(NewHttpError(409, "taken"), "create: "), ErrorKind::kConflict, 409},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.err.Kind(), tc.kind) << tc.name;
    EXPECT_EQ(StatusOf(tc.err), tc.status) << tc.name;
  }
  // No error is a kind of its own, distinct from an error without a kind, which counts as
  // kInternal.
  EXPECT_EQ(Error().Kind(), ErrorKind::kNone);
  // A failure's own text is shown; its cause stays reachable for the log.
  Error e = Fail(500, "failed to save", Wrap(NewError("disk full"), "write row: "));
  EXPECT_EQ(e.Message(), "failed to save");
  EXPECT_EQ(CauseText(e), "failed to save: write row: disk full");
}

TEST_F(RoutingTest, FailuresAreAnsweredAsJsonWithTheirKeysAndHeaders) {
  app().Get("/limited", [](Ctx&) -> Error {
    // Extra keys follow "error" in the order they are added and keep their type, so retry is the
    // number 60. The header goes only to the response headers, not into the body.
    return Fail(429, "too many requests").With("source", "login").With("retry", 60).Header("Retry-After", "60");
  });
  // The "guard: " prefix does not reach the client: the body shows the failure's own text, while
  // the 403 still comes through the wrapper.
  app().Get("/wrapped", [](Ctx&) { return Wrap(Fail(403, "org admin role required"), "guard: "); });
  app().Get("/down", [](Ctx&) { return Fail(500, "failed to list keys", NewError("password=hunter2 refused")); });
  Run();
  Reply limited = Get("/limited");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("content-type"), "application/json");
  EXPECT_EQ(limited.Header("retry-after"), "60");
  EXPECT_EQ(limited.body, R"({"error":"too many requests","source":"login","retry":60})");
  Reply wrapped = Get("/wrapped");
  EXPECT_EQ(wrapped.status, 403);
  EXPECT_EQ(wrapped.body, R"({"error":"org admin role required"})");
  Reply down = Get("/down");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, R"({"error":"failed to list keys"})") << "the cause is never shown";
}

TEST_F(RoutingTest, CustomErrorHandlerAndHandleErrorForSettlingMiddleware) {
  AppOptions o;
  // The handler returns nothing, so the result of JSONError is dropped explicitly.
  o.error_handler = [](Ctx& c, const Error& e) { (void)c.JSONError(StatusOf(e), e.Message()); };
  MakeApp(o);
  int seen_status = 0;
  app().Use([&](Ctx& c) {
    Error e = c.Next();
    // Settles the answer at once through the custom handler, so that the status read next is the
    // final 418. Returning an empty Error afterwards keeps the failure from being handled a second
    // time.
    if (e) c.app().HandleError(c, e);  // as an access log does
    seen_status = c.StatusCode();
    return Error();
  });
  app().Get("/x", [](Ctx&) { return NewHttpError(418, "teapot"); });
  Run();
  Reply r = Get("/x");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, R"({"error":"teapot"})");
  EXPECT_EQ(seen_status, 418);
}

}  // namespace
}  // namespace nq::http::testing
