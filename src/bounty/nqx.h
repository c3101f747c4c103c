// The NQX balance ledger: every move of a tenant's balance changes the
// tenant row and appends one transaction row per tenant touched, in one
// database transaction, so that a tenant's rows explain its balance.
//
// Amounts are 64-bit integers of NQX cents (100 = 1.00 NQX) and always
// positive; the direction says which way the balance went. Moves on one
// tenant are serialised by the database: a debit is one conditional update
// (the balance must cover the amount), a credit one update that adds, both
// taking the row's write lock (PostgreSQL) inside a transaction that SQLite
// begins IMMEDIATE. A transfer writes its two tenants in id order, so two
// transfers in opposite directions never deadlock.
//
// The ...Tx forms write inside the caller's transaction and never commit or
// roll back; on their error the caller rolls back.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nq::data {
class Client;
class Tx;
class NQXTransaction;
}  // namespace nq::data

namespace nq::nqx {

// The refusal of a debit or transfer beyond the balance, returned unwrapped:
// "insufficient NQX balance: have %d cents, need %d cents".
class InsufficientBalance : public ErrorBase {
 public:
  InsufficientBalance(int64_t have, int64_t need) : have_(have), need_(need) {}
  std::string Message() const override;
  ErrorKind Kind() const override { return ErrorKind::kUnprocessable; }
  int64_t Have() const { return have_; }
  int64_t Need() const { return need_; }

 private:
  int64_t have_, need_;
};
// The refusal as found anywhere in `e`'s chain, or null.
const InsufficientBalance* AsInsufficientBalance(const Error& e);

// The most a balance, and so any one amount, can hold: the largest 64-bit
// value of cents.
inline constexpr int64_t kMaxCents = INT64_MAX;

// The refusal of an amount or a credit past kMaxCents, returned unwrapped:
// "<what> exceeds the ledger's limit of 92233720368547758.07 NQX".
class OverLimit : public ErrorBase {
 public:
  explicit OverLimit(std::string what) : what_(std::move(what)) {}
  std::string Message() const override;
  ErrorKind Kind() const override { return ErrorKind::kInvalidInput; }

 private:
  std::string what_;
};
const OverLimit* AsOverLimit(const Error& e);
Error OverLimitError(std::string what);

// Whole NQX as the ledger's cents (100 × `nqx`, cut toward zero), or
// OverLimit naming `what` when the magnitude is past kMaxCents or not a number.
Result<int64_t> CentsOfNQX(double nqx, std::string_view what);

using Row = std::shared_ptr<data::NQXTransaction>;

// The reasons the system writes.
inline constexpr std::string_view kPurchase = "purchase";
inline constexpr std::string_view kBountyEscrow = "bounty_escrow";
inline constexpr std::string_view kEscrowReturn = "escrow_return";
inline constexpr std::string_view kBountyCommission = "bounty_commission";
inline constexpr std::string_view kBountyPayout = "bounty_payout";
inline constexpr std::string_view kStripePayout = "stripe_payout";
// The credit back of a payout's debit whose transfer the provider refused.
inline constexpr std::string_view kStripePayoutReturn = "stripe_payout_return";

// An empty `ref` leaves ref_id null. A credit that would take the balance
// past kMaxCents is refused with OverLimit ("credit exceeds ...").
Result<Row> Credit(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                   std::string_view reason, std::string_view ref);
Result<Row> Debit(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                  std::string_view reason, std::string_view ref);
Error Transfer(const Context& ctx, const data::Client& db, int64_t amount, std::string_view reason,
               std::string_view ref, const Uuid& from, const Uuid& to);

Result<Row> CreditTx(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, std::string_view reason,
                     std::string_view ref);
Result<Row> DebitTx(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, std::string_view reason,
                    std::string_view ref);
Error TransferTx(const Context& ctx, data::Tx& tx, int64_t amount, std::string_view reason, std::string_view ref,
                 const Uuid& from, const Uuid& to);

// The tenant's balance in cents; "load tenant: ..." when it cannot be read.
Result<int64_t> GetBalance(const Context& ctx, const data::Client& db, const Uuid& tenant);

}  // namespace nq::nqx
