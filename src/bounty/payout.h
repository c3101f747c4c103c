// The payouts' shared state in this process: one payout of a bounty at a time,
// so that a second request for the same bounty finds the first one's
// reference; the reconciliation worker's turn and alert state; and the faults
// the end-to-end tests arm.
#pragma once

#include "core/mutex.h"
#include "core/striped_mutex.h"
#include "core/time.h"
#include "core/uuid.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace nq::payout {

// Armed only under `serve --test` with NQDB_E2E_BILLING=1: the next `n` payout
// debits (the payout route's and the retry worker's) fail before they reach
// the ledger.
class Faults {
 public:
  void FailDebits(int n) { debits_.store(n < 0 ? 0 : n); }
  // True once for each armed failure.
  bool TakeDebit() {
    int n = debits_.load();
    while (n > 0 && !debits_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }

 private:
  std::atomic<int> debits_{0};
};

// The reconciliation passes: one at a time, and when the alert mail last went
// out. The first pass at or above the threshold mails at once, further mails
// wait for the cooldown while the count stays up, and a count that fell below
// the threshold re-arms it.
class Reconciliation {
 public:
  nq::Mutex& Turn() { return turn_; }
  bool ShouldAlert(Time now, int64_t count, int64_t threshold, int64_t cooldown_ns) {
    nq::MutexLock l(mu_);
    if (count < threshold) {
      below_threshold_ = true;
      return false;
    }
    if (!below_threshold_ && last_alerted_ && now.Sub(*last_alerted_) < cooldown_ns) return false;
    last_alerted_ = now;
    below_threshold_ = false;
    return true;
  }

 private:
  nq::Mutex turn_;
  nq::Mutex mu_;
  std::optional<Time> last_alerted_ GUARDED_BY(mu_);
  bool below_threshold_ GUARDED_BY(mu_) = false;
};

class Turns {
 public:
  nq::Mutex& For(const Uuid& bounty) { return turns_.For(bounty.String()); }
  Faults& faults() { return faults_; }
  Reconciliation& reconciliation() { return reconciliation_; }

 private:
  StripedMutex<64> turns_;
  Faults faults_;
  Reconciliation reconciliation_;
};

}  // namespace nq::payout
