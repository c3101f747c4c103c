/*
 * Shares out a fixed pixel capacity by ticket: Acquire waits for its turn and for room, and
 * destroying the Lease gives the share back.
 */
#include "accounts/orgmedia/decode_budget.h"

#include <algorithm>

namespace nq::orgmedia {

DecodeBudget::DecodeBudget(uint64_t pixels) : capacity_(pixels) {}

DecodeBudget::Lease::~Lease() {
  if (budget_) budget_->Release(pixels_);
}

DecodeBudget::Lease DecodeBudget::Acquire(uint64_t pixels) {
  // A larger request could never fit: with capacity 100, asking for 250 holds 100.
  pixels = std::min(pixels, capacity_);
  nq::MutexLock lk(mu_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lk.native(), [&]() REQUIRES(mu_) { return serving_ == ticket
 && capacity_ - held_ >= pixels; });
  held_ += pixels;
  peak_ = std::max(peak_, held_);
  ++serving_;
  lk.Unlock();
  cv_.notify_all();  // the next ticket may fit as well
  return Lease(this, pixels);
}

uint64_t DecodeBudget::Peak() {
  nq::MutexLock lk(mu_);
  return peak_;
}

void DecodeBudget::Release(uint64_t pixels) {
  {
    nq::MutexLock lk(mu_);
    held_ -= pixels;
  }
  // Wakes all waiters, since only the one whose ticket is being served can proceed.
  cv_.notify_all();
}

}  // namespace nq::orgmedia
