/*
 * Counts requests per key in a sliding window and builds the guards that refuse what goes over it.
 * A guard loads its limiter, asks Allow and either passes the request on or ends in Refuse, which
 * records the refusal and answers 429. Limiters sit behind atomic pointers, so one can be swapped
 * while requests still hold the old. The map lock covers only finding a window; counting happens
 * under that window's own lock, so busy keys do not hold each other up.
 */
#include "midware/ratelimit.h"

#include "midware/request_locals.h"
#include "accounts/security_events/securityevent.h"
#include "midware/user_event.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

#include <fmt/format.h>

#include <atomic>

namespace nq::midware {

RateLimiter::RateLimiter(int max, Clock::duration window, Now now)
    : max_(max), window_(window), now_(std::move(now)) {}

// The shared pointer keeps the window alive if Cleanup erases the key between the two locks. With
// a maximum of 5 and five hits in the window, the sixth call returns false and stores nothing, so
// a caller who keeps retrying is admitted again once the oldest hit ages out.
bool RateLimiter::Allow(const std::string& key) {
  std::shared_ptr<Window> w;
  {
    nq::MutexLock lk(mu_);
    auto& slot = windows_[key];
    if (!slot) slot = std::make_shared<Window>();
    w = slot;
  }
  nq::MutexLock lk(w->mu);
  // Read under the window lock, so hits are appended in time order, which trimming from the front
  // relies on.
  const Clock::time_point now = Time();
  const Clock::time_point cutoff = now - window_;
  while (!w->hits.empty() && w->hits.front() < cutoff) w->hits.pop_front();
  if (static_cast<int>(w->hits.size()) >= max_) return false;
  w->hits.push_back(now);
  return true;
}

// Looks up without creating, so asking about an unknown key adds no entry to the map.
bool RateLimiter::Full(const std::string& key) {
  std::shared_ptr<Window> w;
  {
    nq::MutexLock lk(mu_);
    auto it = windows_.find(key);
    if (it == windows_.end()) return false;
    w = it->second;
  }
  nq::MutexLock lk(w->mu);
  const Clock::time_point cutoff = Time() - window_;
  while (!w->hits.empty() && w->hits.front() < cutoff) w->hits.pop_front();
  return static_cast<int>(w->hits.size()) >= max_;
}

// Takes a window's lock while holding the map lock; Allow and Full never hold both, so the two
// orders cannot deadlock. A key goes only once its newest hit is too old, which is when Allow
// would trim the window to empty anyway.
void RateLimiter::Cleanup() {
  nq::MutexLock lk(mu_);
  const Clock::time_point cutoff = Time() - window_;
  for (auto it = windows_.begin(); it != windows_.end();) {
    bool idle;
    {
      nq::MutexLock wl(it->second->mu);
      idle = it->second->hits.empty() || it->second->hits.back() < cutoff;
    }
    it = idle ? windows_.erase(it) : std::next(it);
  }
}

std::size_t RateLimiter::Size() {
  nq::MutexLock lk(mu_);
  return windows_.size();
}

namespace {

namespace se = accounts::securityevent;
using Limiter = std::shared_ptr<RateLimiter>;

constexpr auto kMinute = std::chrono::seconds(60);
constexpr auto kHour = std::chrono::seconds(3600);

// Allocated once and never freed, so it stays usable while the process shuts down.
std::atomic<Limiter>& LoginLimiter() {
  static auto* l = new std::atomic<Limiter>(std::make_shared<RateLimiter>(300, kMinute));
  return *l;
}
std::atomic<Limiter>& QueryLimiter() {
  static auto* l = new std::atomic<Limiter>(std::make_shared<RateLimiter>(600, kMinute));
  return *l;
}
std::atomic<Limiter>& ContactLimiter() {
  static auto* l = new std::atomic<Limiter>(std::make_shared<RateLimiter>(5, kHour));
  return *l;
}

std::atomic<Limiter>& BasicFailureLimiter() {
  static auto* l = new std::atomic<Limiter>(std::make_shared<RateLimiter>(20, kMinute));
  return *l;
}

// The first refusal of a key's window is stored at once, the others of the
// window as one count (see RecordRefusal), never one event per request.
Error Refuse(http::Ctx& c, se::Input in, const std::string& key, const char* retry_after, std::string message,
             const char* source) {
  in.Severity = "warn";
  in.Outcome = "denied";
  se::RecordRefusal(c, std::move(in), key);
  return http::Fail(429, std::move(message)).With("source", source).Header("Retry-After", retry_after);
}

}  // namespace

http::Handler RateLimitByIP() {
  return http::Named("ratelimit?", [](http::Ctx& c) -> Error {
    // Loaded once, so the decision and the maximum in the message come from the same limiter even
    // if the configuration changes meanwhile.
    Limiter l = LoginLimiter().load();
    if (l->Allow(c.IP())) return c.Next();
    se::Input in = se::InputFromCtx(c);
    in.EventType = "rate_limit_ip";
    return Refuse(c, std::move(in), c.IP(), "60",
                  fmt::format("too many requests \u2014 sign-in rate limit: max {} per minute", l->max()),
                  "nq-login-ip-limit");
  });
}

http::Handler RateLimitContactByIP() {
  return http::Named("ratelimit_contact?", [](http::Ctx& c) -> Error {
    Limiter l = ContactLimiter().load();
    if (l->Allow(c.IP())) return c.Next();
    se::Input in = se::InputFromCtx(c);
    in.EventType = "rate_limit_ip";
    return Refuse(c, std::move(in), c.IP(), "3600",
                  fmt::format("too many requests \u2014 contact form rate limit: max {} per hour", l->max()),
                  "nq-contact-ip-limit");
  });
}

// Has to run after authentication has set the user, or requests pass uncounted. The key is the
// tenant id, so a tenant's users draw on one shared budget.
http::Handler RateLimitByTenant() {
  return http::Named("ratelimit_tenant?", [](http::Ctx& c) -> Error {
    const auto* user = c.Locals(accounts::kUserLocal);
    if (!user || !*user || !(*user)->Edges.Tenant) return c.Next();
    const data::User& u = **user;
    Limiter l = QueryLimiter().load();
    if (l->Allow(u.Edges.Tenant->ID.String())) return c.Next();
    se::Input in = se::InputFromCtx(c);
    in.EventType = "rate_limit_tenant";
    in.ActorEmail = u.Email;
    in.ActorID = u.ID;
    in.TenantID = u.Edges.Tenant->ID;
    return Refuse(c, std::move(in), u.Edges.Tenant->ID.String(), "60",
                  fmt::format("query rate limit exceeded \u2014 max {} per minute", l->max()),
                  "nq-tenant-query-limit");
  });
}

bool BasicFailuresAllowed(const std::string& ip) { return !BasicFailureLimiter().load()->Full(ip); }

// Allow's answer is ignored: once 20 failures are in the window, further ones add nothing.
void CountBasicFailure(const std::string& ip) { BasicFailureLimiter().load()->Allow(ip); }

Error RefuseBasicByIP(http::Ctx& c) {
  se::Input in = se::InputFromCtx(c);
  in.EventType = "rate_limit_ip";
  return Refuse(c, std::move(in), c.IP(), "60",
                fmt::format("too many failed api key attempts \u2014 max {} per minute",
                            BasicFailureLimiter().load()->max()),
                "nq-apikey-ip-limit");
}

void ConfigureRateLimits(int login_per_min, int query_per_min) {
  if (login_per_min > 0) LoginLimiter().store(std::make_shared<RateLimiter>(login_per_min, kMinute));
  if (query_per_min > 0) QueryLimiter().store(std::make_shared<RateLimiter>(query_per_min, kMinute));
}

// A replaced limiter is freed once no request holds it any more, so only the
// ones in use are swept.
void SweepRateLimiters() {
  LoginLimiter().load()->Cleanup();
  QueryLimiter().load()->Cleanup();
  ContactLimiter().load()->Cleanup();
  BasicFailureLimiter().load()->Cleanup();
}

int LoginLimitMax() { return LoginLimiter().load()->max(); }
int QueryLimitMax() { return QueryLimiter().load()->max(); }

}  // namespace nq::midware
