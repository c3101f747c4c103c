#include "accounts/orgmedia/decode_budget.h"

#include <algorithm>

namespace nq::orgmedia {

DecodeBudget::DecodeBudget(uint64_t pixels) : capacity_(pixels) {}

DecodeBudget::Lease::~Lease() {
  if (budget_) budget_->Release(pixels_);
}

DecodeBudget::Lease DecodeBudget::Acquire(uint64_t pixels) {
  pixels = std::min(pixels, capacity_);
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lk, [&] { return serving_ == ticket && capacity_ - held_ >= pixels; });
  held_ += pixels;
  peak_ = std::max(peak_, held_);
  ++serving_;
  lk.unlock();
  cv_.notify_all();  // the next ticket may fit as well
  return Lease(this, pixels);
}

uint64_t DecodeBudget::Peak() {
  std::lock_guard lk(mu_);
  return peak_;
}

void DecodeBudget::Release(uint64_t pixels) {
  {
    std::lock_guard lk(mu_);
    held_ -= pixels;
  }
  cv_.notify_all();
}

}  // namespace nq::orgmedia
