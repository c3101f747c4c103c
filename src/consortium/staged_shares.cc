/*
 * Shares live in two structures filled together under one mutex: a map from pending id to stager,
 * and a heap of deadlines naming those ids. Cancelling empties only the map, so the map decides
 * whether a share still exists. Run takes due entries under the lock and dispatches them without
 * it, while Stage and Stop wake it early.
 */
#include "consortium/staged_shares.h"

#include "core/linelog.h"
#include "core/metrics.h"
#include "core/scheduler.h"

#include <exception>

namespace nq::consortium {
namespace {
// How long the worker sleeps at most before it looks at its context again.
constexpr std::chrono::milliseconds kRecheck{500};
}  // namespace

const Error& ErrPendingShareNotFound() {
  static const Error e =
      NewError(ErrorKind::kNotFound, "pending share not found \u2014 already dispatched or invalid id");
  return e;
}

StagedShares::StagedShares(Clock::duration window) : window_(window) {}

Result<Uuid> StagedShares::Stage(std::unique_ptr<ShareStager> stager, const RandomFill& fill) {
  auto id = RandomUuid(fill);
  if (!id.ok()) return NewError(ErrorKind::kInternal, "drawing pending id: " + id.error().Message());
  {
    MutexLock lk(mu_);
    // Checked under the lock that Stop holds while it sets the flag and empties the table, so
    // nothing can be filed after that.
    if (stopped_) return NewError(ErrorKind::kUnavailable, "share staging has shut down");
    table_.emplace(*id, std::move(stager));
    deadlines_.emplace(Clock::now() + window_, *id);
  }
  wake_.notify_all();
  return *id;
}

Error StagedShares::Cancel(const Uuid& pending, const Uuid& tenant) {
  MutexLock lk(mu_);
  auto it = table_.find(pending);
  // Another tenant's id gets the same answer as an unknown one, so the answer does not reveal that
  // the share exists.
  if (it == table_.end() || it->second->Sender() != tenant) return ErrPendingShareNotFound();
  table_.erase(it);  // its deadline stays in the heap and finds nothing
  return Error();
}

std::vector<std::unique_ptr<ShareStager>> StagedShares::TakeDue(Clock::time_point now) {
  std::vector<std::unique_ptr<ShareStager>> due;
  // The heap keeps the earliest deadline on top, so the first one still ahead ends the search.
  while (!deadlines_.empty() && deadlines_.top().first <= now) {
    auto it = table_.find(deadlines_.top().second);
    deadlines_.pop();
    if (it == table_.end()) continue;  // undone in its window
    due.push_back(std::move(it->second));
    table_.erase(it);
  }
  return due;
}

void StagedShares::Run(const Context& ctx) {
  while (!ctx.Done()) {
    std::vector<std::unique_ptr<ShareStager>> due;
    {
      MutexLock lk(mu_);
      if (stopped_) return;
      due = TakeDue(Clock::now());
      if (due.empty()) {
        auto until = Clock::now() + kRecheck;
        // A deadline 120 ms away shortens the wait to 120 ms; one 5 s away leaves it at 500 ms.
        // The cap matters because nothing here signals wake_ when the context ends.
        if (!deadlines_.empty() && deadlines_.top().first < until) until = deadlines_.top().first;
        wake_.wait_until(lk.native(), until);
        continue;
      }
    }
    // These shares have left the table: Cancel no longer finds them, Stop does not count them, and
    // the loop goes through the whole batch even if Stop comes meanwhile.
    for (auto& stager : due) {
      // A dispatch of its own: the worker's context ends at shutdown, and a
      // dispatch already running finishes under its own limit.
      auto [dctx, cancel] = WithTimeout(Context::Background(), kDispatchLimit);
      // Caught per share, so that one throwing stager does not take the rest of the batch with it.
      try {
        if (Error e = stager->Dispatch(dctx)) linelog::Warn("[consortium] share dispatch failed: {}", e.Message());
      } catch (const std::exception& ex) {
        linelog::Warn("[consortium] share dispatch threw: {}", ex.what());
      }
      cancel();
    }
  }
}

void StagedShares::Start(scheduler::Scheduler& s) {
  scheduler::Worker w;
  w.name = "staged consortium shares";
  w.once = true;
  w.first = std::chrono::seconds(0);
  s.Add(w, [this](const Context& ctx) { Run(ctx); });
}

void StagedShares::Stop() {
  size_t dropped = 0;
  {
    MutexLock lk(mu_);
    // A second call leaves here, so dropped shares are counted once.
    if (stopped_) return;
    stopped_ = true;
    dropped = table_.size();
    table_.clear();
    deadlines_ = {};
  }
  wake_.notify_all();
  if (dropped == 0) return;
  linelog::Warn("[consortium] shutdown: {} staged share(s) still in their undo window were not sent", dropped);
  for (size_t i = 0; i < dropped; ++i) metrics::CountFollowUpFailure("staged_share_dropped");
}

size_t StagedShares::Pending() const {
  MutexLock lk(mu_);
  return table_.size();
}

}  // namespace nq::consortium
