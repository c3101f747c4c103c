/*
 * Turns a .nessus XML export into one asset per ReportHost element. Both Parse overloads push the
 * report in chunks through Reader, whose expat callbacks collect a host's tags and items in a
 * HostState. When the host's properties end, PropsDone builds the asset from the tags and then
 * applies the items that came earlier; later items are applied as they close. CPE tags are the
 * first source of products, and the text output of two enumeration plug-ins is used when they give
 * none. One failure anywhere discards the whole result, including hosts already finished.
 */
#include "core/strings.h"
#include "inventory/nessus.h"

#include <fmt/format.h>
#include <expat.h>
#include <re2/re2.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <set>
#include <unordered_set>

namespace nq::nessus {
namespace {

using strings::Lower;
using strings::Trim;
using strings::Upper;

std::string Copy(std::string_view s) { return std::string(s); }

// Keeps empty pieces, since callers index by position: "a::b" gives "a", "", "b", and an empty
// input gives one empty string.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string UnescapeCPE(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The backslash goes only before one of the listed characters, so "2\.0" becomes "2.0"; before
    // anything else, or at the very end, it stays.
    if (s[i] == '\\' && i + 1 < s.size() && std::string_view(":/.-_+").find(s[i + 1]) != std::string_view::npos) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return Copy(Trim(out));
}

bool IsIPish(std::string_view s) {
  size_t dots = 0, colons = 0;
  for (char c : s) {
    dots += c == '.';
    colons += c == ':';
  }
  return dots == 3 || colons >= 1;
}

// Drops a product without a version when the same vendor and name, ignoring case, also appears
// with one. The first pass must see the whole list because the versioned entry may come later.
// Different versions of one product all stay, in their input order.
std::vector<Product> DropRedundantVersionless(std::vector<Product> in) {
  std::set<std::string> versioned;
  for (const Product& p : in) {
    if (!p.Version.empty()) versioned.insert(Lower(p.Vendor) + "|" + Lower(p.Name));
  }
  std::vector<Product> out;
  for (Product& p : in) {
    if (!p.Version.empty() || !versioned.count(Lower(p.Vendor) + "|" + Lower(p.Name))) out.push_back(std::move(p));
  }
  return out;
}

// Matches "  Foo Tool  [version 1.2]" as "Foo Tool" and "1.2"; what follows the bracket is
// ignored. The pattern is compiled once, on first use.
const RE2& WindowsLine() {
  static const RE2 re(R"(^\s{0,4}(.+?)\s+\[version\s+([^\]]+)\])");
  return re;
}
// Each hyphenated part of the name must begin with a letter, so the first hyphen before a digit
// starts the version: "openssh-server-8.0p1-1" splits into "openssh-server" and "8.0p1-1".
const RE2& UnixLine() {
  static const RE2 re(R"(^([A-Za-z][A-Za-z0-9_+.]*(?:-[A-Za-z][A-Za-z0-9_+.]*)*)-(\d[^\s]*)$)");
  return re;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Returns 1 to 12, or 0 for no match, which callers test before using the month as an index. The
// comparison is case-sensitive.
int MonthOf(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (s == kMonths[i]) return i + 1;
  }
  return 0;
}

// The length limit also keeps the sum within an int, as callers ask for at most four digits. On
// failure `out` may already have been changed.
bool Digits(std::string_view s, size_t min, size_t max, int& out) {
  if (s.size() < min || s.size() > max) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "15:04:05": two digits each.
bool Clock(std::string_view s, int& h, int& m, int& sec) {
  auto parts = SplitAll(s, ':');
  return parts.size() == 3 && Digits(parts[0], 2, 2, h) && Digits(parts[1], 2, 2, m) && Digits(parts[2], 2, 2, sec) &&
         h < 24 && m < 60 && sec < 60;
}

// Runs of blanks count as one separator, so a day padded as "Jan  2" still yields the same number
// of fields as "Jan 12".
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// `mo` must already be 1 to 12, because it indexes the table. February gains a day in leap years:
// 2000 counts as one, 1900 does not.
bool ValidDay(int y, int mo, int d) {
  static const int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d >= 1 && d <= kLen[mo - 1] + (mo == 2 && leap);
}

// The offset of a zone abbreviation: the server's own zone's, else 0.
int32_t ZoneOffset(std::string_view abbr, const Time& at) {
  std::time_t t = static_cast<std::time_t>(at.Unix());
  std::tm tm{};
  if (localtime_r(&t, &tm) && tm.tm_zone && abbr == tm.tm_zone) return static_cast<int32_t>(tm.tm_gmtoff);
  return 0;
}

// Both layouts have five fields, so a text that fails the first test goes on to the second. Text
// that fits neither gives a default Time rather than an error.
Time ParseDate(std::string_view text) {
  auto f = Fields(text);
  int y = 0, d = 0, h = 0, mi = 0, s = 0;
  // "Mon Jan 2 15:04:05 2006"
  if (f.size() == 5) {
    bool day_ok = false;
    for (const char* wd : kDays) day_ok = day_ok || f[0] == wd;
    const int mo = MonthOf(f[1]);
    if (day_ok && mo && Digits(f[2], 1, 2, d) && Clock(f[3], h, mi, s) && Digits(f[4], 4, 4, y) && ValidDay(y, mo, d)) {
      return Time::FromCivil(y, mo, d, h, mi, s);
    }
  }
  // "Jan 2, 2006 15:04:05 MST"
  if (f.size() == 5 && f[1].size() >= 2 && f[1].back() == ',') {
    const int mo = MonthOf(f[0]);
    bool zone_ok = !f[4].empty();
    for (char c : f[4]) zone_ok = zone_ok && std::isalpha(static_cast<unsigned char>(c));
    if (mo && zone_ok && Digits(std::string_view(f[1]).substr(0, f[1].size() - 1), 1, 2, d) && Digits(f[2], 4, 4, y) &&
        Clock(f[3], h, mi, s) && ValidDay(y, mo, d)) {
      // The clock reading is first taken as if it were UTC and then shifted by the zone. With an
      // offset of -25200 seconds, 15:04:05 becomes 22:04:05 UTC.
      Time local = Time::FromCivil(y, mo, d, h, mi, s);
      const int32_t off = ZoneOffset(f[4], local);
      return Time::FromUnix(local.Unix() - off).UTC();
    }
  }
  return Time();
}

// Lists the tags that TagsToAsset and SplitHost look up. A tag they start to use must be added
// here too, or its value is never stored. The prefix test admits numbered forms such as "cpe-0".
bool ReadTag(std::string_view name) {
  static const std::set<std::string, std::less<>> kRead = {"cpe",          "host-fqdn", "netbios-name",
                                                           "nb-domain",    "HOST_END_TIMESTAMP", "HOST_END",
                                                           "operating-system", "host-ip", "host-rdns"};
  return name.rfind("cpe-", 0) == 0 || kRead.count(name);
}

// ParseEnumeratedSoftware accepts the same two ids, so the two places must change together; an id
// missing here never has its output kept.
bool Enumerates(std::string_view plugin) { return plugin == "20811" || plugin == "22869"; }

// One ReportItem as far as the host needs it.
struct Item {
  std::string plugin;
  std::vector<std::string> cves;
  std::string output;  // kept for the enumeration plug-ins only
};

// The host being read: its tags turn into the asset once its HostProperties
// end (items read before that wait for them), every later item is applied
// as it ends.
struct HostState {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;
  // `props_seen` is set when HostProperties opens and shuts out a second one; `props_done` is set
  // once the tags are applied and decides whether an item must wait.
  bool props_seen = false, props_done = false;
  std::vector<Item> waiting;
  Asset asset;
  // Product keys and CVE ids already met for this host, so that repeats across tags and items are
  // added once.
  std::unordered_set<std::string> keys, cves;
};

void TagsToAsset(HostState& h) {
  Asset& a = h.asset;
  std::map<std::string, std::string> props;
  std::vector<std::string> cpes;
  for (auto& [tag, raw] : h.tags) {
    std::string v = Copy(Trim(raw));
    // Skipping blank values here means that an empty repeat of a tag can't overwrite an earlier
    // useful value; among non-blank repeats the last one wins.
    if (v.empty()) continue;
    if (tag == "cpe" || tag.rfind("cpe-", 0) == 0) {
      cpes.push_back(std::move(v));
    } else {
      props[tag] = std::move(v);
    }
  }
  h.tags.clear();
  std::tie(a.Hostname, a.Domain) = SplitHost(props, h.name);
  auto get = [&](const char* k) -> std::string {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  a.LastSeen = ParseNessusTime(get("HOST_END_TIMESTAMP"), get("HOST_END"));
  a.OS = get("operating-system");
  for (const char* k : {"host-ip", "host-rdns"}) {
    // host-rdns may hold a name instead of an address, hence the shape test before it joins the
    // address list.
    std::string v = get(k);
    if (!v.empty() && IsIPish(v)) a.IPs.push_back(std::move(v));
  }
  std::vector<Product> from_cpe;
  for (const auto& c : cpes) {
    auto [p, ok] = ProductFromCPE(c);
    // The insert both records the key and reports whether it was new, so the first of several
    // equal CPEs is the one kept.
    if (ok && h.keys.insert(inventory::ProductKey(p)).second) from_cpe.push_back(std::move(p));
  }
  a.Products = DropRedundantVersionless(std::move(from_cpe));
}

void ApplyItem(HostState& h, Item& item) {
  Asset& a = h.asset;
  for (const std::string& raw : item.cves) {
    // Upper case comes before the duplicate test, so "cve-2020-1" and "CVE-2020-1" count as one
    // id.
    std::string id = Upper(Trim(raw));
    if (!id.empty() && h.cves.insert(id).second) a.CVEs.push_back(std::move(id));
  }
  // Enumerated software is a fallback. The list is tested once per item, so the first output that
  // yields products adds all of its distinct ones, and later outputs are then skipped.
  if (a.Products.empty() && Enumerates(item.plugin)) {
    for (Product& p : ParseEnumeratedSoftware(item.plugin, item.output)) {
      if (h.keys.insert(inventory::ProductKey(p)).second) a.Products.push_back(std::move(p));
    }
  }
}

// The tags must go first: TagsToAsset assigns the product list outright, and ApplyItem looks at
// that list to decide whether the fallback is needed.
void PropsDone(HostState& h) {
  TagsToAsset(h);
  h.props_done = true;
  for (Item& item : h.waiting) ApplyItem(h, item);
  h.waiting.clear();
}

// A streaming reader of the report: only the elements named below are looked
// at, only the texts the assets use are kept (each at most kMaxValueBytes),
// and elements nested deeper than kMaxDepth end the reading. Internal
// entities are never expanded (their references reach the default handler,
// which drops them), and no external entity is ever read.
class Reader {
 public:
  Reader() : p_(XML_ParserCreate(nullptr)) {
    if (!p_) return;
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &Reader::Start, &Reader::End);
    XML_SetCharacterDataHandler(p_, &Reader::Text);
    // It is the plain default handler, not the expanding variant, that turns off expansion of
    // internal entities. Predefined ones such as &amp; still arrive as text.
    XML_SetDefaultHandler(p_, [](void*, const XML_Char*, int) {});
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~Reader() {
    if (p_) XML_ParserFree(p_);
  }
  // The parser holds a pointer to this object and is freed by the destructor, so a copy would call
  // back into the wrong reader and free the parser twice.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // False once the document failed (see Finish).
  bool Feed(std::string_view chunk, bool last) {
    if (!p_) return Fail("out of memory");
    if (!error_.empty()) return false;
    // The length is narrowed to int, so chunks must stay below 2 GiB; both callers pass 1 MiB or
    // less.
    if (XML_Parse(p_, chunk.data(), static_cast<int>(chunk.size()), last) == XML_STATUS_OK) return true;
    // A handler that called Fail has already stored its own reason, and the parser then merely
    // reports an abort. The syntax message is used only when no such reason exists.
    if (error_.empty()) {
      error_ = fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p_),
                           XML_ErrorString(XML_GetErrorCode(p_)));
    }
    return false;
  }
  // Moves the assets out, so it is meant to be called once, after the last Feed.
  Result<std::vector<Asset>> Finish() {
    if (!error_.empty()) return NewError(ErrorKind::kUnprocessable, "decoding .nessus export: " + error_);
    return std::move(out_);
  }

 private:
  enum class Kept { kNone, kTag, kCVE, kOutput };

  // Keeps the first reason, and stops the parser for good rather than suspending it.
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    if (p_) XML_StopParser(p_, XML_FALSE);
    return false;
  }
  // Expat passes names and values in turn, ended by a null. The result points into that array, so
  // callers copy it before the callback returns. A missing attribute reads as "".
  static const char* Attr(const XML_Char** attrs, std::string_view name) {
    for (size_t i = 0; attrs[i]; i += 2) {
      if (name == attrs[i]) return attrs[i + 1];
    }
    return "";
  }

  static void Start(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<Reader*>(self)->OnStart(name, attrs);
  }
  static void End(void* self, const XML_Char*) { static_cast<Reader*>(self)->OnEnd(); }
  static void Text(void* self, const XML_Char* s, int len) {
    static_cast<Reader*>(self)->OnText(std::string_view(s, static_cast<size_t>(len)));
  }

  // `depth_` counts every open element, `path_` only those on the expected route. For a Report
  // inside an unknown element at level 2, `path_` is still 1 while `depth_` is 3, so the Report
  // and all below it are ignored.
  void OnStart(std::string_view name, const XML_Char** attrs) {
    ++depth_;
    if (depth_ > kMaxDepth) {
      Fail(fmt::format("elements nested deeper than {} levels", kMaxDepth));
      return;
    }
    // The element at each level only counts inside the one expected above it.
    const bool on_path = depth_ == 1 || path_ == depth_ - 1;
    if (!on_path) return;
    switch (depth_) {
      case 1:
        if (name != "NessusClientData_v2") {
          Fail(fmt::format("expected element type <NessusClientData_v2> but have <{}>", name));
          return;
        }
        break;
      case 2:
        if (name != "Report") return;
        break;
      case 3:
        if (name != "ReportHost") return;
        host_ = HostState{};
        host_.name = Attr(attrs, "name");
        break;
      case 4:
        // A repeated HostProperties falls to the last branch and stays off the path, so its tags
        // are not read.
        if (name == "HostProperties" && !host_.props_seen) {
          host_.props_seen = true;
          level4_ = Level4::kProps;
        } else if (name == "ReportItem") {
          level4_ = Level4::kItem;
          item_ = Item{};
          item_.plugin = Attr(attrs, "pluginID");
        } else {
          return;
        }
        break;
      case 5:
        if (level4_ == Level4::kProps && name == "tag") {
          const char* tag = Attr(attrs, "name");
          // An unread tag still joins the path, but `text_` remains kNone and its characters are
          // dropped.
          if (ReadTag(tag)) {
            host_.tags.emplace_back(tag, "");
            text_ = Kept::kTag;
            what_ = fmt::format("the value of tag {}", Quote(tag));
          }
        } else if (level4_ == Level4::kItem && name == "cve") {
          item_.cves.emplace_back();
          text_ = Kept::kCVE;
          what_ = "a cve";
        } else if (level4_ == Level4::kItem && name == "plugin_output" && !output_seen_ && Enumerates(item_.plugin)) {
          output_seen_ = true;
          text_ = Kept::kOutput;
          what_ = fmt::format("the output of plug-in {}", item_.plugin);
        } else {
          return;
        }
        break;
      default:
        // Children of a level 5 element don't join the path, yet `text_` stays set, so their
        // characters are added to the value being read.
        return;
    }
    path_ = depth_;
  }

  void OnEnd() {
    // Equality means that the closing element is on the path; otherwise only the depth changes.
    if (path_ == depth_) {
      switch (depth_) {
        case 3:
          // A host without HostProperties still gets its waiting items and takes its name from the
          // ReportHost attribute.
          if (!host_.props_done) PropsDone(host_);
          out_.push_back(std::move(host_.asset));
          host_ = HostState{};
          break;
        case 4:
          if (level4_ == Level4::kProps) {
            PropsDone(host_);
          } else if (host_.props_done) {
            ApplyItem(host_, item_);
          } else {
            host_.waiting.push_back(std::move(item_));
          }
          item_ = Item{};
          output_seen_ = false;
          level4_ = Level4::kNone;
          break;
        case 5:
          text_ = Kept::kNone;
          break;
      }
      --path_;
    }
    --depth_;
  }

  // Expat may deliver one text in several pieces, so each is appended to the value opened last.
  // The cap is tested before the append, and a value of exactly the cap is accepted.
  void OnText(std::string_view s) {
    std::string* into = nullptr;
    switch (text_) {
      case Kept::kNone: return;
      case Kept::kTag: into = &host_.tags.back().second; break;
      case Kept::kCVE: into = &item_.cves.back(); break;
      case Kept::kOutput: into = &item_.output; break;
    }
    if (into->size() + s.size() > kMaxValueBytes) {
      Fail(fmt::format("{} is longer than {} MiB", what_, kMaxValueBytes >> 20));
      return;
    }
    into->append(s);
  }

  enum class Level4 { kNone, kProps, kItem };

  XML_Parser p_;
  std::string error_;
  size_t depth_ = 0;  // of the element now open
  size_t path_ = 0;   // the deepest open element that is on the path read
  Level4 level4_ = Level4::kNone;
  Kept text_ = Kept::kNone;
  std::string what_;  // the kept text now read, for the cap's message
  bool output_seen_ = false;
  HostState host_;
  Item item_;
  std::vector<Asset> out_;
};

}  // namespace

Result<std::vector<Asset>> Parse(std::string_view report) {
  Reader r;
  constexpr size_t kStep = size_t{1} << 20;
  for (size_t at = 0; at < report.size(); at += kStep) {
    if (!r.Feed(report.substr(at, kStep), false)) return r.Finish();
  }
  // The empty final chunk tells expat that the input is over, which is where a truncated or empty
  // report fails. The return value can be ignored because Finish reports the stored error.
  r.Feed({}, true);
  return r.Finish();
}

Result<std::vector<Asset>> Parse(const Spool& report) {
  Reader r;
  std::string buf(size_t{256} << 10, '\0');
  for (size_t at = 0; at < report.size();) {
    auto n = report.ReadAt(at, buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    // Advances by the bytes really read, as a read may fill less than the buffer.
    at += *n;
    if (!r.Feed(std::string_view(buf.data(), *n), false)) return r.Finish();
  }
  r.Feed({}, true);
  return r.Finish();
}

// Reads both CPE spellings. "cpe:/a:acme:tool:1.2" gives part "a", vendor "acme", product "tool"
// and version "1.2"; the 2.3 form has the same fields after its two leading ones. The flag is
// false for other prefixes, too few fields, or a product that is empty or "*".
std::pair<Product, bool> ProductFromCPE(std::string_view text) {
  std::string_view t = Trim(text);
  std::string part, vendor, product, version;
  if (t.rfind("cpe:2.3:", 0) == 0) {
    auto f = SplitAll(t, ':');
    if (f.size() < 6) return {Product{}, false};
    part = f[2], vendor = f[3], product = f[4], version = f[5];
  } else if (t.rfind("cpe:/", 0) == 0) {
    auto f = SplitAll(t.substr(5), ':');
    if (f.size() < 3) return {Product{}, false};
    part = f[0], vendor = f[1], product = f[2];
    if (f.size() > 3) version = f[3];
  } else {
    return {Product{}, false};
  }
  if (product.empty() || product == "*") return {Product{}, false};
  // Both marks name no concrete version, so the product counts as versionless and gets no CPE
  // string.
  if (version == "*" || version == "-") version.clear();
  Product p;
  p.Name = UnescapeCPE(product);
  p.Vendor = UnescapeCPE(vendor);
  p.Version = UnescapeCPE(version);
  if (part == "a") p.ProductType = "application";
  if (part == "h") p.ProductType = "firmware";
  if (part == "o") p.ProductType = "os";
  // Built from the raw fields, not the unescaped ones, so the escapes survive in the CPE; an
  // old-style input is rewritten in the 2.3 form.
  if (!p.Version.empty()) p.CPE = fmt::format("cpe:2.3:{}:{}:{}:{}:*:*:*:*:*:*:*", part, vendor, product, version);
  return {std::move(p), true};
}

// Prefers the FQDN, then the NetBIOS name, then the fallback. "web.corp.example" splits at the
// first dot into "web" and "corp.example"; with no dot or a leading one, the whole text is the
// host name.
std::pair<std::string, std::string> SplitHost(const std::map<std::string, std::string>& props,
                                              const std::string& fallback) {
  auto get = [&](const char* k) -> std::string {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  if (std::string fqdn = get("host-fqdn"); !fqdn.empty()) {
    size_t dot = fqdn.find('.');
    if (dot == std::string::npos || dot == 0) return {fqdn, ""};
    return {fqdn.substr(0, dot), fqdn.substr(dot + 1)};
  }
  if (std::string nb = get("netbios-name"); !nb.empty()) return {Lower(nb), Lower(get("nb-domain"))};
  return {fallback, ""};
}

Time ParseNessusTime(std::string_view timestamp, std::string_view date) {
  if (!timestamp.empty()) {
    std::string ts(timestamp);
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale value would reject a good
    // timestamp. Zero, negative or unreadable numbers fall through to the date text.
    errno = 0;
    long long v = std::strtoll(ts.c_str(), &end, 10);  // leading blanks and a sign, as a scan of %d
    if (end != ts.c_str() && errno == 0 && v > 0) return Time::FromUnix(v).UTC();
  }
  return ParseDate(Trim(date));
}

std::vector<Product> ParseEnumeratedSoftware(std::string_view plugin_id, std::string_view output) {
  std::vector<Product> out;
  std::string_view all = Trim(output);
  if (all.empty()) return out;
  const bool windows = plugin_id == "20811";
  if (!windows && plugin_id != "22869") return out;
  for (const std::string& line : SplitAll(all, '\n')) {
    std::string name, version;
    if (windows) {
      if (!RE2::PartialMatch(line, WindowsLine(), &name, &version)) continue;
      name = Copy(Trim(name));
      version = Copy(Trim(version));
      if (name.empty() || version.empty()) continue;
    } else {
      std::string_view l = Trim(line);
      // Headings and blank lines are passed over; other lines that don't have the name-version
      // form are dropped by the match below.
      if (l.empty() || l.back() == ':' || l.rfind("The following", 0) == 0) continue;
      if (!RE2::FullMatch(l, UnixLine(), &name, &version)) continue;
    }
    Product p;
    p.Name = std::move(name);
    p.Version = std::move(version);
    p.ProductType = "application";
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace nq::nessus
