// Tenant get-or-create by name, on each database backend.
#include "accounts/org/tenant.h"
#include "data/data_fixture.h"
#include "data/gen/tenant.h"

#include <atomic>
#include <thread>

namespace nq::tenant {
namespace {

class TenantEnsureTest : public data::testing::DataTest {};

TEST_P(TenantEnsureTest, ReturnsExistingWithoutApplyingOptions) {
  auto made = EnsureByName(ctx_, client_, "acme", {[](data::TenantCreate& c) { c.SetBillingEmail("b@acme"); }});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ((*made)->BillingEmail, "b@acme");
  auto again = EnsureByName(ctx_, client_, "acme", {[](data::TenantCreate& c) { c.SetBillingEmail("other"); }});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ID, (*made)->ID);
  EXPECT_EQ(Must(client_.Tenant().Query().Only(ctx_))->BillingEmail, "b@acme");

  // Exact comparison: another letter case is another tenant; an empty name never reaches the database.
  auto upper = EnsureByName(ctx_, client_, "ACME");
  ASSERT_TRUE(upper.ok());
  EXPECT_NE((*upper)->ID, (*made)->ID);
  auto empty = EnsureByName(ctx_, client_, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "tenant.EnsureByName: name is required");
  EXPECT_EQ(Must(client_.Tenant().Query().Count(ctx_)), 2);
}

TEST_P(TenantEnsureTest, ConcurrentCallersShareOneRow) {
  constexpr int kThreads = 8;
  std::vector<Uuid> ids(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto t = EnsureByName(ctx_, client_, "raced");
      if (t.ok()) ids[i] = (*t)->ID;
      else errors[i] = t.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(ids[i], ids[0]);
  }
  EXPECT_EQ(Must(client_.Tenant().Query().Where(data::tenant::Name("raced")).Count(ctx_)), 1);
}

// A writer outside this process's name lock takes the name between the
// transaction's last read and its insert: the unique constraint settles it and
// the other writer's row comes back. Needs a second connection that a running
// transaction does not block, so PostgreSQL only.
TEST_P(TenantEnsureTest, LostRaceOnTheUniqueNameReturnsTheWinner) {
  if (!pg()) GTEST_SKIP() << "needs concurrent writers";
  std::atomic<bool> fired{false};
  std::shared_ptr<data::Tenant> winner;
  client_.Tenant().Use({data::BeforeHook([&](const Context& ctx, data::Mutation& m) -> Error {
    auto [name, set] = m.Field("name");
    if (m.Op() == data::OpCreate && set && std::any_cast<std::string>(name) == "contested" && !fired.exchange(true)) {
      winner = Must(client_.Tenant().Create().SetName("contested").SetBillingEmail("winner@x").Save(ctx));
    }
    return Error();
  })});
  auto got = EnsureByName(ctx_, client_, "contested", {[](data::TenantCreate& c) { c.SetBillingEmail("loser@x"); }});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(winner);
  EXPECT_EQ((*got)->ID, winner->ID);
  EXPECT_EQ((*got)->BillingEmail, "winner@x");
  EXPECT_EQ(Must(client_.Tenant().Query().Where(data::tenant::Name("contested")).Count(ctx_)), 1);
}

NQ_DATA_BACKENDS(TenantEnsureTest);

}  // namespace
}  // namespace nq::tenant
