#include "api/proxy/relay.h"
#include "api/proxy/routes.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "http/app.h"
#include "http/bind.h"
#include "proxy/proxy.h"

#include <optional>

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

// The host's answer as it arrives: its head once that is in and its body up
// to the cap, so that a failure after the head is told from an unreachable
// host and what was read is still at hand.
struct Answer {
  std::optional<net::Response> head;
  std::string body;
};

// Sends `r`, following redirects that stay on the analytics host; one that
// leaves it is answered to the browser as it is. The error is the last
// exchange's; `out` holds what that exchange received.
Error Fetch(const http::Ctx& c, const Analytics& a, net::Request r, Answer& out) {
  r.on_head = [&out](const net::Response& head) { out.head = head; };
  r.on_body = [&out](int, std::string_view chunk) {
    if (out.body.size() + chunk.size() > kAnalyticsAnswerCap) return false;
    out.body.append(chunk);
    return true;
  };
  for (int hop = 0;; ++hop) {
    out = Answer{};
    auto resp = a.http->Do(c.RequestContext(), r);
    if (!resp.ok()) return resp.error();
    if (!out.head || hop == kMaxRedirects) return Error();
    const int st = out.head->status;
    if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) return Error();
    const std::string next = ResolveLocation(r.url, out.head->Header("Location"));
    if (next.empty() || OriginOf(next) != a.origin) return Error();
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
  return r;
}

// A host that could not be reached is logged as `failed` and answered 502
// with none of its headers.
Error Unreachable(http::Ctx& c, const Error& err, const std::string& target, const char* failed) {
  logger::FromCtx(c.RequestContext()).Warn(failed, {logger::String("target", target), logger::Err(err)});
  return PlainText(c, 502, "plausible unreachable");
}

// The host's answer, without its cookies.
Error Relay(http::Ctx& c, Answer& got) {
  CopyHeaders(c, *got.head, true);
  c.Status(got.head->status);
  return c.Send(std::move(got.body));
}

Error Script(http::Ctx& c, const Analytics& a) {
  if (!SafeScriptPath(c.Path())) return PlainText(c, 404, "404 page not found");
  // The query string stays behind.
  const std::string target = a.host + std::string(c.Path());
  if (!Usable(target)) return PlainText(c, 502, "plausible script proxy: failed to create request");
  net::Request r = Outbound("GET", target);
  CopyIfSet(c, r, "User-Agent");
  CopyIfSet(c, r, "Accept-Encoding");
  Answer got;
  Error err = Fetch(c, a, std::move(r), got);
  if (err && !got.head) return Unreachable(c, err, target, "plausibleproxy: script fetch failed");
  if (err) {
    // The host's headers stay, but the body is our plain text now.
    CopyHeaders(c, *got.head, true);
    c.DelRespHeader("Content-Encoding");
    c.Set("Content-Type", "text/plain; charset=utf-8");
    return PlainText(c, 502, "plausible script proxy: read body");
  }
  return Relay(c, got);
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
  Answer got;
  Error err = Fetch(c, a, std::move(r), got);
  if (err && !got.head) return Unreachable(c, err, target, "plausibleproxy: event POST failed");
  // A body cut short is not reported: the status and what was read go back.
  return Relay(c, got);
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
