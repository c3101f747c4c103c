// A group of tasks run side by side, each on a thread of its own, under one
// context derived from the caller's. The first task to fail is the group's
// error: at that moment the shared context is cancelled, so the others'
// database statements and outbound calls stop early, and Wait returns that
// error once every task has ended (later errors, mostly the cancellation,
// are dropped). No bound is put on how many tasks run at once.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

#include <functional>
#include <thread>
#include <vector>

namespace nq {

class TaskGroup {
 public:
  using Task = std::function<Error(const Context&)>;

  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for tasks still running.
  ~TaskGroup();

  // Starts `task` with the group's context. A task that throws fails the
  // group with the exception's text.
  void Go(Task task);
  // Waits until every task has ended; the first failure or none. Calling it
  // again returns the same.
  Error Wait();

  const Context& ctx() const { return ctx_; }

 private:
  void Fail(Error e);

  Context ctx_;
  std::function<void()> cancel_;
  std::vector<std::thread> threads_;
  nq::Mutex mu_;
  Error first_ GUARDED_BY(mu_);
};

}  // namespace nq
