/*
 * Finds the handlers for a request and runs them in order of registration. An entry's index in
 * entries_ is its rank, so sorting indices restores that order after the tries return their
 * matches unordered. Compile prepares for each route the chain of middleware registered before it.
 * Plan finds the matching routes, Advance steps through the first one's chain, the route itself
 * and then the later matches, and RunsInline reads the same plan to choose where the request runs.
 * Patterns are stored without trailing slashes, so paths should have gone through MatchPath.
 */
#include "http/route_table.h"

#include "http/url.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

namespace nq::http {

namespace {

// Expects a normalized pattern: "/a/b" gives {"a", "b"} and "/" gives no segments. A trailing
// slash would add an empty last segment.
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

// A prefix covers whole segments only: "/api" covers "/api" and "/api/x" but not "/apix".
bool PrefixMatches(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return true;
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Fills the route's parameters from a path its pattern is known to match.
void FillParams(const RouteEntry& e, std::string_view path, Params& params) {
  params.clear();
  std::size_t pos = path == "/" ? path.size() : 1;  // at the start of a segment
  const std::size_t n = e.segments.size();
  for (std::size_t s = 0; s < n; ++s) {
    const std::string& seg = e.segments[s];
    if (e.catch_all && s + 1 == n) {
      params.emplace_back("*", PercentDecode(path.substr(std::min(pos, path.size()))));
      return;
    }
    std::size_t end = std::min(path.find('/', pos), path.size());
    if (!seg.empty() && seg[0] == ':') params.emplace_back(seg.substr(1), PercentDecode(path.substr(pos, end - pos)));
    pos = end + 1;
  }
}

// Where matching starts: just past the leading "/"; past the end for "/".
std::size_t FirstSegment(std::string_view path) { return path == "/" ? path.size() + 1 : 1; }

// The transparent hash and equality let the maps be searched with a string_view, without building
// a string for each segment of a request.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A trie of path segments. For routes, a node holds the routes whose pattern
// ends there and those whose catch-all stands there; for middleware, the
// middleware mounted at exactly that prefix.
class Trie {
 public:
  Trie() : nodes_(1) {}

  // Follows the first `count` segments from the root, creating missing nodes, and returns the last
  // node's index. With `params` false a segment such as ":id" is an ordinary literal, as for
  // middleware prefixes. Parameters with different names share one node; their names are read
  // later from the entry's own segments.
  uint32_t Walk(const std::vector<std::string>& segments, std::size_t count, bool params) {
    uint32_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& seg = segments[i];
      if (params && !seg.empty() && seg[0] == ':') {
        if (nodes_[n].param < 0) {
          // Nodes are linked by index because emplace_back may move the vector's storage; do not
          // hold a Node reference across it.
          nodes_[n].param = static_cast<int32_t>(nodes_.size());
          nodes_.emplace_back();
        }
        n = static_cast<uint32_t>(nodes_[n].param);
        continue;
      }
      auto it = nodes_[n].statics.find(seg);
      if (it == nodes_[n].statics.end()) {
        uint32_t child = static_cast<uint32_t>(nodes_.size());
        nodes_[n].statics.emplace(seg, child);
        nodes_.emplace_back();
        n = child;
      } else {
        n = it->second;
      }
    }
    return n;
  }
  void AddEnd(uint32_t node, uint32_t entry) { nodes_[node].ends.push_back(entry); }
  void AddCatchAll(uint32_t node, uint32_t entry) { nodes_[node].catch_alls.push_back(entry); }

  // Every route whose pattern matches `path` (unordered).
  void Match(std::string_view path, std::vector<uint32_t>& out) const { MatchFrom(0, path, FirstSegment(path), out); }

  // Every middleware whose prefix covers `path` (unordered).
  void Prefixes(std::string_view path, std::vector<uint32_t>& out) const {
    uint32_t n = 0;
    std::size_t pos = FirstSegment(path);
    for (;;) {
      const Node& nd = nodes_[n];
      // Collected at every level, so "/api/x" picks up middleware mounted at "/", "/api" and
      // "/api/x".
      out.insert(out.end(), nd.ends.begin(), nd.ends.end());
      if (pos > path.size()) return;
      std::size_t end = std::min(path.find('/', pos), path.size());
      auto it = nd.statics.find(path.substr(pos, end - pos));
      if (it == nd.statics.end()) return;
      n = it->second;
      pos = end + 1;
    }
  }

 private:
  struct Node {
    std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> statics;
    // Index of the child for a parameter segment, or -1 for none.
    int32_t param = -1;
    std::vector<uint32_t> ends;
    std::vector<uint32_t> catch_alls;
  };

  void MatchFrom(uint32_t n, std::string_view path, std::size_t pos, std::vector<uint32_t>& out) const {
    const Node& nd = nodes_[n];
    out.insert(out.end(), nd.catch_alls.begin(), nd.catch_alls.end());
    if (pos > path.size()) {
      out.insert(out.end(), nd.ends.begin(), nd.ends.end());
      return;
    }
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string_view seg = path.substr(pos, end - pos);
    // Both branches are followed, since the static match need not be the one registered first:
    // "/keys/new" can match both "/keys/new" and "/keys/:id". An empty segment never fills a
    // parameter.
    if (auto it = nd.statics.find(seg); it != nd.statics.end()) MatchFrom(it->second, path, end + 1, out);
    if (nd.param >= 0 && !seg.empty()) MatchFrom(static_cast<uint32_t>(nd.param), path, end + 1, out);
  }

  std::vector<Node> nodes_;
};

// Whether a route's request can run without blocking; kDepends means that only the actual path and
// method can tell.
enum class Inline : uint8_t { kNo, kYes, kDepends };

// How a middleware prefix covers the paths of a route pattern.
enum class Cover { kNever, kAlways, kSome };

// Compares segment by segment. The prefix "/api/v1" covers "/api/v1/keys" always, "/api/:v/keys"
// only for some paths, and "/api" never.
Cover Covers(const std::vector<std::string>& prefix, const RouteEntry& route) {
  const auto& segs = route.segments;
  bool some = false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // From here on the catch-all stands for the rest of the path, which may or may not continue
    // like the prefix.
    if (route.catch_all && i + 1 >= segs.size()) return Cover::kSome;
    if (i >= segs.size()) return Cover::kNever;
    const std::string& seg = segs[i];
    if (!seg.empty() && seg[0] == ':') {
      some = true;
    } else if (seg != prefix[i]) {
      return Cover::kNever;
    }
  }
  return some ? Cover::kSome : Cover::kAlways;
}

int MethodRank(std::string_view m) {
  static constexpr std::array<std::string_view, 7> kOrder = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == m) return static_cast<int>(i);
  }
  // Methods outside the list share the last rank, and SortMethods then orders them by name.
  return static_cast<int>(kOrder.size());
}

void SortMethods(std::vector<std::string_view>& ms) {
  std::sort(ms.begin(), ms.end(), [](std::string_view a, std::string_view b) {
    int ra = MethodRank(a), rb = MethodRank(b);
    return ra != rb ? ra < rb : a < b;
  });
  ms.erase(std::unique(ms.begin(), ms.end()), ms.end());
}

// Unwraps handlers marked with NonBlocking or Named into the entry.
void SetHandler(RouteEntry& e, Handler h) {
  // Loops because the markers can be nested in either order. For a marker that appears twice, the
  // inner one's values win.
  for (;;) {
    if (const NonBlockingHandler* nb = h.target<NonBlockingHandler>()) {
      e.non_blocking = true;
      e.answers = nb->answers;
      // Copied out first, because `nb` points into `h` and the assignment destroys what it points
      // to.
      Handler inner = nb->handler;
      h = std::move(inner);
    } else if (const NamedHandler* named = h.target<NamedHandler>()) {
      e.name = named->name;
      Handler inner = named->handler;
      h = std::move(inner);
    } else {
      break;
    }
  }
  e.handler = std::move(h);
}

}  // namespace

// An empty route method accepts every method, and a GET route also serves HEAD.
bool MethodMatches(std::string_view route_method, std::string_view method) {
  if (route_method.empty() || route_method == method) return true;
  return method == "HEAD" && route_method == "GET";
}

std::string AllowHeader(const std::vector<std::string_view>& methods) {
  std::vector<std::string_view> ms = methods;
  // HEAD is added wherever GET is allowed, and SortMethods removes the duplicate if it was already
  // listed: {"POST", "GET"} gives "GET, HEAD, POST".
  if (std::find(ms.begin(), ms.end(), "GET") != ms.end()) ms.push_back("HEAD");
  SortMethods(ms);
  std::string out;
  for (std::string_view m : ms) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// Returns a view into `path`, or a literal "/" for an empty one, so it lives only as long as the
// caller's text.
std::string_view MatchPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  return path;
}

// Adds the leading slash, merges repeated ones and drops trailing ones: "api//v1/" becomes
// "/api/v1".
std::string NormalizePattern(std::string_view p) {
  std::string out = "/";
  for (char c : p) {
    if (c == '/' && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Unlike NormalizePattern this keeps a trailing slash, so "/api" and "keys/" give "/api/keys/". An
// empty `path` adds no separator.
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

struct RouteTable::Compiled {
  std::vector<std::pair<std::string, Trie>> by_method;  // "" holds the routes for every method
  Trie prefixes;
  std::vector<std::vector<ChainStep>> chains;  // per entry; empty for middleware
  std::vector<Inline> inline_;                 // per entry; routes only

  void Routes(std::string_view method, std::string_view path, std::vector<uint32_t>& out) const {
    for (const auto& [m, trie] : by_method) {
      if (MethodMatches(m, method)) trie.Match(path, out);
    }
    // Matches may come from several method tries; the sort puts the route registered first in
    // front, which Plan relies on.
    if (out.size() > 1) std::sort(out.begin(), out.end());
  }
};

RouteTable::RouteTable() = default;
RouteTable::~RouteTable() = default;

void RouteTable::AddMiddleware(std::string prefix, Handler h) {
  RouteEntry e;
  e.middleware = true;
  e.pattern = NormalizePattern(prefix);
  e.route = JoinPattern(prefix, "");
  e.segments = Split(e.pattern);
  SetHandler(e, std::move(h));
  entries_.push_back(std::move(e));
  // Before the first lookup nothing is compiled and adding is cheap; afterwards each addition
  // rebuilds everything. The rebuild frees the old chains, so a RoutePlan made earlier must not be
  // used after it.
  if (compiled_) Compile();
}

void RouteTable::AddRoute(std::string method, std::string pattern, Handler h) {
  RouteEntry e;
  e.method = std::move(method);
  e.pattern = NormalizePattern(pattern);
  e.route = JoinPattern(pattern, "");
  e.segments = Split(e.pattern);
  // Only a final "*" segment is a catch-all.
  e.catch_all = !e.segments.empty() && e.segments.back() == "*";
  SetHandler(e, std::move(h));
  entries_.push_back(std::move(e));
  if (compiled_) Compile();
}

bool RouteTable::compiled() const { return compiled_ != nullptr; }

void RouteTable::EnsureCompiled() const {
  if (!compiled_) const_cast<RouteTable*>(this)->Compile();
}

void RouteTable::Compile() {
  auto c = std::make_unique<Compiled>();
  c->chains.resize(entries_.size());
  c->inline_.resize(entries_.size(), Inline::kNo);
  // Grows as the loop advances, so a route's chain holds just the middleware registered before it.
  std::vector<uint32_t> middleware;  // registered so far
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const RouteEntry& e = entries_[i];
    if (e.middleware) {
      c->prefixes.AddEnd(c->prefixes.Walk(e.segments, e.segments.size(), false), i);
      middleware.push_back(i);
      continue;
    }
    auto it = std::find_if(c->by_method.begin(), c->by_method.end(), [&](const auto& p) { return p.first == e.method; });
    if (it == c->by_method.end()) {
      c->by_method.emplace_back(e.method, Trie());
      it = std::prev(c->by_method.end());
    }
    Trie& t = it->second;
    if (e.catch_all) {
      // The "*" itself gets no node: the entry hangs on the node of the segments before it.
      t.AddCatchAll(t.Walk(e.segments, e.segments.size() - 1, true), i);
    } else {
      t.AddEnd(t.Walk(e.segments, e.segments.size(), true), i);
    }

    std::vector<ChainStep>& chain = c->chains[i];
    bool depends = false, blocks = false;
    for (uint32_t m : middleware) {
      const RouteEntry& mw = entries_[m];
      Cover cover = Covers(mw.segments, e);
      if (cover == Cover::kNever) continue;
      chain.push_back({m, cover == Cover::kSome});
      // Middleware that may answer early, or that blocks on only some of the route's paths, leaves
      // the decision to each request. Non-blocking middleware that covers some paths and has no
      // `answers` test changes nothing.
      if (mw.answers || (cover == Cover::kSome && !mw.non_blocking)) depends = true;
      if (!mw.non_blocking) blocks = true;
    }
    c->inline_[i] = depends ? Inline::kDepends : (blocks || !e.non_blocking) ? Inline::kNo : Inline::kYes;
  }
  compiled_ = std::move(c);
}

const std::vector<ChainStep>& RouteTable::ChainOf(std::size_t i) const {
  EnsureCompiled();
  return compiled_->chains[i];
}

void RouteTable::Plan(RoutePlan& plan, std::string_view method, std::string_view path) const {
  EnsureCompiled();
  plan.routes.clear();
  compiled_->Routes(method, path, plan.routes);
  // Points into compiled_ and is not a copy; null means that no route matched.
  plan.chain = plan.routes.empty() ? nullptr : &compiled_->chains[plan.routes.front()];
  plan.pos = 0;
  // The rest is left unbuilt because most of its work is needed only if the first route passes the
  // request on, or if there is no route.
  plan.rest_built = false;
  plan.rest.clear();
  plan.rest_pos = 0;
  plan.ready = true;
}

void RouteTable::BuildRest(RoutePlan& plan, std::string_view path) const {
  plan.rest_built = true;
  std::vector<uint32_t> mws;
  compiled_->prefixes.Prefixes(path, mws);
  std::sort(mws.begin(), mws.end());
  if (plan.routes.empty()) {
    plan.rest = std::move(mws);
    return;
  }
  uint32_t after = plan.routes.front();
  // Middleware registered before the first route is already in its chain. With middleware 0 and 2
  // and matching routes 1 and 3, index 0 is dropped and the rest becomes {2, 3}.
  mws.erase(mws.begin(), std::upper_bound(mws.begin(), mws.end(), after));
  plan.rest.resize(mws.size() + plan.routes.size() - 1);
  std::merge(mws.begin(), mws.end(), plan.routes.begin() + 1, plan.routes.end(), plan.rest.begin());
}

// Each call returns the index of the next entry to run, or -1 when none is left; the position is
// kept in the plan.
int RouteTable::Advance(RoutePlan& plan, std::string_view method, std::string_view path) const {
  if (!plan.ready) Plan(plan, method, path);
  if (plan.chain) {
    const std::vector<ChainStep>& chain = *plan.chain;
    while (plan.pos < chain.size()) {
      const ChainStep& step = chain[plan.pos++];
      // The chain was built from the pattern alone, so a step that covers only some paths is
      // tested against the real one here.
      if (step.path_dependent && !PrefixMatches(entries_[step.entry].pattern, path)) continue;
      return static_cast<int>(step.entry);
    }
    if (plan.pos == chain.size()) {
      // Moving past chain.size() records that the route has been returned, so later calls go on to
      // the rest.
      ++plan.pos;
      return static_cast<int>(plan.routes.front());
    }
  }
  if (!plan.rest_built) BuildRest(plan, path);
  if (plan.rest_pos < plan.rest.size()) return static_cast<int>(plan.rest[plan.rest_pos++]);
  return -1;
}

void RouteTable::EnterRoute(std::size_t i, std::string_view path, Params& params) const {
  const RouteEntry& e = entries_[i];
  if (e.middleware) {
    // Middleware sees no parameters, not even those of a route entered earlier.
    params.clear();
  } else {
    FillParams(e, path, params);
  }
}

// Uses the caller's plan without advancing it, so Advance can go on with the same matches.
bool RouteTable::RunsInline(RoutePlan& plan, std::string_view method, std::string_view path) const {
  if (!plan.ready) Plan(plan, method, path);
  auto blocks_or_answers = [&](const RouteEntry& e, bool& answers) {
    answers = e.non_blocking && e.answers && e.answers(method, path);
    return !e.non_blocking;
  };
  bool answers = false;
  if (plan.chain) {
    uint32_t route = plan.routes.front();
    Inline known = compiled_->inline_[route];
    if (known != Inline::kDepends) return known == Inline::kYes;
    for (const ChainStep& step : *plan.chain) {
      const RouteEntry& e = entries_[step.entry];
      if (step.path_dependent && !PrefixMatches(e.pattern, path)) continue;
      // Order decides: a blocking entry gives false unless an earlier non-blocking one will answer
      // the request, as the health check does for its paths.
      if (blocks_or_answers(e, answers)) return false;
      if (answers) return true;
    }
    return entries_[route].non_blocking;
  }
  // Without a route only the middleware covering the path remains, and if none of it blocks the
  // request can run inline.
  if (!plan.rest_built) BuildRest(plan, path);
  for (uint32_t i : plan.rest) {
    if (blocks_or_answers(entries_[i], answers)) return false;
    if (answers) return true;
  }
  return true;
}

bool RouteTable::RunsInline(std::string_view method, std::string_view path) const {
  RoutePlan plan;
  return RunsInline(plan, method, path);
}

std::vector<std::string_view> RouteTable::MethodsAt(std::string_view path) const {
  EnsureCompiled();
  std::vector<std::string_view> out;
  std::vector<uint32_t> hits;
  for (const auto& [m, trie] : compiled_->by_method) {
    // Routes for every method name none, so they are left out. HEAD is not derived from GET here;
    // AllowHeader does that.
    if (m.empty()) continue;
    hits.clear();
    trie.Match(path, hits);
    if (!hits.empty()) out.push_back(m);
  }
  SortMethods(out);
  return out;
}

}  // namespace nq::http
