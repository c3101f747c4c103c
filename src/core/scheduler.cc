/*
 * Runs each started worker on a thread of its own, which sleeps until its next tick, a trigger or
 * a stop and then calls the pass with the lock released. The threads, the handles and the clock's
 * wake function share one block holding the mutex, the stop flag, the base context and the list of
 * worker states. Trigger sets a flag and wakes one worker; Stop cancels the base context, wakes
 * them all and joins their threads.
 */
#include "core/scheduler.h"

#include "core/linelog.h"
#include "core/mutex.h"

#include <exception>
#include <tuple>

namespace nq::scheduler {

namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint t) override {
    cv.wait_until(lk, t);
  }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock c;
  return c;
}

// Each worker waits on a condition variable of its own, so that a trigger
// (a follow-up queue's, once per new node) wakes that worker alone; what
// concerns every worker (a stop, a clock moved by hand) wakes each in turn.
struct Scheduler::State {
  Worker w;
  Pass pass;
  std::condition_variable cv;  // waited on with Shared::mu held
  // Guarded by Shared::mu.
  TimePoint grid;  // the next tick
  bool triggered = false;
  bool waiting = false;
  uint64_t passes = 0;
};

struct Scheduler::Shared {
  nq::Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  // Weak, so the list keeps no finished worker's state alive; the thread and the handles own it.
  std::vector<std::weak_ptr<State>> states GUARDED_BY(mu);
  Context base = Context::Background();
  std::function<void()> cancel;

  void WakeAll() REQUIRES(mu) {
    for (const auto& w : states) {
      if (auto st = w.lock()) st->cv.notify_all();
    }
  }
};

Scheduler::Scheduler(Clock& clock) : clock_(clock), sh_(std::make_shared<Shared>()) {
  std::tie(sh_->base, sh_->cancel) = WithCancel(Context::Background());
  watch_id_ = clock_.Watch([sh = sh_] {
    nq::MutexLock lk(sh->mu);
    sh->WakeAll();
  });
}

Scheduler::~Scheduler() {
  Stop();
  clock_.Unwatch(watch_id_);
}

std::shared_ptr<Scheduler::Handle> Scheduler::Add(Worker w, Pass pass) {
  if (!w.once && w.period <= Duration::zero()) return nullptr;
  auto st = std::make_shared<State>();
  st->grid = clock_.Now() + w.first.value_or(w.period);
  st->w = std::move(w);
  st->pass = std::move(pass);
  nq::MutexLock lk(sh_->mu);
  // Checked under the lock that Stop holds while it takes the thread list, so no thread can start
  // after that and miss its join.
  if (sh_->stopped) return nullptr;
  std::erase_if(sh_->states, [](const std::weak_ptr<State>& w) { return w.expired(); });
  sh_->states.push_back(st);
  threads_.emplace_back([this, st] { Run(st); });
  return std::shared_ptr<Handle>(new Handle(sh_, st));
}

void Scheduler::Run(const std::shared_ptr<State>& st) {
  const Worker& w = st->w;
  nq::MutexLock lk(sh_->mu);
  for (;;) {
    st->waiting = true;
    while (!sh_->stopped && !st->triggered && clock_.Now() < st->grid) {
      clock_.WaitUntil(st->cv, lk.native(), st->grid);
    }
    st->waiting = false;
    if (sh_->stopped) return;
    TimePoint now = clock_.Now();
    // A trigger ahead of the tick leaves the grid alone, so the periodic ticks keep their phase.
    if (now >= st->grid && !w.once) {
      // Every tick up to now collapses into this one pass.
      auto missed = (now - st->grid) / w.period + 1;
      // With a 10 s period, a tick due at 20 s and a wake at 47 s, missed is 3 and the next tick
      // is at 50 s.
      st->grid += missed * w.period;
    }
    // Cleared before the lock is released, so a trigger that arrives during the pass stays set and
    // brings one more.
    st->triggered = false;
    Context ctx = sh_->base;
    std::function<void()> cancel;
    if (w.deadline) std::tie(ctx, cancel) = WithTimeout(ctx, *w.deadline);
    lk.Unlock();
    try {
      st->pass(ctx);
    } catch (const std::exception& e) {
      linelog::Warn("[!] {}: pass failed: {}", w.name, e.what());
    } catch (...) {
      linelog::Warn("[!] {}: pass failed", w.name);
    }
    if (cancel) cancel();
    lk.Lock();
    ++st->passes;
    if (w.once) return;
  }
}

void Scheduler::Stop() {
  std::vector<std::thread> threads;
  {
    nq::MutexLock lk(sh_->mu);
    sh_->stopped = true;
    sh_->cancel();
    sh_->WakeAll();
    threads.swap(threads_);
  }
  // Joined without the lock, because a worker coming back from its pass must take it again before
  // it can see the stop.
  for (auto& t : threads) t.join();
}

void Scheduler::Handle::Trigger() {
  nq::MutexLock lk(sh_->mu);
  if (sh_->stopped) return;
  st_->triggered = true;
  st_->cv.notify_one();
}

uint64_t Scheduler::Handle::Passes() const {
  nq::MutexLock lk(sh_->mu);
  return st_->passes;
}

std::optional<TimePoint> Scheduler::Handle::NextRun() const {
  nq::MutexLock lk(sh_->mu);
  if (!st_->waiting || sh_->stopped) return std::nullopt;
  return st_->grid;
}

std::shared_ptr<Scheduler::Handle> AddRetention(Scheduler& s, Retention r) {
  // Taken out before r moves into the closure, which would otherwise carry the worker away with
  // it.
  Worker w = std::move(r.worker);
  return s.Add(std::move(w), [r = std::move(r)](const Context& ctx) {
    auto n = r.prune(ctx);
    if (!n.ok()) {
      r.failed(n.error());
    } else if (*n > 0) {
      r.pruned(*n);
    }
  });
}

}  // namespace nq::scheduler
