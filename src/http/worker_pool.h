// The threads that run handlers which may block. Workers come in groups, one
// group per I/O thread: a connection hands its request to its own I/O thread's
// group, so the hand-off touches one small queue instead of one queue shared by
// every thread. A worker with nothing to do spins briefly before it sleeps, so
// under load a hand-off needs no wake-up call; an idle worker takes work queued
// for another group, so one slow request does not hold up its neighbours.
#pragma once

#include <atomic>
#include "core/mutex.h"
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nq::http {

class WorkerPool {
 public:
  // `workers` threads in `groups` groups (each at least one thread).
  WorkerPool(std::size_t workers, std::size_t groups);
  ~WorkerPool();  // joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn` on group `group` (taken modulo the number of groups).
  void Post(std::size_t group, std::function<void()> fn);
  // Runs what is queued, then stops the threads and waits for them.
  void Join();

 private:
  struct alignas(64) Group {
    nq::Mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue GUARDED_BY(mu);
    std::atomic<std::size_t> queued{0};
    std::size_t sleeping GUARDED_BY(mu) = 0;
  };
  bool TakeOwn(Group& g, std::function<void()>& out);
  bool Steal(std::size_t from, std::function<void()>& out);
  void Run(std::size_t group);

  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sleeping_total_{0};
};

}  // namespace nq::http
