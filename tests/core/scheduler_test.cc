// Worker schedules, on a clock the tests move by hand.
#include "core/scheduler.h"
#include "../support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace nq::scheduler {
namespace {

using namespace std::chrono_literals;

using testsupport::FakeClock;

// Polls `cond` for up to 10 s: generous, only to keep a broken build from hanging.
template <class F>
bool Eventually(F cond) {
  // The sleep is real time, not the fake clock's. The condition is tested once more after the last
  // sleep, and it runs many times, so it must be repeatable.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Waits until the worker sleeps again and returns when its next tick is due.
TimePoint NextTick(Scheduler::Handle& h) {
  std::optional<TimePoint> t;
  EXPECT_TRUE(Eventually([&] { return (t = h.NextRun()).has_value(); }));
  // On a timeout this yields the epoch, so the caller's comparison fails instead of an empty
  // optional being read.
  return t.value_or(TimePoint{});
}

TEST(Scheduler, FirstPassComesOnePeriodAfterStart) {
  FakeClock clock;
  Scheduler s(clock);
  TimePoint start = clock.Now();
  std::atomic<int> passes{0};
  auto h = s.Add({.name = "feed poller", .period = 60s}, [&](const Context&) { ++passes; });
  ASSERT_TRUE(h);
  // Besides checking the due time, this makes sure that the worker is asleep before the clock
  // moves.
  EXPECT_EQ(NextTick(*h), start + 60s);

  clock.Advance(59s);
  EXPECT_EQ(NextTick(*h), start + 60s);
  EXPECT_EQ(passes.load(), 0);

  clock.Advance(1s);
  // Waiting for the pass count comes first: just after the advance, NextRun could still show the
  // old tick at 60 s.
  ASSERT_TRUE(Eventually([&] { return h->Passes() == 1; }));
  EXPECT_EQ(NextTick(*h), start + 120s);
  EXPECT_EQ(passes.load(), 1);
}

TEST(Scheduler, WorkerMayRunAtStartOrAfterItsOwnDelay) {
  FakeClock clock;
  Scheduler s(clock);
  TimePoint start = clock.Now();
  // The first delay replaces the period once, and later ticks count from that first pass: 5 s,
  // then 5 + 60 = 65 s. A delay of zero runs without the clock moving.
  auto at_once = s.Add({.name = "sweeper", .period = 60min, .first = 0s}, [](const Context&) {});
  auto delayed = s.Add({.name = "feedback poller", .period = 60s, .first = 5s}, [](const Context&) {});
  ASSERT_TRUE(Eventually([&] { return at_once->Passes() == 1; }));
  EXPECT_EQ(NextTick(*at_once), start + 60min);
  EXPECT_EQ(NextTick(*delayed), start + 5s);
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return delayed->Passes() == 1; }));
  EXPECT_EQ(NextTick(*delayed), start + 65s);
}

TEST(Scheduler, TicksMissedDuringALongPassCollapseIntoOne) {
  FakeClock clock;
  Scheduler s(clock);
  TimePoint start = clock.Now();
  std::promise<void> release;
  // Holds the first pass open until the test releases it, so the clock can move while a pass is
  // running.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, running{0}, overlap{0};
  auto h = s.Add({.name = "scoring", .period = 60s}, [&](const Context&) {
    // Counts passes that begin while another is still inside, which must not happen for one
    // worker.
    if (++running > 1) ++overlap;
    if (++started == 1) released.wait();
    --running;
  });
  clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return started == 1; }));
  clock.Advance(200s);  // the ticks at 120 s, 180 s and 240 s fall during the pass
  // While a pass runs there is no next tick to report.
  EXPECT_FALSE(h->NextRun());
  release.set_value();

  // One more pass at once, then the next tick on the original grid.
  ASSERT_TRUE(Eventually([&] { return h->Passes() == 2; }));
  // The clock stands at 260 s, and the next multiple of 60 is 300. Counting from the end of the
  // late pass would give 320 instead.
  EXPECT_EQ(NextTick(*h), start + 300s);
  // Three ticks were missed, yet the total is 2 and not 4.
  EXPECT_EQ(h->Passes(), 2u);
  EXPECT_EQ(overlap.load(), 0);
}

TEST(Scheduler, PassContextCarriesTheDeadline) {
  Scheduler s;
  // A promise can be set once. The one-hour period keeps a second pass from setting it again.
  std::promise<std::pair<bool, std::string>> with, without;
  // Uses the real clock: the context expires after 20 ms, and the loop ends then or after about 10
  // s at worst.
  s.Add({.name = "enrichment", .period = 1h, .first = 0s, .deadline = 20ms}, [&](const Context& ctx) {
    bool had = ctx.Deadline().has_value();
    for (int i = 0; i < 5000 && !ctx.Done(); ++i) std::this_thread::sleep_for(2ms);
    with.set_value({had, ctx.Err().Message()});
  });
  s.Add({.name = "sweeper", .period = 1h, .first = 0s},
        [&](const Context& ctx) { without.set_value({ctx.Deadline().has_value(), ctx.Err().Message()}); });
  auto w = with.get_future().get();
  EXPECT_TRUE(w.first);
  EXPECT_EQ(w.second, "context deadline exceeded");
  auto wo = without.get_future().get();
  EXPECT_FALSE(wo.first);
  EXPECT_EQ(wo.second, "");
}

TEST(Scheduler, StopCancelsRunningPassesAndWaitsForThem) {
  Scheduler s;
  std::atomic<bool> in_pass{false}, saw_cancel{false};
  s.Add({.name = "retention", .period = 1h, .first = 0s}, [&](const Context& ctx) {
    in_pass = true;
    for (int i = 0; i < 5000 && !ctx.Done(); ++i) std::this_thread::sleep_for(2ms);
    // The message tells cancellation by Stop apart from an expired deadline.
    saw_cancel = ctx.Err().Message() == "context canceled";
  });
  auto idle = s.Add({.name = "idle", .period = 1h}, [](const Context&) {});
  // Stop must find the pass already running, otherwise there would be nothing to cancel.
  ASSERT_TRUE(Eventually([&] { return in_pass.load(); }));
  s.Stop();
  EXPECT_TRUE(saw_cancel);  // Stop returned only after the pass did
  // The idle worker was an hour from its first pass; Stop ends that wait without running it.
  EXPECT_EQ(idle->Passes(), 0u);
  // A stopped scheduler accepts no new workers and returns an empty handle.
  EXPECT_FALSE(s.Add({.name = "late", .period = 1s}, [](const Context&) {}));
  s.Stop();  // idempotent
}

TEST(Scheduler, OffWorkersTriggersOnceWorkersAndFailingPasses) {
  FakeClock clock;
  Scheduler s(clock);
  // A period of zero switches a worker off, so no handle comes back. The one-shot worker below
  // also has no period but is accepted because of its once flag.
  EXPECT_FALSE(s.Add({.name = "off", .period = 0s}, [](const Context&) {}));

  // A single pass after its delay.
  auto once = s.Add({.name = "reconciler", .first = 5s, .once = true}, [](const Context&) {});
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return once->Passes() == 1; }));
  EXPECT_FALSE(once->NextRun());

  // A pass that throws does not stop its worker; a trigger runs one at once.
  std::atomic<int> calls{0};
  // A pass that throws still counts as a pass, so Passes and calls agree at the end.
  auto failing = s.Add({.name = "flaky", .period = 60s}, [&](const Context&) {
    ++calls;
    throw std::runtime_error("boom");
  });
  TimePoint due = NextTick(*failing);
  failing->Trigger();
  ASSERT_TRUE(Eventually([&] { return failing->Passes() == 1; }));
  EXPECT_EQ(NextTick(*failing), due);  // a trigger leaves the grid alone
  // Moves exactly to the due tick. The clock was already 5 s on when this worker was added, so the
  // tick is at 65 s and the step is 60 s.
  clock.Advance(due - clock.Now());
  ASSERT_TRUE(Eventually([&] { return failing->Passes() == 2; }));
  EXPECT_EQ(calls.load(), 2);
}

TEST(Scheduler, RealClockRunsShortPeriodsUntilStopped) {
  Scheduler s;
  auto h = s.Add({.name = "fast", .period = 5ms}, [](const Context&) {});
  ASSERT_TRUE(Eventually([&] { return h->Passes() >= 3; }));
  s.Stop();
  // Read after Stop, so the count is final; the 20 ms sleep spans four periods in which a live
  // worker would have raised it.
  uint64_t n = h->Passes();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h->Passes(), n);
}

}  // namespace
}  // namespace nq::scheduler
