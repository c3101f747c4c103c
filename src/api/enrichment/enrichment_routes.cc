/*
 * Answers the enrichment HTTP calls: it checks the caller, validates the input, hands the work on
 * and shapes the result as JSON. Every handler starts with Caller, and the user it yields supplies
 * the tenant that scopes the call underneath. The settings, log and node listing handlers work
 * through the database client, while the two POST handlers go through s.enrichment: one answers
 * with the results, the other only queues. Nothing is kept here between requests.
 */
#include "api/enrichment/enrichment_routes.h"

#include "accounts/org/roles.h"
#include "api/caller/org_caller.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/user.h"
#include "enrichment/log.h"
#include "enrichment/service.h"
#include "enrichment/settings.h"
#include "http/bind.h"

#include <charconv>

namespace nq::enrichment {

NQ_BODY(ConfigPatch, NQ_FIELD(enrichment_enabled) NQ_FIELD(auto_enrich_sources) NQ_FIELD(reenrich_interval_hours)
                         NQ_FIELD(disabled_bundled) NQ_FIELD(bundled_secrets) NQ_FIELD(bundled_submit_enabled)
                             NQ_FIELD(bundled_endpoints))

namespace {

using OJson = nlohmann::ordered_json;

// The optional keeps an absent node_ids apart from an empty array; BulkEnrich refuses both with
// the same 400.
struct BulkRequest {
  std::optional<std::vector<std::string>> node_ids;
};
NQ_BODY(BulkRequest, NQ_FIELD(node_ids))

constexpr size_t kBulkLimit = 500;

// The caller with its tenant, and whether it may manage the tenant's settings.
Error Caller(const http::Ctx& c, const data::User*& u, bool admin_only) {
  // This is null when a 401 comes back, so handlers touch u only after Caller has returned an
  // empty Error.
  u = accounts::CallerWithTenant(c);
  if (!u) return http::Fail(401, "no tenant context");
  if (admin_only && !accounts::IsOrgAdmin(*u)) return http::Fail(403, "org_admin role required");
  return Error();
}

Error GetConfig(http::Ctx& c, const Services& s) {
  const data::User* u = nullptr;
  if (Error e = Caller(c, u, true)) return e;
  auto cfg = GetOrCreate(*s.db, c.RequestContext(), accounts::TenantOf(*u));
  if (!cfg.ok()) return http::ServerFail("failed to load enrichment config", cfg.error());
  return api::SendJSON(c, 200, ToView(*cfg.value()));
}

// The role is checked before the body is parsed, so a caller who is no administrator gets 403 even
// for a malformed body. The answer is built from the configuration that Apply returns, not from
// the patch.
Error UpdateConfig(http::Ctx& c, const Services& s) {
  const data::User* u = nullptr;
  if (Error e = Caller(c, u, true)) return e;
  ConfigPatch p;
  if (Error e = reqbody::Parse(c, p)) return http::BadRequest(e);
  auto cfg = Apply(*s.db, c.RequestContext(), accounts::TenantOf(*u), p);
  if (!cfg.ok()) return http::ServerFail("failed to update enrichment config", cfg.error());
  return api::SendJSON(c, 200, ToView(*cfg.value()));
}

// A whole decimal number; anything else reads 0.
int IntOrZero(const std::string& s) {
  int v = 0;
  // from_chars accepts neither leading blanks nor a plus sign, and p must reach the end of the
  // text. "25" gives 25 and "-3" gives -3, while "25x", "+25", an empty string and a number too
  // large for int all give 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

Error ListLogs(http::Ctx& c, const Services& s) {
  const data::User* u = nullptr;
  if (Error e = Caller(c, u, true)) return e;
  const std::string status = c.Query("status");
  if (!status.empty() && status != "success" && status != "error") {
    return http::Fail(400, "status must be success or error");
  }
  // A missing or unreadable limit arrives as 0 and is passed on to ListForTenant; only a negative
  // number is refused here.
  const int limit = IntOrZero(c.Query("limit"));
  if (limit < 0) return http::Fail(400, "limit must be positive");
  auto rows = ListForTenant(*s.db, c.RequestContext(), c.Query("source"), status, limit, accounts::TenantOf(*u));
  if (!rows.ok()) return http::ServerFail("failed to load enrichment logs", rows.error());
  OJson logs = OJson::array();
  for (const auto& r : rows.value()) logs.push_back(ToLogEntryView(*r));
  return api::SendJSON(c, 200, OJson{{"logs", logs}});
}

Error EnrichNodeNow(http::Ctx& c, const Services& s) {
  const data::User* u = nullptr;
  if (Error e = Caller(c, u, false)) return e;
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid node id");
  auto r = s.enrichment->EnrichNode(c.RequestContext(), accounts::TenantOf(*u), u->ID, id.value());
  if (!r.ok()) {
    const Error& e = r.error();
    // These two outcomes are told apart by error identity and answered 400, since the tenant's
    // settings or the node cause them; they must be tested before the general failure at the end.
    if (e.Is(ErrNoSources())) return http::Fail(400, "enrichment is not enabled or no sources are configured");
    if (e.Is(ErrNoIOC())) return http::Fail(400, "node has no enrichable IOC value");
    if (e.Kind() == ErrorKind::kNotFound) return http::Fail(500, "node not found", e);
    if (e.Is(ErrMergeFailed())) return http::ServerFail("failed to update node", e);
    return http::ServerFail("enrichment failed", e);
  }
  OJson results;  // null when no source answered
  // The first push_back turns the null value into an array. The log and enrichment lists start as
  // arrays instead, so they answer [] when empty.
  for (const auto& res : r.value()) results.push_back(res.ToJson());
  return api::SendJSON(c, 200, OJson{{"results", results}});
}

// Reads stored rows and starts no enrichment; the POST on the same path does that.
Error ListNodeEnrichments(http::Ctx& c, const Services& s) {
  const data::User* u = nullptr;
  if (Error e = Caller(c, u, false)) return e;
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid node id");
  auto rows = ListForNode(*s.db, c.RequestContext(), accounts::TenantOf(*u), id.value());
  if (!rows.ok()) return http::ServerFail("failed to load enrichments", rows.error());
  OJson out = OJson::array();
  for (const auto& r : rows.value()) out.push_back(ToEnrichmentView(*r));
  return api::SendJSON(c, 200, OJson{{"enrichments", out}});
}

Error BulkEnrich(http::Ctx& c, const Services& s) {
  const data::User* u = nullptr;
  if (Error e = Caller(c, u, false)) return e;
  BulkRequest in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (!in.node_ids || in.node_ids->empty()) return http::Fail(400, "node_ids is required");
  if (in.node_ids->size() > kBulkLimit) return http::Fail(400, "node_ids exceeds the 500-node batch limit");
  std::vector<Uuid> ids;
  // Every id is parsed before anything is queued, so one bad id refuses the whole batch.
  // Duplicates are kept: an id sent twice counts as two, both against the limit and in "queued".
  for (const auto& t : *in.node_ids) {
    auto id = Uuid::Parse(t);
    if (!id.ok()) return http::Fail(400, "invalid node id: " + t);
    ids.push_back(id.value());
  }
  const Uuid tenant = accounts::TenantOf(*u);
  // The 202 confirms only that the ids were handed over, not that any node has been enriched.
  if (!s.enrichment->QueueBackground({}, tenant, u->ID, ids)) return http::Fail(503, "enrichment queue is full");
  return api::SendJSON(c, 202, OJson{{"queued", ids.size()}});
}

}  // namespace

// The handlers dereference s.enrichment and s.db without a check, so no route is mounted unless
// both are set.
void RegisterRoutes(http::Router& api, const Services& s) {
  if (!s.enrichment || !s.db) return;
  api.Get("/enrichment/config/", http::Bind(GetConfig, s));
  api.Put("/enrichment/config/", http::Bind(UpdateConfig, s));
  api.Get("/enrichment/logs/", http::Bind(ListLogs, s));
  api.Post("/enrichment/nodes/:id/", http::Bind(EnrichNodeNow, s));
  api.Get("/enrichment/nodes/:id/", http::Bind(ListNodeEnrichments, s));
  api.Post("/enrichment/bulk/", http::Bind(BulkEnrich, s));
}

}  // namespace nq::enrichment
