/*
 * Answers from the tenant's stored overview while it is fresh, and otherwise runs the compute
 * function and stores its success with an expiry time.
 */
#include "dashboard/cache.h"

#include <utility>

namespace nq::dashboard {

namespace {
constexpr size_t kMaxTenants = 100000;
}

Cache::Cache(int64_t ttl_ns, ComputeFn compute, Clock clock)
    : ttl_ns_(ttl_ns), compute_(std::move(compute)), clock_(std::move(clock)), entries_(kMaxTenants) {}

Result<std::shared_ptr<const Overview>> Cache::ComputeOnly(const Context& ctx, const Uuid& tenant,
                                                           const std::vector<Uuid>& consortia) {
  auto o = compute_(ctx, tenant, consortia);
  if (!o.ok()) return o.error();
  return std::shared_ptr<const Overview>(std::make_shared<Overview>(std::move(*o)));
}

Result<std::shared_ptr<const Overview>> Cache::Get(const Context& ctx, const Uuid& tenant,
                                                   const std::vector<Uuid>& consortia) {
  if (ttl_ns_ <= 0) return ComputeOnly(ctx, tenant, consortia);
  const Time now = clock_();
  // The comparison is strict, so an entry is already stale at the instant it expires.
  auto hit = entries_.Find(tenant, [&now](const Entry& e) { return now < e.expires_at; });
  if (hit) return hit->payload;
  auto fresh = ComputeOnly(ctx, tenant, consortia);
  if (!fresh.ok()) return fresh.error();
  // The clock is read again so that computing does not use up the lifetime: 4 s of work and 30 s
  // to live expire 34 s after `now`.
  entries_.Put(tenant, Entry{*fresh, clock_().Add(ttl_ns_)}, 1);
  return *fresh;
}

}  // namespace nq::dashboard
