/*
 * Moves text from writers to the connection through two buffers under one mutex: Write gathers it
 * in unflushed_, Flush or TrySend moves it as one chunk to queued_, and the connection takes
 * chunks with PopChunk and reports them with ChunkDone. Shutdown has two stages: Close queues what
 * is left and asks for the end, and Finish makes it final and drops what is still queued.
 * Callbacks, tickers and the wake function run with the mutex released.
 */
#include "http/event_stream.h"

#include <boost/asio/post.hpp>

namespace nq::http {

namespace net = boost::asio;

namespace {
const Error& StreamClosed() {
  static const Error e = NewError("event stream closed");
  return e;
}
}  // namespace

void EventStreamImpl::WakeLocked() {
  // One posted wake serves every chunk queued before it runs. The flag is cleared before w() is
  // called, so a chunk queued during that call posts a new wake.
  if (!ex_ || wake_posted_ || !wake_) return;
  wake_posted_ = true;
  net::post(*ex_, [self = shared_from_this()] {
    std::function<void()> w;
    {
      nq::MutexLock lk(self->mu_);
      self->wake_posted_ = false;
      w = self->wake_;
    }
    if (w) w();
  });
}

void EventStreamImpl::Write(std::string_view data) {
  nq::MutexLock lk(mu_);
  if (!closed_) unflushed_.append(data);
}

Error EventStreamImpl::Flush() {
  nq::MutexLock lk(mu_);
  if (closed_ || close_requested_) return StreamClosed();
  if (unflushed_.empty()) return Error();
  queued_.push_back(std::move(unflushed_));
  unflushed_.clear();
  WakeLocked();
  return Error();
}

bool EventStreamImpl::TrySend(std::string_view frame, std::size_t max_queued) {
  nq::MutexLock lk(mu_);
  if (closed_ || close_requested_) return false;
  // The chunk being written counts too: with max_queued 2, one queued and one in flight refuse the
  // frame.
  if (queued_.size() + (in_flight_ ? 1 : 0) >= max_queued) return false;
  unflushed_.append(frame);
  queued_.push_back(std::move(unflushed_));
  unflushed_.clear();
  WakeLocked();
  return true;
}

std::size_t EventStreamImpl::Queued() const {
  nq::MutexLock lk(mu_);
  return queued_.size() + (in_flight_ ? 1 : 0);
}

bool EventStreamImpl::Closed() const {
  nq::MutexLock lk(mu_);
  return closed_;
}

void EventStreamImpl::Close() {
  nq::MutexLock lk(mu_);
  if (closed_ || close_requested_) return;
  close_requested_ = true;
  if (!unflushed_.empty()) {
    queued_.push_back(std::move(unflushed_));
    unflushed_.clear();
  }
  WakeLocked();
}

void EventStreamImpl::OnClose(std::function<void()> fn) {
  {
    nq::MutexLock lk(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  // A callback registered after Finish runs at once, on the caller's thread.
  fn();
}

void EventStreamImpl::Every(std::chrono::milliseconds period, std::function<void()> fn) {
  nq::MutexLock lk(mu_);
  if (closed_) return;
  if (!ex_) {
    pending_tickers_.push_back({period, std::move(fn)});
    return;
  }
  net::post(*ex_, [self = shared_from_this(), t = Ticker{period, std::move(fn)}]() mutable {
    self->StartTicker(std::move(t));
  });
}

void EventStreamImpl::StartTicker(Ticker t) {
  if (Closed()) return;
  net::any_io_executor ex;
  {
    nq::MutexLock lk(mu_);
    ex = *ex_;
  }
  auto run = std::make_shared<RunningTicker>(RunningTicker{net::steady_timer(ex), std::move(t)});
  timers_.push_back(run);
  ArmTicker(run);
}

void EventStreamImpl::ArmTicker(const std::shared_ptr<RunningTicker>& run) {
  run->timer.expires_after(run->ticker.period);
  // The handler holds the stream weakly, so a waiting timer does not keep it alive.
  std::weak_ptr<EventStreamImpl> weak = shared_from_this();
  run->timer.async_wait([weak, run](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->Closed()) return;
    run->ticker.fn();
    self->ArmTicker(run);
  });
}

void EventStreamImpl::Attach(net::any_io_executor ex, std::function<void()> wake) {
  std::vector<Ticker> tickers;
  {
    nq::MutexLock lk(mu_);
    ex_ = std::move(ex);
    wake_ = std::move(wake);
    tickers.swap(pending_tickers_);
    WakeLocked();
  }
  for (auto& t : tickers) StartTicker(std::move(t));
}

std::optional<std::string> EventStreamImpl::PopChunk() {
  nq::MutexLock lk(mu_);
  // One chunk is out at a time. ChunkDone posts no wake, so the caller must ask again for the next
  // one.
  if (queued_.empty() || in_flight_) return std::nullopt;
  std::string c = std::move(queued_.front());
  queued_.pop_front();
  in_flight_ = true;
  return c;
}

void EventStreamImpl::ChunkDone() {
  nq::MutexLock lk(mu_);
  in_flight_ = false;
}

bool EventStreamImpl::CloseRequested() const {
  nq::MutexLock lk(mu_);
  return close_requested_;
}

void EventStreamImpl::Finish() {
  std::vector<std::function<void()>> callbacks;
  {
    nq::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Swapping the list out under the lock lets the callbacks run once and unlocked, free to call
    // the stream's methods.
    callbacks.swap(on_close_);
    queued_.clear();
    unflushed_.clear();
    wake_ = nullptr;
    pending_tickers_.clear();
  }
  for (auto& t : timers_) t->timer.cancel();
  timers_.clear();
  for (auto& cb : callbacks) cb();
}

}  // namespace nq::http
