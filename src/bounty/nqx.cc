/*
 * Moves cents in and out of tenant balances and appends a transaction row for each balance
 * changed. A public call first checks that the amount is positive, then runs a conditional update;
 * only when that update matches a row is the transaction row written, and otherwise the tenant is
 * read to explain the refusal. Credit, Debit and Transfer open a transaction, roll it back when a
 * step fails and commit at the end. The balance changes before its row is appended, so an error in
 * between has to end in a rollback, or the balance would move with nothing to explain it.
 */
#include "bounty/nqx.h"

#include "data/client.h"
#include "data/gen/nqx_transaction.h"
#include "data/gen/tenant.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace nq::nqx {
namespace {

namespace tn = data::tenant;

enum class Way { kCredit, kDebit };

// Adds `delta` to the tenant's balance; the update's own condition refuses a
// debit the balance does not cover and a credit that would overflow. False
// when the condition held for no row (the tenant is then read to tell why).
Result<bool> Move(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, Way way) {
  auto upd = tx.Tenant().Update();
  if (way == Way::kDebit) {
    // Check and subtraction are one statement, so no other writer can get in between. With a
    // balance of 500 and an amount of 700 the condition matches no row and the balance stays at
    // 500.
    upd.Where({tn::ID(tenant), tn::NQXBalance.GTE(amount)}).AddNQXBalance(-amount);
  } else {
    // The room left is computed on the constant's side: max - amount cannot overflow for a
    // positive amount, while balance + amount could. A credit of 100 matches balances up to max -
    // 100 and so lands on max at the most.
    upd.Where({tn::ID(tenant), tn::NQXBalance.LTE(std::numeric_limits<int64_t>::max() - amount)})
        .AddNQXBalance(amount);
  }
  auto n = upd.Save(ctx);
  if (!n.ok()) return n.error();
  return *n > 0;
}

// Why a move changed no row: the tenant is missing (`load` wrapping the data
// layer's not-found), its balance is short, or the credit would overflow.
Error Refusal(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, Way way, std::string_view load) {
  // A missing tenant has to be ruled out first, because the update matches no row for it in either
  // direction.
  auto t = tx.Tenant().Get(ctx, tenant);
  if (!t.ok()) return Wrap(t.error(), load);
  if (way == Way::kDebit) return Error(std::make_shared<InsufficientBalance>((*t)->NQXBalance, amount));
  return OverLimitError("credit");
}

// Appends the row only and leaves the balance alone; callers run Move first and come here only
// once it has changed a row.
Result<Row> Record(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, std::string_view direction,
                   std::string_view reason, std::string_view ref) {
  auto c = tx.NQXTransaction().Create();
  c.SetAmount(amount).SetDirection(std::string(direction)).SetReason(std::string(reason)).SetTenantID(tenant);
  if (!ref.empty()) c.SetRefID(std::string(ref));
  return c.Save(ctx);
}

// Neither commits nor rolls back. A failure of Record arrives after the balance has changed, so
// the caller must not commit on an error from here.
Result<Row> OneMove(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, std::string_view reason,
                    std::string_view ref, Way way) {
  auto moved = Move(ctx, tx, tenant, amount, way);
  if (!moved.ok()) return Wrap(moved.error(), "update balance: ");
  if (!*moved) return Refusal(ctx, tx, tenant, amount, way, "load tenant: ");
  auto row = Record(ctx, tx, tenant, amount, way == Way::kDebit ? "debit" : "credit", reason, ref);
  if (!row.ok()) return Wrap(row.error(), "record transaction: ");
  return row;
}

Result<Row> InOwnTx(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                    std::string_view reason, std::string_view ref, Way way) {
  auto tx = db.BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "begin tx: ");
  auto row = OneMove(ctx, **tx, tenant, amount, reason, ref, way);
  // The rollback's own result is dropped, so the caller sees the error that caused it.
  if (!row.ok()) {
    (void)(*tx)->Rollback();
    return row.error();
  }
  if (Error e = (*tx)->Commit()) return Wrap(e, "commit: ");
  return row;
}

// Zero is refused as well. A negative amount would pass Move's debit condition and then raise the
// balance: a debit of -5 would add 5.
Error Positive(int64_t amount, const char* what) {
  if (amount > 0) return Error();
  return Errorf(ErrorKind::kInvalidInput, "{} amount must be positive, got {}", what, amount);
}

}  // namespace

std::string InsufficientBalance::Message() const {
  return fmt::format("insufficient NQX balance: have {} cents, need {} cents", have_, need_);
}

const InsufficientBalance* AsInsufficientBalance(const Error& e) { return e.As<InsufficientBalance>(); }

std::string OverLimit::Message() const {
  // The limit is split with integer arithmetic, since a double could not hold all its digits. The
  // remainder is 7, and the padding prints it as .07 rather than .7.
  return fmt::format("{} exceeds the ledger's limit of {}.{:02} NQX", what_, kMaxCents / 100, kMaxCents % 100);
}

const OverLimit* AsOverLimit(const Error& e) { return e.As<OverLimit>(); }
Error OverLimitError(std::string what) { return Error(std::make_shared<OverLimit>(std::move(what))); }

Result<int64_t> CentsOfNQX(double nqx, std::string_view what) {
  // Truncation works toward zero on both sides: 2.509 gives 250 and -2.509 gives -250.
  const double cents = std::trunc(nqx * 100.0);
  // 2^63 itself is one past the largest value, and the first double above it.
  constexpr double kPast = 9223372036854775808.0;
  // Written as the negation of "in range" so that NaN, for which both comparisons are false, is
  // refused too. The cast below is undefined for a value outside the range.
  if (!(cents < kPast && cents > -kPast)) return OverLimitError(std::string(what));
  return static_cast<int64_t>(cents);
}

Result<Row> CreditTx(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, std::string_view reason,
                     std::string_view ref) {
  if (Error e = Positive(amount, "credit")) return e;
  return OneMove(ctx, tx, tenant, amount, reason, ref, Way::kCredit);
}

Result<Row> DebitTx(const Context& ctx, data::Tx& tx, const Uuid& tenant, int64_t amount, std::string_view reason,
                    std::string_view ref) {
  if (Error e = Positive(amount, "debit")) return e;
  return OneMove(ctx, tx, tenant, amount, reason, ref, Way::kDebit);
}

Result<Row> Credit(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                   std::string_view reason, std::string_view ref) {
  // Checked before InOwnTx, so a bad amount opens no transaction.
  if (Error e = Positive(amount, "credit")) return e;
  return InOwnTx(ctx, db, tenant, amount, reason, ref, Way::kCredit);
}

Result<Row> Debit(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                  std::string_view reason, std::string_view ref) {
  if (Error e = Positive(amount, "debit")) return e;
  return InOwnTx(ctx, db, tenant, amount, reason, ref, Way::kDebit);
}

Error TransferTx(const Context& ctx, data::Tx& tx, int64_t amount, std::string_view reason, std::string_view ref,
                 const Uuid& from, const Uuid& to) {
  if (Error e = Positive(amount, "transfer")) return e;
  // The two halves are lambdas so that either can run first, each with its own error prefix.
  auto debit = [&]() -> Error {
    auto moved = Move(ctx, tx, from, amount, Way::kDebit);
    if (!moved.ok()) return Wrap(moved.error(), "debit from-tenant: ");
    if (!*moved) return Refusal(ctx, tx, from, amount, Way::kDebit, "load from-tenant: ");
    return Error();
  };
  auto credit = [&]() -> Error {
    auto moved = Move(ctx, tx, to, amount, Way::kCredit);
    if (!moved.ok()) return Wrap(moved.error(), "credit to-tenant: ");
    if (!*moved) return Refusal(ctx, tx, to, amount, Way::kCredit, "load to-tenant: ");
    return Error();
  };
  // The rows are written (and so locked) in id order.
  if (!(to < from)) {
    // This branch also takes a transfer from a tenant to itself: the debit runs first, so the
    // balance still has to cover the amount.
    if (Error e = debit()) return e;
    if (Error e = credit()) return e;
  } else {
    // Here the credit is already written when the debit is refused for a short balance; only the
    // rollback takes it away again.
    if (Error e = credit()) return e;
    if (Error e = debit()) return e;
  }
  // Rows follow once both balances have moved. A transfer of 300 leaves a debit of 300 and a
  // credit of 300 under the same reason and ref.
  if (auto r = Record(ctx, tx, from, amount, "debit", reason, ref); !r.ok()) return Wrap(r.error(), "record debit: ");
  if (auto r = Record(ctx, tx, to, amount, "credit", reason, ref); !r.ok()) return Wrap(r.error(), "record credit: ");
  return Error();
}

Error Transfer(const Context& ctx, const data::Client& db, int64_t amount, std::string_view reason,
               std::string_view ref, const Uuid& from, const Uuid& to) {
  if (Error e = Positive(amount, "transfer")) return e;
  auto tx = db.BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "begin tx: ");
  if (Error e = TransferTx(ctx, **tx, amount, reason, ref, from, to)) {
    (void)(*tx)->Rollback();
    return e;
  }
  return (*tx)->Commit();
}

// Reads outside any transaction, so the figure may be out of date by the time it is used. Whether
// a debit is covered is decided by Move's condition, not by this value.
Result<int64_t> GetBalance(const Context& ctx, const data::Client& db, const Uuid& tenant) {
  auto t = db.Tenant().Get(ctx, tenant);
  if (!t.ok()) return Wrap(t.error(), "load tenant: ");
  return (*t)->NQXBalance;
}

}  // namespace nq::nqx
