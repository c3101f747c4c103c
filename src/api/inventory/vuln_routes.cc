/*
 * Fetches vulnerability records from NVD, marks them from the CISA KEV catalog and either ingests
 * them or matches the inventory against them; a third handler links reported CVEs. Sync and match
 * both begin with Start, which yields the caller and the records. All three pass on a Writer from
 * WriterOf, which carries the tenant, the user and the shared schema gate. An NVD failure ends the
 * sync or the match with 502, while a KEV failure only adds a warning.
 */
#include "api/caller/request.h"
#include "api/graph/write_permission.h"
#include "api/inventory/inventory_routes.h"
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/bind.h"
#include "http/errors.h"
#include "vulns/ingest.h"
#include "vulns/kev.h"
#include "vulns/match.h"
#include "vulns/nvd.h"

namespace nq::inventory {

struct SyncInput {
  std::string api_key;
  int64_t since_hours = 0;
  bool skip_kev = false;
};
NQ_BODY_FIELDS(SyncInput, api_key, since_hours, skip_kev)

struct LinkInput {
  bool enrich = false;
  std::string api_key;
};
NQ_BODY_FIELDS(LinkInput, enrich, api_key)

namespace {

using api::CallerAndTenant;
using api::NoTenantContext;
using api::SendJSON;
using nlohmann::ordered_json;

// An empty body means every default; anything else is decoded strictly (a
// body of blanks is refused).
template <class T>
Error ParseIfAny(http::Ctx& c, T& in) {
  if (c.Body().empty()) return Error();
  return reqbody::Parse(c, in);
}

// Without options the client keeps the addresses it was constructed with.
void Configure(vulnfeed::NVDClient& n, const Services& s, const std::string& key) {
  n.APIKey = key;
  n.HTTP = s.http;
  if (s.options) {
    n.APIBase = s.options->nvd_api_url;
    n.FeedURL = s.options->nvd_feed_url;
  }
}

struct Fetched {
  std::vector<vulnfeed::Record> records;
  std::string source;
  std::string kev_note;  // empty: the catalog was skipped
};

// The records from the feed or the API, with the KEV marks; the failure is
// NVD's.
Result<Fetched> FetchRecords(const Context& ctx, const Services& s, const SyncInput& in, const char* kev_degraded,
                             std::string& source) {
  Fetched f;
  vulnfeed::NVDClient nvd;
  Configure(nvd, s, in.api_key);
  // Zero, the default, and negative values choose the modified feed; a positive value asks the API
  // for that many hours up to now.
  if (in.since_hours <= 0) {
    // Written to the caller's variable before the fetch, because f is lost when an error is
    // returned and Start may still have to name the source.
    source = f.source = "modified-feed";
    auto got = nvd.FetchModifiedFeed(ctx);
    if (!got.ok()) return got.error();
    f.records = std::move(*got);
  } else {
    source = f.source = "api";
    const Time until = Time::Now().UTC();
    // The offset is in nanoseconds: 24 hours give 24 * 3600 * 1,000,000,000 = 86,400,000,000,000
    // ns before until.
    const Time since = until.Add(-in.since_hours * int64_t{3600} * 1000000000);
    auto [got, err] = nvd.FetchModifiedSince(ctx, since, until);
    if (err) return err;
    f.records = std::move(got);
  }
  if (!in.skip_kev) {
    vulnfeed::KEVClient kev;
    kev.HTTP = s.http;
    if (s.options) kev.URL = s.options->cisa_kev_url;
    auto cat = kev.Fetch(ctx);
    if (cat.ok()) {
      vulnfeed::Apply(f.records, cat->entries);
      f.kev_note = "KEV catalog " + cat->version + " applied";
    } else {
      // A catalog that cannot be fetched leaves the records without its marks but still usable;
      // the caller's prefix says what that means for its answer.
      f.kev_note = std::string(kev_degraded) + cat.error().Message();
    }
  }
  return f;
}

// What the vulnerability handlers are bound with.
struct Deps {
  // Both pointers are borrowed. The gate belongs to the shared_ptr held by the route function in
  // the Inventory module, so the handlers bound there all meet the same gate.
  const Services* s;
  vulnfeed::SchemaGate* gate;
};

vulnfeed::Writer WriterOf(const api::Caller& who, const Deps& d) {
  return vulnfeed::Writer{d.s->db, d.s->graph_followups, d.gate, who.tenant->ID, who.user->ID};
}

// The common start of the sync and the match: the caller, the body and the
// records; NVD's failure answers 502, naming its source when asked.
struct Started {
  api::Caller who;
  Fetched f;
};
Result<Started> Start(http::Ctx& c, const Deps& d, const char* kev_degraded, bool name_source) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  SyncInput in;
  if (Error e = ParseIfAny(c, in)) return http::BadRequest(e);
  const Context& ctx = c.RequestContext();
  std::string source;
  auto f = FetchRecords(ctx, *d.s, in, kev_degraded, source);
  if (!f.ok()) {
    // Comes before the 502, so a request that was cancelled is not blamed on NVD.
    if (Error e = ctx.Err()) return e;
    auto fail = http::Fail(502, f.error().Message());
    if (name_source) fail.With("source", source);
    return Error(std::move(fail));
  }
  return Started{std::move(*who), std::move(*f)};
}

Error SyncVulnFeed(http::Ctx& c, const Deps& d) {
  auto start = Start(c, d, "CISA KEV unavailable, exploitation flags not applied: ", true);
  if (!start.ok()) return start.error();
  const Fetched& f = start->f;
  auto r = vulnfeed::Ingest(c.RequestContext(), f.records, WriterOf(start->who, d));
  if (!r.ok()) return http::ServerFail("failed to ingest vulnerabilities", r.error());
  // A null JSON value becomes an array at the first push_back; with no KEV note and no ingest
  // warning it stays null, so the field is sent as null and not as an empty list.
  ordered_json warnings = nullptr;
  if (!f.kev_note.empty()) warnings.push_back(f.kev_note);
  for (auto& w : r->Warnings) warnings.push_back(w);
  return SendJSON(c, 200,
                  ordered_json{{"source", f.source},
                               {"records_fetched", f.records.size()},
                               {"created", r->Created},
                               {"updated", r->Updated},
                               {"schema_activated", r->SchemaActivated},
                               {"warnings", warnings}});
}

Error LinkReported(http::Ctx& c, const Deps& d) {
  const Services& s = *d.s;
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  LinkInput in;
  if (Error e = ParseIfAny(c, in)) return http::BadRequest(e);
  // Stays as constructed unless enrich is set, so api_key has an effect only together with enrich.
  vulnfeed::RecordLookup lookup;
  std::shared_ptr<vulnfeed::NVDClient> nvd;
  if (in.enrich) {
    nvd = std::make_shared<vulnfeed::NVDClient>();
    Configure(*nvd, s, in.api_key);
    // The client is captured by shared pointer, so each copy of the lookup keeps it alive.
    lookup = [nvd](const Context& ctx, const std::string& id) { return nvd->FetchByID(ctx, id); };
  }
  auto r = vulnfeed::LinkReportedCVEs(c.RequestContext(), lookup, WriterOf(*who, d));
  if (!r.ok()) return http::ServerFail("failed to link reported CVEs", r.error());
  return SendJSON(c, 200, r->ToJson());
}

Error MatchInventory(http::Ctx& c, const Deps& d) {
  auto start = Start(c, d, "CISA KEV unavailable, exploitation ranking degraded: ", false);
  if (!start.ok()) return start.error();
  auto r = vulnmatch::Run(c.RequestContext(), start->f.records, WriterOf(start->who, d));
  if (!r.ok()) return http::ServerFail("failed to match the inventory", r.error());
  // Put at the front, the place the note also has in the sync answer.
  if (!start->f.kev_note.empty()) r->Warnings.insert(r->Warnings.begin(), start->f.kev_note);
  return SendJSON(c, 200, r->ToJson());
}

}  // namespace

void RegisterVulnRoutes(http::Router& api, const Services& s, vulnfeed::SchemaGate* gate) {
  if (!s.db || !s.http) return;
  const auto writer = [] { return graph::rest::RequireGraphWrite(); };
  const Deps d{&s, gate};
  api.Post("/vulnfeed/sync", writer(), http::Bind(SyncVulnFeed, d));
  api.Post("/vulnfeed/link", writer(), http::Bind(LinkReported, d));
  api.Post("/vulnfeed/match", writer(), http::Bind(MatchInventory, d));
}

}  // namespace nq::inventory
