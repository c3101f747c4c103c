// The OTX poller: the subscribed pulses modified since the last poll, each an
// insight of the tenant (made on first sight, refreshed later), its
// indicators ingested and, when it names an adversary, linked to the
// adversary's cluster, which the insight then names.
#include "feeds/answer.h"
#include "feeds/poller.h"

#include "core/kvlog.h"
#include "core/strings.h"
#include "core/services.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/audit_log.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"

#include <fmt/format.h>

namespace nq::feeds {

using namespace detail;

namespace {

// Sent as the limit of the single request a poll makes.
constexpr int kOTXPageLimit = 50;
constexpr size_t kSummaryMax = 200;

struct Pulse {
  std::string id, name, description, tlp, adversary;
  std::vector<std::string> tags, references;
  std::vector<std::pair<std::string, std::string>> indicators;  // indicator, type
};

// All or nothing: the first record or indicator that does not decode fails the whole answer.
// PollOTX then ingests none of it and reports a parse failure.
Result<std::vector<Pulse>> DecodePulses(const std::string& body) {
  auto j = DecodeObject(body);
  if (!j.ok()) return j.error();
  auto results = Records(*j, "results");
  if (!results.ok()) return results.error();
  std::vector<Pulse> out;
  // An answer without a result list is an empty poll, not an error.
  if (!*results) return out;
  for (const auto& o : **results) {
    Pulse p;
    // Takes the "created" and "modified" texts, which are decoded only so that an error in them
    // fails the record too.
    std::string ignored;
    Error e = Text(o, "id", p.id);
    // Each step runs only while no error is set, so e keeps the first one.
    if (!e) e = Text(o, "name", p.name);
    if (!e) e = Text(o, "description", p.description);
    if (!e) e = Texts(o, "tags", p.tags);
    if (!e) e = Text(o, "tlp", p.tlp);
    if (!e) e = Text(o, "created", ignored);
    if (!e) e = Text(o, "modified", ignored);
    if (!e) e = Text(o, "adversary", p.adversary);
    if (!e) e = Texts(o, "references", p.references);
    // Puts an earlier field error into the same result type as the indicator list, so the one
    // check below covers both.
    auto inds = e ? Result<RecordList>(e) : Records(o, "indicators");
    if (!inds.ok()) return inds.error();
    if (*inds) {
      for (const auto& i : **inds) {
        std::string value, type;
        Error bad = Text(i, "indicator", value);
        if (!bad) bad = Text(i, "type", type);
        if (bad) return bad;
        p.indicators.emplace_back(std::move(value), std::move(type));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The first `n` code points of UTF-8 text.
std::string FirstCodePoints(const std::string& s, size_t n, size_t& count) {
  // On return count holds the length of the whole text in code points, not just up to n, which is
  // how Summary learns whether it has to shorten. For "héllo" and n = 2 the third point starts at
  // byte 3, so the result is "hé" and count is 5.
  size_t i = 0;
  count = 0;
  size_t cut = s.size();
  while (i < s.size()) {
    if (count == n) cut = i;
    ++count;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0x68 is one byte, 0xc3 two, 0xe2 three. A
    // sequence broken off at the end can carry i past the text, but cut is only taken inside it,
    // so the substr stays in range.
    i += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  }
  return s.substr(0, count > n ? cut : s.size());
}

std::string Summary(const std::string& d) {
  size_t count = 0;
  // Called for the count alone; the returned text is dropped.
  FirstCodePoints(d, kSummaryMax, count);
  if (count <= kSummaryMax) return d;
  // The three dots count towards the limit: 200 code points pass unchanged, while 201 become the
  // first 197 and "...", again 200. Cutting by code point keeps a multi-byte character whole.
  return FirstCodePoints(d, kSummaryMax - 3, count) + "...";
}

// Builds Markdown: the description, then an adversary line and a bulleted reference list, each
// left out when the pulse has none.
std::string Report(const Pulse& p) {
  std::string r = p.description;
  if (!p.adversary.empty()) r += "\n\n**Adversary:** " + p.adversary;
  if (!p.references.empty()) {
    r += "\n\n**References:**\n";
    for (const auto& ref : p.references) r += "- " + ref + "\n";
  }
  return r;
}

// Type names are matched exactly, case included. A type not listed here, such as "FileHash-MD5",
// gives nothing, and IngestPulse counts it as skipped rather than as an error.
std::optional<Mapped> MapOTXIndicator(const std::string& value, const std::string& type) {
  Mapped m;
  m.props = {{"value", value}, {"source", kOTX}};
  if (type == "URL") {
    m.type = "nbi", m.label = "malware-distribution", m.props["indicator_type"] = "url";
  } else if (type == "IPv4") {
    m.type = "nbi", m.label = "c2-infrastructure", m.props["indicator_type"] = "ip";
  } else if (type == "domain") {
    m.type = "nbi", m.label = "c2-infrastructure", m.props["indicator_type"] = "domain";
  } else if (type == "FileHash-SHA256") {
    m.type = "hbi", m.label = "malware-sample", m.props["hash_type"] = "sha256";
  } else {
    return std::nullopt;
  }
  return m;
}

// Covers the two statuses PollOTX reports as an authentication failure.
std::string Reason(int status) {
  switch (status) {
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    default: return "";
  }
}

struct Counts {
  int64_t created = 0, skipped = 0, errors = 0;
};

// Works in three steps: save the insight, ingest the indicators, then link both to the adversary's
// cluster. The insight comes first because its ID is needed for the last step, and a failure there
// ends the pulse with one error and no indicators ingested.
Counts IngestPulse(const Context& ctx, const Sink& sink, const Uuid& tenant, const Pulse& p) {
  const data::Client& db = *sink.db;
  Counts c;
  const std::string tlp = p.tlp.empty() ? "white" : strings::Lower(p.tlp);
  // This text is the pulse's identity within the tenant: the look-up below matches on it to choose
  // between refresh and create. If its format changed, pulses stored earlier would no longer be
  // found and would get a second insight.
  const std::string source = "alienvault_otx (pulse " + p.id + ")";
  const std::string title = p.name.empty() ? "Untitled OTX Pulse" : p.name;
  const std::string tags = Join(p.tags);
  auto found = db.Insight()
                   .Query()
                   .Where({data::insight::Tenant.HasWith({data::tenant::ID(tenant)}), data::insight::Source.EQ(source)})
                   .First(ctx);
  std::shared_ptr<data::Insight> insight;
  if (found.ok()) {
    // A refresh overwrites title, report, summary, tags and TLP with the pulse's current ones.
    // Source and report type keep their values, and no audit entry is written.
    auto up = db.Insight()
                  .UpdateOneID((*found)->ID)
                  .SetTitle(title)
                  .SetReport(Report(p))
                  .SetSummary(Summary(p.description))
                  .SetTags(tags)
                  .SetTLP(tlp)
                  .Save(ctx);
    if (!up.ok()) {
      kvlog::Error("feeds: otx failed to update insight for pulse", {{"pulse", p.name}, {"error", up.error().Message()}});
      c.errors = 1;
      return c;
    }
    insight = *up;
  } else if (!data::IsNotFound(found.error())) {
    // Only a definite "not found" leads to a create. After any other failure the insight may well
    // exist, and creating one could double it.
    kvlog::Error("feeds: otx insight lookup failed", {{"pulse", p.name}, {"error", found.error().Message()}});
    c.errors = 1;
    return c;
  } else {
    auto made = db.Insight()
                    .Create()
                    .SetTitle(title)
                    .SetReport(Report(p))
                    .SetSummary(Summary(p.description))
                    .SetSource(source)
                    .SetTags(tags)
                    .SetReportType("apt")
                    .SetTLP(tlp)
                    .SetTenantID(tenant)
                    .Save(ctx);
    if (!made.ok()) {
      kvlog::Error("feeds: otx failed to create insight for pulse", {{"pulse", p.name}, {"error", made.error().Message()}});
      c.errors = 1;
      return c;
    }
    insight = *made;
    Error audit = db.AuditLog()
                      .Create()
                      .SetAction("create")
                      .SetResourceType("insight")
                      .SetResourceID(insight->ID)
                      .SetPayload("{}")
                      .SetLedgerTxID(0)
                      .SetTenantID(tenant)
                      .Exec(ctx);
    // The insight stands without its audit entry; the failure is logged and not added to the
    // pulse's errors.
    if (audit) {
      kvlog::Warn("feeds: otx audit log for insight failed", {{"insight", insight->ID.String()}, {"error", audit.Message()}});
    }
  }
  // Ingest tallies into a FeedResult, so a local one collects this pulse's numbers before they are
  // copied into Counts.
  FeedResult counts;
  std::vector<IngestedNode> batch;
  for (const auto& [value, type] : p.indicators) {
    auto m = MapOTXIndicator(value, type);
    if (!m) {
      ++counts.skipped;
      continue;
    }
    // Giving each indicator the adversary as its family makes LinkByMalwareFamily treat the pulse
    // as one group with one cluster.
    m->family = p.adversary;
    Ingest(ctx, sink, std::move(*m), tlp, tenant, counts, batch);
  }
  c.created = counts.ingested, c.skipped = counts.skipped, c.errors = counts.errors;
  // Without an adversary there is no cluster to name, and with an empty batch there is nothing to
  // join to it. The insight is saved by then either way.
  if (p.adversary.empty() || batch.empty()) return c;
  LinkCounts l = LinkByMalwareFamily(ctx, sink, batch, tenant);
  if (l.clusters + l.forms + l.leads_to > 0) {
    kvlog::Info("feeds: otx pulse linked to adversary cluster",
                {{"adversary", p.adversary}, {"clusters", std::to_string(l.clusters)},
                 {"forms", std::to_string(l.forms)}, {"leads_to", std::to_string(l.leads_to)}});
  }
  // LinkByMalwareFamily returns counts and no node, so the cluster is looked up again by name;
  // usually this finds the one it just used, and if it failed there this is a second try. The flag
  // is required by the signature and not read.
  bool created = false;
  auto cluster = FindOrCreateCluster(ctx, sink, p.adversary, tenant, created);
  // From here on failures leave the counts as they are, since the indicators themselves are
  // already stored.
  if (!cluster.ok()) return c;
  Error linked = db.Insight().UpdateOneID(insight->ID).AddNodeIDs({(*cluster)->ID}).Exec(ctx);
  if (linked) {
    kvlog::Error("feeds: otx failed to link insight to cluster",
                 {{"insight", insight->ID.String()}, {"cluster", (*cluster)->ID.String()}, {"error", linked.Message()}});
  }
  return c;
}

// The window start: the last poll, else a day ago; UTC without a zone.
std::string WindowStart(const Time& last_poll) {
  Time t = last_poll.IsZero() ? Time::Now().Add(-24LL * 3600 * 1000000000LL) : last_poll;
  // Dropping the fraction moves the start back, never forward: a last poll at 08:30:00.7 asks from
  // 08:30:00. The windows overlap slightly instead of leaving a gap, and a pulse seen twice is
  // refreshed through its source text.
  std::string text = Time::FromUnix(t.Unix()).UTC().RFC3339();  // 2025-03-01T08:30:00Z
  // UTC makes the text end in Z, and with that removed the query carries 2025-03-01T08:30:00.
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text;
}

}  // namespace

// A poll that fails as a whole returns errors = 1 and a message, which LogStatus files as "error".
// Failures of single pulses or indicators only raise the error count and end up as "partial".
FeedResult Poller::PollOTX(const Context& ctx, const std::string& key, const Time& last_poll, const Uuid& tenant) {
  const auto start = Clock::now();
  FeedResult r;
  r.feed = kOTX;
  net::Request req;
  // The window start is escaped because its colons go into a query string.
  req.url = fmt::format("{}/api/v1/pulses/subscribed?modified_since={}&limit={}", EndpointsOf(s_).otx,
                        Escape(WindowStart(last_poll), true), kOTXPageLimit);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  req.headers.emplace_back("X-OTX-API-KEY", key);
  auto a = Fetch(ctx, *s_.http, std::move(req), kOTXAnswerCap);
  if (!a.ok()) {
    r.errors = 1;
    r.error_message = "request failed: " + a.error().Message();
    // The comma operator stores the duration before r is copied out, so failed polls report their
    // time as well.
    return r.duration = Since(start), r;
  }
  if (a->status == 401 || a->status == 403) {
    kvlog::Error("feeds: otx auth failed -- check API key");
    r.errors = 1;
    r.error_message = fmt::format("auth failed ({} {}) \u2014 check API key", a->status, Reason(a->status));
    return r.duration = Since(start), r;
  }
  auto pulses = DecodePulses(a->body);
  if (!pulses.ok()) {
    r.errors = 1;
    r.error_message = "response parse failed: " + pulses.error().Message();
    return r.duration = Since(start), r;
  }
  const Sink sink = SinkOf();
  for (const Pulse& p : *pulses) {
    // A pulse that fails adds its error to the total, and the loop goes on with the next one.
    Counts c = IngestPulse(ctx, sink, tenant, p);
    r.ingested += c.created, r.skipped += c.skipped, r.errors += c.errors;
  }
  kvlog::Info("feeds: otx complete", {{"pulses", std::to_string(pulses->size())},
                                      {"ingested", std::to_string(r.ingested)},
                                      {"skipped", std::to_string(r.skipped)},
                                      {"errors", std::to_string(r.errors)}});
  // Measured after the ingestion, so it covers the graph writes as well as the request.
  r.duration = Since(start);
  return r;
}

}  // namespace nq::feeds
