// The generic filters of the middleware chain, each a Handler to mount with
// App::Use in the order the chain needs, and InstallMiddleware, which mounts the
// chain's security part (recovery to CSRF) in its fixed order.
#pragma once

#include "core/mutex.h"
#include "http/app.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <deque>
#include <vector>

namespace nq::http {

// ---- panic recovery ----
struct PanicReport {
  std::string panic;  // the exception's text
  std::string path, method, ip;
};
// Catches an exception anywhere further down the chain: calls `log` with the
// message "panic recovered" and the report, and returns the exception as the
// request's error (an ErrorException's own error, else an error with its text),
// which the error handler answers (500 unless it is an HttpError).
Handler Recover(std::function<void(std::string_view message, const PanicReport&)> log);

// ---- compression ----
struct CompressOptions {
  // Exact request paths never compressed (the event stream).
  std::vector<std::string> skip_paths = {"/api/v1/events/"};
  std::size_t min_size = 200;  // smaller bodies are sent as they are
};
// gzip or deflate, as the client's Accept-Encoding prefers, at the default level.
// Never event streams, files from disk or already compressed media.
Handler Compress(CompressOptions opts = {});

// ---- health checks ----
// GET /livez and /readyz (trailing slashes ignored): 200 "OK". Else passes on.
Handler HealthCheck();

// ---- security headers ----
// Sets the fixed set of browser security headers on every answer passing here,
// with the API's Content-Security-Policy (a handler serving documents sets its own).
Handler SecurityHeaders();

// ---- CORS ----
struct CorsOptions {
  std::vector<std::string> allow_origins;  // exact origins
  bool allow_all_origins = false;          // every origin (echoed back)
  bool allow_credentials = false;
  std::string allow_methods = "GET,POST,HEAD,PUT,DELETE,PATCH";
  std::string allow_headers;  // empty: those the preflight asks for
  std::string expose_headers;
  int max_age = 0;  // seconds; 0 sends none
};
// Answers the preflight of an admitted origin with 204; a preflight from any
// other origin passes on without CORS headers (a later, narrower CORS filter
// may admit it). Simple requests of an admitted origin get the headers.
Handler Cors(CorsOptions opts);

// ---- CSRF ----
// A store of issued tokens, each living `ttl` after its last use. The CSRF
// check no longer keeps its tokens here (they verify by a keyed MAC, below).
// Safe for concurrent use. At most `max_tokens` are kept (oldest dropped first).
// A large store is split into shards by token, each with its own lock and its
// share of the bound, so that concurrent requests do not queue on one lock.
class CsrfTokenStore {
 public:
  explicit CsrfTokenStore(std::chrono::seconds ttl = std::chrono::hours(1), std::size_t max_tokens = 1'000'000);
  bool Valid(const std::string& token);
  // Creates the token's entry or extends it to now + ttl.
  void Touch(const std::string& token);
  std::size_t Size();

 private:
  using Clock = std::chrono::steady_clock;
  struct Shard {
    nq::Mutex mu;
    std::unordered_map<std::string, Clock::time_point> expiry GUARDED_BY(mu);
    std::deque<std::pair<Clock::time_point, std::string>> order GUARDED_BY(mu);  // by expiry; stale records skipped
  };
  Shard& ShardOf(const std::string& token);
  void EvictLocked(Shard& s, Clock::time_point now) REQUIRES(s.mu);
  std::chrono::seconds ttl_;
  std::size_t max_per_shard_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

struct CsrfOptions {
  std::string cookie_name = "csrf_token";
  std::string same_site = "Lax";
  bool secure = false;
  std::chrono::seconds ttl{3600};
  // Exact paths whose callers prove themselves otherwise.
  std::vector<std::string> exempt_paths = DefaultCsrfExemptPaths();
  // Key of the tokens' MAC (CsrfKey); empty: a random key for this filter alone.
  std::string key;

  static std::vector<std::string> DefaultCsrfExemptPaths();
};
// The CSRF tokens' key, derived from an installation secret with HKDF-SHA256
// (info "nqdb csrf token key"), so that no other use of the secret shares it.
// Empty when `secret` is empty.
std::string CsrfKey(std::string_view secret);
// Double-submit check: unsafe methods need X-CSRF-Token equal to the CSRF cookie
// and issued under the key (and a same-origin Referer over HTTPS); bearer-token
// requests (a browser never adds a bearer header by itself) and the exempt
// paths skip it; Basic credentials do not, since a browser resends those on its
// own. Refusal: 403 {"error": "CSRF token mismatch or missing"}. Passing
// requests get the cookie set or renewed.
//
// A token is a UUID whose second half is a MAC of its first half under the
// key: the server keeps nothing per token, so no number of requests can push a
// signed-in user's token out, and tokens last as long as the key (and the
// browser's cookie, renewed to one hour on every request).
Handler Csrf(CsrfOptions opts);

// ---- the chain ----
struct WebSecurity {
  std::string same_site;
  bool secure = false;
  std::string cookie_domain;
  std::vector<std::string> cors_origins;
};
// Cookie and CORS settings by deployment: the local deployment admits its own
// front end at http://localhost:<port> and http://127.0.0.1:<port> and sends
// cookies without Secure; every other deployment admits no origin and sets Secure.
WebSecurity WebSecurityConfig(std::string_view deployment, int port);

struct ChainOptions {
  bool test_mode = false;  // every origin admitted; no security headers, no CSRF check
  std::string deployment;
  int port = 0;
  std::string csrf_cookie = "csrf_token";
  // The public web site's origins, admitted on /api/v1/contact.
  std::vector<std::string> contact_origins = {"https://norquill.com", "https://www.norquill.com"};
  std::function<void(std::string_view, const PanicReport&)> on_panic;
  // Mounts what sits between the health checks and the security headers (/metrics).
  std::function<void(App&)> after_health;
  std::string csrf_key;  // CsrfOptions::key
};
// Mounts, in order: recovery, compression, health checks, `after_health`, then
// security headers, local CORS, contact-form CORS and the CSRF check, or under
// test mode CORS for every origin.
void InstallMiddleware(App& app, const ChainOptions& opts);

}  // namespace nq::http
