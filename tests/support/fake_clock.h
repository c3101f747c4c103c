// A scheduler clock that tests move by hand: time stands still until Advance,
// which wakes every scheduler watching the clock.
#pragma once

#include "core/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace nq::testsupport {

class FakeClock : public scheduler::Clock {
 public:
  scheduler::TimePoint Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  // The time point is ignored: the caller sleeps until cv is notified, so it must compare Now()
  // with its deadline again after waking.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, scheduler::TimePoint) override {
    cv.wait(lk);
  }
  uint64_t Watch(std::function<void()> wake) override {
    std::lock_guard lk(mu_);
    watchers_[++next_] = std::move(wake);
    return next_;
  }
  void Unwatch(uint64_t id) override {
    std::lock_guard lk(mu_);
    watchers_.erase(id);
  }
  void Advance(scheduler::Duration d) {
    // Callbacks are copied under mu_ and run after it is dropped, because a wake that calls Now,
    // Watch or Unwatch would deadlock on this non-recursive mutex. By then now_ has moved, so a
    // woken scheduler reads the new time.
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lk(mu_);
      now_ += d;
      for (auto& [id, w] : watchers_) wake.push_back(w);
    }
    for (auto& w : wake) w();
  }

 private:
  mutable std::mutex mu_;
  scheduler::TimePoint now_{std::chrono::hours(1000)};
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> watchers_;
};

}  // namespace nq::testsupport
