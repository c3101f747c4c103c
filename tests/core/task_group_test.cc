#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace nq {
namespace {

// Spins until the context ends, then reports how it ended.
Error UntilCancelled(const Context& ctx) {
  while (!ctx.Done()) std::this_thread::yield();
  return ctx.Err();
}

TEST(TaskGroup, KeepsTheFirstErrorCancelsTheRestAndJoinsAll) {
  std::atomic<int> ended{0};
  TaskGroup g(Context::Background());
  for (int i = 0; i < 5; ++i) {
    g.Go([&](const Context& ctx) {
      Error e = UntilCancelled(ctx);
      ++ended;
      return e;
    });
  }
  g.Go([&](const Context&) {
    ++ended;
    return NewError("count insights: boom");
  });
  Error e = g.Wait();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "count insights: boom");
  EXPECT_EQ(ended.load(), 6);
  EXPECT_TRUE(g.ctx().Done());
  EXPECT_EQ(g.Wait().Message(), "count insights: boom");
}

TEST(TaskGroup, Outcomes) {
  struct Case {
    const char* name;
    std::function<Error(const Context&)> task;
    std::string want;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"all succeed", [](const Context&) { return Error(); }, ""},
      {"exception", [](const Context&) -> Error { throw std::runtime_error("thrown"); }, "thrown"},
  };
  for (const auto& tc : cases) {
    TaskGroup g(Context::Background());
    for (int i = 0; i < 3; ++i) g.Go(tc.task);
    Error e = g.Wait();
    EXPECT_EQ(e ? e.Message() : "", tc.want) << tc.name;
  }
  TaskGroup empty(Context::Background());
  EXPECT_FALSE(empty.Wait());
}

TEST(TaskGroup, TheCallersCancellationReachesEveryTask) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&](const Context& ctx) {
      Error e = UntilCancelled(ctx);
      ++ended;
      return e;
    });
  }
  cancel();
  Error e = g.Wait();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(Context::Canceled())) << e.Message();
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace nq
