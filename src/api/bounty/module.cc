// The bounty marketplace: the NQX ledger, bounties with their escrow and
// artifacts, submissions and their acceptance, the CI of submitted YARA rules
// and the payment provider's client. Its routes stand among the
// authenticated ones, before the API-key scope guard; an installation that
// forwards its marketplace to an outside service mounts none of them
// (routes/api_routes.cc).
#include "api/bounty/routes.h"
#include "api/module/module.h"
#include "bounty/artifact.h"
#include "bounty/yara_ci.h"
#include "core/linelog.h"
#include "core/scheduler.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/gen/platform_config.h"

#include <charconv>
#include <memory>

namespace nq::modules {
namespace {

struct BountyState {
  std::unique_ptr<bountyartifact::Artifacts> artifacts;
  std::unique_ptr<yaraci::Runner> ci;
};

// A test hook's milliseconds, or `fallback` when unset or unreadable.
std::chrono::milliseconds HookMs(const std::string& text, std::chrono::milliseconds fallback) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0) return fallback;
  return std::chrono::milliseconds(v);
}

std::unique_ptr<yaraci::Runner> MakeRunner(const Services& s) {
  yaraci::Runner::Options o;
  std::string base;
  if (s.options) {
    const auto& h = s.options->test_hooks;
    base = h.yara_ci_base_url;
    o.poll.interval = HookMs(h.yara_ci_tick_ms, o.poll.interval);
    o.poll.limit = HookMs(h.yara_ci_limit_ms, o.poll.limit);
  }
  return std::make_unique<yaraci::Runner>(*s.db, s.http, base, base, std::move(o));
}

}  // namespace

Module Bounty() {
  return {
      .name = "bounty",
      .folders = {"bounty"},
      .depends = {"samples", "insight", "validation"},
      .routes = {{Zone::kAuthenticated, true,
                  [](http::Router& api, const Services& s) {
                    bountyroutes::RegisterBountyRoutes(api, s);
                    bountyroutes::RegisterSubmissionRoutes(api, s);
                  }}},
      .build = [](Services& s) -> std::shared_ptr<void> {
        if (!s.db) return nullptr;
        auto state = std::make_shared<BountyState>();
        state->artifacts = std::make_unique<bountyartifact::Artifacts>(*s.db, s.blobs);
        s.bounty_artifacts = state->artifacts.get();
        state->ci = MakeRunner(s);
        s.yara_ci = state->ci.get();
        return state;
      },
      // The repository settings are read once: an edit takes effect at the next start.
      .start = [](const Services& s) {
        if (!s.yara_ci || !s.scheduler) return;
        if (s.platform_config) {
          if (auto rec = s.platform_config(Context::Background()); rec.ok()) {
            s.yara_ci->Configure({(*rec)->YARACiToken, (*rec)->YARACiOwner, (*rec)->YARACiRepo, (*rec)->YARACiBranch});
          }
        }
        if (Error e = s.yara_ci->Start(*s.scheduler)) linelog::Warn("yara ci: {}", e.Message());
      },
  };
}

}  // namespace nq::modules
