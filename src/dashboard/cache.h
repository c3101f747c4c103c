// The per-tenant cache in front of Compute: a fresh entry (younger than the
// time to live) is shared by every request of the tenant; a miss computes with
// no lock held and stores only a success, so a failed computation is never
// kept and a stale entry never served. Held in Services for the process.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/lru_cache.h"
#include "core/time.h"
#include "core/uuid.h"
#include "dashboard/overview.h"

#include <functional>
#include <memory>
#include <vector>

namespace nq::dashboard {

class Cache {
 public:
  // Compute over the process's database (dashboard::Compute in serve).
  using ComputeFn = std::function<Result<Overview>(const Context&, const Uuid& tenant, const std::vector<Uuid>& consortia)>;
  using Clock = std::function<Time()>;

  // `ttl_ns` of 0 or less computes every time and keeps nothing.
  Cache(int64_t ttl_ns, ComputeFn compute, Clock clock = &Time::Now);

  // The tenant's overview, shared: callers must not change it. The consortia
  // are used only when computing.
  Result<std::shared_ptr<const Overview>> Get(const Context& ctx, const Uuid& tenant, const std::vector<Uuid>& consortia);
  // Computes without storing (an overview built after a failed consortium
  // lookup is answered but not kept).
  Result<std::shared_ptr<const Overview>> ComputeOnly(const Context& ctx, const Uuid& tenant,
                                                      const std::vector<Uuid>& consortia);

 private:
  struct Entry {
    std::shared_ptr<const Overview> payload;
    Time expires_at;
  };

  int64_t ttl_ns_;
  ComputeFn compute_;
  Clock clock_;
  // One small entry per tenant; the bound only keeps a flood of tenants from
  // growing it without end.
  LruCache<Uuid, Entry> entries_;
};

inline constexpr int64_t kOverviewTTLNs = int64_t{30} * 1000000000;

}  // namespace nq::dashboard
