// WriteGate lets one writer at a time into a SQLite database from this
// process; ReadDrain holds new reads back while its log is emptied.
//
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

#include "core/mutex.h"

#include <atomic>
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

// Holds new reads of a SQLite file back while its write-ahead log is
// emptied. Every read that opens a snapshot of the file (a read-only
// transaction, or a statement outside any transaction) is counted from its
// start to its end; a drain makes new ones wait and lets those already
// running end, so that no snapshot older than the log's newest frames holds
// it. Reads inside an open transaction are never held (they belong to a
// counted read, or to a writer, which the write gate keeps out).
//
// The counting is two atomics (reads are many and short; the mutex is only
// taken while a drain is on): a read counts itself in and then looks at the
// flag, and a drain raises the flag and then looks at the count, so one of
// the two always sees the other.
class ReadDrain {
 public:
  // A read begins. While a drain is on it waits for its end, at most
  // `limit`, and then goes on regardless.
  void Enter(std::chrono::milliseconds limit) {
    active_.fetch_add(1);
    if (!draining_.load()) return;
    Leave();  // the drain must not wait for a read it holds back
    {
      nq::MutexLock lock(mu_);
      changed_.wait_for(lock.native(), limit, [&] { return !draining_.load(); });
    }
    active_.fetch_add(1);
  }

  void Leave() {
    if (active_.fetch_sub(1) == 1 && draining_.load()) {
      const nq::MutexLock lock(mu_);
      changed_.notify_all();
    }
  }

  // Holds new reads back and waits, at most `limit`, for the running ones to
  // end. False when some did not: the drain is over and reads go on.
  bool Start(std::chrono::milliseconds limit) {
    nq::MutexLock lock(mu_);
    draining_.store(true);
    if (changed_.wait_for(lock.native(), limit, [&] { return active_.load() == 0; })) return true;
    draining_.store(false);
    changed_.notify_all();
    return false;
  }

  // Ends a drain that Start began; the reads held back go on.
  void End() {
    const nq::MutexLock lock(mu_);
    draining_.store(false);
    changed_.notify_all();
  }

 private:
  nq::Mutex mu_;  // for the waits on `changed_`
  std::condition_variable changed_;
  std::atomic<int> active_{0};
  std::atomic<bool> draining_{false};
};

}  // namespace nq::data::driver
