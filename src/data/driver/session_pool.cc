/*
 * Hands out database sessions and takes them back, opening new ones within the factory's limit.
 * Acquire and AcquireWriter both go through WaitTurn, which repeats their take step until it
 * yields a session or an error; Release returns a session and wakes a waiter. The counts, idle
 * sessions and writer slot are guarded by mu_, which is dropped around slow work such as
 * connecting.
 */
#include "data/driver/session_pool.h"

#include <algorithm>
#include <optional>

namespace nq::data::driver {

namespace {
// Waiters wake this often to notice a cancelled context.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
}  // namespace

SessionPool::SessionPool(std::unique_ptr<SessionFactory> factory) : factory_(std::move(factory)) {}

SessionPool::~SessionPool() { Close(); }

// Calls take with mu_ held. A result, session or error, ends the wait, and take may have released
// the lock by then; nullopt means nothing is free, and the lock must still be held for the wait.
Result<std::unique_ptr<Session>> SessionPool::WaitTurn(const Context& ctx, std::condition_variable& cv,
                                                       const Take& take, const std::function<bool()>& busy) {
  if (Error e = ctx.Err()) return e;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> give_up;
  if (auto w = factory_->MaxWait()) give_up = Clock::now() + *w;

  // Counted as waiting from the first turn that finds nothing to take.
  struct Count {
    std::atomic<int>& n;
    bool on = false;
    void Start() {
      if (!on) n.fetch_add(1);
      on = true;
    }
    ~Count() {
      if (on) n.fetch_sub(1);
    }
  } count{&cv == &writer_freed_ ? writer_waiting_ : waiting_};
  nq::MutexLock lock(mu_);
  for (;;) {
    if (closed_) return ErrDatabaseClosed();
    if (auto got = take(lock)) return std::move(*got);
    count.Start();
    auto wake = Clock::now() + kWaitSlice;
    if (give_up) wake = std::min(wake, *give_up);
    cv.wait_until(lock.native(), wake);
    if (Error e = ctx.Err()) return e;
    // busy keeps a caller from timing out when a session came free right at the deadline; it then
    // gets another turn.
    if (give_up && Clock::now() >= *give_up && busy()) return factory_->WaitTimeoutError();
  }
}

Result<std::unique_ptr<Session>> SessionPool::Acquire(const Context& ctx) {
  return WaitTurn(
      ctx, freed_,
      [&](nq::MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS -> std::optional<Result<std::unique_ptr<Session>>> {
        while (!idle_.empty()) {
          std::unique_ptr<Session> s = std::move(idle_.back());
          // Popped before unlocking, so no other thread can take it while Alive runs. It still
          // counts in open_ until found dead.
          idle_.pop_back();
          lock.Unlock();
          if (s->Alive()) return s;
          s.reset();
          lock.Lock();
          --open_;
          if (closed_) return ErrDatabaseClosed();
        }
        if (open_ < factory_->MaxOpen()) {
          // Claims the slot before unlocking, so that concurrent callers cannot together connect
          // past MaxOpen.
          ++open_;
          lock.Unlock();
          auto r = factory_->Connect(ctx);
          if (!r.ok()) {
            lock.Lock();
            --open_;
            freed_.notify_one();
          }
          return r;
        }
        return std::nullopt;
      },
      [&]() REQUIRES(mu_) { return idle_.empty() && open_ >= factory_->MaxOpen(); });
}

Result<std::unique_ptr<Session>> SessionPool::AcquireWriter(const Context& ctx) {
  if (!factory_->DedicatedWriter()) return Acquire(ctx);
  return WaitTurn(
      ctx, writer_freed_,
      [&](nq::MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS -> std::optional<Result<std::unique_ptr<Session>>> {
        if (writer_out_) return std::nullopt;
        writer_out_ = true;
        // The old writer may be destroyed below, and a pooled session later allocated at its
        // address would pass for the writer in Release.
        writer_id_ = nullptr;
        std::unique_ptr<Session> s = std::move(writer_);
        lock.Unlock();
        if (s && !s->Alive()) s.reset();
        if (!s) {
          auto r = factory_->ConnectWriter(ctx);
          if (!r.ok()) {
            lock.Lock();
            writer_out_ = false;
            writer_freed_.notify_one();
            return r.error();
          }
          s = std::move(*r);
        }
        lock.Lock();
        writer_id_ = s.get();
        return s;
      },
      [&]() REQUIRES(mu_) { return writer_out_; });
}

void SessionPool::Release(std::unique_ptr<Session> s) {
  if (!s) return;
  // Runs before mu_ is taken, so ending a leftover transaction does not hold up other callers.
  bool fit = s->Reset();
  nq::MutexLock lock(mu_);
  if (s.get() == writer_id_) {
    writer_out_ = false;
    if (closed_ || !fit) {
      writer_id_ = nullptr;
      lock.Unlock();
      s.reset();
    } else {
      writer_ = std::move(s);
      lock.Unlock();
    }
    writer_freed_.notify_one();
    return;
  }
  if (closed_ || !fit || idle_.size() >= factory_->MaxIdle()) {
    --open_;
    lock.Unlock();
    s.reset();
  } else {
    idle_.push_back(std::move(s));
    lock.Unlock();
  }
  freed_.notify_one();
}

bool SessionPool::WritersWaiting() const {
  if (factory_->StatementWriterWaiting()) return true;
  // Without a dedicated writer, writers queue in Acquire with everyone else, so waiting readers
  // count here too.
  return (factory_->DedicatedWriter() ? writer_waiting_ : waiting_).load() > 0;
}

void SessionPool::Close() {
  // Declared outside the locked block so that the sessions are closed after mu_ is released. Those
  // still handed out are closed by Release, which sees closed_.
  std::vector<std::unique_ptr<Session>> idle;
  std::unique_ptr<Session> writer;
  {
    nq::MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    if (writer_) {
      writer = std::move(writer_);
      writer_id_ = nullptr;
    }
  }
  freed_.notify_all();
  writer_freed_.notify_all();
}

}  // namespace nq::data::driver
