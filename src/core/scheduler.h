// Schedules of the background workers. Each worker is one task that runs a
// pass of its job on a fixed period:
//  - the first pass comes one period after the worker was added, or after the
//    worker's own first delay (zero: at once);
//  - passes of one worker never overlap: the next tick is taken only after a
//    pass has ended, and the ticks that fell during a long pass collapse into
//    one, so a pass longer than its period is followed at once by the next;
//  - a pass gets a context of its own, with the worker's deadline when it has one;
//  - Stop cancels every pass's context and waits for running passes to return.
// A pass that throws is logged and the worker goes on at the next tick.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nq::scheduler {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Time as the scheduler sees it; tests inject one they advance by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv` (with `lk` held) until `t` on this clock or a notification;
  // it may return early, the caller re-checks.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint t) = 0;
  // Registers a function that wakes a scheduler's waiters when time moves
  // other than by itself; returns an id for Unwatch.
  virtual uint64_t Watch(std::function<void()> wake) { return 0; }
  virtual void Unwatch(uint64_t id) {}
};

// The steady clock of the machine.
Clock& RealClock();

struct Worker {
  std::string name;  // for logs
  Duration period{};
  // Delay of the first pass; by default one period.
  std::optional<Duration> first{};
  // Runs a single pass after `first` (or at once) instead of periodic ones.
  bool once = false;
  // Deadline of each pass's context; none by default.
  std::optional<Duration> deadline{};
};

using Pass = std::function<void(const Context&)>;

class Scheduler {
 public:
  explicit Scheduler(Clock& clock = RealClock());
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  class Handle;
  // Starts a worker and returns its handle. A periodic worker whose period is
  // not above zero is off: nothing starts and the handle is null. After Stop
  // nothing starts either.
  std::shared_ptr<Handle> Add(Worker w, Pass pass);

  // Cancels the contexts of running passes, wakes every worker and waits until
  // each has returned. Idempotent; never call it from a pass.
  void Stop();

 private:
  struct Shared;
  struct State;
  void Run(const std::shared_ptr<State>& st);

  Clock& clock_;
  std::shared_ptr<Shared> sh_;
  uint64_t watch_id_ = 0;
  std::vector<std::thread> threads_;  // guarded by sh_->mu
};

class Scheduler::Handle {
 public:
  // Asks for a pass at once (collapsing with a pending tick); a pass running
  // now is followed by one more.
  void Trigger();
  // Passes that have ended.
  uint64_t Passes() const;
  // When the next tick is due while the worker waits; nothing while a pass
  // runs, after a single pass, or after Stop.
  std::optional<TimePoint> NextRun() const;

 private:
  friend class Scheduler;
  Handle(std::shared_ptr<Shared> sh, std::shared_ptr<State> st) : sh_(std::move(sh)), st_(std::move(st)) {}
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<State> st_;
};

// The form of every retention task: a worker whose pass deletes, in one
// statement of its own, what is older than its age, and reports a pass that
// failed or deleted something (a pass that deleted nothing says nothing).
struct Retention {
  Worker worker;
  std::function<Result<int64_t>(const Context&)> prune;
  std::function<void(const Error&)> failed;
  std::function<void(int64_t deleted)> pruned;
};

// Adds the retention task to `s`; null when its worker is off.
std::shared_ptr<Scheduler::Handle> AddRetention(Scheduler& s, Retention r);

}  // namespace nq::scheduler
