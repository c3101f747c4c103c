// A bounded queue of background writes drained by a fixed set of threads it
// owns; the form of every fire-and-forget writer (the audit trail, the
// security-event log).
//
//  - Offer queues an item and returns at once; it gives false (leaving the
//    item as it was) when the queue is full or the writer no longer takes
//    items, and the caller decides what a refused item becomes (written on its
//    own thread, or dropped).
//  - Before Start, items are taken only when Options::take_before_start; Start
//    writes those on the calling thread, then starts the threads (once).
//  - Stop stops taking items, lets the threads write what is queued, joins
//    them, and writes on the calling thread what is left (items queued while
//    no thread ran). Nothing taken is lost. Idempotent; the destructor stops.
//  - With an idle tick, a thread that waited that long for an item runs the
//    idle function (outside the lock) and waits again.
//  - The write function handles its own failures; an exception that escapes
//    it is caught and handed to Options::on_error.
#pragma once

#include "core/mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace nq {

template <class T>
class BackgroundWriter {
 public:
  struct Options {
    std::size_t capacity = 4096;  // queued items
    int threads = 2;
    bool take_before_start = false;
    std::optional<std::chrono::milliseconds> idle_tick{};
    std::function<void()> on_idle{};
    std::function<void(const std::exception&)> on_error{};
  };
  using WriteFn = std::function<void(T&)>;

  BackgroundWriter(Options o, WriteFn write) : options_(std::move(o)), write_(std::move(write)) {}
  ~BackgroundWriter() { Stop(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void Start() EXCLUDES(mu_) {
    {
      nq::MutexLock lk(mu_);
      if (state_ != State::kWaiting) return;
    }
    // What was queued before Start is written here, before any thread runs.
    WriteQueued();
    nq::MutexLock lk(mu_);
    if (state_ != State::kWaiting) return;
    state_ = State::kRunning;
    for (int i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { Loop(); });
  }

  void Stop() EXCLUDES(mu_) {
    std::vector<std::thread> threads;
    {
      nq::MutexLock lk(mu_);
      state_ = State::kStopped;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    // What is left was queued while no thread ran.
    WriteQueued();
  }

  bool Offer(T&& item) EXCLUDES(mu_) {
    nq::MutexLock lk(mu_);
    const bool taking = state_ == State::kRunning || (state_ == State::kWaiting && options_.take_before_start);
    if (!taking || queue_.size() >= options_.capacity) return false;
    queue_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // Waits until the queue is empty and no write runs; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    nq::MutexLock lk(mu_);
    return idle_cv_.wait_for(lk.native(), timeout, [this]() REQUIRES(mu_) { return queue_.empty() && busy_ == 0; });
  }

 private:
  enum class State { kWaiting, kRunning, kStopped };

  // Takes the next item; false when there is none and the caller should end.
  bool Next(T& item) REQUIRES(mu_) {
    if (queue_.empty()) return false;
    item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    return true;
  }

  void Done() EXCLUDES(mu_) {
    nq::MutexLock lk(mu_);
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
  }

  void Run(T& item) {
    try {
      write_(item);
    } catch (const std::exception& e) {
      if (options_.on_error) options_.on_error(e);
    }
    Done();
  }

  void WriteQueued() EXCLUDES(mu_) {
    for (;;) {
      T item;
      {
        nq::MutexLock lk(mu_);
        if (!Next(item)) return;
      }
      Run(item);
    }
  }

  void Loop() EXCLUDES(mu_) {
    auto ready = [this]() REQUIRES(mu_) { return !queue_.empty() || state_ == State::kStopped; };
    for (;;) {
      T item;
      {
        nq::MutexLock lk(mu_);
        // Queued items are written even after Stop, so nothing taken is lost.
        if (options_.idle_tick) {
          if (!cv_.wait_for(lk.native(), *options_.idle_tick, ready)) {
            lk.Unlock();
            if (options_.on_idle) options_.on_idle();
            continue;
          }
        } else {
          cv_.wait(lk.native(), ready);
        }
        if (!Next(item)) return;
      }
      Run(item);
    }
  }

  const Options options_;
  const WriteFn write_;
  nq::Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_) = State::kWaiting;
  int busy_ GUARDED_BY(mu_) = 0;
};

}  // namespace nq
