/*
 * Each handler takes the tenant from the signed-in user of the request, not from the body or the
 * path, and refuses the call when there is none. GetStatus reads that tenant's row and ToggleFeed
 * writes the feed flag on it. TriggerGraphSync reads the same flag before it starts, while
 * TriggerSync needs a broker address instead. Both manual runs go through the one syncer that
 * Services points to.
 */
#include "api/tlpwhite/tlpwhite_routes.h"
#include "api/caller/request.h"

#include "api/caller/handler_util.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "federation/instance.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"
#include "tlpwhite/syncer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace nq::tlpwhite {
namespace {

using OJson = nlohmann::ordered_json;

constexpr int kGraphSyncLookbackDays = 90;

// Optional so that an absent field differs from false: {"enabled": false} switches the feed off,
// while {} leaves it empty and is answered with 400.
struct FeedInput {
  std::optional<bool> enabled;
};
NQ_BODY_FIELDS(FeedInput, enabled)

// The caller's tenant id, or nothing (401 "no tenant context").
std::optional<Uuid> CallerTenant(const http::Ctx& c) {
  // Three things can be absent here, and each is tested before the next is read: the local, the
  // user it holds and that user's tenant edge.
  const auto* u = c.Locals(accounts::kUserLocal);
  if (!u || !*u || !(*u)->Edges.Tenant) return std::nullopt;
  return (*u)->Edges.Tenant->ID;
}

using api::NoTenantContext;

// A zero time goes out as null, so a client does not take it for a real date.
OJson TimeOrNull(const Time& t) { return t.IsZero() ? OJson(nullptr) : OJson(t.UTC().RFC3339()); }

Error GetStatus(http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  auto t = s.db->Tenant().Get(c.RequestContext(), *tenant);
  if (!t.ok()) return http::Fail(500, "failed to load status", t.error());
  const data::Tenant& row = **t;
  // The balance is sent as text with two decimals: a stored 1250 becomes "12.50".
  return accounts::SendJSON(
      c, 200,
      OJson{{"last_sync_at", TimeOrNull(row.TLPWhiteLastSyncAt)},
            {"graph_last_sync_at", TimeOrNull(row.TLPWhiteGraphLastSyncAt)},
            {"last_sync_tx", row.TLPWhiteLastSyncTx},
            {"sync_count", row.TLPWhiteSyncCount},
            {"balance_nqx", fmt::format("{:.2f}", static_cast<double>(row.NQXBalance) / 100.0)},
            {"feed_enabled", row.TLPWhiteFeedEnabled},
            {"graph_sync_count", row.TLPWhiteGraphSyncCount}});
}

Error TriggerSync(http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  const std::string& broker = s.identity->broker_url;
  if (broker.empty()) return http::Fail(503, "broker not configured");
  // The pass runs within the request, so the answer waits for it and can carry its results.
  auto r = s.tlp_white->RunOnce(c.RequestContext(), broker, *tenant);
  if (!r.ok()) return http::ServerFail("failed to sync TLP WHITE feed", r.error());
  return accounts::SendJSON(c, 200, OJson{{"ingested", r->ingested}, {"last_tx_id", r->last_tx}});
}

Error ToggleFeed(http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  FeedInput in;
  if (Error e = reqbody::Parse(c, in); e || !in.enabled) {
    return http::Fail(400, "body must contain 'enabled' (boolean)");
  }
  Error saved = s.db->Tenant().UpdateOneID(*tenant).SetTLPWhiteFeedEnabled(*in.enabled).Exec(c.RequestContext());
  if (saved) return http::Fail(500, "failed to update feed setting", saved);
  return accounts::SendJSON(c, 200, OJson{{"feed_enabled", *in.enabled}});
}

Error TriggerGraphSync(http::Ctx& c, const Services& s) {
  auto tenant = CallerTenant(c);
  if (!tenant) return NoTenantContext();
  auto t = s.db->Tenant().Get(c.RequestContext(), *tenant);
  if (!t.ok()) return http::Fail(500, "failed to load tenant", t.error());
  // The flag comes from the row just loaded, not from the request's user, so a change saved by
  // ToggleFeed counts on the next call.
  if (!(*t)->TLPWhiteFeedEnabled) return http::Fail(400, "TLP WHITE feed is not enabled for this org");
  auto r = s.tlp_white->GraphSync(c.RequestContext(), kGraphSyncLookbackDays, *tenant);
  if (!r.ok()) {
    // The one refusal of the sync (the platform tenant asking for itself)
    // keeps its text; any other failure is the server's.
    if (r.error().Kind() == ErrorKind::kInvalidInput) return http::Fail(400, r.error().Message(), r.error());
    return http::ServerFail("failed to sync TLP WHITE graph", r.error());
  }
  return accounts::SendJSON(c, 200, GraphSyncJSON(*r));
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s, http::Handler org_admin) {
  // The handlers dereference these three without a check, so no route is mounted unless all are
  // present.
  if (!s.db || !s.tlp_white || !s.identity) return;
  api.Get("/tlp-white/status/", http::Bind(GetStatus, s));
  api.Post("/tlp-white/sync/", http::Bind(TriggerSync, s));
  // The guard is passed ahead of ToggleFeed, which makes no role check of its own.
  api.Patch("/tlp-white/feed/", std::move(org_admin), http::Bind(ToggleFeed, s));
  api.Post("/tlp-white/graph-sync/", http::Bind(TriggerGraphSync, s));
}

}  // namespace nq::tlpwhite
