// Insights: the reports with their query, visibility, node links, facets,
// calendar, fork, bell, Markdown export, download gate, share requests and
// publishing; the key of the contributors' pseudonymous codes, which the
// platform configuration's salt sets at start-up; the publishing client in
// force; and the sweeper of lapsed share requests.
#include "api/insight/routes.h"
#include "api/module/module.h"
#include "core/linelog.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "insight/attribution.h"
#include "insight/publishing_client.h"
#include "insight/share_requests.h"

#include <memory>

namespace nq::modules {

namespace {

struct Held {
  attribution::Key key;  // the salt is set from the platform configuration
  sharedinsightsvc::ClientInForce publishing;
  explicit Held(std::string base_url) : publishing(std::move(base_url)) {}
};

}  // namespace

Module Insight() {
  return {
      .name = "insight",
      .folders = {"insight"},
      .depends = {"graph", "consortium", "accounts", "audit", "nqql"},
      .routes = {{Zone::kScoped, true,
                  [](http::Router& api, const Services& s) {
                    insight::rest::Register(api, s, s.options ? s.options->broker_url : std::string());
                    insight::rest::RegisterNotificationRoutes(api, s);
                    insight::rest::RegisterShareRequestRoutes(api, s);
                    insight::rest::RegisterShareRequestApprovalRoutes(api, s);
                  }}},
      .flags = {"share-request-sweep-interval", "publish-base-url"},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto held = std::make_shared<Held>(s.options ? s.options->publish_base_url : std::string());
        s.attribution = &held->key;
        s.publishing = &held->publishing;
        return held;
      },
      .start = [](const Services& s) {
        if (!s.scheduler || !s.db || !s.options) return;
        sharedinsight::ScheduleSweeper(*s.scheduler, *s.db, std::chrono::minutes(s.options->share_request_sweep_interval),
                                       [](const std::string& line) { linelog::Info("{}", line); });
      },
  };
}

}  // namespace nq::modules
