// The App's ordered list of middleware and routes, and its compiled form.
//
// Registration fills one ordered list; Compile (App::Start) turns it into a
// trie of path segments per method for the routes and one for the middleware
// prefixes, and gives every route its chain: the middleware registered before
// it whose prefix covers its pattern, in order, with whether the request can
// run on the I/O thread. A request then looks its path up once (RoutePlan):
// the cost no longer grows with the number of routes. Middleware whose prefix
// covers only some paths of a route (a prefix ending in the route's `:param`)
// is kept in the chain and checked against the path per request.
//
// The semantics are those of the ordered list: a request runs every matching
// entry in registration order until one answers; a route that passes the
// request on reaches the next matching entry after it.
#pragma once

#include "http/app.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq::http {

using Params = std::vector<std::pair<std::string, std::string>>;

struct RouteEntry {
  bool middleware = false;
  std::string method;   // empty: every method
  std::string pattern;  // full path, no trailing slash ("/" for the root)
  std::string route;    // full path as registered (a trailing slash kept): Ctx::Route()
  std::vector<std::string> segments;  // pattern split at "/"
  bool catch_all = false;             // last pattern segment is "*"
  bool non_blocking = false;          // marked with NonBlocking
  AnswersFn answers = nullptr;        // middleware: the requests it ends itself
  std::string name;                   // given with Named; empty when unnamed
  Handler handler;
};

// One middleware in front of a route.
struct ChainStep {
  uint32_t entry = 0;
  bool path_dependent = false;  // its prefix covers only some paths of the route
};

// Where a request stands in its chain. Filled by RouteTable::Plan, advanced by
// RouteTable::Advance (Ctx::Next).
struct RoutePlan {
  bool ready = false;
  // Matching routes, in registration order (usually one).
  std::vector<uint32_t> routes;
  // The first matching route's chain and the position in it; the route itself
  // comes at chain->size().
  const std::vector<ChainStep>* chain = nullptr;
  std::size_t pos = 0;
  // What follows the first route (or, without a route, every matching
  // middleware), built when first needed.
  bool rest_built = false;
  std::vector<uint32_t> rest;
  std::size_t rest_pos = 0;
};

// The request path as matched: without trailing slashes, "/" for the root.
std::string_view MatchPath(std::string_view path);

class RouteTable {
 public:
  RouteTable();
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // `prefix` and `pattern` are full paths as registered (see JoinPattern).
  void AddMiddleware(std::string prefix, Handler h);
  void AddRoute(std::string method, std::string pattern, Handler h);

  // Builds the tries and the chains. Registering afterwards compiles again.
  void Compile();
  bool compiled() const;

  // Fills `plan` for a request (`path` is a MatchPath).
  void Plan(RoutePlan& plan, std::string_view method, std::string_view path) const;
  // The next entry the request reaches, or -1 at the end of its chain.
  int Advance(RoutePlan& plan, std::string_view method, std::string_view path) const;
  // Sets `params` for entering entry `i` (a route's parameters; none for middleware).
  void EnterRoute(std::size_t i, std::string_view path, Params& params) const;
  // Whether the request can be handled on the I/O thread: every handler it can
  // reach is marked NonBlocking, up to a route or a middleware that answers it
  // itself (or the end of its chain: 404 and 405 answers never block).
  bool RunsInline(RoutePlan& plan, std::string_view method, std::string_view path) const;
  bool RunsInline(std::string_view method, std::string_view path) const;
  // The methods of the routes registered for `path` (routes for every method
  // left out), in canonical order: GET, HEAD, POST, PUT, PATCH, DELETE,
  // OPTIONS, then others by name.
  std::vector<std::string_view> MethodsAt(std::string_view path) const;

  // A route's chain (entry `i` must be a route).
  const std::vector<ChainStep>& ChainOf(std::size_t i) const;

  const RouteEntry& at(std::size_t i) const { return entries_[i]; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Compiled;
  void EnsureCompiled() const;
  void BuildRest(RoutePlan& plan, std::string_view path) const;

  std::vector<RouteEntry> entries_;
  mutable std::unique_ptr<Compiled> compiled_;
};

// Whether a route registered for `route_method` ("" for every method) takes a
// request made with `method`; a GET route takes HEAD.
bool MethodMatches(std::string_view route_method, std::string_view method);
// An Allow header for the methods of MethodsAt: GET implies HEAD.
std::string AllowHeader(const std::vector<std::string_view>& methods);

// Cleans a registration path: leading "/", no doubled or trailing slashes.
std::string NormalizePattern(std::string_view p);
// `prefix` and `path` joined as registered: leading "/", no doubled slashes, a
// trailing slash of `path` kept.
std::string JoinPattern(std::string_view prefix, std::string_view path);

}  // namespace nq::http
