// GET /billing/transactions/: a tenant's NQX moves, newest first, those that
// concern a bounty with its title, status and, once it has a winner, the
// commission, the winner's share and the winner's address.
#include "api/bounty/routes.h"
#include "api/caller/request.h"
#include "bounty/billing.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "http/url.h"
#include "insight/attribution.h"

#include <charconv>

namespace nq::bountyroutes {
namespace billinghandlers {
namespace {

using OJson = nlohmann::ordered_json;

constexpr int64_t kDefaultLimit = 25;
constexpr int64_t kMaxLimit = 200;

// The whole text must be a number: "" and "12x" give nothing, "-5" gives -5. Digits too large for
// 64 bits leave v at 0.
std::optional<int64_t> Int(std::string_view text) {
  int64_t v = 0;
  if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), v).ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

Error ListTransactions(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  int64_t limit = Int(c.Query("limit")).value_or(kDefaultLimit);
  // Out-of-range limits are corrected rather than refused: 0 or -5 becomes 25, and 1000 becomes
  // 200.
  if (limit < 1) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  int64_t offset = std::max<int64_t>(0, Int(c.Query("offset")).value_or(0));
  std::vector<std::string> reasons;
  const std::string_view target = c.OriginalURL();
  // The raw query is walked pair by pair so that a repeated "reason" adds to the list; empty
  // values are dropped.
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    for (auto& [k, v] : http::ParseQuery(target.substr(q + 1))) {
      if (k == "reason" && !v.empty()) reasons.push_back(v);
    }
  }
  auto page = billing::LoadHistory(c.RequestContext(), *s.db, who->tenant->ID, reasons, limit, offset);
  if (!page.ok()) {
    // The answer's text hangs on the "count: " prefix of the error from LoadHistory, so the two
    // must change together.
    const bool counting = page.error().Message().starts_with("count: ");
    return http::Fail(500, counting ? "failed to count transactions" : "failed to load transactions", page.error());
  }
  // Stands in when the service has no key, since Build takes a reference and not a pointer.
  static const attribution::Key no_key;
  const Uuid viewer = who->tenant->ID;
  // The winner's organisation decides whether others see who won.
  OJson list = billing::HistoryRows(*page, [&](const data::User& u) {
    // A winner without a loaded tenant is passed on with a null home and an empty policy.
    const data::Tenant* home = u.Edges.Tenant.get();
    // The callback says whether the winner may be shown, hence the negation of redact.
    return !attribution::Build(s.attribution ? *s.attribution : no_key, home, &u, home ? home->AttributionPolicy : "", viewer)
                .redact;
  });
  const int64_t total = page->total;
  // Limit and offset are echoed as corrected above, not as the caller sent them.
  return api::SendJSON(c, 200, OJson{{"rows", std::move(list)}, {"total", total}, {"limit", limit}, {"offset", offset}});
}

}  // namespace

void RegisterTransactionHistory(http::Router& api, const Services& s) {
  api.Get("/billing/transactions/", http::Bind(ListTransactions, s));
}

}  // namespace billinghandlers
}  // namespace nq::bountyroutes
