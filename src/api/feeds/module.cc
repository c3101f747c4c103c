// Intelligence feeds: each tenant's polls of the outside indicator feeds and a
// TAXII collection, their worker, and the routes for settings, manual polls and
// the ingest log.
#include "api/feeds/feeds_routes.h"
#include "api/module/module.h"
#include "core/services.h"
#include "feeds/poller.h"
#include "feeds/worker.h"

#include <memory>

namespace nq::modules {

Module Feeds() {
  return {
      .name = "feeds",
      .folders = {"feeds"},
      .depends = {"graph"},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { feeds::RegisterRoutes(api, s); }}},
      .flags = {"threatfox-url", "urlhaus-url", "malwarebazaar-url", "otx-url"},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto poller = std::make_shared<feeds::Poller>(s);  // outlives its worker and the routes that poll
        s.feeds = poller.get();
        return poller;
      },
      .start = [](const Services& s) {
        if (s.feeds && s.scheduler) feeds::StartFeedPoller(s, *s.feeds);
      },
  };
}

}  // namespace nq::modules
