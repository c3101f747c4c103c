// The TLP:WHITE feed: its passes and graph syncs, their worker, and the routes
// for its status, manual passes and switch.
#include "api/module/module.h"
#include "api/tlpwhite/tlpwhite_routes.h"
#include "core/services.h"
#include "midware/auth.h"
#include "tlpwhite/syncer.h"
#include "tlpwhite/worker.h"

namespace nq::modules {

Module TLPWhite() {
  return {
      .name = "tlpwhite",
      .folders = {"tlpwhite"},
      .depends = {"identity", "graph"},
      .routes = {{Zone::kAuthenticated, false,
                  [](http::Router& api, const Services& s) { tlpwhite::RegisterRoutes(api, s, midware::EnforceOrgAdmin()); }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto syncer = std::make_shared<tlpwhite::Syncer>(s);  // outlives its worker and the routes that run passes
        s.tlp_white = syncer.get();
        return syncer;
      },
      .start = [](const Services& s) {
        if (s.tlp_white && s.scheduler) tlpwhite::StartTLPWhiteSyncer(s, *s.tlp_white);
      },
  };
}

}  // namespace nq::modules
