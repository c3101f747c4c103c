#include "api/proxy/relay.h"
#include "api/proxy/routes.h"
#include "core/cookies.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "core/spool.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/auth.h"
#include "proxy/proxy.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace nq::proxy {
namespace {

struct Marketplace {
  std::string base;  // no trailing "/"
  const net::HttpClient* http = nullptr;
};

std::string OrDefault(std::string_view v, const char* def) { return v.empty() ? def : std::string(v); }

// The central server's answer as it arrives: its head once that is in, its
// body spooled (to disk past the spool's threshold) up to `cap` bytes.
struct Upstream {
  std::optional<net::Response> head;
  std::chrono::steady_clock::duration took{};
  Spool body;
  size_t cap = 0;
  Error failed;  // the spool's own failure, or the cap
};

bool TakeChunk(Upstream& u, std::string_view chunk) {
  if (u.body.size() + chunk.size() > u.cap) {
    u.failed = Errorf("answer larger than {} bytes", u.cap);
    return false;
  }
  if (Error e = u.body.Append(chunk)) {
    u.failed = e;
    return false;
  }
  return true;
}

Error Forward(http::Ctx& c, const Marketplace& m) {
  // Dot segments and encoded separators are resolved here, as the central
  // server would, so a call cannot climb out of the marketplace's paths.
  const std::string path = MarketplacePath(c.Path());
  if (path.empty()) return http::NewHttpError(404, fmt::format("Cannot {} {}", c.Method(), c.Path()));
  net::Request r;
  r.method = std::string(c.Method());
  r.url = MarketplaceTarget(m.base, path + std::string(c.OriginalURL().substr(c.Path().size())));
  if (OriginOf(r.url).empty()) {
    logger::FromCtx(c.RequestContext())
        .Warn("proxy: failed to create request", {logger::Err(NewError("marketplace_url is not an http(s) URL"))});
    return http::Fail(502, "marketplace proxy: failed to create request");
  }
  // A large upload (a bounty's artifact) is taken as the local route takes
  // it, into a spool, and sent on from there.
  if (Error e = c.ReceiveBody()) return e;
  r.body = std::string(c.Body());
  size_t request_bytes = r.body.size();
  if (r.body.empty() && (r.method == "POST" || r.method == "PUT" || r.method == "PATCH")) {
    if (const Spool& large = c.SpooledBody(); large.size() > 0) {
      r.body_spool = &large;
      request_bytes = large.size();
    }
  }
  r.headers.emplace_back("Content-Type", OrDefault(c.Get("Content-Type"), "application/json"));
  r.headers.emplace_back("Accept", OrDefault(c.Get("Accept"), "application/json"));
  // The central server knows the session by its plain name, whatever ours is.
  if (std::string_view sid = c.Cookies(cookies::Session()); !sid.empty()) {
    r.headers.emplace_back("Cookie", "sessionid=" + std::string(sid));
  }
  if (std::string_view auth = c.Get("Authorization"); !auth.empty()) {
    r.headers.emplace_back("Authorization", std::string(auth));
  }
  r.timeout = kMarketplaceTimeout;
  r.follow_redirects = true;

  Upstream up;
  up.cap = ArtifactDownloadPath(path) ? kArtifactAnswerCap : kMarketplaceAnswerCap;
  const auto started = std::chrono::steady_clock::now();
  r.on_head = [&up, started](const net::Response& head) {
    up.took = std::chrono::steady_clock::now() - started;
    up.head = head;
  };
  r.on_body = [&up](int, std::string_view chunk) { return TakeChunk(up, chunk); };
  auto resp = m.http->Do(c.RequestContext(), r);
  const logger::Logger log = logger::FromCtx(c.RequestContext());
  if (!up.head) {
    log.Warn("proxy: marketplace unreachable",
             {logger::String("target", m.base), logger::Err(resp.ok() ? NewError("no answer") : resp.error())});
    return http::Fail(502, "marketplace service is currently unreachable");
  }
  CopyHeaders(c, *up.head, false);
  if (!resp.ok()) {
    // The central server's headers stay; its coding no longer describes the body.
    c.DelRespHeader("Content-Encoding");
    return http::Fail(502, "marketplace proxy: failed to read response", up.failed ? up.failed : resp.error());
  }
  log.Info("proxy request completed",
           {logger::Duration("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(up.took)),
            logger::Int("status", up.head->status), logger::String("target", m.base),
            logger::Int("request_bytes", static_cast<int64_t>(request_bytes)),
            logger::Int("response_bytes", static_cast<int64_t>(up.body.size()))});
  c.Status(up.head->status);
  return c.SendSpool(std::move(up.body));
}

}  // namespace

void RegisterMarketplaceProxy(http::Router& api, const Services& s, const std::string& marketplace_url) {
  if (!s.http) return;
  const Marketplace m{TrimTrailingSlashes(marketplace_url), s.http};
  // The artifact upload takes what the local route takes.
  size_t artifact_limit = size_t{64} << 20;
  if (s.options && s.options->body_limit_mb > 0) artifact_limit = static_cast<size_t>(s.options->body_limit_mb) << 20;
  api.app().AcceptLargeBody("POST", api.prefix() + "/bounty/:id/artifact/", artifact_limit, http::BodyStore::kSpool);
  for (const char* prefix : {"/bounty", "/submission", "/billing"}) {
    // A narrow API key reaches no more through the proxy than the local routes
    // would let it.
    api.Use(prefix, midware::EnforceScopeForMethod("graph:read", "graph:write"));
    api.All(std::string(prefix) + "/*", http::Bind(Forward, m));
    api.All(std::string(prefix) + "/", http::Bind(Forward, m));
  }
}

}  // namespace nq::proxy
