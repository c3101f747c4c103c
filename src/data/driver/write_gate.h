// Lets one writer at a time into a SQLite database from this process. SQLite
// would serialise writers too, but its busy handler makes the losers sleep and
// poll; waiting here hands the lock over as soon as it is free. A transaction
// may end on another thread than the one that began it, so this is no mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nq::data::driver {

class WriteGate {
 public:
  // False when the gate stayed taken for `limit`.
  bool Enter(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!free_.wait_for(lock, limit, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }

  void Leave() {
    {
      std::lock_guard lock(mu_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;
};

}  // namespace nq::data::driver
