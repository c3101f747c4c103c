// A tenant's NQX history on PostgreSQL over a ledger of 1,000,000 rows, half
// of them naming one of 1,000 bounties, each bounty with an accepted
// submission: the first page (25) as the history route makes it
// (billing::LoadHistory: the count, the page, the bounties and winners in two
// reads; HistoryRows and the JSON text) beside the same count and page written
// by hand over libpq (one statement joining bounty, winner and winner's user).
// Medians of twenty reads; one line per case.
#include "bounty/billing.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "bounty/market_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
  using namespace nq;
  using namespace nq::benchsql;
  try {
    BenchDatabase b = OpenBenchDatabase(true, "billing_history");
    auto& db = b.db;
    const Uuid tenant = Must(db.Tenant().Create().SetName("poster").Save(Ctx()), "tenant")->ID;
    const Uuid hunters = Must(db.Tenant().Create().SetName("hunters").Save(Ctx()), "tenant")->ID;
    const Uuid poster = MakeUser(db, "poster", tenant), winner = MakeUser(db, "winner", hunters);
    std::vector<data::CreateBuilder<data::Bounty>> bs;
    for (int i = 0; i < 1000; ++i) {
      auto c = db.Bounty().Create();
      c.SetTitle("b" + std::to_string(i)).SetDescription("d").SetRewardAmount(100).SetCurrency("NQX")
          .SetVisibility("public").SetStatus("closed").SetTLP("white").SetAwardedAt(Time()).SetIndicatorType("")
          .SetDeadline(Time()).SetHighPriority(false).SetEscrowNQXCents(10000).SetTenantID(tenant).SetCreatorID(poster);
      bs.push_back(std::move(c));
    }
    std::vector<Uuid> ids;
    for (const auto& row : Must(db.Bounty().CreateBulk(std::move(bs)).Save(Ctx()), "bounties")) ids.push_back(row->ID);
    std::vector<data::CreateBuilder<data::BountyResponse>> rs;
    for (const Uuid& id : ids) {
      auto c = db.BountyResponse().Create();
      c.SetSubmission("s").SetSubmittedAt(Time::Now()).SetDecisionAt(Time()).SetPayoutReference("").SetQualityScore(0)
          .SetRiskAssessment(0).SetConfidenceLevel(0).SetStatus("accepted").SetPlatformFeeCents(150).SetBountyID(id)
          .SetUserID(winner);
      rs.push_back(std::move(c));
    }
    Must(db.BountyResponse().CreateBulk(std::move(rs)).Save(Ctx()), "responses");
    PgRaw pg(b.dsn);
    pg.Exec("INSERT INTO nqx_transactions (id, created_at, amount, direction, reason, ref_id, nqx_transaction_tenant) "
            "SELECT md5('h' || g)::uuid, now() - g * interval '1 second', 100, "
            "CASE WHEN g % 2 = 0 THEN 'debit' ELSE 'credit' END, "
            "CASE WHEN g % 2 = 0 THEN 'bounty_escrow' ELSE 'purchase' END, "
            "CASE WHEN g % 2 = 0 THEN a.arr[1 + (g / 2) % 1000] ELSE 'cs_' || g END, '" + tenant.String() +
            "' FROM generate_series(1, 1000000) g, (SELECT array_agg(id::text ORDER BY id) AS arr FROM bounties) a");
    pg.Exec("ANALYZE");

    std::vector<double> ours, raw;
    int64_t total = 0;
    size_t named = 0;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      auto page = Must(billing::LoadHistory(Ctx(), db, tenant, {}, 25, 0), "history");
      const std::string text =
          nlohmann::ordered_json{{"rows", billing::HistoryRows(page, [](const data::User&) { return true; })},
                                 {"total", page.total}, {"limit", 25}, {"offset", 0}}
              .dump();
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      total = page.total;
      named = page.bounties.size();
      if (text.empty()) throw std::runtime_error("empty answer");
    }
    auto count = pg.Prepare("SELECT count(*) FROM nqx_transactions WHERE nqx_transaction_tenant = $1::uuid");
    auto rows = pg.Prepare(
        "SELECT t.id, t.created_at, t.amount, t.direction, t.reason, t.ref_id, b.id, b.title, b.status, "
        "b.escrow_nqx_cents, w.platform_fee_cents, u.email FROM (SELECT * FROM nqx_transactions WHERE "
        "nqx_transaction_tenant = $1::uuid ORDER BY created_at DESC LIMIT 25 OFFSET 0) t "
        "LEFT JOIN bounties b ON t.reason IN ('bounty_escrow', 'bounty_payout', 'bounty_commission', 'escrow_return') "
        "AND b.id::text = t.ref_id "
        "LEFT JOIN bounty_responses w ON w.bounty_response_bounty = b.id AND w.status IN ('accepted', 'paid') "
        "LEFT JOIN users u ON u.id = w.bounty_response_user ORDER BY t.created_at DESC");
    int64_t raw_total = 0;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      count->Text(1, tenant.String()).Step();
      raw_total = count->Int(0);
      count->Reset();
      rows->Text(1, tenant.String());
      while (rows->Step()) {
      }
      rows->Reset();
      raw.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("billing::LoadHistory + answer (25 of %lld, %zu bounties named): %.2f ms\n",
                static_cast<long long>(total), named, Median(ours) * 1e3);
    std::printf("hand-written count and joined page over libpq (%lld): %.2f ms\n", static_cast<long long>(raw_total),
                Median(raw) * 1e3);
    std::printf("ratio (raw time / ours): %.2f\n", Median(raw) / Median(ours));
    DropBenchDatabases("billing_history");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "history_bench: %s\n", e.what());
    DropBenchDatabases("billing_history");
    return 1;
  }
  return 0;
}
