/*
 * Turns the KEV catalog into a map keyed by upper-cased CVE id and copies its marks onto matching
 * records. Fetch streams the document from the network and ReadCatalog takes one already parsed;
 * both build entries through AddEntry, so they share its rules for ids and dates. Apply
 * upper-cases a record's id before the lookup, because the map's keys are stored that way.
 */
#include "vulns/kev.h"

#include "core/strings.h"
#include "inventory/outbound.h"
#include "vulns/json_stream.h"

#include <fmt/format.h>

namespace nq::vulnfeed {
namespace {

using nlohmann::json;
using strings::Trim;
using strings::Upper;


// Signs and spaces are refused as non-digits. ParseKEVDate passes at most four characters, so out
// stays far from overflow.
bool KevDigits(std::string_view s, int& out) {
  out = 0;
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Time ParseKEVDate(std::string_view raw) {
  std::string_view s = Trim(raw);
  int y = 0, m = 0, d = 0;
  // The length is tested first so that the fixed positions exist: "2024-1-05" has nine characters
  // and gives the zero time.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !KevDigits(s.substr(0, 4), y) || !KevDigits(s.substr(5, 2), m) ||
      !KevDigits(s.substr(8, 2), d) || m < 1 || m > 12 || d < 1) {
    return Time();
  }
  static const int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // A leap year adds one to February's 28: 2024-02-29 passes, 2023-02-29 gives the zero time.
  if (d > kLen[m - 1] + (m == 2 && leap)) return Time();
  return Time::FromCivil(y, m, d);
}

namespace {

void AddEntry(KEVCatalog& c, const json& v) {
  KEVEntry e;
  e.CVEID = Upper(Trim(inventory::TextOf(v, "cveID")));
  if (e.CVEID.empty()) return;
  e.VendorProject = inventory::TextOf(v, "vendorProject");
  e.Product = inventory::TextOf(v, "product");
  e.Name = inventory::TextOf(v, "vulnerabilityName");
  e.DateAdded = ParseKEVDate(inventory::TextOf(v, "dateAdded"));
  e.RequiredAction = inventory::TextOf(v, "requiredAction");
  e.DueDate = ParseKEVDate(inventory::TextOf(v, "dueDate"));
  e.RansomwareLinked = strings::EqualFold(Trim(inventory::TextOf(v, "knownRansomwareCampaignUse")), "known");
  // A later entry with the same id replaces the earlier one.
  c.entries[e.CVEID] = std::move(e);
}

}  // namespace

KEVCatalog ReadCatalog(const json& doc) {
  KEVCatalog c;
  c.version = inventory::TextOf(doc, "catalogVersion");
  auto it = doc.is_object() ? doc.find("vulnerabilities") : doc.end();
  if (it == doc.end() || !it->is_array()) return c;
  for (const json& v : *it) AddEntry(c, v);
  return c;
}

Result<KEVCatalog> KEVClient::Fetch(const Context& ctx) const {
  net::Request r;
  r.url = URL.empty() ? std::string("https://www.cisa.gov") + kKEVPath : URL;
  r.headers = {{"Accept", "application/json"}};
  r.timeout = Timeout;
  // The catalog is decoded as it arrives, one entry held as JSON at a time.
  KEVCatalog c;
  // The callback holds a reference to c, so c must be declared before doc and outlive it.
  ElementStream doc("vulnerabilities", [&c](json&& v) { AddEntry(c, v); });
  auto a = inventory::FetchStreamed(ctx, *HTTP, std::move(r), kMaxKEVBytes,
                                    [&](std::string_view chunk) { return doc.Write(chunk); });
  if (!a.ok()) return Wrap(WithKind(ErrorKind::kUnavailable, a.error()), "fetching KEV catalog: ");
  if (a->status != 200) return Errorf(ErrorKind::kUnavailable, "KEV catalog: {}", inventory::StatusLine(a->status));
  // A parse error is reported ahead of a cut body. Finish is asked only of a body that was not
  // cut, since half a document says nothing about its JSON.
  if (!doc.error().empty() || (!a->cut && !doc.Finish())) {
    return NewError(ErrorKind::kUnavailable, "decoding KEV catalog: " + doc.error());
  }
  if (a->cut) return NewError(ErrorKind::kUnavailable, "decoding KEV catalog: unexpected EOF");
  if (!doc.RootIsObject()) return NewError(ErrorKind::kUnavailable, "decoding KEV catalog: json: the catalog is not an object");
  const json& version = doc.Top("catalogVersion");
  if (version.is_string()) c.version = version.get<std::string>();
  return c;
}

void Apply(std::vector<Record>& records, const std::map<std::string, KEVEntry>& entries) {
  if (entries.empty()) return;
  for (Record& r : records) {
    auto it = entries.find(Upper(r.CVEID));
    if (it == entries.end()) continue;
    r.KEVListed = true;
    r.ExploitedInWild = true;
    r.RansomwareLinked = it->second.RansomwareLinked;
    r.KEVDateAdded = it->second.DateAdded;
    r.KEVRequiredAction = it->second.RequiredAction;
  }
}

}  // namespace nq::vulnfeed
