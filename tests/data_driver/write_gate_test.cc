#include "data/driver/write_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace nq::data::driver {
namespace {

using std::chrono::milliseconds;

// Waits (bounded) until `n` writers wait at the gate.
void AwaitWaiters(const WriteGate& g, int n) {
  for (int i = 0; i < 30000 && g.Waiters() < n; ++i) std::this_thread::sleep_for(milliseconds(1));
}

// Writers get the gate in the order they asked for it, and a writer that
// leaves and asks again queues behind those already waiting.
TEST(WriteGateTest, WaitersAreServedInArrivalOrder) {
  WriteGate gate;
  ASSERT_TRUE(gate.Enter(milliseconds(0)));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int w = 0; w < 4; ++w) {
    waiters.emplace_back([&, w] {
      ASSERT_TRUE(gate.Enter(milliseconds(30000)));
      {
        std::lock_guard lock(mu);
        order.push_back(w);
      }
      gate.Leave();
    });
    AwaitWaiters(gate, w + 1);  // the next waiter comes once this one is queued
  }
  ASSERT_EQ(gate.Waiters(), 4);
  gate.Leave();
  ASSERT_TRUE(gate.Enter(milliseconds(30000)));  // at once again: behind the four
  {
    std::lock_guard lock(mu);
    order.push_back(9);
  }
  gate.Leave();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 9}));
  // Free again: taken at once.
  EXPECT_TRUE(gate.Enter(milliseconds(0)));
  gate.Leave();
}

// A waiter that gives up leaves the queue: the gate then passes to the next
// waiter, and is free once nobody waits.
TEST(WriteGateTest, AWaiterThatTimesOutLeavesTheQueue) {
  WriteGate gate;
  ASSERT_TRUE(gate.Enter(milliseconds(0)));
  EXPECT_FALSE(gate.Enter(milliseconds(20)));
  EXPECT_FALSE(gate.Waiting());
  std::atomic<bool> got{false};
  std::thread later([&] {
    got = gate.Enter(milliseconds(30000));
    gate.Leave();
  });
  AwaitWaiters(gate, 1);
  gate.Leave();
  later.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(gate.Enter(milliseconds(0)));
  gate.Leave();
}

}  // namespace
}  // namespace nq::data::driver
