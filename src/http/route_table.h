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
  std::vector<std::string> segments;  // pattern split at "/"
  bool catch_all = false;             // last pattern segment is "*"
  Handler handler;
};

// The request path as matched: without trailing slashes, "/" for the root.
std::string_view MatchPath(std::string_view path);

class RouteTable {
 public:
  void AddMiddleware(std::string prefix, Handler h);
  void AddRoute(std::string method, std::string pattern, Handler h);

  // Index of the first entry at or after `from` that matches, or -1. `path`
  // is a MatchPath; `params` receives the route's parameters.
  int Find(std::size_t from, std::string_view method, std::string_view path, Params& params) const;
  // Whether some route matches `path` with another method.
  bool PathMatchesOtherMethod(std::string_view method, std::string_view path) const;

  const RouteEntry& at(std::size_t i) const { return entries_[i]; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<RouteEntry> entries_;
};

// Cleans a registration path: leading "/", no doubled or trailing slashes.
std::string NormalizePattern(std::string_view p);

}  // namespace nq::http
