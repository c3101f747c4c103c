// GET /billing/transactions/: a tenant's NQX moves, newest first, those that
// concern a bounty with its title, status and, once it has a winner, the
// commission, the winner's share and the winner's address.
#include "api/bounty/routes.h"
#include "api/caller/request.h"
#include "core/linelog.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/bounty.h"
#include "data/gen/bounty_response.h"
#include "data/gen/nqx_transaction.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "http/url.h"
#include "insight/attribution.h"

#include <charconv>
#include <map>
#include <set>

namespace nq::bountyroutes {
namespace billinghandlers {
namespace {

using OJson = nlohmann::ordered_json;
namespace nt = data::nqxtransaction;
namespace bt = data::bounty;
namespace br = data::bountyresponse;

constexpr int64_t kDefaultLimit = 25;
constexpr int64_t kMaxLimit = 200;

// The reasons whose reference is a bounty id.
bool NamesBounty(std::string_view reason) {
  return reason == "bounty_escrow" || reason == "bounty_payout" || reason == "bounty_commission" ||
         reason == "escrow_return";
}

std::optional<int64_t> Int(std::string_view text) {
  int64_t v = 0;
  if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), v).ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

struct BountyIndex {
  std::map<std::string, std::shared_ptr<data::Bounty>> bounties;
  std::map<std::string, std::shared_ptr<data::BountyResponse>> winners;
};

// Never fails: a failed read is logged and leaves its map empty.
BountyIndex LoadBountyIndex(const Context& ctx, const data::Client& db, const std::vector<Uuid>& ids) {
  BountyIndex out;
  if (ids.empty()) return out;
  auto bs = db.Bounty().Query().Where(bt::ID.In(ids)).All(ctx);
  if (!bs.ok()) {
    linelog::Info("[billing] load bounties failed: {}", bs.error().Message());
    return out;
  }
  for (auto& b : *bs) out.bounties[b->ID.String()] = b;
  auto ws = db.BountyResponse()
                .Query()
                .Where({br::Status.In({"accepted", "paid"}), br::Bounty.HasWith({bt::ID.In(ids)})})
                .With(br::Bounty)
                .With(br::User, [](data::UserQuery& q) { q.With(data::user::Tenant); })
                .All(ctx);
  if (!ws.ok()) {
    linelog::Info("[billing] load winners failed: {}", ws.error().Message());
    return out;
  }
  for (auto& w : *ws) {
    if (w->Edges.Bounty) out.winners[w->Edges.Bounty->ID.String()] = w;
  }
  return out;
}

Error ListTransactions(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  int64_t limit = Int(c.Query("limit")).value_or(kDefaultLimit);
  if (limit < 1) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  int64_t offset = std::max<int64_t>(0, Int(c.Query("offset")).value_or(0));
  std::vector<std::string> reasons;
  const std::string_view target = c.OriginalURL();
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    for (auto& [k, v] : http::ParseQuery(target.substr(q + 1))) {
      if (k == "reason" && !v.empty()) reasons.push_back(v);
    }
  }
  const Context& ctx = c.RequestContext();
  auto query = [&] {
    auto q = s.db->NQXTransaction().Query().Where(nt::Tenant.HasWith({data::tenant::ID(who->tenant->ID)}));
    if (!reasons.empty()) q.Where(nt::Reason.In(reasons));
    return q;
  };
  auto total = query().Count(ctx);
  if (!total.ok()) return http::Fail(500, "failed to count transactions", total.error());
  auto rows = query().Order(nt::CreatedAt.Desc()).Offset(static_cast<int>(offset)).Limit(static_cast<int>(limit)).All(ctx);
  if (!rows.ok()) return http::Fail(500, "failed to load transactions", rows.error());

  std::vector<Uuid> ids;
  std::set<std::string> seen;
  for (const auto& r : *rows) {
    if (!NamesBounty(r->Reason)) continue;
    auto id = Uuid::Parse(r->RefID);
    if (id.ok() && seen.insert(id->String()).second) ids.push_back(*id);
  }
  const BountyIndex index = LoadBountyIndex(ctx, *s.db, ids);
  static const attribution::Key no_key;
  OJson list = OJson::array();
  for (const auto& r : *rows) {
    OJson row{{"id", r->ID.String()},      {"created_at", r->CreatedAt.UTC().RFC3339()},
              {"amount", r->Amount},       {"direction", r->Direction},
              {"reason", r->Reason},       {"ref_id", r->RefID}};
    if (auto b = index.bounties.find(r->RefID); b != index.bounties.end()) {
      OJson bo{{"id", b->second->ID.String()}, {"title", b->second->Title}, {"status", b->second->Status}};
      if (auto w = index.winners.find(r->RefID); w != index.winners.end()) {
        bo["commission_nqx_cents"] = w->second->PlatformFeeCents;
        bo["payout_nqx_cents"] = b->second->EscrowNQXCents - w->second->PlatformFeeCents;
        if (const data::User* u = w->second->Edges.User.get()) {
          const data::Tenant* home = u->Edges.Tenant.get();
          // The winner's organisation decides whether others see who won.
          const auto a = attribution::Build(s.attribution ? *s.attribution : no_key, home, u,
                                            home ? home->AttributionPolicy : "", who->tenant->ID);
          if (!a.redact) bo["winner_email"] = u->Email;
        }
      }
      row["bounty"] = std::move(bo);
    }
    list.push_back(std::move(row));
  }
  return api::SendJSON(c, 200, OJson{{"rows", std::move(list)}, {"total", *total}, {"limit", limit}, {"offset", offset}});
}

}  // namespace

void RegisterTransactionHistory(http::Router& api, const Services& s) {
  api.Get("/billing/transactions/", http::Bind(ListTransactions, s));
}

}  // namespace billinghandlers
}  // namespace nq::bountyroutes
