// The App's single ordered list of middleware and routes, and how a request
// path is matched against it. Filled before the server starts; read-only after.
#pragma once

#include "http/app.h"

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
  Handler handler;
};

// The request path as matched: without trailing slashes, "/" for the root.
std::string_view MatchPath(std::string_view path);

class RouteTable {
 public:
  // `prefix` and `pattern` are full paths as registered (see JoinPattern).
  void AddMiddleware(std::string prefix, Handler h);
  void AddRoute(std::string method, std::string pattern, Handler h);

  // Index of the first entry at or after `from` that matches, or -1. `path`
  // is a MatchPath; `params` receives the route's parameters.
  int Find(std::size_t from, std::string_view method, std::string_view path, Params& params) const;
  // Whether some route matches `path` with another method.
  bool PathMatchesOtherMethod(std::string_view method, std::string_view path) const;
  // Whether the request can be handled on the I/O thread: every handler it can
  // reach is marked NonBlocking, up to a route or a middleware that answers it
  // itself (or the end of the list: 404 and 405 answers never block).
  bool RunsInline(std::string_view method, std::string_view path) const;

  const RouteEntry& at(std::size_t i) const { return entries_[i]; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<RouteEntry> entries_;
};

// Cleans a registration path: leading "/", no doubled or trailing slashes.
std::string NormalizePattern(std::string_view p);
// `prefix` and `path` joined as registered: leading "/", no doubled slashes, a
// trailing slash of `path` kept.
std::string JoinPattern(std::string_view prefix, std::string_view path);

}  // namespace nq::http
