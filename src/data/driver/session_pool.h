// A pool of sessions that grows on demand up to its factory's limit, keeps
// idle sessions for reuse and makes callers wait when every session is busy.
#pragma once

#include "core/mutex.h"
#include "data/driver/session.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace nq::data::driver {

class SessionPool {
 public:
  explicit SessionPool(std::unique_ptr<SessionFactory> factory);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // A session for the caller's sole use until Release. Waits while the pool
  // is full, as long as the context and the factory's wait limit allow.
  Result<std::unique_ptr<Session>> Acquire(const Context& ctx);
  // The session for a read-write transaction: the factory's dedicated writer
  // when it has one (callers wait while another transaction holds it, as long
  // as Acquire would), else as Acquire.
  Result<std::unique_ptr<Session>> AcquireWriter(const Context& ctx);
  // Gives a session back (either kind): kept for reuse, or closed when unfit,
  // surplus or when the pool is closed.
  void Release(std::unique_ptr<Session> s);
  // Closes the idle sessions; busy ones are closed when they come back.
  void Close();
  // Whether a caller waits for the writer session (or, without one, for any
  // session), or a statement waits to write.
  bool WritersWaiting() const;

  Dialect dialect() const { return factory_->dialect(); }
  SessionFactory& factory() const { return *factory_; }

 private:
  // Under the lock: a session, a failure, or none yet (then the caller waits).
  // It may let the lock go and take it again; the analysis cannot follow a
  // lock handed in by reference, so takers are marked NO_THREAD_SAFETY_ANALYSIS.
  using Take = std::function<std::optional<Result<std::unique_ptr<Session>>>(nq::MutexLock&)>;
  // Tries `take` until it gives an answer, waiting on `cv` in between as long
  // as the context and the factory's wait limit allow; `busy` tells, at the
  // limit, that the wait was in vain.
  Result<std::unique_ptr<Session>> WaitTurn(const Context& ctx, std::condition_variable& cv, const Take& take,
                                            const std::function<bool()>& busy);

  const std::unique_ptr<SessionFactory> factory_;
  nq::Mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Session>> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // The dedicated writer: `writer_id_` is the one out or idle in `writer_`
  // (null when none is open); `writer_out_` while a caller holds it.
  std::condition_variable writer_freed_;
  std::unique_ptr<Session> writer_ GUARDED_BY(mu_);
  const Session* writer_id_ GUARDED_BY(mu_) = nullptr;
  bool writer_out_ GUARDED_BY(mu_) = false;
  // Callers in WaitTurn, for the writer and for the other sessions.
  std::atomic<int> writer_waiting_{0};
  std::atomic<int> waiting_{0};
};

}  // namespace nq::data::driver
