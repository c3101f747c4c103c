#include "http/worker_pool.h"

#include <chrono>

namespace nq::http {

namespace {
// How long an idle worker keeps looking for work before it sleeps. Short:
// a spinning worker holds a CPU that the I/O threads and the busy workers
// want under load, and with 50 µs the pool ran measurably slower.
constexpr auto kSpin = std::chrono::microseconds(5);
}  // namespace

WorkerPool::WorkerPool(std::size_t workers, std::size_t groups) {
  groups = std::max<std::size_t>(groups, 1);
  workers = std::max(workers, groups);
  for (std::size_t i = 0; i < groups; ++i) groups_.push_back(std::make_unique<Group>());
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this, g = i % groups] { Run(g); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(std::size_t group, std::function<void()> fn) {
  Group& g = *groups_[group % groups_.size()];
  bool wake;
  {
    nq::MutexLock lk(g.mu);
    g.queue.push_back(std::move(fn));
    g.queued.fetch_add(1, std::memory_order_release);
    wake = g.sleeping > 0;
  }
  if (wake) {
    g.cv.notify_one();
  } else if (sleeping_total_.load(std::memory_order_relaxed) > 0) {
    // Every worker of the group is busy: wake a sleeper elsewhere to take it.
    for (auto& other : groups_) {
      if (other.get() == &g) continue;
      nq::MutexLock lk(other->mu);
      if (other->sleeping > 0) {
        other->cv.notify_one();
        break;
      }
    }
  }
}

bool WorkerPool::TakeOwn(Group& g, std::function<void()>& out) {
  if (g.queued.load(std::memory_order_acquire) == 0) return false;
  nq::MutexLock lk(g.mu);
  if (g.queue.empty()) return false;
  out = std::move(g.queue.front());
  g.queue.pop_front();
  g.queued.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

bool WorkerPool::Steal(std::size_t from, std::function<void()>& out) {
  for (std::size_t i = 1; i < groups_.size(); ++i) {
    if (TakeOwn(*groups_[(from + i) % groups_.size()], out)) return true;
  }
  return false;
}

void WorkerPool::Run(std::size_t group) {
  Group& g = *groups_[group];
  std::function<void()> task;
  for (;;) {
    if (TakeOwn(g, task) || Steal(group, task)) {
      task();
      task = nullptr;
      continue;
    }
    // Spin a little: under load the next request arrives within microseconds.
    auto until = std::chrono::steady_clock::now() + kSpin;
    bool found = false;
    while (std::chrono::steady_clock::now() < until) {
      if (g.queued.load(std::memory_order_acquire) > 0) {
        found = true;
        break;
      }
      std::this_thread::yield();
    }
    if (found) continue;
    nq::MutexLock lk(g.mu);
    if (!g.queue.empty()) continue;
    if (stop_.load()) {
      lk.Unlock();
      if (Steal(group, task)) {  // drain what the others left
        task();
        task = nullptr;
        continue;
      }
      return;
    }
    ++g.sleeping;
    sleeping_total_.fetch_add(1, std::memory_order_relaxed);
    // Post wakes a sleeper of another group when this one is busy; the bound
    // covers the moment between looking and sleeping.
    g.cv.wait_for(lk.native(), std::chrono::milliseconds(200));
    --g.sleeping;
    sleeping_total_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void WorkerPool::Join() {
  if (threads_.empty()) return;
  stop_.store(true);
  for (auto& g : groups_) {
    nq::MutexLock lk(g->mu);
    g->cv.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace nq::http
