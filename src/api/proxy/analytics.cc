#include "api/proxy/relay.h"
#include "api/proxy/routes.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "http/app.h"
#include "http/bind.h"
#include "proxy/proxy.h"


namespace nq::proxy {
namespace {

struct Analytics {
  std::string host;  // no trailing "/"
  std::string origin;
  const net::HttpClient* http = nullptr;
};

Error PlainText(http::Ctx& c, int status, std::string text) {
  c.Status(status);
  return c.SendString(std::move(text));
}

bool Usable(std::string_view url) { return !OriginOf(url).empty(); }

// Sends `r`, following redirects that stay on the analytics host; one that
// leaves it is answered to the browser as it is.
Result<net::Response> Fetch(const http::Ctx& c, const Analytics& a, net::Request r) {
  for (int hop = 0;; ++hop) {
    auto resp = a.http->Do(c.RequestContext(), r);
    if (!resp.ok() || hop == kMaxRedirects) return resp;
    const int st = resp->status;
    if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) return resp;
    const std::string next = ResolveLocation(r.url, resp->Header("Location"));
    if (next.empty() || OriginOf(next) != a.origin) return resp;
    r.url = next;
    if (st == 303) {
      r.method = "GET";
      r.body.clear();
    }
  }
}

void CopyIfSet(const http::Ctx& c, net::Request& r, std::string_view name) {
  if (std::string_view v = c.Get(name); !v.empty()) r.headers.emplace_back(std::string(name), std::string(v));
}

net::Request Outbound(std::string method, std::string url) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kAnalyticsTimeout;
  r.max_response_bytes = kAnalyticsAnswerCap;
  return r;
}

// The host's answer, without its cookies; a failure to reach it is logged as
// `failed` and answered 502 with none of its headers.
Error Relay(http::Ctx& c, Result<net::Response> resp, const std::string& target, const char* failed) {
  if (!resp.ok()) {
    logger::FromCtx(c.RequestContext()).Warn(failed, {logger::String("target", target), logger::Err(resp.error())});
    return PlainText(c, 502, "plausible unreachable");
  }
  CopyHeaders(c, *resp, true);
  c.Status(resp->status);
  return c.Send(std::move(resp->body));
}

Error Script(http::Ctx& c, const Analytics& a) {
  if (!SafeScriptPath(c.Path())) return PlainText(c, 404, "404 page not found");
  // The query string stays behind.
  const std::string target = a.host + std::string(c.Path());
  if (!Usable(target)) return PlainText(c, 502, "plausible script proxy: failed to create request");
  net::Request r = Outbound("GET", target);
  CopyIfSet(c, r, "User-Agent");
  CopyIfSet(c, r, "Accept-Encoding");
  return Relay(c, Fetch(c, a, std::move(r)), target, "plausibleproxy: script fetch failed");
}

Error Event(http::Ctx& c, const Analytics& a) {
  if (c.Body().size() > kEventBodyLimit) return PlainText(c, 413, "request body too large");
  const std::string target = a.host + "/api/event";
  if (!Usable(target)) return PlainText(c, 502, "plausible event proxy: failed to create request");
  net::Request r = Outbound("POST", target);
  r.body = std::string(c.Body());
  CopyIfSet(c, r, "User-Agent");
  CopyIfSet(c, r, "Content-Type");
  const std::string& peer = c.IP();
  const std::string_view forwarded = c.Get("X-Forwarded-For");
  r.headers.emplace_back("X-Forwarded-For", forwarded.empty() ? peer : std::string(forwarded) + ", " + peer);
  if (!peer.empty()) r.headers.emplace_back("X-Real-IP", peer);
  return Relay(c, Fetch(c, a, std::move(r)), target, "plausibleproxy: event POST failed");
}

}  // namespace

void RegisterAnalyticsProxy(http::Router& root, const Services& s) {
  if (!s.options || !s.http) return;
  // The host has a build default; the proxy is on only with a domain to count under.
  if (s.options->analytics_domain.empty() || s.options->analytics_host.empty()) return;
  const Analytics a{TrimTrailingSlashes(s.options->analytics_host), OriginOf(s.options->analytics_host), s.http};
  root.Get("/js/*", http::Bind(Script, a));
  root.Post("/api/event", http::Bind(Event, a));
}

}  // namespace nq::proxy
