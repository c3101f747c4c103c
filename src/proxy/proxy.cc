#include "proxy/proxy.h"

#include "core/strings.h"

#include <array>
#include <vector>

namespace nq::proxy {
namespace {

constexpr std::array<std::string_view, 9> kNotRelayed = {"te",         "trailer",           "upgrade",
                                                         "connection", "keep-alive",        "transfer-encoding",
                                                         "proxy-authenticate", "proxy-authorization", "content-length"};

// The host of an absolute URL without its port or brackets.
std::string HostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool Loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool RelayedHeader(std::string_view name) {
  const std::string lower = strings::Lower(name);
  for (std::string_view n : kNotRelayed) {
    if (lower == n) return false;
  }
  return true;
}

Error CheckMarketplaceURL(std::string_view url, bool test_mode) {
  const std::string lower = strings::Lower(url);
  if (lower.starts_with("https://") && !HostOf(url).empty()) return Error();
  if (lower.starts_with("http://") && test_mode && Loopback(HostOf(url))) return Error();
  return Errorf(ErrorKind::kInvalidInput,
                "marketplace_url {} is not an https:// address: the marketplace proxy sends the caller's session and "
                "Authorization header to it (a loopback http:// address is accepted only under --test)",
                Quote(url));
}

std::string MarketplaceTarget(std::string_view base, std::string_view target) {
  std::string out = TrimTrailingSlashes(base);
  if (out.ends_with("/api/v1") && target.starts_with("/api/v1/")) target.remove_prefix(7);
  out += target;
  return out;
}

std::string MarketplacePath(std::string_view path) {
  // Separators and dots in every spelling the central server might read as such.
  std::string plain;
  plain.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char ch = path[i];
    if (ch == '%') {
      const std::string escape = strings::Lower(path.substr(i, 3));
      const char decoded = escape == "%2e" ? '.' : escape == "%2f" || escape == "%5c" ? '/' : '\0';
      if (decoded != '\0') {
        ch = decoded;
        i += 2;
      }
    }
    plain.push_back(ch == '\\' ? '/' : ch);
  }
  std::vector<std::string_view> segments;
  bool trailing = false;
  size_t start = 0;
  while (start <= plain.size()) {
    size_t end = plain.find('/', start);
    if (end == std::string::npos) end = plain.size();
    std::string_view seg(plain.data() + start, end - start);
    trailing = seg.empty() || seg == "." || seg == "..";
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty() || trailing) out += '/';
  for (std::string_view prefix : {"/api/v1/bounty", "/api/v1/submission", "/api/v1/billing"}) {
    if (out.starts_with(prefix) && (out.size() == prefix.size() || out[prefix.size()] == '/')) return out;
  }
  return "";
}

bool ArtifactDownloadPath(std::string_view path) {
  if (!path.starts_with("/api/v1/bounty/")) return false;
  path.remove_prefix(std::string_view("/api/v1/bounty/").size());
  if (path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.find('/');
  return slash != std::string_view::npos && slash > 0 && path.substr(slash) == "/artifact/download";
}

bool SafeScriptPath(std::string_view path) {
  const std::string lower = strings::Lower(path);
  for (std::string_view bad : {"%2f", "%5c", "%2e", "\\"}) {
    if (lower.find(bad) != std::string::npos) return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string OriginOf(std::string_view url) {
  const std::string lower = strings::Lower(url);
  std::string_view scheme;
  if (lower.starts_with("https://")) scheme = "https";
  else if (lower.starts_with("http://")) scheme = "http";
  else return "";
  std::string_view rest = url.substr(scheme.size() + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return "";
  std::string host = strings::Lower(rest);
  // The default port is the same origin as none.
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
  return std::string(scheme) + "://" + host;
}

std::string ResolveLocation(std::string_view asked, std::string_view location) {
  const std::string lower = strings::Lower(location);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(location);
  const std::string origin = OriginOf(asked);
  if (origin.empty()) return "";
  if (location.starts_with("//")) return std::string(asked.substr(0, asked.find("://") + 1)) + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  // A relative path: beside the asked path.
  std::string_view path = asked.substr(asked.find("://") + 3);
  path = path.substr(0, path.find_first_of("?#"));
  auto slash = path.find('/');
  std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(slash, path.rfind('/') - slash + 1));
  return origin + dir + std::string(location);
}

}  // namespace nq::proxy
