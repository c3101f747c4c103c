/*
 * Serves an organisation's feed settings, manual polls and ingest log. Every handler begins with
 * AdminTenant, which both checks the role and yields the tenant id that all later calls are
 * limited to; no tenant is ever taken from the request itself. Settings go through GetOrCreate or
 * Apply and come back through ConfigView, polls run inside the request on the shared poller, and
 * logs are read from the database.
 */
#include "api/feeds/feeds_routes.h"

#include "accounts/org/roles.h"
#include "api/caller/handler_util.h"
#include "core/events.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "feeds/config.h"
#include "feeds/ingest_log.h"
#include "feeds/poller.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace nq::feeds {
namespace {

using OJson = nlohmann::ordered_json;

// The caller's tenant once the caller is an organisation administrator; else
// the refusal (401 "no tenant context", 403 "org_admin role required").
Result<Uuid> AdminTenant(const http::Ctx& c) {
  const auto* u = c.Locals(accounts::kUserLocal);
  // All three pointers are tested in this order because each is reached through the one before.
  if (!u || !*u || !(*u)->Edges.Tenant) return Error(http::Fail(401, "no tenant context"));
  if (!accounts::IsOrgAdmin(**u)) return Error(http::Fail(403, "org_admin role required"));
  return (*u)->Edges.Tenant->ID;
}

Error GetConfig(http::Ctx& c, const Services& s) {
  auto tenant = AdminTenant(c);
  if (!tenant.ok()) return tenant.error();
  auto cfg = GetOrCreate(c.RequestContext(), *s.db, *tenant);
  if (!cfg.ok()) return http::Fail(500, "failed to load feed config", cfg.error());
  return api::SendJSON(c, 200, ConfigView(**cfg));
}

Error UpdateConfig(http::Ctx& c, const Services& s) {
  auto tenant = AdminTenant(c);
  if (!tenant.ok()) return tenant.error();
  ConfigPatch p;
  if (Error e = reqbody::Parse(c, p)) return http::Fail(400, reqbody::Message(e), e);
  // The keys and the credential go out in header lines of the feeds' requests.
  for (const auto& [name, value] : {std::pair{"threatfox_api_key", &p.threatfox_api_key},
                                    {"urlhaus_api_key", &p.urlhaus_api_key},
                                    {"malwarebazaar_api_key", &p.malwarebazaar_api_key},
                                    {"alienvault_otx_api_key", &p.alienvault_otx_api_key},
                                    {"taxii_credential", &p.taxii_credential}}) {
    // A field left out of the patch is null and skipped. A line break (0x0a or 0x0d) in a key
    // could end its header line and start another, so bytes below 0x20 and 0x7f are refused. The
    // byte is taken as unsigned char; as a signed char, 0xc3 would be negative and wrongly fall
    // below 0x20.
    if (*value && std::any_of((*value)->begin(), (*value)->end(),
                              [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; })) {
      return http::Fail(400, std::string(name) + " must not contain control characters");
    }
  }
  auto cfg = Apply(c.RequestContext(), *s.db, *tenant, p);
  if (!cfg.ok()) return http::Fail(500, "failed to update feed config", cfg.error());
  return api::SendJSON(c, 200, ConfigView(**cfg));
}

Error PollAllFeeds(http::Ctx& c, const Services& s) {
  auto tenant = AdminTenant(c);
  if (!tenant.ok()) return tenant.error();
  std::vector<FeedResult> results = s.feeds->PollAll(c.RequestContext(), "manual", *tenant);
  // With no results the answer holds null, not an empty array; clients see "results": null.
  OJson list = results.empty() ? OJson(nullptr) : OJson::array();
  int64_t total = 0;
  nlohmann::json fed = nlohmann::json::array();
  for (const FeedResult& r : results) {
    list.push_back(ResultJSON(r));
    total += r.ingested;
    // Only feeds that brought something in are named in the event. Results of 3, 0 and 2 give a
    // total of 5 and two names.
    if (r.ingested > 0) fed.push_back(r.feed);
  }
  // Published once for the whole poll and only to this tenant; a poll that ingests nothing stays
  // silent.
  if (total > 0) events::Publish(s.hub, "nodes_ingested", {{"total_ingested", total}, {"feeds", fed}}, *tenant);
  return api::SendJSON(c, 200, OJson{{"results", list}});
}

Error PollOneFeed(http::Ctx& c, const Services& s) {
  auto tenant = AdminTenant(c);
  if (!tenant.ok()) return tenant.error();
  auto r = s.feeds->PollOne(c.RequestContext(), std::string(c.Param("feed")), *tenant);
  // Any failure of a single poll is answered as 400 with its own message, unlike PollAll, whose
  // outcomes are reported per feed.
  if (!r.ok()) return http::Fail(400, r.error().Message(), r.error());
  return api::SendJSON(c, 200, ResultJSON(*r));
}

Error ListFeedLogs(http::Ctx& c, const Services& s) {
  auto tenant = AdminTenant(c);
  if (!tenant.ok()) return tenant.error();
  const std::string status(c.Query("status"));
  // An empty status means no filter; any other unknown word is refused instead of quietly matching
  // no rows.
  if (!status.empty() && status != "success" && status != "partial" && status != "error") {
    return http::Fail(400, "status must be success, partial, or error");
  }
  const int64_t limit = accounts::IntOrZero(c.Query("limit"));
  // Zero passes, so a request without a limit leaves the choice to ListLogs.
  if (limit < 0) return http::Fail(400, "limit must be positive");
  auto rows = ListLogs(c.RequestContext(), *s.db, std::string(c.Query("feed")), status, limit, *tenant);
  if (!rows.ok()) return http::Fail(500, "failed to load feed logs", rows.error());
  OJson logs = OJson::array();
  for (const auto& row : *rows) logs.push_back(LogEntryView(*row));
  return api::SendJSON(c, 200, OJson{{"logs", logs}});
}

}  // namespace

void RegisterRoutes(http::Router& api, const Services& s) {
  // The handlers dereference both without a check, so the routes exist only when both do.
  if (!s.db || !s.feeds) return;
  api.Get("/feeds/config/", http::Bind(GetConfig, s));
  api.Put("/feeds/config/", http::Bind(UpdateConfig, s));
  api.Post("/feeds/poll/", http::Bind(PollAllFeeds, s));
  api.Post("/feeds/poll/:feed/", http::Bind(PollOneFeed, s));
  api.Get("/feeds/logs/", http::Bind(ListFeedLogs, s));
}

}  // namespace nq::feeds
