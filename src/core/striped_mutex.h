// Mutexes for an unbounded set of keys in fixed memory: each key hashes onto
// one of N stripes, so callers of one key take turns and callers of different
// keys mostly do not. Two keys may share a stripe: a caller holds at most one
// stripe at a time, or it may wait on itself.
#pragma once

#include <array>
#include "core/mutex.h"
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace nq {

template <std::size_t N = 256>
class StripedMutex {
 public:
  nq::Mutex& For(std::string_view key) { return stripes_[std::hash<std::string_view>{}(key) % N].mu; }

 private:
  struct alignas(64) Stripe {
    nq::Mutex mu;
  };
  std::array<Stripe, N> stripes_;
};

}  // namespace nq
