// The form of every worker that pulls a feed after a cursor it keeps (the
// schema catalog, the TLP:WHITE feed, the feedback inbox):
//  - a pass reads the cursor, fetches one page after it, applies the items in
//    the page's order and stores the cursor it reached;
//  - each item is applied, passed over (it can never be applied: refused,
//    unstorable) or held (it failed for a reason a later pass may mend);
//  - the cursor passes what was applied or passed over and, by the poller's
//    hold-back rule, stops short of what was held, so a restart offers the
//    held item again;
//  - an apply that fails the pass (an error instead of an outcome) ends it at
//    once and nothing is stored.
// The poller keeps its own counters, texts and lines in its steps; the form
// knows positions and outcomes only. A poller's scheduler task is a PollTask
// (AddPollTask), which also serves pollers without a cursor.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/scheduler.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace nq::poller {

enum class Outcome { kApplied, kPassedOver, kHeld };

// What a held item does to the cursor and to the rest of the page.
enum class HoldBack {
  // The page ends at the first held item; the cursor stays below it.
  kStop,
  // The page goes on; the cursor stays below the lowest held item.
  kBelowLowest,
  // A held item is counted and the cursor passes it all the same.
  kPassOver,
};

// Where a pass started and ended, and what became of the page's items.
struct Progress {
  int64_t from = 0;  // the cursor read
  int64_t to = 0;    // the cursor reached (== from when nothing moved)
  size_t fetched = 0;
  int applied = 0;
  int passed_over = 0;
  int held = 0;
};

template <class Item>
struct CursorPoller {
  HoldBack hold_back = HoldBack::kStop;
  std::function<Result<int64_t>(const Context&)> read_cursor;
  // At most one page of items after `cursor`, in the feed's order.
  std::function<Result<std::vector<Item>>(const Context&, int64_t cursor)> fetch;
  std::function<int64_t(const Item&)> position;
  std::function<Result<Outcome>(const Context&, const Item&)> apply;
  // Called after every fetched page, an empty one included; the poller
  // decides what it writes (nothing when `to` equals `from`, say). An error
  // fails the pass.
  std::function<Error(const Context&, const Progress&)> store;
};

// One pass of `p`.
template <class Item>
Result<Progress> RunPass(const Context& ctx, const CursorPoller<Item>& p) {
  auto from = p.read_cursor(ctx);
  if (!from.ok()) return from.error();
  auto page = p.fetch(ctx, *from);
  if (!page.ok()) return page.error();
  Progress out;
  out.from = out.to = *from;
  out.fetched = page->size();
  int64_t passed = *from;
  std::optional<int64_t> held;
  for (const Item& item : *page) {
    auto outcome = p.apply(ctx, item);
    if (!outcome.ok()) return outcome.error();
    const int64_t at = p.position(item);
    if (*outcome == Outcome::kHeld) {
      ++out.held;
      if (p.hold_back == HoldBack::kPassOver) {
        passed = std::max(passed, at);
        continue;
      }
      held = held ? std::min(*held, at) : at;
      if (p.hold_back == HoldBack::kStop) break;
      continue;
    }
    ++(*outcome == Outcome::kApplied ? out.applied : out.passed_over);
    passed = std::max(passed, at);
  }
  out.to = held ? std::max(*from, std::min(passed, *held - 1)) : passed;
  if (p.store) {
    if (Error e = p.store(ctx, out)) return e;
  }
  return out;
}

// The scheduler task of a poller: its worker and its pass; a failed pass goes
// to `failed`, an ended one to `done` (either may be empty).
template <class Report>
struct PollTask {
  scheduler::Worker worker;
  std::function<Result<Report>(const Context&)> pass;
  std::function<void(const Error&)> failed;
  std::function<void(const Report&)> done;
};

// One pass of the task, reported.
template <class Report>
void RunTask(const Context& ctx, const PollTask<Report>& t) {
  auto r = t.pass(ctx);
  if (!r.ok()) {
    if (t.failed) t.failed(r.error());
  } else if (t.done) {
    t.done(*r);
  }
}

// Adds the task to `s`; null when its worker is off.
template <class Report>
std::shared_ptr<scheduler::Scheduler::Handle> AddPollTask(scheduler::Scheduler& s, PollTask<Report> t) {
  scheduler::Worker w = t.worker;
  return s.Add(std::move(w), [t = std::move(t)](const Context& ctx) { RunTask(ctx, t); });
}

}  // namespace nq::poller
