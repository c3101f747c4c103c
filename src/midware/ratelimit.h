// Sliding-window rate limits: sign-in paths and the contact form per client
// address, graph queries per tenant. A limiter keeps, per key, the times of the
// requests it admitted within its window and refuses a request when the window
// already holds its maximum; refused requests are not counted.
//
// The sign-in and query limiters in use are swapped atomically by
// ConfigureRateLimits, so a request sees either the old or the new limiter whole;
// a new limiter starts empty. The sign-in limiter is meant to be left unmounted
// under --test.
#pragma once

#include "core/mutex.h"
#include "http/app.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nq::midware {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` replaces the clock in tests.
  RateLimiter(int max, Clock::duration window, Now now = {});

  // Admits (and counts) the request, or refuses it.
  bool Allow(const std::string& key);
  // Whether the key's window already holds the maximum (counts nothing).
  bool Full(const std::string& key);
  // Drops keys whose newest hit left the window (or that have none).
  void Cleanup();

  int max() const { return max_; }
  Clock::duration window() const { return window_; }
  // Keys held (for tests).
  std::size_t Size();

 private:
  struct Window {
    nq::Mutex mu;
    std::deque<Clock::time_point> hits GUARDED_BY(mu);  // oldest first, at most max
  };
  Clock::time_point Time() const { return now_ ? now_() : Clock::now(); }

  const int max_;
  const Clock::duration window_;
  const Now now_;
  nq::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Window>> windows_ GUARDED_BY(mu_);
};

// In the route table the guards are "ratelimit?", "ratelimit_contact?" and
// "ratelimit_tenant?" (they end only requests over their limit).
// The sign-in limiter's guard (key: client address): 429 with Retry-After "60".
http::Handler RateLimitByIP();
// The contact form's guard (key: client address, 5 per hour): 429, Retry-After "3600".
http::Handler RateLimitContactByIP();
// The graph query guard (key: the caller's tenant id): 429, Retry-After "60".
// Requests without a user or tenant pass uncounted.
http::Handler RateLimitByTenant();

// Failed API-key Basic credentials per client address, 20 a minute: the Basic
// check asks BasicFailuresAllowed before it compares a secret and counts each
// refused credential with CountBasicFailure; RefuseBasicByIP answers 429 with
// Retry-After "60" and records "rate_limit_ip".
bool BasicFailuresAllowed(const std::string& ip);
void CountBasicFailure(const std::string& ip);
Error RefuseBasicByIP(http::Ctx& c);

// Replaces the sign-in and the query limiter with new empty ones of the given
// maximum per minute; a value of 0 or less keeps that limiter as it is.
void ConfigureRateLimits(int login_per_min, int query_per_min);

// Drops idle keys from the limiters in use; serve runs it every 5 minutes as a
// scheduler task.
void SweepRateLimiters();

// The maxima in force (for the configuration routes and tests).
int LoginLimitMax();
int QueryLimitMax();

}  // namespace nq::midware
