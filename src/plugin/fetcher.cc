#include "plugin/fetcher.h"

#include "core/kvlog.h"
#include "core/strings.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <set>

namespace nq::plugin {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::chrono::milliseconds kDefaultTimeout{15000};
constexpr int64_t kDefaultMaxBody = 5 * 1024 * 1024;

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// "content-type" -> "Content-Type": each dash-separated word capitalised.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& ch : out) {
    ch = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
            : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    up = ch == '-';
  }
  return out;
}

bool HttpScheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// "scheme://authority" of an absolute URL.
std::string Origin(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", s + 3);
  return std::string(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

std::string HostPart(std::string_view url) {
  std::string o = Origin(url);
  size_t s = o.find("://");
  return s == std::string::npos ? "" : strings::Lower(std::string_view(o).substr(s + 3));
}

// The target of a Location header, resolved against the URL that answered.
std::string Resolve(const std::string& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  if (loc.starts_with("//")) return base.substr(0, base.find("://") + 1) + loc;
  std::string origin = Origin(base);
  if (loc.starts_with("/")) return origin + loc;
  std::string path = base.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (loc.starts_with("?")) return origin + path + loc;
  size_t slash = path.rfind('/');
  return origin + (slash == std::string::npos ? "/" : path.substr(0, slash + 1)) + loc;
}

std::string RandomBoundary() {
  unsigned char raw[15];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::string QuoteParam(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch == '\r' || ch == '\n') continue;
    out += ch;
  }
  return out;
}

}  // namespace

bool HostAllowed(const std::string& url, const std::vector<std::string>& allow) {
  std::string_view h = url;
  if (size_t s = h.find("://"); s != std::string_view::npos) h = h.substr(s + 3);
  h = h.substr(0, std::min(h.size(), h.find_first_of("/?#")));
  if (size_t c = h.rfind(':'); c != std::string_view::npos) h = h.substr(0, c);
  std::string host = strings::Lower(h);
  for (const auto& e0 : allow) {
    std::string e = strings::Lower(e0);
    if (host == e || (host.size() > e.size() && host.ends_with("." + e))) return true;
  }
  return false;
}

GuardedFetcher::GuardedFetcher(FetcherOptions o) : opts_(std::move(o)) {
  if (opts_.timeout.count() <= 0) opts_.timeout = kDefaultTimeout;
  if (opts_.max_body_bytes <= 0) opts_.max_body_bytes = kDefaultMaxBody;
  while (!opts_.endpoint.empty() && opts_.endpoint.back() == '/') opts_.endpoint.pop_back();
  net::ClientOptions c;
  c.timeout = opts_.timeout;
  c.connect_timeout = std::chrono::milliseconds(10000);
  c.max_response_bytes = static_cast<size_t>(opts_.max_body_bytes);
  c.no_proxy = true;
  c.http1_only = true;
  c.extra_ca_file = opts_.extra_ca_file;
  if (opts_.address_guard) {
    // The plug-in learns only that the address is refused; why goes to the log.
    c.address_guard = [guard = opts_.address_guard](std::string_view host, std::string_view ip) -> Error {
      Error why = guard(host, ip);
      if (!why) return Error();
      kvlog::Info("plugin fetch refused", {{"ip", std::string(ip)}, {"reason", why.Message()}});
      return Errorf(ErrorKind::kForbidden, "ssrf guard: refusing to connect to {}", ip);
    };
  }
  client_ = std::make_unique<net::HttpClient>(std::move(c));
}

std::string GuardedFetcher::Inject(std::string text) const {
  if (!opts_.endpoint.empty()) ReplaceAll(text, "$ENDPOINT", opts_.endpoint);
  if (!opts_.secret.empty()) ReplaceAll(text, "$SECRET", opts_.secret);
  return text;
}

std::string GuardedFetcher::Mask(std::string text) const {
  if (!opts_.secret.empty()) ReplaceAll(text, opts_.secret, "$SECRET");
  return text;
}

Result<HTTPResponse> GuardedFetcher::Fetch(const HTTPRequest& r) const {
  std::string method = strings::Upper(strings::Trim(r.method));
  if (method.empty()) method = "GET";
  static const std::set<std::string> kMethods = {"GET", "POST", "HEAD"};
  if (!kMethods.contains(method)) return Errorf(ErrorKind::kInvalidInput, "method {} not allowed", Quote(method));
  std::string url = Inject(r.url);
  if (!HttpScheme(url)) return NewError(ErrorKind::kInvalidInput, "only http/https URLs are allowed");
  if (!opts_.allow_hosts.empty() && !HostAllowed(url, opts_.allow_hosts)) {
    return NewError(ErrorKind::kInvalidInput, "host not in allowlist");
  }

  net::Request req;
  req.method = method;
  req.cut_at_cap = true;
  std::vector<bool> held_secret;  // per header: its value named "$SECRET"
  auto set_header = [&](const std::string& name, const std::string& value, bool secret) {
    for (size_t i = 0; i < req.headers.size(); ++i) {
      if (strings::EqualFold(req.headers[i].first, name)) {
        req.headers[i].second = value;
        held_secret[i] = secret;
        return;
      }
    }
    req.headers.emplace_back(name, value);
    held_secret.push_back(secret);
  };
  if (r.multipart) {
    const MultipartBody& m = *r.multipart;
    std::string boundary = RandomBoundary();
    std::string body;
    for (const auto& [k, v] : m.fields) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteParam(k) + "\"\r\n\r\n" +
              Inject(v) + "\r\n";
    }
    if (!m.file_field.empty()) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteParam(m.file_field) +
              "\"; filename=\"" + QuoteParam(m.filename.empty() ? "sample.bin" : m.filename) +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + m.file_bytes + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    req.body = std::move(body);
    set_header("Content-Type", "multipart/form-data; boundary=" + boundary, false);
  } else {
    req.body = r.body;
  }
  for (const auto& [k, v] : r.headers) {
    set_header(CanonicalHeader(k), Inject(v), v.find("$SECRET") != std::string::npos);
  }

  const Context& ctx = opts_.stop;  // besides, only the fetcher's own limits bound it
  for (int hop = 0;; ++hop) {
    req.url = url;
    auto res = client_->Do(ctx, req);
    if (!res.ok()) return WrapWithText(res.error(), Mask(res.error().Message()));
    net::Response& resp = res.value();
    const int st = resp.status;
    const std::string loc = resp.Header("Location");
    if ((st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !loc.empty()) {
      if (hop + 1 > kMaxRedirects) return Errorf("{}: stopped after {} redirects", Mask(url), kMaxRedirects);
      std::string next = Resolve(url, loc);
      if (!HttpScheme(next)) return NewError(ErrorKind::kInvalidInput, "only http/https URLs are allowed");
      if (!opts_.allow_hosts.empty() && !HostAllowed(next, opts_.allow_hosts)) {
        return NewError(ErrorKind::kInvalidInput, "host not in allowlist");
      }
      if (HostPart(next) != HostPart(url)) {
        // The secret stays with the host it was meant for.
        for (size_t i = req.headers.size(); i-- > 0;) {
          if (held_secret[i] || strings::EqualFold(req.headers[i].first, "Authorization") ||
              strings::EqualFold(req.headers[i].first, "Cookie")) {
            req.headers.erase(req.headers.begin() + static_cast<long>(i));
            held_secret.erase(held_secret.begin() + static_cast<long>(i));
          }
        }
      }
      if (st == 303 || ((st == 301 || st == 302) && req.method == "POST")) {
        if (req.method != "HEAD") req.method = "GET";
        req.body.clear();
        for (size_t i = req.headers.size(); i-- > 0;) {
          if (strings::EqualFold(req.headers[i].first, "Content-Type")) {
            req.headers.erase(req.headers.begin() + static_cast<long>(i));
            held_secret.erase(held_secret.begin() + static_cast<long>(i));
          }
        }
      }
      url = std::move(next);
      continue;
    }
    return HTTPResponse{st, std::move(resp.body)};
  }
}

}  // namespace nq::plugin
