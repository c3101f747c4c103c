// Payout drift: a transfer that succeeded while the local bookkeeping after it
// failed: the payout's settlement (the transfer id on the submission and its
// debit), or, for payouts made before they were reserved, the debit itself. Each case is a row, retried with a growing back-off up to five
// times, resolved automatically when a retry succeeds or by an administrator.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
class PayoutReconciliation;
}  // namespace nq::data
namespace nq::payout {
class Faults;
}

namespace nq::reconcile {

using Row = std::shared_ptr<data::PayoutReconciliation>;

inline constexpr std::string_view kDebitFailed = "transfer-ok-debit-failed";
inline constexpr std::string_view kPersistFailed = "transfer-ok-persist-failed";
inline constexpr int kMaxRetries = 5;

// "payout reconciliation row already resolved", returned unwrapped.
const Error& ErrAlreadyResolved();

// The debit of a payout recorded before payouts were reserved: `amount` NQX
// cents off `tenant` with reason "stripe_payout" and the transfer id as
// reference. A transfer already debited (its reference is unique) counts as
// done and debits nothing.
Error DebitPayout(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                  std::string_view transfer);

// The row and its audit row; `tenant` may be the nil UUID.
Result<Row> RecordDrift(const Context& ctx, const data::Client& db, std::string_view transfer, const Uuid& bounty,
                        const Uuid& tenant, int64_t expected_debit, std::string_view state, std::string_view detail);
Result<int64_t> OpenCount(const Context& ctx, const data::Client& db);
// Open rows per observed state.
Result<std::vector<std::pair<std::string, int64_t>>> OpenCountByState(const Context& ctx, const data::Client& db);
struct ListPage {
  std::vector<Row> rows;  // the first `limit`, newest first, with their edges
  int64_t total = 0;      // every row that matches
};
// Open rows unless `status` is "all".
Result<ListPage> List(const Context& ctx, const data::Client& db, std::string_view status, int limit);
Result<Row> GetWithEdges(const Context& ctx, const data::Client& db, const Uuid& id);
// Resolves an open row; a note is appended to the error detail.
Result<Row> ResolveBy(const Context& ctx, const data::Client& db, std::string_view note, const Uuid& id,
                      const Uuid& resolver);
// The user named "system" that resolves rows automatically, made when missing.
Result<Uuid> EnsureSystemUser(const Context& ctx, const data::Client& db);
// One pass over the retryable rows at `now`; the number resolved.
Result<int> RetryOnce(const Context& ctx, const data::Client& db, const Uuid& system_user, Time now,
                      payout::Faults* faults = nullptr);

}  // namespace nq::reconcile
