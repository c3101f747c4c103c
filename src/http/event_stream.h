// The EventStream behind Ctx::StartEventStream: a thread-safe queue of flushed
// chunks that the connection drains with asynchronous writes on its strand.
#pragma once

#include "core/mutex.h"
#include "http/app.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace nq::http {

class EventStreamImpl : public EventStream, public std::enable_shared_from_this<EventStreamImpl> {
 public:
  void Write(std::string_view data) override;
  Error Flush() override;
  bool TrySend(std::string_view frame, std::size_t max_queued) override;
  std::size_t Queued() const override;
  bool Closed() const override;
  void Close() override;
  void OnClose(std::function<void()> fn) override;
  void Every(std::chrono::milliseconds period, std::function<void()> fn) override;

  // ---- connection side, on the connection's strand ----
  // Binds the stream to its connection: `wake` runs on `ex` whenever chunks or a
  // close request wait.
  void Attach(boost::asio::any_io_executor ex, std::function<void()> wake);
  // The next chunk to write, marked in flight until ChunkDone.
  std::optional<std::string> PopChunk();
  void ChunkDone();
  bool CloseRequested() const;
  // Ends the stream: stops the tickers and runs the close callbacks once.
  void Finish();

 private:
  struct Ticker {
    std::chrono::milliseconds period;
    std::function<void()> fn;
  };
  struct RunningTicker {
    boost::asio::steady_timer timer;
    Ticker ticker;
  };
  void WakeLocked() REQUIRES(mu_);
  void StartTicker(Ticker t);  // on the strand
  void ArmTicker(const std::shared_ptr<RunningTicker>& run);

  mutable nq::Mutex mu_;
  std::string unflushed_ GUARDED_BY(mu_);
  std::deque<std::string> queued_ GUARDED_BY(mu_);
  bool in_flight_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool close_requested_ GUARDED_BY(mu_) = false;
  bool wake_posted_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> on_close_ GUARDED_BY(mu_);
  std::vector<Ticker> pending_tickers_ GUARDED_BY(mu_);
  std::optional<boost::asio::any_io_executor> ex_ GUARDED_BY(mu_);
  std::function<void()> wake_ GUARDED_BY(mu_);
  // Touched only on the strand.
  std::vector<std::shared_ptr<RunningTicker>> timers_;
};

}  // namespace nq::http
