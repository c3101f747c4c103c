/*
 * Parses the configured URLs at load time, so that a bad one fails there, and renders them on
 * request. Load fills the private fields of Config as its friend.
 */
#include "core/hostconfig.h"

namespace nq::hostconfig {
namespace {

Result<url::Url> ParseBase(std::string_view text, std::string_view what) {
  auto u = url::Parse(text);
  if (!u.ok()) return WrapWithText(u.error(), fmt::format("parse {} {}: {}", what, Quote(text), u.error().Message()));
  if (u->scheme.empty() || u->host.empty()) {
    return Errorf("{} {} must include scheme and host", what, Quote(text));
  }
  return u;
}

std::string WithoutTrailingSlashes(const std::optional<url::Url>& u) {
  if (!u) return "";
  // Every trailing slash goes, so a path starting with "/" can be appended without doubling it.
  std::string s = u->String();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<Config> Load(std::string_view public_url, std::string_view frontend_url,
                    std::string_view cookie_domain) {
  Config c;
  c.cookie_domain_ = std::string(cookie_domain);
  // The cookie domain is already stored here, so it survives when no public URL is set.
  if (public_url.empty()) return c;
  auto pub = ParseBase(public_url, "public-url");
  if (!pub.ok()) return pub.error();
  c.public_url_ = std::move(pub).value();
  if (!frontend_url.empty()) {
    auto fe = ParseBase(frontend_url, "user-frontend-url");
    if (!fe.ok()) return fe.error();
    c.frontend_url_ = std::move(fe).value();
  } else {
    // One URL then serves for both, so FrontendURL() is empty only when PublicURL() is.
    c.frontend_url_ = c.public_url_;
  }
  return c;
}

std::string Config::PublicURL() const { return WithoutTrailingSlashes(public_url_); }
std::string Config::FrontendURL() const { return WithoutTrailingSlashes(frontend_url_); }

}  // namespace nq::hostconfig
