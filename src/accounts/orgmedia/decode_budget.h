// A bound on the pixels decoded at once. Each decode holds its image's pixel
// count from before the decode until its re-encoded bytes are ready, so
// parallel uploads together never hold more than the budget: a decode waits,
// in arrival order, until the ones ahead of it have left room.
#pragma once

#include <condition_variable>
#include "core/mutex.h"
#include <cstdint>
#include <mutex>

namespace nq::orgmedia {

class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t pixels);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Pixels held until it is destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : budget_(o.budget_), pixels_(o.pixels_) { o.budget_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* b, uint64_t pixels) : budget_(b), pixels_(pixels) {}
    DecodeBudget* budget_;
    uint64_t pixels_;
  };

  // Waits until `pixels` (at most the whole budget) are free and holds them.
  Lease Acquire(uint64_t pixels);

  // The most pixels held at once so far.
  uint64_t Peak();

 private:
  void Release(uint64_t pixels);

  const uint64_t capacity_;
  nq::Mutex mu_;
  std::condition_variable cv_;
  uint64_t held_ GUARDED_BY(mu_) = 0;
  uint64_t peak_ GUARDED_BY(mu_) = 0;
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;  // handed to each caller of Acquire
  uint64_t serving_ GUARDED_BY(mu_) = 0;      // the ticket whose turn it is
};

}  // namespace nq::orgmedia
