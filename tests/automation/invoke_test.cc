// Checking a stored action and its arguments, and starting one in the
// background as a scheduler task.
#include "automation/invoke.h"
#include "automation/registry.h"
#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>

namespace nq::automation {
namespace {

// Records its runs; "bad" arguments are refused; with `block` a run waits
// until its context ends.
class RecordingAction : public Action {
 public:
  explicit RecordingAction(bool block = false) : block_(block) {}
  std::string Label() const override { return "rec"; }
  // The name follows the flag, so a test that wants the blocking variant has to ask for "slow".
  std::string Name() const override { return block_ ? "slow" : "rec"; }
  std::string RequiredCapability() const override { return ""; }
  automation::Scope Scope() const override { return Scope::kNode; }
  Error Validate(const Context&, const Uuid&, const std::vector<std::string>& args) const override {
    for (const auto& a : args) {
      if (a == "bad") return NewError("argument \"bad\" is refused");
    }
    return Error();
  }
  Error Run(const Context& ctx, const Uuid& tenant, const Uuid&, const Subject& s,
            const std::vector<std::string>& args) const override {
    // Set before the wait, so a test can tell that a blocking run is under way before it stops the
    // scheduler.
    started = true;
    while (block_ && !ctx.Done()) std::this_thread::yield();
    // Taken only after the wait, so a blocked run does not hold the mutex.
    std::lock_guard lk(mu_);
    // Done() is read after the wait, so a blocking run is recorded with `ended` true.
    runs.push_back({tenant, s.NodeIDs, args, ctx.Deadline(), ctx.Done()});
    cv_.notify_all();
    return block_ ? ctx.Err() : Error();
  }
  struct RunSeen {
    Uuid tenant;
    std::vector<Uuid> nodes;
    std::vector<std::string> args;
    std::optional<Context::Clock::time_point> deadline;
    bool ended;
  };
  // The predicate also covers a run recorded before the wait began. False means that 30 seconds
  // passed with fewer than n runs.
  bool WaitRuns(size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return runs.size() >= n; });
  }
  // Mutable because Run is const. The tests read it without the lock, which they may do only after
  // the scheduler's Stop() has returned.
  mutable std::vector<RunSeen> runs;
  mutable std::atomic<bool> started{false};

 private:
  bool block_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// An Error that holds nothing converts to false, so EXPECT_FALSE means accepted. No name and no
// arguments is valid and stands for no action, names match by exact case, and a null registry
// answers like one that lacks the name.
TEST(ValidateInvocation, Rules) {
  Registry r;
  r.Register(std::make_shared<RecordingAction>());
  const Uuid t = Uuid::New();
  const Context ctx = Context::Background();
  EXPECT_FALSE(ValidateInvocation(ctx, &r, "", {}, t));
  EXPECT_EQ(ValidateInvocation(ctx, &r, "", {"x"}, t).Message(), "action args given without an action");
  EXPECT_EQ(ValidateInvocation(ctx, &r, "Rec", {}, t).Message(), "unknown action \"Rec\"");
  EXPECT_EQ(ValidateInvocation(ctx, nullptr, "rec", {}, t).Message(), "unknown action \"rec\"");
  EXPECT_EQ(ValidateInvocation(ctx, &r, "rec", {"ok", "bad"}, t).Message(), "argument \"bad\" is refused");
  EXPECT_FALSE(ValidateInvocation(ctx, &r, "rec", {"ok"}, t));
}

TEST(RunBackground, RunsOnTheSchedulerUnderItsDeadline) {
  Registry r;
  auto rec = std::make_shared<RecordingAction>();
  r.Register(rec);
  scheduler::Scheduler s;
  const Uuid tenant = Uuid::New(), node = Uuid::New();
  // Nothing for an empty subject, an empty name or an unknown one.
  RunBackground(&r, &s, nullptr, "rec", {"a"}, Subject{}, tenant, Uuid());
  RunBackground(&r, &s, nullptr, "", {}, Subject{{node}, std::nullopt}, tenant, Uuid());
  RunBackground(&r, &s, nullptr, "nope", {}, Subject{{node}, std::nullopt}, tenant, Uuid());
  const auto before = Context::Clock::now();
  RunBackground(&r, &s, nullptr, "rec", {"a"}, Subject{{node}, std::nullopt}, tenant, Uuid());
  // Has to come before Stop(), which cancels passes and could otherwise end this one before it
  // recorded anything.
  ASSERT_TRUE(rec->WaitRuns(1));
  s.Stop();
  // Exactly one record shows that the three earlier calls started nothing.
  ASSERT_EQ(rec->runs.size(), 1u);
  EXPECT_EQ(rec->runs[0].tenant, tenant);
  EXPECT_EQ(rec->runs[0].nodes, std::vector<Uuid>{node});
  EXPECT_EQ(rec->runs[0].args, std::vector<std::string>{"a"});
  ASSERT_TRUE(rec->runs[0].deadline);
  // The deadline is set at some moment between `before` and now, so it is checked against both
  // ends of that span instead of one exact value.
  EXPECT_GE(*rec->runs[0].deadline, before + kBackgroundTimeout);
  EXPECT_LE(*rec->runs[0].deadline, Context::Clock::now() + kBackgroundTimeout);
}

TEST(RunBackground, StopCancelsARunningAction) {
  Registry r;
  auto slow = std::make_shared<RecordingAction>(true);
  r.Register(slow);
  scheduler::Scheduler s;
  // This run does not end by itself within the test; its recorded end comes from the cancellation
  // that Stop() brings.
  RunBackground(&r, &s, nullptr, "slow", {}, Subject{{Uuid::New()}, std::nullopt}, Uuid::New(), Uuid());
  while (!slow->started) std::this_thread::yield();
  s.Stop();  // waits for the pass, which ends once its context is cancelled
  ASSERT_EQ(slow->runs.size(), 1u);
  EXPECT_TRUE(slow->runs[0].ended);
}

}  // namespace
}  // namespace nq::automation
