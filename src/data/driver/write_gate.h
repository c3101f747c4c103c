// Lets one writer at a time into a SQLite database from this process. SQLite
// would serialise writers too, but its busy handler makes the losers sleep and
// poll; waiting here hands the lock over as soon as it is free. A transaction
// may end on another thread than the one that began it, so this is no mutex.
//
// Waiters are served in the order they came: the gate passes straight from
// the writer that leaves to the longest waiting one. With a free-for-all, a
// writer that leaves and comes back at once could win again and again, and
// under load one waiter could lose every round until its time-out ran out.
#pragma once

#include <atomic>
#include "core/mutex.h"
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace nq::data::driver {

class WriteGate {
 public:
  // False when the gate stayed taken for `limit`.
  bool Enter(std::chrono::milliseconds limit) {
    nq::MutexLock lock(mu_);
    if (!taken_) {
      taken_ = true;
      return true;
    }
    auto me = queue_.emplace(queue_.end());
    waiting_.fetch_add(1);
    me->wake.wait_for(lock.native(), limit, [&] { return me->granted; });
    waiting_.fetch_sub(1);
    // Granted or not, the entry goes: a grant made as the wait timed out
    // still counts (the gate is this waiter's now).
    const bool granted = me->granted;
    queue_.erase(me);
    return granted;
  }

  // How many wait in Enter.
  int Waiters() const { return waiting_.load(); }
  bool Waiting() const { return Waiters() > 0; }

  void Leave() {
    nq::MutexLock lock(mu_);
    for (auto& w : queue_) {
      if (!w.granted) {  // the first waiter not yet handed the gate
        w.granted = true;
        w.wake.notify_one();
        return;  // the gate stays taken, now by that waiter
      }
    }
    taken_ = false;
  }

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
  };
  nq::Mutex mu_;
  std::list<Waiter> queue_ GUARDED_BY(mu_);  // in arrival order; their `granted` too
  bool taken_ GUARDED_BY(mu_) = false;
  std::atomic<int> waiting_{0};
};

}  // namespace nq::data::driver
