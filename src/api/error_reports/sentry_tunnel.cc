/*
 * Relays browser error envelopes to one upstream project. RegisterSentryTunnel reads and parses
 * the DSN once and binds the result to the route, so a changed DSN takes effect only when the
 * routes are registered again. For each request TunnelEnvelope builds a fresh header list, posts
 * the body unchanged, and copies back the status, the headers that HopByHop lets through, and the
 * body.
 */
#include "core/logger.h"
#include "http/errors.h"
#include "core/sentry.h"
#include "core/sentry_http.h"
#include "core/services.h"
#include "data/gen/platform_config.h"
#include "http/bind.h"
#include "api/error_reports/sentry.h"

#include <strings.h>

#include <algorithm>
#include <array>

namespace nq::sentry {

namespace {

bool HopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kDropped = {
      "te", "trailer", "upgrade", "connection", "keep-alive", "transfer-encoding",
      "proxy-authenticate", "proxy-authorization",
      // The server frames the body it answers itself.
      "content-length"};
  return std::any_of(kDropped.begin(), kDropped.end(), [&](std::string_view d) {
    // The sizes are compared first because strncasecmp looks at d.size() characters only: without
    // that test "term" would match "te".
    return d.size() == name.size() && strncasecmp(d.data(), name.data(), d.size()) == 0;
  });
}

// Envelopes are small; an upstream that does not answer within this is given up.
constexpr std::chrono::seconds kTunnelTimeout{15};

bool IsKeyChar(char c) { return c != ',' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f'; }

}  // namespace

// With key "k1", "sentry_key=abc, a=b" becomes "sentry_key=k1, a=b". Every key that has a value is
// replaced, not just the first. An empty one, as in "sentry_key=, a=b", stays as it is, and ",
// sentry_key=k1" is added at the end.
std::string RewriteSentryAuth(std::string_view header, std::string_view key) {
  if (header.empty()) return "Sentry sentry_version=7, sentry_key=" + std::string(key);
  constexpr std::string_view kField = "sentry_key=";
  std::string out;
  bool replaced = false;
  std::size_t i = 0;
  while (i < header.size()) {
    std::size_t at = header.find(kField, i);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kField.size();
    while (end < header.size() && IsKeyChar(header[end])) ++end;
    if (end == at + kField.size()) {  // no value: not a key
      out.append(header.substr(i, end - i));
      i = end;
      continue;
    }
    out.append(header.substr(i, at - i)).append(kField).append(key);
    replaced = true;
    i = end;
  }
  // Copies what follows the last match, or the whole header when nothing matched.
  out.append(header.substr(std::min(i, header.size())));
  if (!replaced) out.append(", sentry_key=").append(key);
  return out;
}

namespace {

// Forwards the browser's envelope to the project of `upstream` and relays its answer.
Error TunnelEnvelope(http::Ctx& c, const sentry::Dsn& upstream) {
  std::string forwarded(c.Get("X-Forwarded-For"));
  // The peer's address goes at the end of the chain the browser sent, or stands alone when there
  // was none.
  forwarded = forwarded.empty() ? c.IP() : forwarded + ", " + c.IP();
  sentry::HeaderList headers = {{"X-Sentry-Auth", RewriteSentryAuth(c.Get("X-Sentry-Auth"), upstream.public_key)}};
  // Only these request headers are copied, and only when present; others, such as cookies, stay
  // here.
  for (std::string_view h : {"User-Agent", "Content-Type", "Content-Encoding"}) {
    if (std::string_view v = c.Get(h); !v.empty()) headers.emplace_back(std::string(h), std::string(v));
  }
  headers.emplace_back("X-Forwarded-For", forwarded);
  auto resp = sentry::HttpPost(c.RequestContext(), upstream.envelope_url, headers, c.Body(), kTunnelTimeout);
  if (!resp.ok()) {
    logger::FromCtx(c.RequestContext())
        .Warn("sentryproxy: envelope POST failed",
              {logger::String("target", upstream.envelope_url), logger::Err(resp.error())});
    return http::NewHttpError(502, "sentry unreachable");
  }
  for (const auto& [name, value] : resp->headers) {
    if (!HopByHop(name)) c.Set(name, value);
  }
  c.Status(resp->status);
  return c.Send(std::move(resp->body));
}

}  // namespace

Error RegisterSentryTunnel(http::Router& root, const Services& s) {
  // A missing reader, an unreadable record or an empty DSN counts as success with no route
  // mounted; only a DSN that fails to parse returns an error.
  if (!s.platform_config) return Error();
  auto cfg = s.platform_config(Context::Background());
  if (!cfg.ok() || (*cfg)->SentryDsn.empty()) return Error();
  auto parsed = sentry::ParseDsn((*cfg)->SentryDsn);
  if (!parsed.ok()) return Wrap(parsed.error(), "sentryproxy: parse DSN: ");
  root.Post("/api/sentry", http::Bind(TunnelEnvelope, std::move(parsed).value()));
  return Error();
}

}  // namespace nq::sentry
