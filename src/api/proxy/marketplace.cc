#include "api/proxy/relay.h"
#include "api/proxy/routes.h"
#include "core/cookies.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/services.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/auth.h"
#include "proxy/proxy.h"

#include <fmt/format.h>

#include <chrono>

namespace nq::proxy {
namespace {

struct Marketplace {
  std::string base;  // no trailing "/"
  const net::HttpClient* http = nullptr;
};

std::string OrDefault(std::string_view v, const char* def) { return v.empty() ? def : std::string(v); }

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
  r.body = std::string(c.Body());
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
  r.max_response_bytes = kMarketplaceAnswerCap;
  r.follow_redirects = true;
  const auto started = std::chrono::steady_clock::now();
  auto resp = m.http->Do(c.RequestContext(), r);
  const auto took = std::chrono::steady_clock::now() - started;
  const logger::Logger log = logger::FromCtx(c.RequestContext());
  if (!resp.ok()) {
    log.Warn("proxy: marketplace unreachable", {logger::String("target", m.base), logger::Err(resp.error())});
    return http::Fail(502, "marketplace service is currently unreachable");
  }
  CopyHeaders(c, *resp, false);
  log.Info("proxy request completed",
           {logger::Duration("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(took)),
            logger::Int("status", resp->status), logger::String("target", m.base),
            logger::Int("request_bytes", static_cast<int64_t>(c.Body().size())),
            logger::Int("response_bytes", static_cast<int64_t>(resp->body.size()))});
  c.Status(resp->status);
  return c.Send(std::move(resp->body));
}

}  // namespace

void RegisterMarketplaceProxy(http::Router& api, const Services& s, const std::string& marketplace_url) {
  if (!s.http) return;
  const Marketplace m{TrimTrailingSlashes(marketplace_url), s.http};
  for (const char* prefix : {"/bounty", "/submission", "/billing"}) {
    // A narrow API key reaches no more through the proxy than the local routes
    // would let it.
    api.Use(prefix, midware::EnforceScopeForMethod("graph:read", "graph:write"));
    api.All(std::string(prefix) + "/*", http::Bind(Forward, m));
    api.All(std::string(prefix) + "/", http::Bind(Forward, m));
  }
}

}  // namespace nq::proxy
