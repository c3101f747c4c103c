// The NQX ledger on both databases: its refusals with their texts, what a
// move leaves behind, and moves that run at the same time.
#include "bounty/nqx.h"

#include "../data/data_fixture.h"
#include "../data/must.h"
#include "data/gen/nqx_transaction.h"
#include "data/gen/tenant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace nq::nqx {
namespace {

namespace driver = data::driver;


// Each TEST_P below runs once per backend registered by NQ_DATA_BACKENDS. A test opens tenants
// with a set balance, moves money through the ledger's functions, then reads back both the balance
// and the number of rows, since a faulty move could get one right and the other wrong.
class Ledger : public data::testing::DataTest {
 protected:
  // The opening balance is set on the tenant itself, with no ledger row written, so Rows starts at
  // 0 and counts the test's own moves alone. The atomic counter keeps names distinct within the
  // process.
  Uuid Tenant(int64_t balance) {
    static std::atomic<int> n{0};
    return Must(client_.Tenant().Create().SetName("t" + std::to_string(++n) + data::testing::UniqueName())
                    .SetNQXBalance(balance).Save(ctx_))->ID;
  }
  int64_t Balance(const Uuid& t) { return Must(GetBalance(ctx_, client_, t)); }
  int64_t Rows(const Uuid& t) {
    return Must(client_.NQXTransaction().Query().Where(data::nqxtransaction::Tenant.HasWith({data::tenant::ID(t)}))
                    .Count(ctx_));
  }
};

// All cases share one tenant of 1000 cents, so a refusal that moved anything would also show in
// the "have 1000" of a later case.
TEST_P(Ledger, RefusalsNameTheirCauseAndChangeNothing) {
  const Uuid t = Tenant(1000);
  const Uuid missing = Uuid::New();
  struct Case {
    const char* what;
    std::function<Error()> run;
    std::string text;
  };
  // The overflow case adds the largest int64_t to 1000, which must be refused before the sum is
  // formed. The limit in its text is that same value, 9223372036854775807 cents, written as NQX.
  for (const Case& c : std::vector<Case>{
           {"credit 0", [&] { return Credit(ctx_, client_, t, 0, "purchase", "").error(); },
            "credit amount must be positive, got 0"},
           {"debit 0", [&] { return Debit(ctx_, client_, t, 0, "x", "").error(); }, "debit amount must be positive, got 0"},
           {"debit -5", [&] { return Debit(ctx_, client_, t, -5, "x", "").error(); },
            "debit amount must be positive, got -5"},
           {"transfer 0", [&] { return Transfer(ctx_, client_, 0, "x", "", t, t); },
            "transfer amount must be positive, got 0"},
           {"debit past the balance", [&] { return Debit(ctx_, client_, t, 1001, "x", "").error(); },
            "insufficient NQX balance: have 1000 cents, need 1001 cents"},
           {"transfer past the balance", [&] { return Transfer(ctx_, client_, 1001, "x", "", t, t); },
            "insufficient NQX balance: have 1000 cents, need 1001 cents"},
           {"credit overflow",
            [&] { return Credit(ctx_, client_, t, std::numeric_limits<int64_t>::max(), "x", "").error(); },
            "credit exceeds the ledger's limit of 92233720368547758.07 NQX"},
       }) {
    Error e = c.run();
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.Message(), c.text) << c.what;
    EXPECT_EQ(Balance(t), 1000) << c.what;
    EXPECT_EQ(Rows(t), 0) << c.what;
  }
  // The refusal is found by type, with its numbers.
  Error short_of = Debit(ctx_, client_, t, 1001, "x", "").error();
  ASSERT_NE(AsInsufficientBalance(short_of), nullptr);
  EXPECT_EQ(AsInsufficientBalance(short_of)->Have(), 1000);
  EXPECT_EQ(AsInsufficientBalance(short_of)->Need(), 1001);
  // A missing tenant: the data layer's not-found stays recognisable.
  Error gone = Credit(ctx_, client_, missing, 5, "x", "").error();
  EXPECT_EQ(gone.Message().rfind("load tenant: ", 0), 0u) << gone.Message();
  EXPECT_TRUE(data::IsNotFound(gone));
  // The last two arguments are source, then destination. Five cents is well within the balance of
  // t, so only the missing tenant can cause the refusal, and t must keep its 1000 cents.
  Error to = Transfer(ctx_, client_, 5, "x", "", t, missing);
  EXPECT_EQ(to.Message().rfind("load to-tenant: ", 0), 0u) << to.Message();
  Error from = Transfer(ctx_, client_, 5, "x", "", missing, t);
  EXPECT_EQ(from.Message().rfind("load from-tenant: ", 0), 0u) << from.Message();
  EXPECT_EQ(Balance(t), 1000);
  EXPECT_EQ(Rows(t), 0);
}

TEST(LedgerLimit, WholeNQXBecomeCentsOnlyWithinTheLimit) {
  struct Case {
    // Fractions of a cent are cut off, not rounded: 12.345 gives 1234, and 0.29 gives 28 because
    // 0.29 * 100 is just under 29 in a double. 9.2233720368547758e16 times 100 comes out as 2^63,
    // one more than an int64_t holds. NaN needs its own care, as every ordered comparison with it
    // is false.
    double nqx;
    int64_t cents;  // -1: refused
  } cases[] = {{12.345, 1234},   {0.29, 28},     {-0.5, -50},          {1e15, 100000000000000000},
               {1e300, -1},      {-1e300, -1},   {9.2233720368547758e16, -1}, {9.3e16, -1},
               {std::numeric_limits<double>::quiet_NaN(), -1}, {std::numeric_limits<double>::infinity(), -1}};
  for (const auto& c : cases) {
    auto got = CentsOfNQX(c.nqx, "reward_nqx");
    if (c.cents == -1) {
      ASSERT_FALSE(got.ok()) << c.nqx;
      ASSERT_NE(AsOverLimit(got.error()), nullptr) << c.nqx;
      EXPECT_EQ(got.error().Message(), "reward_nqx exceeds the ledger's limit of 92233720368547758.07 NQX");
    } else {
      ASSERT_TRUE(got.ok()) << c.nqx;
      EXPECT_EQ(*got, c.cents) << c.nqx;
    }
  }
}

TEST_P(Ledger, MovesLeaveTheirRows) {
  const Uuid t = Tenant(1000);
  // A debit of the whole balance is allowed: 1000 - 1000 leaves 0.
  auto row = Must(Debit(ctx_, client_, t, 1000, "bounty_escrow", ""));
  EXPECT_EQ(Balance(t), 0);
  EXPECT_EQ(row->Direction, "debit");
  // An empty reference is stored as NULL, not as an empty string. The count spans the whole table,
  // so it must run while this debit is the only move.
  EXPECT_EQ(driver::CellText(Sql("SELECT count(*) FROM nqx_transactions WHERE ref_id IS NULL").rows[0][0]), "1");
  auto credit = Must(Credit(ctx_, client_, t, 250, "purchase", "cs_1"));
  EXPECT_EQ(credit->RefID, "cs_1");
  EXPECT_EQ(Balance(t), 250);
  // A transfer to oneself writes both rows and keeps the balance.
  ASSERT_FALSE(Transfer(ctx_, client_, 250, "self", "ref", t, t));
  EXPECT_EQ(Balance(t), 250);
  // One debit, one credit and the two rows of the self-transfer make 4.
  EXPECT_EQ(Rows(t), 4);
}

// Sixteen debits of 600 take 9600 of the 10000 cents; the 400 left cannot cover another, so 4 of
// the 20 are refused whatever the order. A lost update would let more through.
TEST_P(Ledger, ConcurrentDebitsNeverOverdraw) {
  const Uuid t = Tenant(10000);
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 20; ++i) {
    ts.emplace_back([&] {
      auto r = Debit(ctx_, client_, t, 600, "bounty_escrow", "");
      if (r.ok()) ++ok;
      else if (AsInsufficientBalance(r.error())) ++refused;
      else ++other;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(refused.load(), 4);
  // Contention between the threads must not reach the caller as an error of another kind.
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(Balance(t), 400);
  EXPECT_EQ(Rows(t), 16);
}

TEST_P(Ledger, OppositeTransfersKeepTheSum) {
  const Uuid a = Tenant(5000), b = Tenant(5000);
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 24; ++i) {
    // The index is captured by value because the loop changes it while threads run; what is
    // captured by reference outlives them through the joins below.
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        // Odd threads move a to b and even ones b to a, so the two tenants are named in opposite
        // orders at the same time, the classic setting for a deadlock. Each thread moves 100 + 101
        // + 102 + 103 + 104 = 510 cents, and 12 threads go each way.
        Error e = i % 2 ? Transfer(ctx_, client_, 100 + k, "swap", "", a, b) : Transfer(ctx_, client_, 100 + k, "swap", "", b, a);
        if (e) ++failed;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Balance(a) + Balance(b), 10000);
  EXPECT_EQ(Balance(a), 5000);  // the same amounts went each way
  // 24 threads times 5 transfers is 120, and each transfer touches a on one side.
  EXPECT_EQ(Rows(a), 120);  // one row of each transfer
}

NQ_DATA_BACKENDS(Ledger);

}  // namespace
}  // namespace nq::nqx
