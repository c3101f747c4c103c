/*
 * Masks one-time tokens in a URL by splitting it at the first '?', replacing marked path segments
 * and "token" values, and joining the pieces again with everything else as it was.
 */
#include "core/url_mask.h"

#include <vector>

namespace nq {
namespace {

constexpr std::string_view kMask = "[REDACTED]";

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // `<=` lets a trailing '/' yield a last empty segment: "/a/" splits into "", "a" and "", so
  // joining restores the path exactly.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string MaskPath(std::string_view path) {
  auto parts = SplitPath(path);
  std::vector<bool> masked(parts.size(), false);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // "/invite/" has no token after the name and stays as it is.
    if (parts[i + 1].empty()) continue;
    if (parts[i] == "invite" || parts[i] == "reset-password") masked[i + 1] = true;
    if (parts[i] == "invites" && i > 0 && parts[i - 1] == "consortium") masked[i + 1] = true;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += masked[i] ? kMask : parts[i];
  }
  return out;
}

std::string MaskQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    if (start) out += '&';
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A bare "token" without '=' has no value to hide and is copied through.
    if (eq != std::string_view::npos && key == "token") {
      out += key;
      out += '=';
      out += kMask;
    } else {
      out += pair;
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string MaskTokens(std::string_view url) {
  size_t q = url.find('?');
  // Without a query no '?' is added.
  if (q == std::string_view::npos) return MaskPath(url);
  return MaskPath(url.substr(0, q)) + "?" + MaskQuery(url.substr(q + 1));
}

}  // namespace nq
