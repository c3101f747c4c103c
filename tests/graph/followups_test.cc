#include "graph/followups.h"

#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nq::graph {
namespace {

NodeFollowup Created(int i) {
  NodeFollowup f;
  f.kind = NodeFollowup::Kind::kCreated;
  f.node = Uuid::New();
  f.tenant = Uuid::New();
  f.actor = i % 2 ? Uuid::New() : Uuid();
  return f;
}

// A full queue refuses and counts without waiting; draining runs every handler
// in order on every follow-up, and a throwing handler does not stop the rest.
TEST(FollowupQueue, FullQueueDropsAndCountsThenDrainsInOrder) {
  FollowupQueue q(2);
  std::vector<std::string> seen;
  q.AddHandler([&](const Context&, const NodeFollowup& f) { seen.push_back("a" + f.node.String()); });
  q.AddHandler([&](const Context&, const NodeFollowup&) { throw std::runtime_error("boom"); });
  q.AddHandler([&](const Context&, const NodeFollowup& f) { seen.push_back("b" + f.node.String()); });
  const NodeFollowup one = Created(1), two = Created(2);
  EXPECT_TRUE(q.Offer(one));
  EXPECT_TRUE(q.Offer(two));
  EXPECT_FALSE(q.Offer(Created(3)));
  EXPECT_FALSE(q.Offer(Created(4)));
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(q.Pending(), 2u);
  EXPECT_EQ(q.Drain(Context::Background()), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a" + one.node.String(), "b" + one.node.String(),
                                            "a" + two.node.String(), "b" + two.node.String()}));
  EXPECT_TRUE(q.Offer(Created(5)));  // room again
  EXPECT_EQ(q.Dropped(), 2u);
}

// With the worker stuck in a slow handler, offers keep returning at once: the
// overflow is dropped and counted, and what was queued runs once the handler
// is free again.
TEST(FollowupQueue, WorkerBusyNeverBlocksTheOffer) {
  FollowupQueue q(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> handled{0};
  std::atomic<bool> entered{false};
  q.AddHandler([&](const Context&, const NodeFollowup&) {
    entered = true;
    gate.wait();
    ++handled;
  });
  scheduler::Scheduler s;
  q.Start(s);
  ASSERT_TRUE(q.Offer(Created(0)));
  for (int i = 0; i < 2000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(entered.load());
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += q.Offer(Created(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(q.Dropped(), 8u);
  release.set_value();
  for (int i = 0; i < 2000 && handled < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(handled.load(), 3);
  s.Stop();
}

}  // namespace
}  // namespace nq::graph
