/*
 * Runs the dashboard cache against a compute function that counts its calls and a clock moved by
 * hand. The call number comes back as the total of nodes, so a repeated number means a stored
 * answer and a higher one means a new computation. The cases go through expiry, failure and
 * sharing between threads, each on its own counter and clock.
 */
#include "dashboard/aggregates.h"
#include "dashboard/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nq::dashboard {
namespace {

constexpr int64_t kSecond = 1000000000;

// A compute function that counts its calls, answers the call number as the
// total of nodes, and fails while `fail` is set; and a clock moved by hand.
struct Fixture {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<int64_t> now_ns{Time::FromCivil(2026, 3, 1).UnixNano()};

  // Both lambdas capture this, so the Fixture must outlive the cache made from it; the tests
  // declare it first for that reason.
  Cache Make(int64_t ttl_ns) {
    return Cache(
        ttl_ns,
        [this](const Context&, const Uuid&, const std::vector<Uuid>&) -> Result<Overview> {
          // Counted before the failure check, so a failed call uses up a number too.
          const int n = ++calls;
          if (fail) return NewError("count insights: database is locked");
          Overview o;
          o.graph.total_nodes = n;
          return o;
        },
        [this] { return Time::FromUnixNano(now_ns.load()); });
  }
  int64_t Total(Cache& c, const Uuid& tenant) {
    auto r = c.Get(Context::Background(), tenant, {});
    // -1 marks a failure and cannot be mistaken for an answer, since call numbers start at 1.
    return r.ok() ? (*r)->graph.total_nodes : -1;
  }
};

TEST(DashboardCache, TimeToLiveOfZeroOrLessComputesEveryTime) {
  for (int64_t ttl : {int64_t{0}, -kSecond}) {
    Fixture f;
    Cache c = f.Make(ttl);
    const Uuid t = Uuid::New();
    EXPECT_EQ(f.Total(c, t), 1);
    EXPECT_EQ(f.Total(c, t), 2);
    EXPECT_EQ(f.calls.load(), 2) << ttl;
  }
}

TEST(DashboardCache, FreshEntriesAreSharedAndExpireAfterTheTimeToLive) {
  Fixture f;
  Cache c = f.Make(30 * kSecond);
  const Uuid a = Uuid::New(), b = Uuid::New();
  EXPECT_EQ(f.Total(c, a), 1);
  f.now_ns += 29 * kSecond;
  EXPECT_EQ(f.Total(c, a), 1) << "still fresh";
  EXPECT_EQ(f.Total(c, b), 2) << "another tenant computes its own";
  // 29 s + 1 s makes the entry for a exactly 30 s old, and that already counts as expired.
  f.now_ns += kSecond;
  EXPECT_EQ(f.Total(c, a), 3) << "expired at exactly the time to live";
  EXPECT_EQ(f.Total(c, a), 3);
}

TEST(DashboardCache, AFailureIsNeverKeptAndAStaleEntryNeverServed) {
  Fixture f;
  Cache c = f.Make(30 * kSecond);
  const Uuid t = Uuid::New();
  EXPECT_EQ(f.Total(c, t), 1);
  f.now_ns += 31 * kSecond;
  f.fail = true;
  auto r = c.Get(Context::Background(), t, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "count insights: database is locked");
  EXPECT_EQ(FailureText(r.error()), "count insights: query failed");
  f.fail = false;
  // Call 1 filled the entry and call 2 failed, so the new answer is 3.
  EXPECT_EQ(f.Total(c, t), 3) << "the next request computes again";
  EXPECT_EQ(f.Total(c, t), 3);
}

TEST(DashboardCache, ConcurrentReadersOfAFreshEntryShareOneRecord) {
  Fixture f;
  Cache c = f.Make(30 * kSecond);
  const Uuid t = Uuid::New();
  auto first = c.Get(Context::Background(), t, {});
  ASSERT_TRUE(first.ok());
  std::vector<std::thread> readers;
  std::atomic<int> same{0};
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        auto r = c.Get(Context::Background(), t, {});
        // Compares addresses, not contents: 16 threads × 100 reads must all get the record that
        // first holds.
        if (r.ok() && r->get() == first->get()) ++same;
      }
    });
  }
  for (auto& th : readers) th.join();
  EXPECT_EQ(same.load(), 1600);
  EXPECT_EQ(f.calls.load(), 1);
}

}  // namespace
}  // namespace nq::dashboard
