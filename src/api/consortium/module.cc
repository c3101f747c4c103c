// Consortia: their routes, node shares in their undo window, the shares missed
// while away, the broker's directory and the reconciler of published consortia.
#include "api/consortium/routes.h"
#include "api/module/module.h"
#include "consortium/directory.h"
#include "consortium/missed.h"
#include "consortium/reconciler.h"
#include "consortium/staged_shares.h"
#include "core/services.h"
#include "core/settings.h"

namespace nq::modules {
namespace {

struct ConsortiumState {
  consortium::StagedShares staged;
  consortium::MissedShares missed;
  std::optional<consortium::BrokerDirectory> directory;  // signed in the identity's name
};

}  // namespace

Module Consortium() {
  return {
      .name = "consortium",
      .folders = {"consortium"},
      .depends = {"accounts", "identity", "graph"},
      // Each route with the scope guard of its own.
      .routes = {{Zone::kAuthenticated, true, [](http::Router& api, const Services& s) { consortium::RegisterRoutes(api, s); }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        auto state = std::make_shared<ConsortiumState>();
        s.staged_shares = &state->staged;
        s.missed_shares = &state->missed;
        if (s.http && s.identity) s.directory = &state->directory.emplace(*s.http, *s.identity);
        return state;
      },
      .start = [](const Services& s) {
        if (!s.scheduler) return;
        if (s.staged_shares) s.staged_shares->Start(*s.scheduler);
        if (s.settings) consortium::StartPublishedConsortiumReconciler(s, s.settings->broker_url);
      },
      // Shares still in their undo window are dropped (and counted); a
      // dispatch that is running finishes before the scheduler returns.
      .stop = [](const Services& s) {
        if (s.staged_shares) s.staged_shares->Stop();
      },
  };
}

}  // namespace nq::modules
