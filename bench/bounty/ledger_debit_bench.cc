// 64 debits at once on one tenant on PostgreSQL: nqx::Debit (one transaction
// holding the conditional update and the ledger row) beside the same two
// statements in a transaction over libpq, one connection per thread opened
// before the clock starts. Medians of five rounds; one line per case.
#include "bounty/nqx.h"
#include "data/gen/tenant.h"
#include "support/bench_db.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 64;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double Round(F each) {
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < kThreads; ++i) ts.emplace_back([&, i] { each(i); });
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  using namespace nq;
  using namespace nq::benchsql;
  try {
    BenchDatabase b = OpenBenchDatabase(true, "ledger_debits");
    const Uuid tenant = Must(b.db.Tenant().Create().SetName("bench").SetNQXBalance(int64_t{1} << 40).Save(Ctx()), "tenant")->ID;
    std::vector<double> ours, raw;
    for (int round = 0; round < 5; ++round) {
      ours.push_back(Round([&](int) { Must(nqx::Debit(Ctx(), b.db, tenant, 600, "bench", "").error(), "debit"); }));
      std::vector<std::unique_ptr<PgRaw>> conns;
      std::vector<std::unique_ptr<Stmt>> upd, ins;
      for (int i = 0; i < kThreads; ++i) {
        conns.push_back(std::make_unique<PgRaw>(b.dsn));
        upd.push_back(conns.back()->Prepare(
            "UPDATE tenants SET nqx_balance = nqx_balance - $1::bigint, updated_at = now() WHERE id = $2::uuid AND "
            "nqx_balance >= $1::bigint"));
        ins.push_back(conns.back()->Prepare(
            "INSERT INTO nqx_transactions (id, created_at, amount, direction, reason, nqx_transaction_tenant) "
            "VALUES ($1::uuid, now(), $2::bigint, 'debit', 'bench', $3::uuid)"));
      }
      raw.push_back(Round([&](int i) {
        conns[i]->Exec("BEGIN");
        upd[i]->Text(1, "600").Text(2, tenant.String()).Step();
        upd[i]->Reset();
        ins[i]->Text(1, Uuid::New().String()).Text(2, "600").Text(3, tenant.String()).Step();
        ins[i]->Reset();
        conns[i]->Exec("COMMIT");
      }));
    }
    std::printf("nqx::Debit x%d at once: %.2f ms\n", kThreads, Median(ours) * 1e3);
    std::printf("libpq BEGIN, UPDATE ... WHERE nqx_balance >= $1, INSERT, COMMIT x%d at once: %.2f ms\n", kThreads,
                Median(raw) * 1e3);
    std::printf("ratio (raw time / ours): %.2f\n", Median(raw) / Median(ours));
    DropBenchDatabases("ledger_debits");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    DropBenchDatabases("ledger_debits");
    return 1;
  }
  return 0;
}
