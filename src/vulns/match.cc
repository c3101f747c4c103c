/*
 * Finds which of a tenant's products the CVE records affect and stores the result as graph edges.
 * Run loads the products, indexes them by lower-cased name, and uses each criterion's product name
 * to pick candidates for BestMatch. Hits are collected in full before anything is written; then
 * the vulnerability nodes are found or created, then the edges that point to them, and last the
 * notices for new edges. Failures on single nodes or edges become warnings, while a failure to
 * load the inventory or ensure the schema ends the pass. Version order comes from CompareVersions,
 * on which both exact and range matches rest.
 */
#include "vulns/match.h"

#include "accounts/notifications/notify.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "data/intercept.h"
#include "inventory/outbound.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace nq::vulnmatch {
namespace {

namespace gn = data::graphnode;
using nlohmann::json;
using strings::Lower;
using strings::Trim;

// In CPE 2.3 "*" is any value and "-" is not applicable; here both count like an empty field, as
// stating nothing. What follows depends on the field: an open vendor in a criterion fits every
// vendor, an open product fits none.
bool Open(std::string_view f) { return f.empty() || f == "*" || f == "-"; }

// Orders the bases that MatchCriterion assigns, so the texts in the two must stay in step. An
// unknown text ranks 0 and could never replace a match already found.
int Rank(std::string_view basis) {
  if (basis == "cpe-exact") return 4;
  if (basis == "cpe-range") return 3;
  if (basis == "cpe-product") return 2;
  if (basis == "name-version") return 1;
  return 0;
}

// Breaks a version at separators and wherever digits and other characters meet, dropping empty
// tokens: "1.10-RC2" gives "1", "10", "rc", "2". Lower-casing here makes every version comparison
// ignore case.
std::vector<std::string> SplitVersion(std::string_view v) {
  std::vector<std::string> out;
  std::string s = Lower(Trim(v));
  std::string cur;
  bool cur_digits = false;
  for (char c : s) {
    if (std::string_view("+-.:_~").find(c) != std::string_view::npos) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    // After a separator cur is empty, so the stale cur_digits of the previous token is not
    // consulted.
    if (!cur.empty() && digit != cur_digits) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    cur_digits = digit;
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// True only if the whole token is a number that fits 64 bits. A longer run of digits fails here
// and is then compared as text.
bool Numeric(const std::string& t, uint64_t& v) {
  if (t.empty() || !(t[0] >= '0' && t[0] <= '9')) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

struct Indexed {
  Uuid id;
  Product product;
};


int SeverityRank(const std::string& s) {
  const std::string l = Lower(s);
  if (l == "critical") return 5;
  if (l == "high") return 4;
  if (l == "medium") return 3;
  if (l == "low") return 2;
  if (l == "none") return 1;
  // Unknown or empty severities sort below "none".
  return 0;
}

std::string DisplayName(const Product& p) {
  if (!p.Vendor.empty()) return p.Vendor + " " + p.Name + " " + p.Version;
  return std::string(Trim(p.Name + " " + p.Version));
}

// Points into the products and records that Run holds, so neither vector may grow or move while
// hits exist.
struct Hit {
  const Indexed* product;
  Match match;
  const Record* record;
};

// Sends one message per user about all the new edges, led by the gravest: known exploited first,
// then by severity, ties in the order found. The list must not be empty, as front() is read. With
// three new edges the text names one and ends with "and 2 more". Returns how many notices were
// created.
int64_t NotifyExposure(const Context& ctx, const vulnfeed::Writer& w, std::vector<const Hit*> fresh) {
  std::stable_sort(fresh.begin(), fresh.end(), [](const Hit* a, const Hit* b) {
    if (a->record->KEVListed != b->record->KEVListed) return a->record->KEVListed;
    return SeverityRank(a->record->Severity) > SeverityRank(b->record->Severity);
  });
  const Hit& top = *fresh.front();
  std::string msg = fmt::format("{} affects {}", top.record->CVEID, DisplayName(top.product->product));
  if (!top.record->Severity.empty() && top.record->Severity != "unknown") msg += " (" + top.record->Severity + ")";
  if (top.record->KEVListed) msg += " — known exploited";
  if (fresh.size() > 1) msg += fmt::format(" and {} more", fresh.size() - 1);
  auto users = w.db->User().Query().Where({data::user::Tenant.HasWith({data::tenant::ID(w.tenant)})}).All(ctx);
  // The edges are already stored at this point, so failing to load the users yields a count of 0
  // rather than failing the pass.
  if (!users.ok()) return 0;
  int64_t n = 0;
  for (const auto& u : *users) {
    accounts::notify::NewNotification note;
    note.tenant = w.tenant;
    note.recipient = u->ID;
    note.category = "action";
    note.kind = "vuln_exposure";
    note.subject = top.product->id;
    note.message = msg;
    if (!accounts::notify::Create(ctx, *w.db, note)) ++n;
  }
  return n;
}

// The product's side of every comparison, worked out once per product.
struct Side {
  std::string vendor, name, version;
  bool has_cpe = false;
};
// A parsable CPE overrides the inventory's own vendor and name, and its version too unless that is
// open: with version "2.1" and a CPE ending its version in "*", "2.1" is kept.
Side SideOf(const Product& p) {
  Side s{Lower(Trim(p.Vendor)), Lower(Trim(p.Name)), std::string(Trim(p.Version)), false};
  auto [own, has_cpe] = ParseCPE23(p.CPE);
  if (has_cpe) {
    s.vendor = own.vendor;
    s.name = own.product;
    if (!Open(own.version)) s.version = own.version;
    s.has_cpe = true;
  }
  return s;
}

// A record's criteria, parsed once.
struct Criterion {
  const vulnfeed::CPEMatch* m;
  CPE23 cpe;
  bool ok;
};
// Each Criterion points into r.CPEMatches, so the record must outlive the result. Criteria that do
// not parse are kept with ok false, and the matching code passes over them.
std::vector<Criterion> CriteriaOf(const Record& r) {
  std::vector<Criterion> out;
  out.reserve(r.CPEMatches.size());
  for (const auto& m : r.CPEMatches) {
    auto [c, ok] = ParseCPE23(m.Criteria);
    out.push_back(Criterion{&m, std::move(c), ok});
  }
  return out;
}

// Writes to out only when it returns true, and leaves CVEID for BestMatch to fill in.
bool MatchCriterion(const Side& p, const Criterion& c, Match& out) {
  if (!c.ok) return false;
  const CPE23& crit = c.cpe;
  const vulnfeed::CPEMatch& m = *c.m;
  if (Open(crit.product) || p.name.empty() || !strings::EqualFold(crit.product, p.name)) return false;
  // A vendor missing on either side does not rule a match out; two stated vendors must agree.
  if (!Open(crit.vendor) && !p.vendor.empty() && !strings::EqualFold(crit.vendor, p.vendor)) return false;
  const char* conf = p.has_cpe ? "high" : "low";
  if (Open(crit.version)) {
    // Bounds count only when the criterion's own version is open. Without bounds every version is
    // affected, so the product alone decides, with lower confidence when it has a CPE.
    if (m.HasRange()) {
      if (!VersionInRange(p.version, m.VersionStartIncluding, m.VersionStartExcluding, m.VersionEndIncluding,
                          m.VersionEndExcluding)) {
        return false;
      }
      out.Basis = p.has_cpe ? "cpe-range" : "name-version";
      out.Confidence = conf;
    } else {
      out.Basis = "cpe-product";
      out.Confidence = p.has_cpe ? "moderate" : "low";
    }
  } else {
    // Equality is by tokens, not text: "1.2-3" equals "1.2.3".
    if (p.version.empty() || CompareVersions(p.version, crit.version) != 0) return false;
    out.Basis = p.has_cpe ? "cpe-exact" : "name-version";
    out.Confidence = conf;
  }
  out.Criteria = m.Criteria;
  return true;
}

// The best match over the vulnerable criteria: the first, replaced only by
// one of a strictly higher rank.
std::pair<Match, bool> BestMatch(const Side& p, const Record& r, const std::vector<Criterion>& crits) {
  Match best, got;
  bool found = false;
  for (const Criterion& c : crits) {
    if (!c.m->Vulnerable) continue;
    if (!MatchCriterion(p, c, got)) continue;
    if (!found || Rank(got.Basis) > Rank(best.Basis)) {
      best = got;
      found = true;
    }
  }
  // The id is filled in even when nothing matched; callers must look at the flag.
  best.CVEID = r.CVEID;
  return {best, found};
}

}  // namespace

nlohmann::ordered_json Result::ToJson() const {
  nlohmann::ordered_json j{{"products_indexed", ProductsIndexed}, {"records_checked", RecordsChecked},
                           {"matches_found", MatchesFound},       {"edges_created", EdgesCreated},
                           {"edges_existing", EdgesExisting},     {"vulns_created", VulnsCreated},
                           {"notified", Notified}};
  if (Truncated) j["truncated"] = true;
  if (!Warnings.empty()) j["warnings"] = Warnings;
  return j;
}

std::pair<CPE23, bool> ParseCPE23(std::string_view text) {
  std::string s = Lower(Trim(text));
  if (s.rfind("cpe:2.3:", 0) != 0) return {CPE23{}, false};
  std::vector<std::string> f;
  size_t start = 0;
  while (true) {
    size_t at = s.find(':', start);
    f.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // Six pieces are needed to reach the version: "cpe:2.3:a:acme:widget:1.4" splits into "cpe",
  // "2.3", "a", "acme", "widget", "1.4", and the last four are returned.
  if (f.size() <= 5) return {CPE23{}, false};
  return {CPE23{f[2], f[3], f[4], f[5]}, true};
}

// Compares token by token and returns -1, 0 or 1 at the first difference. Numbers compare by
// value, so 1.9 comes before 1.10, and a number ranks above text in the same place.
int CompareVersions(std::string_view a, std::string_view b) {
  const auto ta = SplitVersion(a), tb = SplitVersion(b);
  size_t i = 0;
  while (true) {
    const bool ea = i >= ta.size(), eb = i >= tb.size();
    uint64_t na = 0, nb = 0;
    if (ea && eb) return 0;
    // One version has run out. A further number makes the longer one newer, so 1.2 is below 1.2.1;
    // further text marks it as earlier, so 1.0 is above 1.0-rc1.
    if (ea) return Numeric(tb[i], nb) ? -1 : 1;
    if (eb) return Numeric(ta[i], na) ? 1 : -1;
    const bool qa = Numeric(ta[i], na), qb = Numeric(tb[i], nb);
    if (qa && qb) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (qa != qb) {
      return qa ? 1 : -1;
    } else if (ta[i] != tb[i]) {
      return ta[i] < tb[i] ? -1 : 1;
    }
    ++i;
  }
}

bool VersionInRange(std::string_view v, std::string_view si, std::string_view se, std::string_view ei,
                    std::string_view ee) {
  if (v.empty()) return false;
  if (!si.empty() && CompareVersions(v, si) < 0) return false;
  if (!se.empty() && CompareVersions(v, se) <= 0) return false;
  if (!ei.empty() && CompareVersions(v, ei) > 0) return false;
  if (!ee.empty() && CompareVersions(v, ee) >= 0) return false;
  return true;
}

std::pair<Match, bool> MatchProduct(const Product& p, const Record& r) {
  return BestMatch(SideOf(p), r, CriteriaOf(r));
}

nq::Result<Result> Run(const Context& ctx, const std::vector<Record>& records, const vulnfeed::Writer& w) {
  Result r;
  r.RecordsChecked = static_cast<int64_t>(records.size());
  if (records.empty()) return r;
  auto rows = w.db->GraphNode()
                  .Query()
                  .Where({gn::Org.HasWith({data::tenant::ID(w.tenant)}), gn::TypeName.EQ("software_product")})
                  .Limit(kMaxProducts + 1)
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "loading software inventory: ");
  std::vector<Indexed> products;
  products.reserve(std::min<size_t>(rows->size(), kMaxProducts));
  for (const auto& n : *rows) {
    if (static_cast<int64_t>(products.size()) == kMaxProducts) break;
    Product p;
    p.Name = inventory::TextOf(n->Properties, "name");
    p.Vendor = inventory::TextOf(n->Properties, "vendor");
    p.Version = inventory::TextOf(n->Properties, "version");
    p.CPE = inventory::TextOf(n->Properties, "cpe");
    products.push_back(Indexed{n->ID, std::move(p)});
  }
  const bool truncated = static_cast<int64_t>(rows->size()) > kMaxProducts;
  // The rows are no longer needed once copied; their count had to be read before this.
  rows->clear();
  r.ProductsIndexed = static_cast<int64_t>(products.size());
  if (truncated) {
    r.Truncated = true;
    r.Warnings.push_back(fmt::format("inventory exceeds {} products; this pass covered the first {} only", kMaxProducts,
                                     r.ProductsIndexed));
  }
  if (products.empty()) return r;
  std::unordered_map<std::string, std::vector<size_t>> index;
  std::vector<Side> sides;
  sides.reserve(products.size());
  for (size_t i = 0; i < products.size(); ++i) {
    // sides runs parallel to products: the same position means the same product in both, and index
    // stores those positions.
    sides.push_back(SideOf(products[i].product));
    std::string key = Lower(Trim(products[i].product.Name));
    if (!key.empty()) index[key].push_back(i);
  }
  std::vector<Hit> hits;
  std::vector<size_t> matched;
  for (const Record& rec : records) {
    const std::vector<Criterion> crits = CriteriaOf(rec);
    matched.clear();
    for (const Criterion& c : crits) {
      if (!c.ok || Open(c.cpe.product)) continue;
      auto it = index.find(c.cpe.product);
      if (it == index.end()) continue;
      for (size_t i : it->second) {
        // Several criteria of one record often name the same product. BestMatch weighs all the
        // criteria at once, so one hit per product and record is enough.
        if (std::find(matched.begin(), matched.end(), i) != matched.end()) continue;
        auto [match, found] = BestMatch(sides[i], rec, crits);
        if (!found) continue;
        matched.push_back(i);
        hits.push_back(Hit{&products[i], std::move(match), &rec});
      }
    }
  }
  r.MatchesFound = static_cast<int64_t>(hits.size());
  if (hits.empty()) return r;
  // Reached only when there is something to store, so a pass without hits leaves the graph
  // untouched.
  auto activated = vulnfeed::EnsureVulnSchema(ctx, w);
  if (!activated.ok()) return Wrap(activated.error(), "ensuring the vulnerability schema: ");
  std::unordered_map<std::string, Uuid> vulns;
  for (const Hit& h : hits) {
    if (vulns.count(h.record->CVEID)) continue;
    auto found = vulnfeed::FindVuln(ctx, *w.db, h.record->CVEID, w.tenant);
    if (found.ok() && *found) {
      vulns[h.record->CVEID] = (*found)->ID;
      continue;
    }
    // A failed lookup is passed on as an error and not taken as "absent", which could create a
    // second node for the same CVE.
    nq::Result<Uuid> made = found.ok() ? vulnfeed::CreateVuln(ctx, w, h.record->NodeProperties())
                                       : nq::Result<Uuid>(found.error());
    if (!made.ok()) {
      r.Warnings.push_back(fmt::format("{}: {}", h.record->CVEID, made.error().Message()));
      continue;
    }
    vulns[h.record->CVEID] = *made;
    ++r.VulnsCreated;
  }
  std::vector<const Hit*> fresh;
  for (const Hit& h : hits) {
    auto v = vulns.find(h.record->CVEID);
    // No node could be found or created for this CVE; the warning was recorded above.
    if (v == vulns.end()) continue;
    json props{{"match_basis", h.match.Basis}, {"match_criteria", h.match.Criteria}, {"inferred", true}};
    auto made = vulnfeed::EnsureEdge(ctx, w, "affected_by", h.product->id, v->second, h.match.Confidence, props);
    if (!made.ok()) {
      r.Warnings.push_back(fmt::format("{} -> {}: {}", h.product->product.Name, h.record->CVEID, made.error().Message()));
    } else if (*made) {
      ++r.EdgesCreated;
      fresh.push_back(&h);
    } else {
      ++r.EdgesExisting;
    }
  }
  if (!fresh.empty()) r.Notified = NotifyExposure(ctx, w, std::move(fresh));
  return r;
}

}  // namespace nq::vulnmatch
