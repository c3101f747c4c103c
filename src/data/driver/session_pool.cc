#include "data/driver/session_pool.h"

#include <algorithm>

namespace nq::data::driver {

namespace {
// Waiters wake this often to notice a cancelled context.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
}  // namespace

SessionPool::SessionPool(std::unique_ptr<SessionFactory> factory) : factory_(std::move(factory)) {}

SessionPool::~SessionPool() { Close(); }

Result<std::unique_ptr<Session>> SessionPool::Acquire(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> give_up;
  if (auto w = factory_->MaxWait()) give_up = Clock::now() + *w;

  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ErrDatabaseClosed();
    if (!idle_.empty()) {
      std::unique_ptr<Session> s = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (s->Alive()) return s;
      s.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < factory_->MaxOpen()) {
      ++open_;
      lock.unlock();
      auto r = factory_->Connect(ctx);
      if (!r.ok()) {
        lock.lock();
        --open_;
        freed_.notify_one();
      }
      return r;
    }
    auto wake = Clock::now() + kWaitSlice;
    if (give_up) wake = std::min(wake, *give_up);
    freed_.wait_until(lock, wake);
    if (Error e = ctx.Err()) return e;
    if (give_up && Clock::now() >= *give_up && idle_.empty() && open_ >= factory_->MaxOpen()) {
      return factory_->WaitTimeoutError();
    }
  }
}

void SessionPool::Release(std::unique_ptr<Session> s) {
  if (!s) return;
  bool fit = s->Reset();
  std::unique_lock lock(mu_);
  if (closed_ || !fit || idle_.size() >= factory_->MaxIdle()) {
    --open_;
    lock.unlock();
    s.reset();
  } else {
    idle_.push_back(std::move(s));
    lock.unlock();
  }
  freed_.notify_one();
}

void SessionPool::Close() {
  std::vector<std::unique_ptr<Session>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  freed_.notify_all();
}

}  // namespace nq::data::driver
