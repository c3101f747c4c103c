/*
 * Walks the route table in registration order, testing middleware by path prefix and routes by
 * method and segments. LinearFind returns one index at a time, so a caller goes on from the index
 * after a middleware hit. LinearRunsInline makes the whole walk itself and stops at the first
 * entry that settles the answer.
 */
#include "linear_scan.h"

#include "http/url.h"

namespace nq::bench {

namespace {

// A prefix must end on a segment border: "/api/v1" matches "/api/v1/login" but not "/api/v10".
bool PrefixMatches(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return true;
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool PatternMatches(const http::RouteEntry& e, std::string_view path, http::Params* params) {
  if (params) params->clear();
  std::size_t pos = path == "/" ? path.size() : 1;
  const std::size_t n = e.segments.size();
  for (std::size_t s = 0; s < n; ++s) {
    const std::string& seg = e.segments[s];
    if (e.catch_all && s + 1 == n) {
      if (params) params->emplace_back("*", http::PercentDecode(path.substr(std::min(pos, path.size()))));
      return true;
    }
    if (pos > path.size()) return false;
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view got = path.substr(pos, end - pos);
    if (!seg.empty() && seg[0] == ':') {
      if (got.empty()) return false;
      if (params) params->emplace_back(seg.substr(1), http::PercentDecode(got));
    } else if (got != seg) {
      return false;
    }
    pos = end + 1;
  }
  // One trailing slash is accepted: "/a" leaves pos at 3 with size 2, "/a/" leaves pos at 3 with
  // size 3.
  return pos >= path.size();
}

}  // namespace

int LinearFind(const http::RouteTable& t, std::size_t from, std::string_view method, std::string_view path,
               http::Params& params) {
  for (std::size_t i = from; i < t.size(); ++i) {
    const http::RouteEntry& e = t.at(i);
    if (e.middleware) {
      if (PrefixMatches(e.pattern, path)) {
        params.clear();
        return static_cast<int>(i);
      }
      continue;
    }
    if (http::MethodMatches(e.method, method) && PatternMatches(e, path, &params)) return static_cast<int>(i);
  }
  return -1;
}

bool LinearRunsInline(const http::RouteTable& t, std::string_view method, std::string_view path) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const http::RouteEntry& e = t.at(i);
    if (e.middleware) {
      if (!PrefixMatches(e.pattern, path)) continue;
      if (!e.non_blocking) return false;
      // A middleware that answers the request itself ends the walk, so later blocking entries do
      // not count.
      if (e.answers && e.answers(method, path)) return true;
      continue;
    }
    if (!http::MethodMatches(e.method, method) || !PatternMatches(e, path, nullptr)) continue;
    return e.non_blocking;
  }
  return true;
}

}  // namespace nq::bench
