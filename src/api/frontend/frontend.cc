/*
 * Serves the user interface from the files embedded in the program, and uploaded files from a
 * directory. MountFrontend builds one handler; at that moment the redirect table and the content
 * security policies are computed once, and requests afterwards only read them. Each request is
 * tried against an exact file, a directory's index page, the redirects, a bracket-named page and
 * at last the root page. The order decides which one wins, so moving a step changes what existing
 * addresses return.
 */
#include "api/frontend/frontend.h"
#include "api/frontend/page_policy.h"

#include "core/kvlog.h"
#include "core/linelog.h"
#include "http/errors.h"
#include "http/url.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <unordered_map>

namespace nq::frontend {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Caches may keep a page but must ask again before each use, so a new build shows at once.
constexpr std::string_view kRevalidate = "public, max-age=0, must-revalidate";

// Reads one entry; false (with `err`) when a key has another JSON type.
bool ReadEntry(const nlohmann::json& j, EmbedRedirect& e, std::string& err) {
  if (j.is_null()) return true;
  if (!j.is_object()) {
    err = "json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type routes.embedRedirect";
    return false;
  }
  // Copies a string key into its field. A missing or null key leaves the default and counts as
  // success; another type sets err and returns false.
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) {
      err = std::string("json: cannot unmarshal ") + it->type_name() + " into Go struct field embedRedirect." + key +
            " of type string";
      return false;
    }
    out = it->get<std::string>();
    return true;
  };
  if (!str("regex", e.Regex) || !str("destination", e.Destination)) return false;
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      err = std::string("json: cannot unmarshal ") + it->type_name() +
            " into Go struct field embedRedirect.params of type []string";
      return false;
    }
    for (const auto& p : *it) {
      if (!p.is_string() && !p.is_null()) {
        err = std::string("json: cannot unmarshal ") + p.type_name() +
              " into Go struct field embedRedirect.params of type string";
        return false;
      }
      // A null parameter still takes a place as an empty string, because parameters are matched to
      // capture groups by position.
      e.Params.push_back(p.is_string() ? p.get<std::string>() : std::string());
    }
  }
  if (auto it = j.find("statusCode"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      err = std::string("json: cannot unmarshal ") + it->type_name() +
            " into Go struct field embedRedirect.statusCode of type int";
      return false;
    }
    e.StatusCode = it->get<int>();
  }
  return true;
}

Error SendFile(http::Ctx& c, std::string_view data, std::string_view type, std::string_view cache,
               std::string_view policy) {
  // The headers must be set before SendStatic sends the body.
  c.Set("Content-Type", type);
  c.Set("Cache-Control", cache);
  c.Set("Content-Security-Policy", policy);
  c.Status(200);
  return c.SendStatic(data);
}

// Every file below `dir` of `root`, by its path.
void ListFiles(const embed::Tree& root, const std::string& dir, std::vector<std::string>& out) {
  auto entries = root.ReadDir(dir.empty() ? "." : dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = dir.empty() ? e.name : dir + "/" + e.name;
    if (e.dir) {
      ListFiles(root, path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

// Each HTML page gets its own policy, made from the hashes of its inline scripts. The keys are
// paths within the tree without a leading slash, such as "docs/index.html", and lookups must use
// the same form.
std::shared_ptr<const FrontendPolicies> LoadFrontendPolicies(const embed::Tree& root) {
  auto out = std::make_shared<FrontendPolicies>();
  out->other = FrontendPolicy();
  std::vector<std::string> files;
  ListFiles(root, "", files);
  for (const std::string& f : files) {
    if (!f.ends_with(".html")) continue;
    if (auto data = root.ReadFile(f)) out->pages.emplace(f, FrontendPolicy(InlineScriptHashes(*data)));
  }
  return out;
}

// Files that are not HTML pages, such as RSC payloads, have no entry and get the general policy.
const std::string& FrontendPolicies::For(const std::string& file) const {
  auto it = pages.find(file);
  return it == pages.end() ? other : it->second;
}

std::string_view MimeTypeForPath(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {".html", kHtml},           {".js", "application/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"},          {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},   {".woff2", "font/woff2"},          {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  };
  for (const auto& [ending, type] : kTable) {
    if (path.ends_with(ending)) return type;
  }
  // The comparison is case-sensitive, so "LOGO.PNG" also ends up here.
  return "application/octet-stream";
}

// Expects a path without a leading slash. Next.js puts a content hash in the names below
// _next/static/, so a changed file has a new name and the old one may be kept for a year (31536000
// is 365 times 86400 seconds). Other assets keep their names and get one hour.
std::string_view CacheControlForPath(std::string_view path) {
  if (path.starts_with("_next/static/")) return "public, max-age=31536000, immutable";
  if (path.ends_with(".html")) return kRevalidate;
  return "public, max-age=3600";
}

// A missing redirects.json is normal and gives an empty table. A malformed one fails as a whole:
// one entry of the wrong type discards the entries read before it too.
Result<std::vector<EmbedRedirect>> LoadEmbedRedirects(const embed::Tree& root) {
  std::vector<EmbedRedirect> out;
  auto raw = root.ReadFile("redirects.json");
  if (!raw) return out;
  // The false argument turns off exceptions; a syntax error comes back as a discarded value,
  // tested below.
  auto doc = nlohmann::json::parse(*raw, nullptr, false);
  std::string err;
  if (doc.is_discarded()) {
    err = "invalid JSON";
  } else if (!doc.is_array() && !doc.is_null()) {
    err = std::string("json: cannot unmarshal ") + doc.type_name() + " into Go value of type []routes.embedRedirect";
  }
  std::vector<EmbedRedirect> parsed;
  if (err.empty() && doc.is_array()) {
    for (const auto& j : doc) {
      EmbedRedirect e;
      if (!ReadEntry(j, e, err)) break;
      parsed.push_back(std::move(e));
    }
  }
  if (!err.empty()) return WrapWithText(NewError(err), "parsing embedded redirects.json: " + err);
  RE2::Options opts;
  opts.set_log_errors(false);
  for (auto& e : parsed) {
    auto re = std::make_shared<const RE2>(e.Regex, opts);
    // RE2 has no lookaheads or backreferences, so a pattern may be valid elsewhere and fail here.
    // Only that entry is dropped.
    if (!re->ok()) continue;
    e.re = std::move(re);
    out.push_back(std::move(e));
  }
  return out;
}

// The first matching entry wins, so the file's order counts. With regex "^/a/([^/]+)$", params
// ["id"] and destination "/b/:id", the path "/a/7" gives "/b/7".
std::optional<std::pair<std::string, int>> MatchEmbedRedirect(const std::vector<EmbedRedirect>& entries,
                                                              std::string_view path) {
  if (path.starts_with("/_next")) return std::nullopt;
  for (const auto& e : entries) {
    if (!e.re) continue;
    int groups = e.re->NumberOfCapturingGroups();
    // Slot 0 holds the whole match, so the groups start at 1 and one extra slot is needed.
    std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups) + 1);
    if (!e.re->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), RE2::UNANCHORED, m.data(),
                     groups + 1)) {
      continue;
    }
    std::string target = e.Destination;
    for (std::size_t i = 0; i < e.Params.size(); ++i) {
      // Parameters beyond the number of groups have no value; their placeholders stay in the
      // target.
      if (static_cast<int>(i) + 1 > groups) break;
      std::string needle = ":" + e.Params[i];
      // An optional group that took no part in the match has null data and becomes an empty
      // string.
      std::string value(m[i + 1].data() ? m[i + 1].data() : "", m[i + 1].size());
      // The search resumes after the inserted value. A value that itself contains the placeholder
      // is thus not replaced again, which could otherwise loop forever.
      for (std::size_t pos = 0; (pos = target.find(needle, pos)) != std::string::npos; pos += value.size()) {
        target.replace(pos, needle.size(), value);
      }
    }
    // Only 308 is kept; every other status, including none, becomes the temporary 307.
    return std::make_pair(std::move(target), e.StatusCode == 308 ? 308 : 307);
  }
  return std::nullopt;
}

// Finds the page for a dynamic last segment. For "team/42" it looks in "team" for a directory such
// as "[id]" with an index.html and returns "team/[id]/index.html". Only the last segment is
// treated this way, and the first directory that fits is taken.
std::optional<std::string> BracketShellFor(const embed::Tree& root, std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  std::size_t slash = rel.rfind('/');
  std::string parent = slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
  auto entries = root.ReadDir(parent.empty() ? "." : parent);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (!e.dir || e.name.size() < 2 || e.name.front() != '[' || e.name.back() != ']') continue;
    std::string page = (parent.empty() ? "" : parent + "/") + e.name + "/index.html";
    if (root.ReadFile(page)) return page;
  }
  return std::nullopt;
}

http::Handler EmbeddedFrontendHandler(const embed::Tree& root) {
  auto loaded = LoadEmbedRedirects(root);
  std::vector<EmbedRedirect> redirects;
  if (loaded.ok()) {
    redirects = std::move(loaded).value();
  } else {
    // A broken redirect table costs only the redirects; the pages are still served.
    kvlog::Warn("embedded frontend: redirect table unavailable", {{"err", loaded.error().Message()}});
  }
  auto table = std::make_shared<const std::vector<EmbedRedirect>>(std::move(redirects));
  auto policies = LoadFrontendPolicies(root);
  return http::Named("frontend", [root, table, policies](http::Ctx& c) -> Error {
    auto send = [&c, &policies](std::string_view data, std::string_view type, std::string_view cache,
                                const std::string& file) {
      return SendFile(c, data, type, cache, policies->For(file));
    };
    std::string_view path = c.Path();
    // These paths belong to the server's own routes. Without this line an unknown API path would
    // get the root page with status 200.
    if (path.starts_with("/api/") || path == "/livez" || path == "/readyz") return c.Next();
    std::string rel = http::PercentDecode(path);
    if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    while (!rel.empty() && rel.back() == '/') rel.pop_back();

    // The RSC header asks for the React payload of a page, not its HTML. A missing payload is a
    // 404 that must not be stored; falling through would hand HTML to a client expecting a
    // payload.
    if (c.Get("RSC") == "1") {
      std::string payload = rel.empty() ? "index.rsc" : rel + "/index.rsc";
      c.Append("Vary", "RSC");
      auto data = root.ReadFile(payload);
      if (!data) {
        c.Set("Cache-Control", "no-store, must-revalidate");
        return http::NewHttpError(404, "rsc payload not found");
      }
      return send(*data, "text/x-component", CacheControlForPath(payload), payload);
    }

    // The same address has two answers depending on the RSC header, so HTML answers carry Vary as
    // well, or a shared cache could mix them up.
    c.Append("Vary", "RSC");
    std::string name = rel.empty() ? "index.html" : rel;
    if (auto data = root.ReadFile(name)) return send(*data, MimeTypeForPath(name), CacheControlForPath(name), name);
    std::string page = rel + "/index.html";
    if (auto data = root.ReadFile(page)) return send(*data, kHtml, CacheControlForPath(page), page);
    // Matched against the path as requested, with its leading slash, not against the trimmed rel.
    // Real files come first and so hide a redirect for the same path.
    if (auto target = MatchEmbedRedirect(*table, path)) return c.Redirect(target->first, target->second);
    if (auto shell = BracketShellFor(root, rel)) {
      if (auto data = root.ReadFile(*shell)) return send(*data, kHtml, CacheControlForPath(*shell), *shell);
    }
    // An unknown path gets the root page with status 200, not a 404, leaving the routing to the
    // interface in the browser.
    if (auto data = root.ReadFile("index.html")) return send(*data, kHtml, kRevalidate, "index.html");
    return c.Next();
  });
}

void MountFrontend(http::App& app, const embed::Tree& tree) {
  embed::Tree root = tree.Sub("ui");
  // Without this check the handler would be mounted over an empty tree and do nothing but pass
  // requests on.
  if (!embed::HasFrontend(root)) {
    linelog::Warn(
        "[-] no embedded frontend found — UI will not be served. Local builds use scripts/build-local.sh; AWS "
        "builds use Dockerfile.embed with --build-context ui-static.");
    return;
  }
  linelog::Info("[-] serving embedded frontend");
  app.Use(EmbeddedFrontendHandler(root));
}

void MountUploads(http::App& app, const std::string& upload_dir) {
  if (upload_dir.empty()) return;
  http::StaticOptions opts;
  opts.index.clear();  // no directory pages
  // A missing upload goes on to the next handler instead of ending in a 404 here.
  opts.next_on_missing = true;
  opts.untrusted = true;
  app.Static("/uploads", upload_dir, opts);
}

}  // namespace nq::frontend
