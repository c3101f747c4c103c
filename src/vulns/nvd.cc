/*
 * Fetches CVE data from the NVD API and the modified feed and turns each JSON vulnerability into a
 * Record. API calls go through GetAPI, which first waits its turn in Throttle; FetchModifiedSince
 * pages through it by time window and FetchByID asks for a single id. The feed may arrive
 * compressed and then passes through Gunzip. Both routes decode with DocumentReader, whose stream
 * callback calls ToRecord as each vulnerability completes. A response's records are handed out
 * only after the whole document has proved complete.
 */
#include "vulns/nvd.h"

#include "core/form.h"
#include "core/jsonwrite.h"
#include "core/strings.h"

#include "inventory/outbound.h"
#include "inventory/wait.h"
#include "vulns/json_stream.h"

#include <fmt/format.h>
#include <zlib.h>

#include <functional>
#include <set>

namespace nq::vulnfeed {
namespace {

using nlohmann::json;
using strings::Lower;
using strings::Trim;
using strings::Upper;

// Yields a shared null for a missing key or a non-object, so lookups can be chained without checks
// between them. The reference points into o, which must outlive it.
const json& Member(const json& o, const char* key) {
  static const json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

std::string RateLimited(const std::string& status) {
  return fmt::format(
      "NVD API {} — rate limited. Without an API key the limit is 5 requests/30s; request a free key at {}{}", status,
      kNVDSite, "/developers/request-an-api-key");
}

// The text carries no zone, hence the conversion to UTC first. Nanoseconds are cut, not rounded,
// to milliseconds: 5999999 becomes ".005".
std::string APITime(const Time& t) {
  auto c = t.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, t.Nanosecond() / 1000000);
}

// Inflates a gzip stream chunk by chunk into `out`, cut at the cap.
class Gunzip {
 public:
  // Adding 16 to the window bits makes zlib accept the gzip format alone, so plain text fails at
  // its header. FetchModifiedFeed relies on this.
  Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() { inflateEnd(&z_); }
  // The zlib state belongs to one owner; a copy would end the same state twice.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  // False once the stream is broken (see error), past the cap (cut), or
  // `out` refused a piece; then later input is ignored.
  bool Feed(std::string_view in, const std::function<bool(std::string_view)>& out) {
    if (!ok_ || cut_ || refused_) return false;
    if (done_) return true;
    // zlib's next_in is not const, but inflate only reads through it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[65536];
    while (z_.avail_in > 0 && !done_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR means that no progress was possible, not that the data is bad. The loop leaves
      // on it below and the next chunk carries on.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        // A failure before any output was counted is reported as a header fault, a later one as
        // corrupt data.
        header_ = decoded_ == 0;
        error_ = header_ ? "gzip: invalid header" : "flate: corrupt input";
        ok_ = false;
        return false;
      }
      size_t n = sizeof buf - z_.avail_out;
      // The piece that crosses the cap is passed on up to the cap: with 100 bytes left, a full
      // buffer gives its first 100. Output of exactly the cap's size is not a cut.
      if (decoded_ + n > kMaxNVDBytes) {
        out(std::string_view(buf, kMaxNVDBytes - decoded_));
        decoded_ = kMaxNVDBytes;
        cut_ = true;
        return false;
      }
      decoded_ += n;
      if (n > 0 && !out(std::string_view(buf, n))) {
        refused_ = true;
        return false;
      }
      // Set only after the last piece was passed on. The trailer has been checked by then, so
      // done() tells a whole stream from one that merely stopped.
      if (rc == Z_STREAM_END) done_ = true;
      if (rc == Z_BUF_ERROR) break;
    }
    return true;
  }
  bool done() const { return done_; }
  bool cut() const { return cut_; }
  bool header_error() const { return header_; }
  const std::string& error() const { return error_; }

 private:
  z_stream z_{};
  size_t decoded_ = 0;
  bool ok_ = false, done_ = false, cut_ = false, header_ = false, refused_ = false;
  std::string error_;
};

// The records of an NVD document read as it arrives: one vulnerability is
// held as JSON at a time, then kept as its record.
class DocumentReader {
 public:
  DocumentReader()
      : stream_("vulnerabilities", [this](json&& v) {
          const json& cve = Member(v, "cve");
          if (!inventory::TextOf(cve, "id").empty()) records_.push_back(ToRecord(cve));
        }) {}
  bool Write(std::string_view chunk) { return stream_.Write(chunk); }
  bool Finish() { return stream_.Finish(); }
  const std::string& error() const { return stream_.error(); }
  // A missing or non-integer member reads as 0, which FetchModifiedSince takes as the end of
  // paging.
  int64_t Top(const char* key) const {
    const json& v = stream_.Top(key);
    return v.is_number_integer() ? v.get<int64_t>() : 0;
  }
  // Moves the records out, so it is meant to be called once, after Finish has succeeded.
  std::vector<Record> TakeRecords() { return std::move(records_); }

 private:
  std::vector<Record> records_;
  ElementStream stream_;
};

// Picks the metric: the first non-empty list; in it the first "Primary".
const json* PickCVSS(const json& metrics) {
  // The order of the keys is the preference: a version 3.1 list with any entry wins over a
  // "Primary" metric of an older version. The pointer returned leads into metrics.
  for (const char* k : {"cvssMetricV31", "cvssMetricV30", "cvssMetricV2"}) {
    const json& list = Member(metrics, k);
    if (!list.is_array() || list.empty()) continue;
    for (const json& m : list) {
      if (strings::EqualFold(inventory::TextOf(m, "type"), "Primary")) return &m;
    }
    // No entry is "Primary", so the first one stands in.
    return &list.front();
  }
  return nullptr;
}

// Going through whole Unix seconds drops the fraction: 03:04:05.678 becomes 03:04:05.
std::string RFC3339Seconds(const Time& t) { return Time::FromUnix(t.UTC().Unix()).RFC3339(); }

}  // namespace

// Writes only what is known: blank texts and zero times are left out instead of stored as empty
// values. The KEV marks appear only when true, so a record the catalog does not list has no such
// keys, rather than false ones.
json Record::NodeProperties() const {
  json p{{"cve_id", CVEID}};
  for (auto [k, v] : {std::pair{"title", &Title}, std::pair{"description", &Description},
                      std::pair{"severity", &Severity}, std::pair{"cvss_score", &CVSSScore},
                      std::pair{"cvss_vector", &CVSSVector}, std::pair{"cwe", &CWE}, std::pair{"url", &URL}}) {
    std::string t(Trim(*v));
    if (!t.empty()) p[k] = std::move(t);
  }
  if (!Published.IsZero()) p["disclosed"] = RFC3339Seconds(Published);
  if (KEVListed) {
    p["kev_listed"] = true;
    p["exploited_in_wild"] = true;
    if (!KEVDateAdded.IsZero()) p["kev_date_added"] = RFC3339Seconds(KEVDateAdded);
    if (RansomwareLinked) p["ransomware_campaign_use"] = true;
    if (!KEVRequiredAction.empty()) p["required_action"] = KEVRequiredAction;
  }
  return p;
}

std::string GoTimeText(const Time& t) {
  const Time u = t.UTC();
  auto c = u.ToCivil();
  std::string frac;
  if (u.Nanosecond() != 0) {
    // The fraction is not zero here, so trimming stops at a digit before it reaches the point:
    // 500000000 becomes ".5".
    frac = fmt::format(".{:09d}", u.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, frac);
}

// Gives the text up to the first ". " when that falls within limit, without the full stop: "Flaw
// in X. It allows" gives "Flaw in X". A full stop inside "1.2" does not count, as no space
// follows. Otherwise a text that fits is returned whole, and a longer one is cut back to its last
// space and given an ellipsis, which comes on top of limit.
std::string FirstSentence(std::string_view text, size_t limit) {
  std::string s(text);
  for (char& ch : s) {
    if (ch == '\n') ch = ' ';
  }
  // Line breaks became spaces first, so a sentence that ends at a line break is found too.
  s = std::string(Trim(s));
  size_t dot = s.find(". ");
  if (dot != std::string::npos && dot > 0 && dot < limit) return s.substr(0, dot);
  if (s.size() <= limit) return s;
  std::string_view head = std::string_view(s).substr(0, limit);
  size_t space = head.rfind(' ');
  std::string cut(space == std::string_view::npos ? head : head.substr(0, space));
  return std::string(Trim(cut)) + "\u2026";
}

Time ParseNVDTime(std::string_view raw) {
  std::string_view s = Trim(raw);
  // Nineteen characters are the length of "2024-01-02T03:04:05"; a bare date is refused. The
  // length test also makes s[10] valid.
  if (s.size() < 19 || s[10] != 'T') return Time();
  auto t = Time::ParseFlexible(s);
  return t.ok() ? t->UTC() : Time();
}

// Anything outside the five known words, empty text included, becomes "unknown", so a record's
// severity is one of six values.
std::string NormaliseSeverity(std::string_view s) {
  std::string v = Lower(Trim(s));
  for (const char* ok : {"low", "medium", "high", "critical", "none"}) {
    if (v == ok) return v;
  }
  return "unknown";
}

// Expects an object with an id; DocumentReader and RecordsOf check that first. Other parts may be
// missing or of the wrong type and then leave their fields empty or unknown.
Record ToRecord(const json& cve) {
  Record r;
  const std::string id = inventory::TextOf(cve, "id");
  r.CVEID = Upper(id);
  r.URL = std::string(kNVDSite) + "/vuln/detail/" + id;
  r.Published = ParseNVDTime(inventory::TextOf(cve, "published"));
  r.LastModified = ParseNVDTime(inventory::TextOf(cve, "lastModified"));
  const json& descs = Member(cve, "descriptions");
  if (descs.is_array()) {
    for (const json& d : descs) {
      // The first English description is taken, even if its text is empty.
      if (strings::EqualFold(inventory::TextOf(d, "lang"), "en")) {
        r.Description = inventory::TextOf(d, "value");
        break;
      }
    }
  }
  if (!r.Description.empty()) r.Title = FirstSentence(r.Description, 120);
  if (const json* m = PickCVSS(Member(cve, "metrics"))) {
    const json& data = Member(*m, "cvssData");
    const json& score = Member(data, "baseScore");
    // A zero or missing score leaves the text empty, and NodeProperties then omits it.
    if (score.is_number() && score.get<double>() > 0) {
      jsonwrite::AppendFloat(r.CVSSScore, score.get<double>());
    }
    r.CVSSVector = inventory::TextOf(data, "vectorString");
    std::string sev = inventory::TextOf(data, "baseSeverity");
    // Some metrics carry the severity beside cvssData instead of inside it, as NVD does for CVSS
    // version 2.
    if (sev.empty()) sev = inventory::TextOf(*m, "baseSeverity");
    r.Severity = NormaliseSeverity(sev);
  } else {
    r.Severity = "unknown";
  }
  std::set<std::string> seen;
  const json& weaknesses = Member(cve, "weaknesses");
  if (weaknesses.is_array()) {
    for (const json& w : weaknesses) {
      const json& ds = Member(w, "description");
      if (!ds.is_array()) continue;
      for (const json& d : ds) {
        std::string v = inventory::TextOf(d, "value");
        // Only texts that start with "CWE-" count, so "NVD-CWE-noinfo" is passed over, and repeats
        // are dropped: CWE-79, CWE-79, CWE-89 gives "CWE-79,CWE-89" in order of first appearance.
        if (v.rfind("CWE-", 0) != 0 || !seen.insert(v).second) continue;
        if (!r.CWE.empty()) r.CWE += ",";
        r.CWE += v;
      }
    }
  }
  const json& configs = Member(cve, "configurations");
  if (configs.is_array()) {
    for (const json& c : configs) {
      const json& nodes = Member(c, "nodes");
      if (!nodes.is_array()) continue;
      for (const json& n : nodes) {
        const json& negate = Member(n, "negate");
        // The criteria of a negated node describe what must not be present, so they cannot be read
        // as affected products.
        if (negate.is_boolean() && negate.get<bool>()) continue;
        const json& matches = Member(n, "cpeMatch");
        if (!matches.is_array()) continue;
        for (const json& m : matches) {
          CPEMatch cm;
          cm.Criteria = inventory::TextOf(m, "criteria");
          const json& vul = Member(m, "vulnerable");
          // Anything but a literal true counts as not vulnerable. Such criteria are still kept in
          // the record, and the matcher skips them by this flag.
          cm.Vulnerable = vul.is_boolean() && vul.get<bool>();
          cm.VersionStartIncluding = inventory::TextOf(m, "versionStartIncluding");
          cm.VersionStartExcluding = inventory::TextOf(m, "versionStartExcluding");
          cm.VersionEndIncluding = inventory::TextOf(m, "versionEndIncluding");
          cm.VersionEndExcluding = inventory::TextOf(m, "versionEndExcluding");
          r.CPEMatches.push_back(std::move(cm));
        }
      }
    }
  }
  return r;
}

// The counterpart of DocumentReader for a document already parsed, with the same rule that an
// entry without an id is skipped.
std::vector<Record> RecordsOf(const json& doc) {
  std::vector<Record> out;
  const json& vulns = Member(doc, "vulnerabilities");
  if (!vulns.is_array()) return out;
  for (const json& v : vulns) {
    const json& cve = Member(v, "cve");
    if (inventory::TextOf(cve, "id").empty()) continue;
    out.push_back(ToRecord(cve));
  }
  return out;
}

Error NVDClient::Throttle(const Context& ctx) {
  if (NoRateLimit) return Error();
  std::chrono::steady_clock::duration wait{0};
  {
    // The lock covers only the booking of a time slot; the sleep comes after it, so waiting
    // callers do not block others from booking.
    MutexLock lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (called_) {
      std::chrono::steady_clock::duration pause = PauseOverride.count() > 0 ? std::chrono::steady_clock::duration(PauseOverride)
                                                  : !APIKey.empty()         ? std::chrono::milliseconds(700)
                                                                            : std::chrono::milliseconds(6000);
      // last_call_ may lie in the future, which makes elapsed negative and the wait longer. With a
      // pause of 6 s and calls at 0, 1 and 2 s, the second waits 5 s and starts at 6, the third
      // waits 10 s and starts at 12.
      const auto elapsed = now - last_call_;
      if (elapsed < pause) wait = pause - elapsed;
    }
    called_ = true;
    // Stores the moment this call will start, not the present one, so that the next caller queues
    // behind it. The slot stays taken even if the sleep is cancelled.
    last_call_ = now + wait;
  }
  if (wait.count() > 0) return inventory::SleepFor(ctx, wait);
  return ctx.Err();
}

Result<std::vector<Record>> NVDClient::GetAPI(const Context& ctx,
                                               const std::vector<std::pair<std::string, std::string>>& params,
                                               int64_t* results_per_page, int64_t* total) {
  if (Error e = Throttle(ctx)) return e;
  net::Request r;
  r.url = (APIBase.empty() ? std::string("https://services.nvd.nist.gov") + kAPIPath : APIBase) + "?" +
          url::EncodeFormSorted(params);
  r.headers = {{"Accept", "application/json"}};
  if (!APIKey.empty()) r.headers.emplace_back("apiKey", APIKey);
  r.timeout = Timeout;
  // The body is decoded as it arrives, never held whole.
  DocumentReader doc;
  auto a = inventory::FetchStreamed(ctx, *HTTP, std::move(r), kMaxNVDBytes,
                                    [&](std::string_view chunk) { return doc.Write(chunk); });
  if (!a.ok()) return Wrap(WithKind(ErrorKind::kUnavailable, a.error()), "NVD API request: ");
  const int status = a->status;
  if (status == 200) {
    // The JSON is judged only for status 200; the body of any other answer plays no part in the
    // error. Finish is asked only when the body was not cut, and a cut body is refused below, so a
    // partial page is never returned as a full one.
    if (!doc.error().empty() || (!a->cut && !doc.Finish())) {
      return NewError(ErrorKind::kUnavailable, "decoding NVD API response: " + doc.error());
    }
    if (a->cut) return NewError(ErrorKind::kUnavailable, "decoding NVD API response: unexpected EOF");
    // Both outputs are optional; FetchByID passes null for them.
    if (results_per_page) *results_per_page = doc.Top("resultsPerPage");
    if (total) *total = doc.Top("totalResults");
    return doc.TakeRecords();
  }
  const std::string line = inventory::StatusLine(status);
  // Status 403 is read as a rate limit just like 429, so both get the advice about a key.
  if (status == 403 || status == 429) return NewError(ErrorKind::kUnavailable, RateLimited(line));
  return Errorf(ErrorKind::kUnavailable, "NVD API: {}", line);
}

std::pair<std::vector<Record>, Error> NVDClient::FetchModifiedSince(const Context& ctx, Time since, Time until) {
  std::vector<Record> out;
  if (until.IsZero()) until = Time::Now().UTC();
  // Equal times are refused as well, so the loop below runs at least once.
  if (!(since < until)) {
    return {out, Errorf(ErrorKind::kInvalidInput, "since ({}) must be before until ({})", GoTimeText(since),
                        GoTimeText(until))};
  }
  // 120 days in nanoseconds. A span of 300 days is asked for as days 0 to 120, 120 to 240 and 240
  // to 300; each window starts where the last ended, leaving no gap.
  constexpr int64_t kWindow = int64_t{120} * 86400 * 1000000000;
  for (Time start = since; start < until;) {
    Time end = start.Add(kWindow);
    if (until < end) end = until;
    int64_t index = 0;
    while (true) {
      int64_t per_page = 0, total = 0;
      auto page = GetAPI(ctx,
                         {{"lastModStartDate", APITime(start)},
                          {"lastModEndDate", APITime(end)},
                          {"resultsPerPage", "2000"},
                          {"startIndex", std::to_string(index)}},
                         &per_page, &total);
      // Records of earlier pages are returned along with the error, so a caller must check the
      // error before taking the list as complete.
      if (!page.ok()) return {out, page.error()};
      for (auto& rec : *page) out.push_back(std::move(rec));
      // Advances by the page size the server reports, not the 2000 asked for, so a smaller page
      // skips nothing. With 4500 results in pages of 2000 the requests start at 0, 2000 and 4000.
      // A size of 0 must end the loop, or it would repeat the same request.
      index += per_page;
      if (per_page == 0 || index >= total) break;
    }
    start = end;
  }
  return {out, Error()};
}

Result<std::vector<Record>> NVDClient::FetchModifiedFeed(const Context& ctx) {
  const std::string address = FeedURL.empty() ? std::string(kNVDSite) + kFeedPath : FeedURL;
  const bool gz_by_name = address.size() >= 3 && address.compare(address.size() - 3, 3, ".gz") == 0;
  net::Request r;
  r.url = address;
  r.timeout = Timeout;
  // Decoded as it arrives, never held whole. Whether a body from an address
  // without ".gz" is compressed is told by its Content-Type, known only at
  // the end: until then it is read both as text and as gzip, and each
  // refuses the other's bytes at the first of them.
  DocumentReader plain, inflated;
  Gunzip gz;
  const std::function<bool(std::string_view)> to_inflated = [&](std::string_view piece) {
    return inflated.Write(piece);
  };
  auto a = inventory::FetchStreamed(ctx, *HTTP, std::move(r), kMaxNVDBytes, [&](std::string_view chunk) {
    const bool gz_going = gz.Feed(chunk, to_inflated);
    if (!gz_by_name) plain.Write(chunk);
    // With a ".gz" address the download goes on only while inflating works. Otherwise gz is bound
    // to refuse plain text, and plain to refuse gzip, so neither refusal may stop it; only the cap
    // does.
    return !gz.cut() && (!gz_by_name || gz_going);
  });
  if (!a.ok()) return Wrap(WithKind(ErrorKind::kUnavailable, a.error()), "fetching NVD feed: ");
  if (a->status != 200) {
    return Errorf(ErrorKind::kUnavailable, "NVD feed {}: {}", address, inventory::StatusLine(a->status));
  }
  const bool gzip = gz_by_name || inventory::HeaderOf(a->headers, "Content-Type") == "application/gzip";
  DocumentReader& doc = gzip ? inflated : plain;
  if (gzip) {
    // Looked at only when the body counts as gzip, since for plain text a header error is
    // expected.
    if (gz.header_error()) return Errorf(ErrorKind::kUnavailable, "decompressing NVD feed: {}", gz.error());
    if (!gz.error().empty()) return Errorf(ErrorKind::kUnavailable, "decoding NVD feed: {}", gz.error());
  }
  // Comes before the test for a cut: when the JSON was refused, inflating stopped too and gz is
  // not done, and the refusal is the real reason.
  if (!doc.error().empty()) return NewError(ErrorKind::kUnavailable, "decoding NVD feed: " + doc.error());
  // A gzip stream that never reached its end is refused even if the JSON seems whole.
  if (a->cut || (gzip && (gz.cut() || !gz.done()))) {
    return NewError(ErrorKind::kUnavailable, "decoding NVD feed: unexpected EOF");
  }
  if (!doc.Finish()) return NewError(ErrorKind::kUnavailable, "decoding NVD feed: " + doc.error());
  return doc.TakeRecords();
}

// False covers both a failed request and an unknown id; the caller cannot tell them apart.
std::pair<Record, bool> NVDClient::FetchByID(const Context& ctx, const std::string& id) {
  auto page = GetAPI(ctx, {{"cveId", Upper(Trim(id))}}, nullptr, nullptr);
  if (!page.ok() || page->empty()) return {Record{}, false};
  return {std::move(page->front()), true};
}

}  // namespace nq::vulnfeed
