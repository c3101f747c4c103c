/*
 * Runs each task on its own thread under a context derived from the parent; the first error is
 * kept and cancels that context for the others.
 */
#include "core/task_group.h"

#include <exception>
#include <utility>

namespace nq {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Joins first, because running tasks still use ctx_ and mu_ through this.
TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Fail(Error e) {
  {
    nq::MutexLock lock(mu_);
    if (first_) return;
    first_ = std::move(e);
  }
  cancel_();
}

void TaskGroup::Go(Task task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Error e;
    // An exception leaving a thread's function would end the process, so it becomes an error.
    try {
      e = task(ctx_);
    } catch (const std::exception& ex) {
      e = NewError(ex.what());
    } catch (...) {
      e = NewError("task failed");
    }
    if (e) Fail(std::move(e));
  });
}

Error TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  cancel_();  // releases the derived context once the work is over
  nq::MutexLock lock(mu_);
  return first_;
}

}  // namespace nq
