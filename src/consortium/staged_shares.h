// The staging table of node shares: a share waits here for its undo window
// before it is sent. Entries live in memory only, keyed by a random pending
// id; one scheduler worker waits for the earliest deadline of a heap and
// dispatches what is due, each dispatch under a limit of its own and not tied
// to the request that staged it. The table's mutex is held only to file,
// look up or remove an entry, never during a dispatch.
//
// At shutdown a dispatch that is running finishes; shares still in their
// window are not sent: they are logged and counted, so a restart drops them.
#pragma once

#include "consortium/event.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/uuid.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

namespace nq::scheduler {
class Scheduler;
}

namespace nq::consortium {

inline constexpr std::chrono::seconds kUndoWindow{5};
inline constexpr std::chrono::seconds kDispatchLimit{30};

// Anything that can be staged.
class ShareStager {
 public:
  virtual ~ShareStager() = default;
  // Runs once the undo window has passed; what it answers is only logged.
  virtual Error Dispatch(const Context& ctx) = 0;
  // The tenant the share is sent for: only its callers may take it back.
  virtual Uuid Sender() const = 0;
};

// "pending share not found — already dispatched or invalid id"
const Error& ErrPendingShareNotFound();

class StagedShares {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StagedShares(Clock::duration window = kUndoWindow);
  StagedShares(const StagedShares&) = delete;
  StagedShares& operator=(const StagedShares&) = delete;

  // Files the stager under a fresh pending id and returns at once. Fails
  // only when the random source does, or after Stop.
  Result<Uuid> Stage(std::unique_ptr<ShareStager> stager, const RandomFill& fill = SystemRandom) EXCLUDES(mu_);
  // Takes a staged share back before its dispatch. A pending id that is not
  // staged (any more), or one staged for another tenant, is the same
  // ErrPendingShareNotFound.
  Error Cancel(const Uuid& pending, const Uuid& tenant) EXCLUDES(mu_);

  // The dispatching worker on the scheduler.
  void Start(scheduler::Scheduler& s);
  // The worker's pass: dispatches due shares until `ctx` ends or Stop.
  void Run(const Context& ctx) EXCLUDES(mu_);
  // Ends Run after the dispatch in progress; the shares still waiting are
  // dropped, logged and counted. Idempotent.
  void Stop() EXCLUDES(mu_);

  size_t Pending() const EXCLUDES(mu_);
  Clock::duration Window() const { return window_; }

 private:
  using Due = std::pair<Clock::time_point, Uuid>;
  // The stagers whose deadline has passed, taken out of the table.
  std::vector<std::unique_ptr<ShareStager>> TakeDue(Clock::time_point now) REQUIRES(mu_);

  const Clock::duration window_;
  mutable Mutex mu_;
  std::condition_variable wake_;
  std::map<Uuid, std::unique_ptr<ShareStager>> table_ GUARDED_BY(mu_);
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> deadlines_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace nq::consortium
