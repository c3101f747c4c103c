// Payouts: the researcher's share leaves the tenant's NQX before any money
// moves. A payout is first reserved (the submission's payout reference set to
// the transfer's idempotency key and the share debited, in one transaction,
// so the balance check and the debit of one tenant are one conditional
// update); then the transfer is sent under that key; then it is settled (the
// transfer id in place of the key, on the submission and on the debit row) or,
// when the provider refused it, returned (the mark cleared and the share
// credited back). A payout found still reserved, after a crash or an answer
// that never came, is asked of the provider again under the same key, which
// replays the first answer, and settled or returned by it. So every transfer
// the provider holds has exactly one debit.
//
// Also the payouts' shared state in this process: one payout of a bounty at a
// time, the reconciliation worker's turn and alert state, and the faults the
// end-to-end tests arm.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/striped_mutex.h"
#include "core/time.h"
#include "core/uuid.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nq::data {
class Client;
}
namespace nq::stripeutil {
class Client;
}

namespace nq::payout {

// Armed only under `serve --test` with NQDB_E2E_BILLING=1: the next `n`
// settlements after a transfer (the payout route's and the retry worker's)
// fail before they reach the database; and a payout may be held at a stage,
// so that a test can kill the process there.
class Faults {
 public:
  enum class Stage { kNone = 0, kBeforeTransfer = 1, kAfterTransfer = 2 };

  void FailSettles(int n) { settles_.store(n < 0 ? 0 : n); }
  // True once for each armed failure.
  bool TakeSettle() {
    int n = settles_.load();
    while (n > 0 && !settles_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }

  void HoldAt(Stage s) { hold_.store(static_cast<int>(s)); }
  Stage Held() const { return static_cast<Stage>(held_.load()); }
  // Blocks while a hold is armed at `s` (ten minutes at most).
  void Hold(Stage s) {
    if (hold_.load() != static_cast<int>(s)) return;
    held_.store(static_cast<int>(s));
    for (int i = 0; i < 6000 && hold_.load() == static_cast<int>(s); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::atomic<int> settles_{0};
  std::atomic<int> hold_{0};
  std::atomic<int> held_{0};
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

// The transfer's idempotency key, "bounty-payout-<bounty id>", which is also
// the payout reference of a reserved payout and the reference of its debit
// until it is settled.
std::string KeyOf(const Uuid& bounty);
// The reference marks a payout reserved and not yet settled.
bool IsReserved(std::string_view reference);

// "submission has already been paid out": another payout of the submission
// holds or has settled it.
const Error& ErrTaken();

// In one transaction: the submission's payout reference from empty to the
// key, and `share` NQX cents off `tenant` ("stripe_payout", the key as
// reference). nqx::InsufficientBalance unwrapped; ErrTaken.
Error Reserve(const Context& ctx, const data::Client& db, const Uuid& submission, const Uuid& bounty,
              const Uuid& tenant, int64_t share);
// The transfer id in place of the key, on the submission and on the debit
// row, in one transaction; a submission already holding `transfer` is done.
// A submission whose reference is empty (recorded before payouts were
// reserved) takes the transfer id as well.
Error Settle(const Context& ctx, const data::Client& db, const Uuid& submission, const Uuid& bounty,
             std::string_view transfer, Faults* faults = nullptr);
// A refused transfer: the mark cleared and the debit credited back
// ("stripe_payout_return"), in one transaction; nothing when the payout is no
// longer reserved.
Error Return(const Context& ctx, const data::Client& db, const Uuid& submission, const Uuid& bounty);

// Whether a failed transfer request is the provider's refusal, which the same
// key replays (nothing was transferred), or an outcome not known here.
bool Refused(const Error& transfer);

// Every reserved payout, asked again under its key and settled or returned by
// the answer; those whose answer is still unknown stay reserved. The number
// settled or returned.
Result<int> SettleReserved(const Context& ctx, const data::Client& db, const stripeutil::Client& stripe, Turns& turns);

}  // namespace nq::payout
