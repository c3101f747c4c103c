#include "http/random_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nq::http {
namespace {

// Draws of the per-thread block, from several threads at once and across
// refills, never repeat; a draw larger than the block is filled too.
TEST(RequestRandomTest, DrawsNeverRepeatAcrossThreadsAndRefills) {
  constexpr int kThreads = 8, kDraws = 2000;  // 8 bytes each: several blocks per thread
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kDraws; ++i) {
        uint8_t b[8];
        RequestRandom(b, sizeof b);
        mine.emplace_back(reinterpret_cast<char*>(b), sizeof b);
      }
      std::lock_guard lk(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kDraws));

  std::vector<uint8_t> big(10000, 0);
  RequestRandom(big.data(), big.size());
  std::vector<uint8_t> zero(64, 0);
  EXPECT_NE(std::memcmp(big.data() + big.size() - zero.size(), zero.data(), zero.size()), 0);

  const Uuid a = NewRequestUuid(), b = NewRequestUuid();
  EXPECT_NE(a.String(), b.String());
  EXPECT_EQ(a.String()[14], '4');
}

}  // namespace
}  // namespace nq::http
