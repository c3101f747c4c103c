#include "http/route_table.h"

#include "http/url.h"

namespace nq::http {

namespace {

std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  if (p == "/") return out;
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool MethodMatches(const RouteEntry& e, std::string_view method) {
  if (e.method.empty() || e.method == method) return true;
  return method == "HEAD" && e.method == "GET";
}

bool PrefixMatches(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return true;
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool PatternMatches(const RouteEntry& e, std::string_view path, Params* params) {
  if (params) params->clear();
  std::size_t pos = path == "/" ? path.size() : 1;  // at the start of a segment
  const std::size_t n = e.segments.size();
  for (std::size_t s = 0; s < n; ++s) {
    const std::string& seg = e.segments[s];
    if (e.catch_all && s + 1 == n) {
      if (params) params->emplace_back("*", PercentDecode(path.substr(std::min(pos, path.size()))));
      return true;
    }
    if (pos > path.size()) return false;
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view got = path.substr(pos, end - pos);
    if (!seg.empty() && seg[0] == ':') {
      if (got.empty()) return false;
      if (params) params->emplace_back(seg.substr(1), PercentDecode(got));
    } else if (got != seg) {
      return false;
    }
    pos = end + 1;
  }
  return pos >= path.size();
}

}  // namespace

std::string_view MatchPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  return path;
}

std::string NormalizePattern(std::string_view p) {
  std::string out = "/";
  for (char c : p) {
    if (c == '/' && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string JoinPattern(std::string_view prefix, std::string_view path) {
  std::string out = "/";
  auto add = [&out](std::string_view part) {
    for (char c : part) {
      if (c == '/' && out.back() == '/') continue;
      out.push_back(c);
    }
  };
  add(prefix);
  if (!path.empty() && out.back() != '/') out.push_back('/');
  add(path);
  return out;
}

namespace {

// Unwraps a handler marked with NonBlocking into the entry.
void SetHandler(RouteEntry& e, Handler h) {
  if (const NonBlockingHandler* nb = h.target<NonBlockingHandler>()) {
    e.non_blocking = true;
    e.answers = nb->answers;
    e.handler = nb->handler;
    return;
  }
  e.handler = std::move(h);
}

}  // namespace

void RouteTable::AddMiddleware(std::string prefix, Handler h) {
  RouteEntry e;
  e.middleware = true;
  e.pattern = NormalizePattern(prefix);
  e.route = JoinPattern(prefix, "");
  SetHandler(e, std::move(h));
  entries_.push_back(std::move(e));
}

void RouteTable::AddRoute(std::string method, std::string pattern, Handler h) {
  RouteEntry e;
  e.method = std::move(method);
  e.pattern = NormalizePattern(pattern);
  e.route = JoinPattern(pattern, "");
  e.segments = Split(e.pattern);
  e.catch_all = !e.segments.empty() && e.segments.back() == "*";
  SetHandler(e, std::move(h));
  entries_.push_back(std::move(e));
}

int RouteTable::Find(std::size_t from, std::string_view method, std::string_view path,
                     Params& params) const {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    const RouteEntry& e = entries_[i];
    if (e.middleware) {
      if (PrefixMatches(e.pattern, path)) {
        params.clear();
        return static_cast<int>(i);
      }
      continue;
    }
    if (MethodMatches(e, method) && PatternMatches(e, path, &params)) return static_cast<int>(i);
  }
  return -1;
}

bool RouteTable::RunsInline(std::string_view method, std::string_view path) const {
  for (const RouteEntry& e : entries_) {
    if (e.middleware) {
      if (!PrefixMatches(e.pattern, path)) continue;
      if (!e.non_blocking) return false;
      if (e.answers && e.answers(method, path)) return true;
      continue;
    }
    if (!MethodMatches(e, method) || !PatternMatches(e, path, nullptr)) continue;
    return e.non_blocking;
  }
  return true;
}

bool RouteTable::PathMatchesOtherMethod(std::string_view method, std::string_view path) const {
  for (const RouteEntry& e : entries_) {
    if (!e.middleware && !MethodMatches(e, method) && PatternMatches(e, path, nullptr)) return true;
  }
  return false;
}

}  // namespace nq::http
