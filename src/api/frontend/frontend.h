// The embedded front end: a static export of pages served at every path that
// no route answered, except the API and the health checks. A browser path is
// resolved to an exported file, a page payload (header RSC: 1), a redirect
// from the export's redirects.json, the shell page of a dynamic segment
// (a sibling directory named like "[id]"), or the root page.
#pragma once

#include "core/embed.h"
#include "core/error.h"
#include "http/app.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace nq::embed {
// The front-end export embedded into the program (library nq_frontend_tree):
// its files are under "ui/".
const Tree& FrontendTree();
}  // namespace nq::embed

namespace nq::frontend {

// One entry of redirects.json.
struct EmbedRedirect {
  std::string Regex;        // "regex": RE2, searched anywhere in the path
  std::string Destination;  // "destination", with ":name" placeholders
  std::vector<std::string> Params;  // "params": names of capture groups 1, 2, ...
  int StatusCode = 0;       // "statusCode": 308 permanent, anything else temporary
  std::shared_ptr<const re2::RE2> re;
};

// Takes the export's directory "ui" of `tree`; when it holds a front end,
// installs the handler as middleware on every path (register it last).
// Otherwise only warns.
void MountFrontend(http::App& app, const embed::Tree& tree);

// Serves the upload directory at /uploads (nothing when `upload_dir` is
// empty): files only, never outside the directory; a missing file passes on.
void MountUploads(http::App& app, const std::string& upload_dir);

// ---- the pieces, for tests ----
// Every file the front end serves carries its Content-Security-Policy
// (api/frontend/page_policy.h): a page the one listing its own inline
// scripts, any other file the policy without them.
http::Handler EmbeddedFrontendHandler(const embed::Tree& root);
struct FrontendPolicies {
  std::unordered_map<std::string, std::string> pages;  // by the path of each .html file
  std::string other;
  const std::string& For(const std::string& file) const;
};
std::shared_ptr<const FrontendPolicies> LoadFrontendPolicies(const embed::Tree& root);
// The compiled entries of redirects.json at the root; empty without the file.
Result<std::vector<EmbedRedirect>> LoadEmbedRedirects(const embed::Tree& root);
// The target and status (307 or 308) of the first entry matching `path`.
std::optional<std::pair<std::string, int>> MatchEmbedRedirect(const std::vector<EmbedRedirect>& entries,
                                                              std::string_view path);
// The path of the dynamic-segment shell page for the relative path `rel`.
std::optional<std::string> BracketShellFor(const embed::Tree& root, std::string_view rel);
std::string_view MimeTypeForPath(std::string_view path);
std::string_view CacheControlForPath(std::string_view path);

}  // namespace nq::frontend
