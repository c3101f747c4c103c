// The bounty marketplace: the NQX ledger, bounties with their escrow and
// artifacts, submissions and their acceptance, and the payment provider's
// client. Its routes stand among the authenticated ones, before the API-key
// scope guard; an installation that forwards its marketplace to an outside
// service mounts none of them (routes/api_routes.cc).
#include "api/bounty/routes.h"
#include "api/module/module.h"
#include "bounty/artifact.h"
#include "core/services.h"

#include <memory>

namespace nq::modules {

Module Bounty() {
  return {
      .name = "bounty",
      .folders = {"bounty"},
      .depends = {"samples", "insight"},
      .routes = {{Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) {
                    bountyroutes::RegisterBountyRoutes(api, s);
                    bountyroutes::RegisterSubmissionRoutes(api, s);
                  }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        if (!s.db) return nullptr;
        auto artifacts = std::make_shared<bountyartifact::Artifacts>(*s.db, s.blobs);
        s.bounty_artifacts = artifacts.get();
        return artifacts;
      },
  };
}

}  // namespace nq::modules
