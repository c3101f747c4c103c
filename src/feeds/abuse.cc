// The three abuse feeds: ThreatFox (indicators of the last day), URLhaus
// (recent distribution URLs) and MalwareBazaar (recent samples).
#include "feeds/answer.h"
#include "feeds/poller.h"

#include "core/kvlog.h"
#include "core/services.h"

#include <fmt/format.h>

namespace nq::feeds {

using namespace detail;

namespace {

// What sets one feed's request apart from the others. The path is appended to the configured base,
// and an empty content type means that no such header is sent.
struct AbuseFeed {
  const char* name;
  std::string method, path, body, content_type;
};

// The shared steps of the three abuse feeds up to a decoded answer; a failure
// fills `r` and answers nothing.
std::optional<nlohmann::json> FetchAbuse(const Context& ctx, const net::HttpClient& http, const std::string& base,
                                         const AbuseFeed& f, const std::string& key, FeedResult& r) {
  net::Request req;
  req.method = f.method;
  req.url = base + f.path;
  req.body = f.body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  if (!f.content_type.empty()) req.headers.emplace_back("Content-Type", f.content_type);
  // Without a key the request still goes out, just without the header.
  if (!key.empty()) req.headers.emplace_back("Auth-Key", key);
  // An answer beyond the cap comes back cut, not as an error, so it normally fails later as
  // unparsable JSON.
  auto a = Fetch(ctx, http, std::move(req), kAbuseAnswerCap);
  // Request and parse failures are logged here for ThreatFox only; for the other two feeds they
  // are visible just in `r`. The 401 case is logged for all three.
  const bool threatfox = std::string_view(f.name) == kThreatFox;
  if (!a.ok()) {
    if (threatfox) kvlog::Error("feeds: threatfox request failed", {{"error", a.error().Message()}});
    r.errors = 1;
    r.error_message = "request failed: " + a.error().Message();
    return std::nullopt;
  }
  // Tested before decoding, so that a refused key is reported as such and not as a parse failure
  // of whatever body came with it.
  if (a->status == 401) {
    kvlog::Error(fmt::format("feeds: {} auth failed -- check Auth-Key", f.name));
    r.errors = 1;
    r.error_message = "auth failed (401) \u2014 check Auth-Key";
    return std::nullopt;
  }
  auto j = DecodeObject(a->body);
  if (!j.ok()) {
    if (threatfox) kvlog::Error("feeds: threatfox parse failed", {{"error", j.error().Message()}});
    r.errors = 1;
    r.error_message = "response parse failed: " + j.error().Message();
    return std::nullopt;
  }
  return *j;
}

// Sets the error count to 1 instead of adding to it: this runs before any record is ingested, so
// there is nothing counted yet.
void ParseFailed(FeedResult& r, const char* feed, const Error& e) {
  if (std::string_view(feed) == kThreatFox) kvlog::Error("feeds: threatfox parse failed", {{"error", e.Message()}});
  r.errors = 1;
  r.error_message = "response parse failed: " + e.Message();
}

void Complete(const char* feed, const FeedResult& r) {
  kvlog::Info(fmt::format("feeds: {} complete", feed), {{"ingested", std::to_string(r.ingested)},
                                                        {"skipped", std::to_string(r.skipped)},
                                                        {"errors", std::to_string(r.errors)}});
}

// The record of a ThreatFox indicator, or nothing for a kind not taken.
std::optional<Mapped> MapThreatFoxIOC(const std::string& ioc_type, const std::string& ioc, const std::string& family,
                                      const std::vector<std::string>& tags) {
  Mapped m;
  m.props = nlohmann::json::object();
  std::string value = ioc;
  // A prefix test, so every type that begins with "ip" lands here; the other kinds must match
  // exactly.
  if (ioc_type.starts_with("ip")) {
    m.type = "nbi", m.label = "c2-infrastructure";
    // Drops the port, so "host:443" is stored as "host" and the same host on two ports gives one
    // value. A colon in first place is left alone, as cutting there would leave nothing.
    if (size_t colon = ioc.find(':'); colon != std::string::npos && colon != 0) value = ioc.substr(0, colon);
    m.props["indicator_type"] = "ip";
  } else if (ioc_type == "domain") {
    m.type = "nbi", m.label = "c2-infrastructure";
    m.props["indicator_type"] = "domain";
  } else if (ioc_type == "url") {
    m.type = "nbi", m.label = "malware-distribution";
    m.props["indicator_type"] = "url";
  } else if (ioc_type == "md5_hash") {
    m.type = "hbi", m.label = "malware-sample";
    m.props["hash_type"] = "md5";
  } else if (ioc_type == "sha256_hash") {
    m.type = "hbi", m.label = "malware-sample";
    m.props["hash_type"] = "sha256";
  } else {
    // The caller counts this as skipped, not as an error.
    return std::nullopt;
  }
  m.props["value"] = value;
  m.props["source"] = kThreatFox;
  if (!family.empty()) m.props["malware_family"] = family;
  if (!tags.empty()) m.props["tags"] = Join(tags);
  // Kept outside the properties as well, because Ingest uses it to decide whether the node takes
  // part in linking.
  m.family = family;
  return m;
}

}  // namespace

// Works in two passes: the whole answer is decoded into `recs` first, and only then is anything
// ingested. One malformed record therefore rejects the entire answer and leaves no half-imported
// feed behind.
FeedResult Poller::PollThreatFox(const Context& ctx, const std::string& key, const Uuid& tenant) {
  const auto start = Clock::now();
  FeedResult r;
  r.feed = kThreatFox;
  const AbuseFeed f{kThreatFox, "POST", "/api/v1/", R"({"query":"get_iocs","days":1})", "application/json"};
  auto j = FetchAbuse(ctx, *s_.http, EndpointsOf(s_).threatfox, f, key, r);
  // The comma operator runs left to right, so the duration is set before `r` is copied out.
  // FetchAbuse has already filled in the error.
  if (!j) return r.duration = Since(start), r;
  struct Rec {
    std::string ioc_type, ioc, malware, printable;
    std::vector<std::string> tags;
  };
  std::string status;
  Error e = Text(*j, "query_status", status);
  // An error in the status is carried over into `data`, so that one check after the loop covers
  // both.
  auto data = e ? Result<std::optional<std::vector<nlohmann::json>>>(e) : Records(*j, "data");
  std::vector<Rec> recs;
  if (data.ok() && *data) {
    for (const auto& o : **data) {
      Rec rec;
      // Each read runs only if the ones before it succeeded, so `bad` keeps the first error.
      // Missing or null fields pass and leave their strings empty.
      Error bad = Text(o, "ioc_type", rec.ioc_type);
      if (!bad) bad = Text(o, "ioc", rec.ioc);
      if (!bad) bad = Text(o, "malware", rec.malware);
      if (!bad) bad = Text(o, "malware_printable", rec.printable);
      if (!bad) bad = Texts(o, "tags", rec.tags);
      // Checked for its type only; the value is not kept.
      if (!bad) bad = Integer(o, "confidence_level");
      if (bad) {
        // This replaces the list the loop is walking, so the break has to follow at once and `o`
        // must not be used again.
        data = bad;
        break;
      }
      recs.push_back(std::move(rec));
    }
  }
  if (!data.ok()) return ParseFailed(r, kThreatFox, data.error()), r.duration = Since(start), r;
  // Comes after the decoding check, so a malformed list is an error whatever the status says. A
  // status other than "ok", or no list, ends the poll with zero counts and no error.
  if (status != "ok" || !*data) return r.duration = Since(start), r;
  const Sink sink = SinkOf();
  std::vector<IngestedNode> batch;
  for (const Rec& rec : recs) {
    // The printable name is preferred as the family, with the plain `malware` value as fallback;
    // it becomes both a property and the key for linking.
    auto m = MapThreatFoxIOC(rec.ioc_type, rec.ioc, rec.printable.empty() ? rec.malware : rec.printable, rec.tags);
    if (!m) {
      ++r.skipped;
      continue;
    }
    Ingest(ctx, sink, std::move(*m), "white", tenant, r, batch);
  }
  // Linking waits until all records are in, so it sees the whole batch at once. The batch holds
  // only nodes that Ingest reported as new and that have a family; a poll that brings none skips
  // it.
  if (!batch.empty()) {
    LinkCounts c = LinkByMalwareFamily(ctx, sink, batch, tenant);
    kvlog::Info("feeds: threatfox linked", {{"clusters", std::to_string(c.clusters)},
                                            {"forms", std::to_string(c.forms)},
                                            {"leads_to", std::to_string(c.leads_to)}});
  }
  Complete(kThreatFox, r);
  r.duration = Since(start);
  return r;
}

// Follows the same decode-then-ingest order as PollThreatFox, but reads no status field: a missing
// or null "urls" gives an empty, completed poll.
FeedResult Poller::PollURLhaus(const Context& ctx, const std::string& key, const Uuid& tenant) {
  const auto start = Clock::now();
  FeedResult r;
  r.feed = kURLhaus;
  const AbuseFeed f{kURLhaus, "GET", "/v1/urls/recent/", "", ""};
  auto j = FetchAbuse(ctx, *s_.http, EndpointsOf(s_).urlhaus, f, key, r);
  if (!j) return r.duration = Since(start), r;
  auto urls = Records(*j, "urls");
  std::vector<Mapped> mapped;
  if (urls.ok() && *urls) {
    for (const auto& o : **urls) {
      std::string url, threat;
      std::vector<std::string> tags;
      Error bad = Text(o, "url", url);
      if (!bad) bad = Text(o, "threat", threat);
      if (!bad) bad = Texts(o, "tags", tags);
      if (bad) {
        urls = bad;
        break;
      }
      // Continues instead of breaking, so records beyond the limit are still checked and a
      // malformed one among them rejects the answer.
      if (mapped.size() >= static_cast<size_t>(kURLhausMaxEntries)) continue;
      // The threat text takes the place of the family. If it is empty, the record is ingested but
      // never joins the batch for linking.
      Mapped m{"nbi", "malware-distribution", {{"value", url}, {"indicator_type", "url"}, {"source", kURLhaus}}, threat};
      if (!threat.empty()) m.props["threat"] = threat;
      if (!tags.empty()) m.props["tags"] = Join(tags);
      mapped.push_back(std::move(m));
    }
  }
  if (!urls.ok()) return ParseFailed(r, kURLhaus, urls.error()), r.duration = Since(start), r;
  const Sink sink = SinkOf();
  std::vector<IngestedNode> batch;
  for (Mapped& m : mapped) Ingest(ctx, sink, std::move(m), "white", tenant, r, batch);
  if (!batch.empty()) {
    LinkCounts c = LinkByMalwareFamily(ctx, sink, batch, tenant);
    kvlog::Info("feeds: urlhaus linked", {{"clusters", std::to_string(c.clusters)}, {"forms", std::to_string(c.forms)}});
  }
  Complete(kURLhaus, r);
  r.duration = Since(start);
  return r;
}

// The query travels as a form body, unlike ThreatFox's JSON. Decoding again finishes before the
// first record is stored.
FeedResult Poller::PollMalwareBazaar(const Context& ctx, const std::string& key, const Uuid& tenant) {
  const auto start = Clock::now();
  FeedResult r;
  r.feed = kMalwareBazaar;
  const AbuseFeed f{kMalwareBazaar, "POST", "/api/v1/", "query=get_recent&selector=time",
                    "application/x-www-form-urlencoded"};
  auto j = FetchAbuse(ctx, *s_.http, EndpointsOf(s_).malwarebazaar, f, key, r);
  if (!j) return r.duration = Since(start), r;
  std::string status;
  Error e = Text(*j, "query_status", status);
  auto data = e ? Result<std::optional<std::vector<nlohmann::json>>>(e) : Records(*j, "data");
  std::vector<Mapped> mapped;
  if (data.ok() && *data) {
    for (const auto& o : **data) {
      std::string sha256, md5, signature, file_name, file_type;
      std::vector<std::string> tags;
      Error bad = Text(o, "sha256_hash", sha256);
      // Checked for its type but not stored; the SHA-256 alone identifies the sample.
      if (!bad) bad = Text(o, "md5_hash", md5);
      if (!bad) bad = Text(o, "signature", signature);
      if (!bad) bad = Texts(o, "tags", tags);
      if (!bad) bad = Text(o, "file_name", file_name);
      if (!bad) bad = Text(o, "file_type", file_type);
      if (bad) {
        // As in PollThreatFox, the assignment ends the life of the list being walked, hence the
        // immediate break.
        data = bad;
        break;
      }
      Mapped m{"hbi", "malware-sample", {{"value", sha256}, {"hash_type", "sha256"}, {"source", kMalwareBazaar}},
               signature};
      // The signature serves as malware family, both as a property and for linking. Empty optional
      // fields are left out of the properties altogether.
      if (!signature.empty()) m.props["malware_family"] = signature;
      if (!file_name.empty()) m.props["file_name"] = file_name;
      if (!file_type.empty()) m.props["file_type"] = file_type;
      if (!tags.empty()) m.props["tags"] = Join(tags);
      mapped.push_back(std::move(m));
    }
  }
  if (!data.ok()) return ParseFailed(r, kMalwareBazaar, data.error()), r.duration = Since(start), r;
  // No list means nothing to do: zero counts, no error and no completion line in the log.
  if (!*data) return r.duration = Since(start), r;
  const Sink sink = SinkOf();
  std::vector<IngestedNode> batch;
  for (Mapped& m : mapped) Ingest(ctx, sink, std::move(m), "white", tenant, r, batch);
  if (!batch.empty()) {
    LinkCounts c = LinkByMalwareFamily(ctx, sink, batch, tenant);
    kvlog::Info("feeds: malwarebazaar linked",
                {{"clusters", std::to_string(c.clusters)}, {"forms", std::to_string(c.forms)}});
  }
  Complete(kMalwareBazaar, r);
  r.duration = Since(start);
  return r;
}

}  // namespace nq::feeds
