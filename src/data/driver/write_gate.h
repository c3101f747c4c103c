// Lets one writer at a time into a SQLite database from this process. SQLite
// would serialise writers too, but its busy handler makes the losers sleep and
// poll; waiting here hands the lock over as soon as it is free. A transaction
// may end on another thread than the one that began it, so this is no mutex.
#pragma once

#include <atomic>
#include "core/mutex.h"
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nq::data::driver {

class WriteGate {
 public:
  // False when the gate stayed taken for `limit`.
  bool Enter(std::chrono::milliseconds limit) {
    nq::MutexLock lock(mu_);
    if (taken_) {
      waiting_.fetch_add(1);
      const bool got = free_.wait_for(lock.native(), limit, [this]() REQUIRES(mu_) { return !taken_; });
      waiting_.fetch_sub(1);
      if (!got) return false;
    }
    taken_ = true;
    return true;
  }

  // Whether someone waits in Enter.
  bool Waiting() const { return waiting_.load() > 0; }

  void Leave() {
    {
      nq::MutexLock lock(mu_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  nq::Mutex mu_;
  std::condition_variable free_;
  bool taken_ GUARDED_BY(mu_) = false;
  std::atomic<int> waiting_{0};
};

}  // namespace nq::data::driver
