// A researcher's first page of bounties on PostgreSQL over 100,000 bounties
// (a tenth drafts, a tenth private) with 40,000 submissions, 200 of them the
// researcher's: bounty::ListBounties (count, then the page with tenant and
// creator) beside the same two reads written by hand over libpq. Medians of
// twenty reads; one line per case.
#include "bounty/bounty.h"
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
    BenchDatabase b = OpenBenchDatabase(true, "bounty_list");
    auto& db = b.db;
    const Uuid tenant = Must(db.Tenant().Create().SetName("poster").Save(Ctx()), "tenant")->ID;
    auto user = [&](const std::string& name) { return MakeUser(db, name, tenant); };
    const Uuid poster = user("poster"), me = user("me"), others = user("others");
    std::vector<Uuid> ids;
    for (int batch = 0; batch < 100; ++batch) {
      std::vector<data::CreateBuilder<data::Bounty>> bs;
      for (int i = 0; i < 1000; ++i) {
        const int n = batch * 1000 + i;
        auto c = db.Bounty().Create();
        c.SetTitle("b" + std::to_string(n)).SetDescription("d").SetRewardAmount(100).SetCurrency("NQX")
            .SetVisibility(n % 10 == 1 ? "private" : "public").SetStatus(n % 10 == 2 ? "draft" : "open")
            .SetTLP(n % 4 == 3 ? "amber" : "white").SetAwardedAt(Time()).SetIndicatorType("").SetDeadline(Time())
            .SetHighPriority(false).SetEscrowNQXCents(10000).SetTenantID(tenant).SetCreatorID(poster);
        bs.push_back(std::move(c));
      }
      for (const auto& row : Must(db.Bounty().CreateBulk(std::move(bs)).Save(Ctx()), "bounties")) ids.push_back(row->ID);
    }
    for (int batch = 0; batch < 40; ++batch) {
      std::vector<data::CreateBuilder<data::BountyResponse>> rs;
      for (int i = 0; i < 1000; ++i) {
        const int n = batch * 1000 + i;
        auto c = db.BountyResponse().Create();
        c.SetSubmission("s").SetSubmittedAt(Time::Now()).SetDecisionAt(Time()).SetPayoutReference("").SetQualityScore(0)
            .SetRiskAssessment(0).SetConfidenceLevel(0).SetBountyID(ids[static_cast<size_t>(n * 2 % 100000)])
            .SetUserID(n % 200 == 0 ? me : others);
        rs.push_back(std::move(c));
      }
      Must(db.BountyResponse().CreateBulk(std::move(rs)).Save(Ctx()), "responses");
    }
    PgRaw(b.dsn).Exec("ANALYZE");
    const bounty::Viewer v{"researcher", "green", tenant, me};
    std::vector<double> ours, raw;
    int64_t total = 0;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      auto page = Must(bounty::ListBounties(Ctx(), db, v, 50, 0), "list");
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      total = page.total;
    }
    PgRaw pg(b.dsn);
    const std::string where =
        " WHERE b.tlp IN ('white', 'green') AND ((b.visibility = 'public' AND (b.status IS NULL OR b.status <> "
        "'draft')) OR b.id IN (SELECT bounty_response_bounty FROM bounty_responses WHERE bounty_response_user = "
        "$1::uuid))";
    auto count = pg.Prepare("SELECT count(*) FROM bounties b" + where);
    auto rows = pg.Prepare("SELECT b.*, t.id, t.name, u.id, u.username FROM bounties b LEFT JOIN tenants t ON t.id = "
                           "b.bounty_tenant LEFT JOIN users u ON u.id = b.bounty_creator" + where +
                           " ORDER BY b.created_at DESC, b.id DESC LIMIT 50 OFFSET 0");
    int64_t raw_total = 0;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      count->Text(1, me.String()).Step();
      raw_total = count->Int(0);
      count->Reset();
      rows->Text(1, me.String());
      while (rows->Step()) {
      }
      rows->Reset();
      raw.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("bounty::ListBounties (researcher, 50 of %lld): %.2f ms\n", static_cast<long long>(total),
                Median(ours) * 1e3);
    std::printf("hand-written count and page over libpq (%lld): %.2f ms\n", static_cast<long long>(raw_total),
                Median(raw) * 1e3);
    std::printf("ratio (raw time / ours): %.2f\n", Median(raw) / Median(ours));
    DropBenchDatabases("bounty_list");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    DropBenchDatabases("bounty_list");
    return 1;
  }
  return 0;
}
