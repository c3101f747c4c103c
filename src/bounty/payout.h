// The turns of payouts: one payout of a bounty at a time in this process, so
// that a second request for the same bounty finds the first one's reference.
#pragma once

#include "core/striped_mutex.h"
#include "core/uuid.h"

namespace nq::payout {

class Turns {
 public:
  nq::Mutex& For(const Uuid& bounty) { return turns_.For(bounty.String()); }

 private:
  StripedMutex<64> turns_;
};

}  // namespace nq::payout
