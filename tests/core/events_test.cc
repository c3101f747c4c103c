// The event hub: per-tenant fan-out, the buffer of 8, unsubscribing.
#include "core/events.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nq::events {
namespace {

std::vector<std::string> Drain(Subscription& s) {
  std::vector<std::string> out;
  while (auto e = s.TryReceive()) out.push_back(e->Type);
  return out;
}

TEST(EventHub, DeliversToEveryStreamOfTheTenantOnly) {
  Hub hub;
  Uuid a = Uuid::New(), b = Uuid::New();
  auto [s1, u1] = hub.Subscribe(a);
  auto [s2, u2] = hub.Subscribe(a);
  auto [s3, u3] = hub.Subscribe(b);
  hub.Publish("nodes_ingested", nlohmann::json{{"total_ingested", 3}}, a);

  for (auto* s : {s1.get(), s2.get()}) {
    auto e = s->TryReceive();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, "nodes_ingested");
    ASSERT_TRUE(e->Data);
    EXPECT_EQ((*e->Data)["total_ingested"], 3);
  }
  EXPECT_FALSE(s3->TryReceive());
  EXPECT_EQ(hub.Subscribers(a), 2u);
  EXPECT_EQ(hub.Subscribers(b), 1u);
}

TEST(EventHub, FullSubscriberMissesTheNinthEvent) {
  Hub hub;
  Uuid t = Uuid::New();
  auto [s, unsub] = hub.Subscribe(t);
  for (int i = 1; i <= 9; ++i) hub.Publish("e" + std::to_string(i), nullptr, t);
  auto got = Drain(*s);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front(), "e1");
  EXPECT_EQ(got.back(), "e8");
  // Room again: the next event arrives.
  hub.Publish("e10", nullptr, t);
  EXPECT_EQ(Drain(*s), std::vector<std::string>{"e10"});
}

TEST(EventHub, UnsubscribeClosesAndLaterPublishingStillWorks) {
  Hub hub;
  Uuid t = Uuid::New();
  auto [s, unsub] = hub.Subscribe(t);
  auto [other, unsub_other] = hub.Subscribe(t);
  int ready = 0;
  s->OnReady([&] { ++ready; });
  hub.Publish("x", nullptr, t);
  EXPECT_EQ(ready, 1);
  unsub();
  EXPECT_TRUE(s->Closed());
  EXPECT_EQ(ready, 2);  // told once more, on closing
  unsub();              // a second call is harmless
  EXPECT_EQ(hub.Subscribers(t), 1u);
  hub.Publish("y", nullptr, t);
  EXPECT_EQ(Drain(*s), std::vector<std::string>{"x"});
  EXPECT_EQ(Drain(*other), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ready, 2);
}

TEST(EventHub, AbsentHubAndAbsentDataAreFine) {
  Publish(nullptr, "x", nlohmann::json::object(), Uuid::New());  // nothing happens
  Hub hub;
  Uuid t = Uuid::New();
  hub.Publish("nobody", nullptr, t);  // no subscriber
  auto [s, unsub] = hub.Subscribe(t);
  hub.Publish("bare", nullptr, t);
  auto e = s->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Data, nullptr);
}

TEST(EventHub, OnReadyFiresForEventsAlreadyWaiting) {
  Hub hub;
  Uuid t = Uuid::New();
  auto [s, unsub] = hub.Subscribe(t);
  hub.Publish("early", nullptr, t);
  int ready = 0;
  s->OnReady([&] { ++ready; });
  EXPECT_EQ(ready, 1);
}

// Publishers and subscribers on many threads at once (run under TSan).
TEST(EventHub, ConcurrentPublishAndSubscribe) {
  Hub hub;
  Uuid t = Uuid::New();
  std::vector<std::thread> threads;
  std::atomic<int> received{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) hub.Publish("tick", nlohmann::json{{"n", k}}, t);
    });
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto [s, unsub] = hub.Subscribe(t);
        s->OnReady([&received, w = std::weak_ptr<Subscription>(s)] {
          if (auto sp = w.lock()) {
            while (sp->TryReceive()) ++received;
          }
        });
        std::this_thread::yield();
        unsub();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hub.Subscribers(t), 0u);
}

}  // namespace
}  // namespace nq::events
