// The TAXII 2.1 collection poller: the objects added since the last poll,
// page by page, imported through the graph's STIX mapping. The address is the
// tenant's, so every request goes through the address guard, and redirects are
// never followed.
#include "feeds/answer.h"
#include "feeds/poller.h"

#include "core/address_guard.h"
#include "core/json.h"
#include "core/kvlog.h"
#include "core/services.h"
#include "graph/import.h"

namespace nq::feeds {

using namespace detail;

std::string TAXIIObjectsURL(const std::string& root, const std::string& collection) {
  // All trailing slashes go, so "root", "root/" and "root//" give the same address.
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/collections/" + Escape(collection, false) + "/objects/";
}

// Each page is fetched, checked, filtered and imported before the next is requested. A failure on
// page 3 therefore ends the poll with the counts and imports of pages 1 and 2 kept.
FeedResult Poller::PollTAXII(const Context& ctx, const FeedConfig& cfg, const Time& last_poll, const Uuid& tenant) {
  const auto start = Clock::now();
  FeedResult r;
  r.feed = kTAXII;
  const std::string objects = TAXIIObjectsURL(cfg.taxii_server_url, cfg.taxii_collection);
  // These are the two types for which a header is built below; with another type the credential is
  // not sent.
  if (objects.starts_with("http://") && !cfg.taxii_credential.empty() &&
      (cfg.taxii_auth_type == "basic" || cfg.taxii_auth_type == "bearer")) {
    kvlog::Warn("feeds: taxii credential sent over plain http", {{"tenant", tenant.String()}});
  }
  // A default policy stands in when none is set, so each request gets a guard. It lives outside
  // the loop because `policy` may refer to it.
  const net::AddressPolicy none;
  const net::AddressPolicy& policy = s_.outbound_policy ? *s_.outbound_policy : none;
  std::string cursor;
  const Sink sink = SinkOf();
  for (int page = 0; page < kTAXIIMaxPages; ++page) {
    std::string query;
    // The time is cut to whole seconds: a last poll at 10:00:05.7 asks for objects after 10:00:05.
    // Objects from that second may come again, and the existence test below skips those already
    // held. A zero time leaves the filter out and asks for the whole collection.
    if (!last_poll.IsZero()) query = "added_after=" + Escape(Time::FromUnix(last_poll.Unix()).UTC().RFC3339(), true);
    // The filter is repeated with each cursor. Page 2 asks for "added_after=...&next=abc", or just
    // "next=abc" when there was no earlier poll.
    if (!cursor.empty()) query += (query.empty() ? "" : "&") + std::string("next=") + Escape(cursor, true);
    net::Request req;
    req.url = query.empty() ? objects : objects + "?" + query;
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTAXIIPageTimeout);
    req.address_guard = net::MakeAddressGuard(policy);
    req.headers.emplace_back("Accept", "application/taxii+json;version=2.1");
    if (!cfg.taxii_credential.empty() && cfg.taxii_auth_type == "basic") {
      // The credential is encoded whole, so for basic authentication it must already hold user and
      // password joined by a colon.
      req.headers.emplace_back("Authorization", "Basic " + Base64(cfg.taxii_credential));
    } else if (!cfg.taxii_credential.empty() && cfg.taxii_auth_type == "bearer") {
      req.headers.emplace_back("Authorization", "Bearer " + cfg.taxii_credential);
    }
    Error failed;
    nlohmann::json env;
    auto a = Fetch(ctx, *s_.http, std::move(req), kTAXIIPageCap);
    if (!a.ok()) {
      failed = Errorf("requesting {}: {}", objects, a.error().Message());
    } else if (a->status != 200) {
      failed = Errorf("taxii server returned {}", a->status);
    } else {
      env = ParseJsonLimited(a->body, false);
      if (env.is_discarded() || !env.is_object()) {
        failed = NewError("decoding envelope: invalid JSON");
      } else if ((env.contains("more") && !env["more"].is_null() && !env["more"].is_boolean()) ||
                 (env.contains("next") && !env["next"].is_null() && !env["next"].is_string()) ||
                 (env.contains("objects") && !env["objects"].is_null() && !env["objects"].is_array())) {
        failed = NewError("decoding envelope: json: a member has the wrong type");
      }
    }
    if (failed) {
      kvlog::Error("feeds: taxii fetch failed", {{"tenant", tenant.String()}, {"error", failed.Message()}});
      ++r.errors;
      r.error_message = "fetch failed: " + failed.Message();
      // Leaves the loop rather than the method, so that the duration is still set.
      break;
    }
    std::vector<nlohmann::json> kept;
    if (env.contains("objects") && env["objects"].is_array()) {
      for (const auto& o : env["objects"]) {
        auto id = o.is_object() ? o.find("id") : o.end();
        if (o.is_object() && id != o.end() && id->is_string()) {
          auto held = STIXIDExists(ctx, *s_.db, id->get<std::string>(), tenant);
          // Only a clear yes skips the object. When the lookup fails, or the object has no text
          // id, it goes on to the import.
          if (held.ok() && *held) {
            ++r.skipped;
            continue;
          }
        }
        kept.push_back(o);
      }
    }
    if (!kept.empty()) {
      graph::STIXMapping m = graph::MapSTIXObjects(ctx, *s_.db, kept, tenant);
      graph::ImportTarget to;
      to.tenant = tenant;
      to.followups = sink.followups;
      graph::STIXImportResult res = graph::BulkImportSTIX(ctx, *s_.db, m.nodes, m.rels, to, kSourceSystem);
      // Counts created nodes and edges, while `skipped` counts objects, so the two need not add up
      // to the number of objects received.
      r.ingested += res.result.nodes_created() + res.result.edges_created();
      r.errors += static_cast<int64_t>(res.result.errors.size());
    }
    // A last page may leave `more` out.
    auto more_at = env.find("more");
    const bool more = more_at != env.end() && more_at->is_boolean() && more_at->get<bool>();
    std::string next = env.contains("next") && env["next"].is_string() ? env["next"].get<std::string>() : "";
    // Both are needed to go on: with an empty cursor the next request would ask for the first page
    // again.
    if (!more || next.empty()) break;
    cursor = std::move(next);
  }
  r.duration = Since(start);
  return r;
}

}  // namespace nq::feeds
