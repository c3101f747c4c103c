/*
 * Chooses the credit packages on offer, credits a paid session once, and turns a tenant's ledger
 * rows into the JSON of a history page. A credit is guarded twice: a read before the transaction
 * handles the ordinary repeat, and a constraint error followed by the same read handles an
 * overlapping one. History is built in two steps: LoadHistory gathers the rows with the bounties
 * and winners they refer to, and HistoryRows formats that page without touching the database.
 */
#include "bounty/billing.h"

#include "bounty/bounty.h"
#include "bounty/nqx.h"
#include "data/client.h"
#include "data/errors.h"
#include "core/linelog.h"
#include "data/gen/audit_log.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/nqx_transaction.h"
#include "data/gen/platform_config.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

namespace nq::billing {
namespace {

namespace nt = data::nqxtransaction;

// The stored list of the first configuration row, or an empty list.
nlohmann::json StoredPackages(const Context& ctx, const data::Client& db) {
  // A failed read and a value that is not an array both give the same empty list, so callers fall
  // back to the built-in packages rather than fail.
  auto cfg = db.PlatformConfig().Query().First(ctx);
  if (!cfg.ok() || !(*cfg)->NQXPackages.is_array()) return nlohmann::json::array();
  return (*cfg)->NQXPackages;
}

// A stored 4500.9 gives 4500 and -0.5 gives 0; the text "4500" also gives 0, because strings are
// not parsed.
int64_t Cents(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    // The negated comparison also catches NaN. The bound sits just under 2^63 (about 9.223e18),
    // since casting a double outside the int64_t range is undefined behaviour.
    if (!(std::fabs(d) < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// True when the session already has a ledger row, whatever its tenant or reason.
bool Credited(const Context& ctx, const data::Client& db, std::string_view session) {
  // A failed read counts as not credited: before the insert, the payment goes on and relies on the
  // unique reference; after a constraint error, the caller gets that error.
  auto n = db.NQXTransaction().Query().Where(nt::RefID(std::string(session))).Exist(ctx);
  return n.ok() && *n;
}

}  // namespace

// Both amounts are in cents: 100000 is 1,000.00 NQX and 1000 is $10.00.
const std::vector<stripeutil::CreditPackage>& BuiltinPackages() {
  static const std::vector<stripeutil::CreditPackage> k = {
      {"pkg_starter", 100000, 1000, "1,000 NQX \xe2\x80\x94 $10"},
      {"pkg_pro", 500000, 4500, "5,000 NQX \xe2\x80\x94 $45 (10% off)"},
      {"pkg_org", 2000000, 16000, "20,000 NQX \xe2\x80\x94 $160 (20% off)"},
  };
  return k;
}

nlohmann::ordered_json ListPackages(const Context& ctx, const data::Client& db) {
  const nlohmann::json stored = StoredPackages(ctx, db);
  // The two JSON types differ, so the list is converted through its text. Entries are not checked
  // here, whereas FindPackage skips those that are not objects.
  if (!stored.empty()) return nlohmann::ordered_json::parse(stored.dump());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : BuiltinPackages()) {
    out.push_back({{"id", p.id}, {"nqx_amount", p.nqx_amount}, {"usd_cents", p.usd_cents}, {"label", p.label}});
  }
  return out;
}

std::optional<stripeutil::CreditPackage> FindPackage(const Context& ctx, const data::Client& db, std::string_view id) {
  for (const auto& entry : StoredPackages(ctx, db)) {
    if (!entry.is_object()) continue;
    auto it = entry.find("id");
    if (it == entry.end() || !it->is_string() || it->get<std::string>() != id) continue;
    stripeutil::CreditPackage p;
    p.id = std::string(id);
    if (auto l = entry.find("label"); l != entry.end() && l->is_string()) p.label = l->get<std::string>();
    p.nqx_amount = Cents(entry, "nqx_amount");
    p.usd_cents = Cents(entry, "usd_cents");
    return p;
  }
  for (const auto& p : BuiltinPackages()) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::string FormatNQX(int64_t cents) {
  // The magnitude as unsigned, so the smallest 64-bit value has one too.
  const bool neg = cents < 0;
  // Unsigned subtraction wraps modulo 2^64, so -12345 becomes 12345 and prints as "-123.45", and
  // the smallest value becomes 9223372036854775808, which a signed negation could not hold.
  const uint64_t mag = neg ? uint64_t{0} - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  return fmt::format("{}{}.{:02}", neg ? "-" : "", mag / 100, mag % 100);
}

Result<bool> CreditPurchase(const Context& ctx, const data::Client& db, const Uuid& tenant, int64_t amount,
                            std::string_view session) {
  if (Credited(ctx, db, session)) return false;
  auto tx = db.BeginTx(ctx);
  if (!tx.ok()) return Wrap(tx.error(), "begin tx: ");
  auto row = nqx::CreditTx(ctx, **tx, tenant, amount, nqx::kPurchase, session);
  Error err = row.ok() ? Error() : row.error();
  if (!err) {
    err = bounty::WriteAuditLog(ctx, **tx, "credit", "nqx_transaction", Uuid(), tenant, (*row)->ID,
                                {{"reason", nqx::kPurchase}, {"ref_id", session}, {"amount", amount}});
  }
  // The commit shares the error chain with the writes, so a constraint error reported only at
  // commit is handled like one from the insert. The rollback comes before the second read.
  if (!err) err = (*tx)->Commit();
  if (!err) return true;
  (void)(*tx)->Rollback();
  // The unique reference of purchase rows: an overlapping delivery won.
  if (data::IsConstraintError(err) && Credited(ctx, db, session)) return false;
  return err;
}

namespace {

namespace bt = data::bounty;
namespace br = data::bountyresponse;

// The reasons whose reference is a bounty id.
bool NamesBounty(std::string_view reason) {
  // Other reasons carry other references, such as the payment session of a purchase, so only these
  // are parsed as ids.
  return reason == "bounty_escrow" || reason == "bounty_payout" || reason == "bounty_commission" ||
         reason == "escrow_return";
}

// Never fails: a failed read is logged and leaves its map empty.
void LoadBountyIndex(const Context& ctx, const data::Client& db, const std::vector<Uuid>& ids, HistoryPage& out) {
  if (ids.empty()) return;
  auto bs = db.Bounty().Query().Where(bt::ID.In(ids)).All(ctx);
  if (!bs.ok()) {
    linelog::Info("[billing] load bounties failed: {}", bs.error().Message());
    return;
  }
  for (auto& b : *bs) out.bounties[b->ID.String()] = b;
  auto ws = db.BountyResponse()
                .Query()
                .Where({br::Status.In({"accepted", "paid"}), br::Bounty.HasWith({bt::ID.In(ids)})})
                .With(br::Bounty)
                .With(br::User, [](data::UserQuery& q) { q.With(data::user::Tenant); })
                .All(ctx);
  // The bounties are already filled in here, so the page still shows their titles and statuses,
  // only without payout figures and winner.
  if (!ws.ok()) {
    linelog::Info("[billing] load winners failed: {}", ws.error().Message());
    return;
  }
  for (auto& w : *ws) {
    if (w->Edges.Bounty) out.winners[w->Edges.Bounty->ID.String()] = w;
  }
}

}  // namespace

Result<HistoryPage> LoadHistory(const Context& ctx, const data::Client& db, const Uuid& tenant,
                                const std::vector<std::string>& reasons, int64_t limit, int64_t offset) {
  // Built afresh for the count and for the page, so both use the same filters; the total covers
  // all matching rows, not just the page.
  auto query = [&] {
    auto q = db.NQXTransaction().Query().Where(nt::Tenant.HasWith({data::tenant::ID(tenant)}));
    if (!reasons.empty()) q.Where(nt::Reason.In(reasons));
    return q;
  };
  HistoryPage page;
  auto total = query().Count(ctx);
  if (!total.ok()) return Wrap(total.error(), "count: ");
  page.total = *total;
  auto rows = query().Order(nt::CreatedAt.Desc()).Offset(static_cast<int>(offset)).Limit(static_cast<int>(limit)).All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "page: ");
  page.rows = std::move(*rows);
  std::vector<Uuid> ids;
  std::set<std::string> seen;
  for (const auto& r : page.rows) {
    if (!NamesBounty(r->Reason)) continue;
    auto id = Uuid::Parse(r->RefID);
    // An escrow row and a payout row of one bounty add its id once. A reference that does not
    // parse is skipped, and its row stays on the page.
    if (id.ok() && seen.insert(id->String()).second) ids.push_back(*id);
  }
  LoadBountyIndex(ctx, db, ids, page);
  return page;
}

nlohmann::ordered_json HistoryRows(const HistoryPage& page, const std::function<bool(const data::User&)>& show_email) {
  using OJson = nlohmann::ordered_json;
  OJson list = OJson::array();
  for (const auto& r : page.rows) {
    OJson row{{"id", r->ID.String()},      {"created_at", r->CreatedAt.UTC().RFC3339()},
              {"amount", r->Amount},       {"direction", r->Direction},
              {"reason", r->Reason},       {"ref_id", r->RefID}};
    if (auto b = page.bounties.find(r->RefID); b != page.bounties.end()) {
      OJson bo{{"id", b->second->ID.String()}, {"title", b->second->Title}, {"status", b->second->Status}};
      if (auto w = page.winners.find(r->RefID); w != page.winners.end()) {
        bo["commission_nqx_cents"] = w->second->PlatformFeeCents;
        // The payout is what the fee left of the escrow: 5000 held with a fee of 500 shows 4500,
        // the same split AcceptSubmission makes.
        bo["payout_nqx_cents"] = bounty::HeldEscrowCents(*b->second) - w->second->PlatformFeeCents;
        if (const data::User* u = w->second->Edges.User.get(); u && show_email(*u)) bo["winner_email"] = u->Email;
      }
      row["bounty"] = std::move(bo);
    }
    list.push_back(std::move(row));
  }
  return list;
}

}  // namespace nq::billing
