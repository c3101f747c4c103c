// The sources of a tenant's enrichment runs: the built-in Lua plug-ins its
// settings leave on (with their secrets and endpoints), then its own enabled
// Lua and WebAssembly plug-ins; and the throttle that spaces the calls of each source.
#pragma once

#include "core/address_guard.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/tenant_enrichment_config.h"
#include "enrichment/plugin_source.h"
#include "enrichment/source.h"
#include "plugin/plugin.h"
#include "plugin/fetcher.h"
#include "plugin/wasm.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nq::enrichment {

// The line of one source's calls. Each waiter takes a ticket; the tickets of
// a line start one spacing apart, the tenants of a line taking turns, and a
// waiter that gives up leaves the line without holding a slot.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  // `scale` multiplies every spacing (a test setting; 1 in service); `now`
  // reads the time (tests hold it still).
  explicit Throttle(double scale = 1.0, std::function<Clock::time_point()> now = Clock::now)
      : scale_(scale), now_(std::move(now)) {}
  // Waits for the turn of `source` (the throttle key) for `tenant`; the
  // context's error when it ends first.
  Error Wait(const Context& ctx, const std::string& key, const std::string& spacing_name, const Uuid& tenant);
  // The spacing between two calls of a source.
  static std::chrono::milliseconds Spacing(const std::string& name);
  // The callers waiting in the line of `key` now.
  size_t Waiting(const std::string& key) EXCLUDES(mu_);

 private:
  struct Ticket {
    uint64_t seq;
    Uuid tenant;
  };
  struct Line {
    Clock::time_point last_start{};
    bool started = false;
    std::vector<Ticket> waiting;
    std::map<Uuid, uint64_t> served;  // tenant -> turn of its last start
    uint64_t turns = 0;
  };
  // The ticket whose turn comes next: its tenant's last start longest ago,
  // then the oldest.
  static uint64_t NextOf(const Line& l);

  const double scale_;
  const std::function<Clock::time_point()> now_;
  Mutex mu_;
  std::condition_variable moved_;  // a waiter left a line
  std::map<std::string, Line> lines_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
};

// The built-in and the tenant's own sources in the order a run calls them;
// none while enrichment is off.
std::vector<std::unique_ptr<Adapter>> PluginAdapters(const data::Client& db, const Context& ctx,
                                                     const data::TenantEnrichmentConfig* cfg, const Uuid& tenant,
                                                     const SourceSettings& settings);

// The throttle key of a source: built-ins by name, a tenant's plug-in by
// tenant and name.
std::string ThrottleKey(const std::string& name, const Uuid& tenant);

// Names a request or an automation may give: every built-in, then the
// tenant's enrichment plug-ins, enabled or not.
std::vector<std::string> AvailableSourceNames(const data::Client& db, const Context& ctx, const Uuid& tenant);

// The Lua adapter, exposed for tests of the answer handling.
std::unique_ptr<Adapter> NewPluginAdapter(std::string name, std::set<std::string> supports, std::string source,
                                          std::string secret, std::string endpoint, std::string entrypoint,
                                          const SourceSettings& settings);

}  // namespace nq::enrichment
