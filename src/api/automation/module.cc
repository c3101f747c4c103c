// Automations: the actions of this build, the tracked runs of them, and the
// routes that list actions, sources and runs and dismiss finished runs.
#include "api/automation/routes.h"
#include "api/module/module.h"
#include "automation/slot.h"
#include "automation/registry.h"
#include "automation/runs.h"
#include "core/services.h"

#include <optional>

namespace nq::modules {
namespace {

struct AutomationState {
  automation::Registry registry;
  std::optional<automation::Runner> runs;  // outlives its workers
  automation::Slot slot;
};

}  // namespace

Module Automation() {
  return {
      .name = "automation",
      .folders = {"automation"},
      .depends = {"enrichment", "samples", "insight", "campaign", "consortium", "accounts"},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { automation::RegisterRoutes(api, s); }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        if (!s.db) return nullptr;
        auto state = std::make_shared<AutomationState>();
        automation::RegisterBuiltinActions(state->registry, s);
        state->slot = {&state->registry, &state->runs.emplace(*s.db, state->registry)};
        s.automation = &state->slot;
        return state;
      },
      .start = [](const Services& s) {
        if (s.automation && s.scheduler) s.automation->runs->Start(*s.scheduler);
      },
  };
}

}  // namespace nq::modules
