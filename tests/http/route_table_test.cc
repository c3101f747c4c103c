// The compiled route table against the plain reading of the ordered list, the
// 405 answer with its Allow header, the table's text form and route checks.
#include "http/route_table.h"
#include "test_server.h"

#include <string>
#include <vector>

namespace nq::http::testing {
namespace {

// Used wherever only a handler's place in a chain matters; the tests compare indices or names, not
// what it does.
Error Pass(Ctx& c) { return c.Next(); }

// One registration. Its position in the list is also its identity, because both the table and the
// reference answer with indices. Middleware entries leave the method empty and are decided by path
// alone.
struct Reg {
  bool middleware;
  std::string method, path;
};

// What the ordered list means: every entry matching the request, in
// registration order (middleware by path prefix at a segment boundary, routes
// by method and pattern).
bool RefPrefix(std::string_view prefix, std::string_view path) {
  // Root needs its own case: for "/metrics" the character after the one-character prefix is 'm',
  // not '/', so the boundary test below would refuse it.
  if (prefix == "/") return true;
  // The size test comes first so that the index stays in range when both are equally long.
  // "/api/v1/login" has 13 characters, so "/api/v1/loginx" fails because position 13 holds 'x'.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool RefPattern(std::string_view pattern, std::string_view path) {
  auto split = [](std::string_view p) {
    std::vector<std::string_view> out;
    if (p == "/") return out;
    // Starts at 1 to skip the leading slash and runs up to and including the size, so a trailing
    // slash yields a last empty segment: "/a/" becomes "a" and "". A double slash likewise gives
    // an empty segment in the middle.
    for (std::size_t i = 1; i <= p.size();) {
      std::size_t j = std::min(p.find('/', i), p.size());
      out.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto pat = split(pattern), got = split(path);
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == "*" && i + 1 == pat.size()) return true;
    if (i >= got.size()) return false;
    // A parameter takes any segment but an empty one, so "/api/v1/items//x" does not match
    // "/api/v1/items/:id/:sub".
    if (pat[i].starts_with(':') ? got[i].empty() : pat[i] != got[i]) return false;
  }
  return pat.size() == got.size();
}

// Scans the whole list for each request, with no shortcuts, so it is slow but easy to check by
// eye. Patterns are normalized first because some are registered with a trailing slash; the
// request path is used as given.
std::vector<int> Reference(const std::vector<Reg>& regs, std::string_view method, std::string_view path) {
  std::vector<int> out;
  for (std::size_t i = 0; i < regs.size(); ++i) {
    const Reg& r = regs[i];
    std::string pattern = NormalizePattern(r.path);
    bool hit = r.middleware ? RefPrefix(pattern, path)
                            : MethodMatches(r.method, method) && RefPattern(pattern, path);
    if (hit) out.push_back(static_cast<int>(i));
  }
  return out;
}

TEST(RouteTableTest, CompiledOrderEqualsTheOrderedList) {
  const std::vector<Reg> regs = {
      {true, "", "/"},
      {false, "GET", "/metrics"},
      {true, "", "/"},
      {false, "GET", "/"},
      {true, "", "/api/v1/login"},
      {false, "POST", "/api/v1/login/"},
      {false, "GET", "/api/v1/items/:id"},
      {true, "", "/api/v1"},  // a guard
      {false, "GET", "/api/v1/items/new"},
      {false, "", "/api/v1/any/:x"},
      {true, "", "/api/v1/items/special"},  // covers only one value of :id
      {false, "GET", "/api/v1/items/:id/"},  // the same pattern once more
      {false, "DELETE", "/api/v1/items/:id"},
      {true, "", "/files/x"},
      {false, "GET", "/files/*"},
      {false, "GET", "/*"},
      {true, "", "/"},  // a catch-all after the routes
      {false, "POST", "/api/v1/items/:id/:sub"},
  };
  RouteTable t;
  // Each entry makes exactly one registration, in list order. The comparison of indices below
  // depends on that.
  for (const Reg& r : regs) {
    if (r.middleware) {
      t.AddMiddleware(r.path, Pass);
    } else {
      t.AddRoute(r.method, r.path, Pass);
    }
  }
  const std::vector<std::string> paths = {
      "/",          "/metrics",           "/api",         "/api/v1",          "/api/v1/login",
      "/api/v1/loginx", "/api/v1/items/7", "/api/v1/items/new", "/api/v1/items/special", "/api/v1/items//x",
      "/api/v1/items/7/8", "/api/v1/any/q",   "/api/v1/any",  "/files",           "/files/x/y",
      "/filesx",    "/deep/a/b/c",
  };
  for (std::string_view method : {"GET", "HEAD", "POST", "DELETE", "PATCH"}) {
    for (const std::string& path : paths) {
      RoutePlan plan;
      std::vector<int> got;
      // The plan carries the progress from call to call, so each request needs a fresh one. A
      // negative index ends the walk.
      for (int i; (i = t.Advance(plan, method, path)) >= 0;) got.push_back(i);
      EXPECT_EQ(got, Reference(regs, method, path)) << method << " " << path;
    }
  }
}

class AllowTest : public ServerTest {};

TEST_F(AllowTest, WrongMethodAnswers405WithTheMethodsOfThePath) {
  auto text = [](std::string s) { return [s](Ctx& c) { return c.SendString(s); }; };
  app().Use([](Ctx& c) {  // middleware still runs before the 405
    c.Set("X-Seen", "1");
    return c.Next();
  });
  app().Delete("/items/:id", text("gone"));
  app().Get("/items/:id/", text("item"));
  app().Put("/items/:id", text("put"));
  app().Add("PURGE", "/items/:id", {text("purged")});
  app().Post("/items", text("created"));
  app().Get("/other/*", text("other"));
  Run();
  // The expected Allow order is not the registration order: DELETE was added first but comes after
  // GET, HEAD and PUT. HEAD appears wherever GET is registered, and the custom PURGE comes last.
  // Rows answered 200 or 404 expect no Allow value.
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"POST", "/items/3", 405, "GET, HEAD, PUT, DELETE, PURGE"},
      {"PATCH", "/items/3/", 405, "GET, HEAD, PUT, DELETE, PURGE"},
      {"GET", "/items", 405, "POST"},
      {"HEAD", "/items", 405, "POST"},
      {"DELETE", "/other/a/b", 405, "GET, HEAD"},
      {"GET", "/items/3", 200, ""},
      {"GET", "/items/3/4", 404, ""},
  };
  for (const auto& tc : cases) {
    Reply r = Fetch(port(), tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(r.Header("allow"), tc.allow) << tc.method << " " << tc.target;
    EXPECT_EQ(r.Header("x-seen"), "1") << tc.method << " " << tc.target;
  }
}

// A chain holds the middleware registered before the route whose prefix covers it, so "auth" is
// missing from the login route and present on the later ones. "odd~" is marked because its prefix
// covers /api/v1/items/:id only when :id is "special".
TEST_F(AllowTest, TableTextListsEachRoutesChainAndChecksCanStopTheStart) {
  app().Use(Named("recover", NonBlocking(Pass)));
  app().Get("/health", Pass);
  app().Use(NonBlocking(Named("csrf?", Pass)));
  Router api = app().Group("/api/v1");
  api.Post("/login/", Pass);
  api.Use(Named("auth", Pass));
  api.Use("/items/special", Named("odd", Pass));
  Router admin = api.Group("/admin", Named("admin", Pass));
  admin.All("/x", Pass);
  api.Get("/items/:id/", Pass);
  app().Use(Pass);  // after every route: in no chain
  EXPECT_EQ(FormatRouteTable(app().Routes()),
            "GET /health <- recover\n"
            "POST /api/v1/login/ <- recover, csrf?\n"
            "ALL /api/v1/admin/x <- recover, csrf?, auth, admin\n"
            "GET /api/v1/items/:id/ <- recover, csrf?, auth, odd~\n");

  int calls = 0;
  app().AddRouteCheck([&](const std::vector<RouteInfo>& routes) -> Error {
    ++calls;
    for (const RouteInfo& r : routes) {
      // The pattern compared here is the normalized one, without the trailing slash that the table
      // text keeps from the registration.
      if (r.pattern == "/api/v1/login") return NewError("route POST /api/v1/login/ is not allowed");
    }
    // An empty Error means success and tests as false; returning a filled one makes Start fail
    // with that same message.
    return Error();
  });
  Error e = app().Start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "route POST /api/v1/login/ is not allowed");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(app().Serve()) << "a failed check starts nothing";
}

}  // namespace
}  // namespace nq::http::testing
