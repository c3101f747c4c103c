// A pool of sessions that grows on demand up to its factory's limit, keeps
// idle sessions for reuse and makes callers wait when every session is busy.
#pragma once

#include "data/driver/session.h"

#include <condition_variable>
#include <mutex>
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
  // Gives a session back: kept for reuse, or closed when unfit, surplus or
  // when the pool is closed.
  void Release(std::unique_ptr<Session> s);
  // Closes the idle sessions; busy ones are closed when they come back.
  void Close();

  Dialect dialect() const { return factory_->dialect(); }

 private:
  const std::unique_ptr<SessionFactory> factory_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Session>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace nq::data::driver
