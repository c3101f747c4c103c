#include "detections/scrape/scrape.h"

#include "core/jsonwrite.h"
#include "core/strings.h"
#include "detections/scrape/text_index.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdint>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace nq::scrape {
namespace {

// ---- refanging ----

struct Refang {
  std::string_view search, replace;
};

// Tried in this order at every position; the first that starts there wins.
constexpr std::array<Refang, 30> kRefang{{
    {"hxxp[://]", "http://"}, {"hxxps[://]", "https://"}, {"hxxp[:]//", "http://"}, {"hxxps[:]//", "https://"},
    {"HXXP[://]", "http://"}, {"HXXPS[://]", "https://"}, {"HXXP[:]//", "http://"}, {"HXXPS[:]//", "https://"},
    {"hxxps://", "https://"}, {"hxxp://", "http://"},     {"HXXPS://", "https://"},  {"HXXP://", "http://"},
    {"hXXps://", "https://"}, {"hXXp://", "http://"},     {"[.]", "."},              {"(.)", "."},
    {"{.}", "."},             {"[dot]", "."},             {"(dot)", "."},            {"{dot}", "."},
    {"[DOT]", "."},           {" [.] ", "."},             {" dot ", "."},            {"[at]", "@"},
    {"(at)", "@"},            {"{at}", "@"},              {"[@]", "@"},              {" at ", "@"},
    {"[:]", ":"},             {"[://]", "://"},
}};

// One pass from left to right; replaced text is not scanned again.
void RefangLine(std::string_view line, std::string& out) {
  // Per first byte, the pairs that start with it, in table order.
  static const auto by_first = [] {
    std::array<std::vector<const Refang*>, 256> t;
    for (const auto& r : kRefang) t[static_cast<unsigned char>(r.search[0])].push_back(&r);
    return t;
  }();
  out.clear();
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const auto& tried = by_first[static_cast<unsigned char>(line[i])];
    const Refang* hit = nullptr;
    if (!tried.empty()) {
      const std::string_view rest = line.substr(i);
      for (const Refang* r : tried) {
        if (rest.starts_with(r->search)) {
          hit = r;
          break;
        }
      }
    }
    if (hit != nullptr) {
      out += hit->replace;
      i += hit->search.size();
      continue;
    }
    out.push_back(line[i++]);
  }
}

// ---- the patterns ----

enum class PreCheck { kNone, kNew, kNewOutsideURL };

// What a line must hold for a pattern to have a chance; checked before the
// pattern runs, so lines without it cost nothing.
// kHexN: a run of at least N hex digits, which a hash of N digits stands in.
// kDotAndDigitSlash: a "." and a "/" between two digits, as in an address block.
enum class Needs { kHex128, kHex64, kHex40, kHex32, kDotAndDigitSlash, kScheme, kAt, kDot, kCVE, kT };

struct Pattern {
  std::string_view sub_type, type, category;
  const char* expr;
  bool lower_value;  // the value is the match in lower case
  bool lower_line;   // the pattern runs over the lower-cased line
  PreCheck check;
  Needs needs;
  int64_t Stats::*counter;
};

constexpr const char* kDomainExpr =
    R"(\b(?:[a-z0-9](?:[a-z0-9\-]{0,61}[a-z0-9])?\.)+(?:com|net|org|io|gov|edu|mil|int|info|biz|co|us|uk|de|ru|)"
    R"(cn|jp|br|au|ca|fr|it|nl|se|no|fi|dk|ch|at|be|es|pt|pl|cz|sk|hu|ro|bg|hr|si|lt|lv|ee|ie|nz|za|mx|ar|cl|pe|)"
    R"(top|xyz|online|site|tech|live|pro|me|tv|cc|pw|tk|ml|ga|cf|gq)\b)";

// In the order they are applied to each line.
constexpr std::array<Pattern, 11> kPatterns{{
    {"sha512", "hbi", "hash", R"(\b[a-fA-F0-9]{128}\b)", true, false, PreCheck::kNone, Needs::kHex128,
     &Stats::sha512s},
    {"sha256", "hbi", "hash", R"(\b[a-fA-F0-9]{64}\b)", true, false, PreCheck::kNew, Needs::kHex64,
     &Stats::sha256s},
    {"sha1", "hbi", "hash", R"(\b[a-fA-F0-9]{40}\b)", true, false, PreCheck::kNew, Needs::kHex40, &Stats::sha1s},
    {"md5", "hbi", "hash", R"(\b[a-fA-F0-9]{32}\b)", true, false, PreCheck::kNew, Needs::kHex32, &Stats::md5s},
    {"cidr", "nbi", "network", R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/\d{1,2}\b)", false, false, PreCheck::kNone,
     Needs::kDotAndDigitSlash, &Stats::cidrs},
    {"url", "nbi", "network", R"(https?://[^\s"'<>\])+]+)", false, false, PreCheck::kNone, Needs::kScheme,
     &Stats::urls},
    {"email", "nbi", "network", R"(\b[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}\b)", false, false,
     PreCheck::kNone, Needs::kAt, &Stats::emails},
    {"ip", "nbi", "network", R"(\b(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\b)", false,
     false, PreCheck::kNew, Needs::kDot, &Stats::ips},
    {"domain", "nbi", "network", kDomainExpr, false, true, PreCheck::kNewOutsideURL, Needs::kDot, &Stats::domains},
    {"cve", "", "reference", R"(CVE-\d{4}-\d{4,})", false, false, PreCheck::kNone, Needs::kCVE, &Stats::cves},
    {"mitre", "", "reference", R"(\bT\d{4}(?:\.\d{3})?\b)", false, false, PreCheck::kNone, Needs::kT,
     &Stats::mitres},
}};

}  // namespace

std::vector<PatternSource> PatternSources() {
  std::vector<PatternSource> out;
  for (const Pattern& p : kPatterns) out.push_back({p.sub_type, p.expr, p.lower_line});
  return out;
}

namespace {

// Well-known benign values, compared with the lower-cased value.
const std::unordered_set<std::string_view>& AllowList() {
  static const std::unordered_set<std::string_view> list{
      "127.0.0.1",   "0.0.0.0", "255.255.255.255", "10.0.0.0",         "192.168.0.0",
      "172.16.0.0",  "1.0.0.0", "8.8.8.8",         "8.8.4.4",          "localhost",
      "example.com", "test.com", "user@example.com", "admin@test.com",
  };
  return list;
}

// The compiled patterns, built once and only read afterwards (RE2 objects
// may be searched from any number of threads).
const std::array<std::unique_ptr<RE2>, kPatterns.size()>& Compiled() {
  static const auto compiled = [] {
    std::array<std::unique_ptr<RE2>, kPatterns.size()> out;
    RE2::Options opt;
    opt.set_log_errors(false);
    for (size_t i = 0; i < kPatterns.size(); ++i) {
      out[i] = std::make_unique<RE2>(kPatterns[i].expr, opt);
      if (!out[i]->ok()) {
        throw std::logic_error("scrape pattern " + std::string(kPatterns[i].sub_type) + ": " + out[i]->error());
      }
    }
    return out;
  }();
  return compiled;
}

// ---- one line ----

struct LineFacts {
  bool dot = false, digit_slash = false, at = false, t = false, scheme = false, cve = false;
  size_t hex_run = 0;  // the longest run of hex digits, counted up to 128

  explicit LineFacts(std::string_view s) {
    for (size_t i = 0, run = 0; i < s.size() && hex_run < 128 && s.size() >= 32; ++i) {
      run = std::isxdigit(static_cast<unsigned char>(s[i])) ? run + 1 : 0;
      hex_run = std::max(hex_run, run);
    }
    dot = s.find('.') != std::string_view::npos;
    for (size_t p = s.find('/'); p != std::string_view::npos && !digit_slash; p = s.find('/', p + 1)) {
      digit_slash = p > 0 && p + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[p - 1])) &&
                    std::isdigit(static_cast<unsigned char>(s[p + 1]));
    }
    at = s.find('@') != std::string_view::npos;
    t = s.find('T') != std::string_view::npos;
    scheme = s.find("://") != std::string_view::npos;
    cve = s.find("CVE-") != std::string_view::npos;
  }

  bool Allows(Needs n) const {
    switch (n) {
      case Needs::kHex128: return hex_run >= 128;
      case Needs::kHex64: return hex_run >= 64;
      case Needs::kHex40: return hex_run >= 40;
      case Needs::kHex32: return hex_run >= 32;
      case Needs::kDotAndDigitSlash: return dot && digit_slash;
      case Needs::kScheme: return scheme;
      case Needs::kAt: return at;
      case Needs::kDot: return dot;
      case Needs::kCVE: return cve;
      case Needs::kT: return t;
    }
    return true;
  }
};

bool IsDomainByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// Whether the (refanged) line holds "://" + domain or "://www." + domain.
// Domain values are made of [a-z0-9.-] only, so each is a prefix of the run of
// such bytes after some "://" exactly when the line holds it there; the runs
// are sorted once per line and each question is one binary search.
class URLHosts {
 public:
  explicit URLHosts(std::string_view line) : line_(line) {}

  bool Contains(std::string_view domain) {
    if (!built_) Build();
    return HasPrefix(domain) || HasPrefix("www." + std::string(domain));
  }

 private:
  void Build() {
    built_ = true;
    for (size_t at = line_.find("://"); at != std::string_view::npos; at = line_.find("://", at + 1)) {
      size_t end = at + 3;
      while (end < line_.size() && IsDomainByte(line_[end])) ++end;
      if (end > at + 3) runs_.push_back(line_.substr(at + 3, end - at - 3));
    }
    std::sort(runs_.begin(), runs_.end());
  }

  bool HasPrefix(std::string_view p) const {
    auto it = std::lower_bound(runs_.begin(), runs_.end(), p);
    return it != runs_.end() && it->starts_with(p);
  }

  std::string_view line_;
  bool built_ = false;
  std::vector<std::string_view> runs_;
};

std::string ReplaceDots(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '.') {
      out += "[.]";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

bool LooksNetworkish(std::string_view v) {
  return v.find('.') != std::string_view::npos || v.find('@') != std::string_view::npos ||
         v.find("://") != std::string_view::npos;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr size_t kContextBytes = 40;
constexpr size_t kBareLineBytes = 80;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The line around [p, p + n): up to 40 bytes either side, never cutting a
// UTF-8 character, with an ellipsis where the line goes on.
std::string Snippet(std::string_view line, size_t p, size_t n) {
  size_t start = p > kContextBytes ? p - kContextBytes : 0;
  while (start > 0 && start < p && IsContinuation(line[start])) ++start;
  size_t end = std::min(line.size(), p + n + kContextBytes);
  while (end < line.size() && end > p + n && IsContinuation(line[end])) --end;
  std::string out;
  if (start > 0) out += kEllipsis;
  out += line.substr(start, end - start);
  if (end < line.size()) out += kEllipsis;
  return out;
}

// The spellings of `value` a snippet is looked for under, in the order they
// are tried: as it is, then defanged as a url, a domain, an e-mail address
// and with its dots bracketed (networkish values only). Spellings equal to an
// earlier one are left out: they would be found, or not, as that one was.
// The url form differs from the dotted one only when the value holds a
// scheme, the e-mail form only when it holds an "@", and the last form is
// the domain form again.
std::vector<std::string> Spellings(std::string_view value) {
  std::vector<std::string> out;
  out.emplace_back(value);
  if (!LooksNetworkish(value)) return out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  if (value.find("http://") != std::string_view::npos || value.find("https://") != std::string_view::npos) {
    add(DefangNBI("url", value));
  }
  add(ReplaceDots(value));
  if (value.find('@') != std::string_view::npos) add(DefangNBI("email", value));
  return out;
}

// The snippet of a value found at [p, p + n) of its line, or of one found
// nowhere in it (the line's start).
std::string ContextAt(std::string_view line, size_t p, size_t n) {
  if (p != std::string_view::npos) return Snippet(line, p, n);
  if (line.size() <= kBareLineBytes) return std::string(line);
  size_t end = kBareLineBytes;
  while (end > 0 && IsContinuation(line[end])) --end;
  return std::string(line.substr(0, end)) + std::string(kEllipsis);
}

// The lower-cased values accepted so far: open addressing over their hashes
// in one flat table (a node per value cost a cache miss per lookup), the
// values themselves in insertion order.
class AcceptedSet {
 public:
  AcceptedSet() : slots_(1024) {}

  bool Contains(std::string_view key) const {
    const uint64_t h = Hash(key);
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.index == 0) return false;
      if (s.hash == h && keys_[s.index - 1] == key) return true;
    }
  }

  // Adds a key that Contains has just answered false for.
  void Insert(std::string_view key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) Grow();
    keys_.emplace_back(key);
    Place(Hash(key), keys_.size());
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t index = 0;  // into keys_, plus one; 0 for an empty slot
  };

  static uint64_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  void Place(uint64_t h, size_t index) {
    size_t i = h & (slots_.size() - 1);
    while (slots_[i].index != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = {h, index};
  }

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.index != 0) Place(s.hash, s.index);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
};

// The state of one call: what was accepted so far and the result.
class Extraction {
 public:
  void Line(std::string_view written, int64_t number) {
    RefangLine(written, refanged_);
    const LineFacts facts(refanged_);
    written_ = written;
    number_ = number;
    first_of_line_ = result_.entities.size();
    URLHosts hosts(refanged_);
    for (size_t i = 0; i < kPatterns.size(); ++i) {
      const Pattern& pat = kPatterns[i];
      if (!facts.Allows(pat.needs)) continue;
      std::string_view text = refanged_;
      if (pat.lower_line) {
        lowered_.assign(refanged_);
        for (char& c : lowered_) c = strings::LowerChar(c);
        text = lowered_;
      }
      const RE2& re = *Compiled()[i];
      re2::StringPiece all(text.data(), text.size()), m;
      size_t pos = 0;
      while (pos < text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        pos = static_cast<size_t>(m.data() - text.data()) + std::max<size_t>(m.size(), 1);
        std::string value(m.data(), m.size());
        key_.assign(value);
        for (char& c : key_) c = strings::LowerChar(c);
        if (pat.lower_value) value = key_;
        if (pat.check != PreCheck::kNone && accepted_.Contains(key_)) continue;
        if (pat.check == PreCheck::kNewOutsideURL && hosts.Contains(value)) continue;
        ++(result_.stats.*pat.counter);
        Offer(pat, std::move(value));
      }
    }
    if (first_of_line_ < result_.entities.size()) Contexts();
  }

  Result Finish() && {
    result_.stats.total = static_cast<int64_t>(result_.entities.size());
    return std::move(result_);
  }

 private:
  // `key_` holds the value in lower case.
  void Offer(const Pattern& pat, std::string value) {
    if (accepted_.Contains(key_) || AllowList().contains(key_)) return;
    accepted_.Insert(key_);
    // Made in place: an entity is eight texts, and long texts have many.
    Entity& e = result_.entities.emplace_back();
    e.id = "scrape-" + std::to_string(result_.entities.size() - 1);
    e.type = pat.type;
    e.sub_type = pat.sub_type;
    e.line = number_;
    e.confidence = "high";
    if (pat.sub_type == "domain" && std::count(value.begin(), value.end(), '.') < 2) e.confidence = "medium";
    e.category = pat.category;
    if (pat.type == "nbi") e.defanged_value = DefangNBI(pat.sub_type, value);
    e.value = std::move(value);
  }

  // The snippets of the line's entities, all looked for together: each
  // value's first place in the written line, letter case ignored, under the
  // first of its spellings (see Spellings) that the line holds.
  void Contexts() {
    const size_t first = first_of_line_;
    const size_t count = result_.entities.size() - first;
    std::vector<std::vector<std::string>> spellings;
    open_.resize(count);  // entities (from `first`) still without a place
    for (size_t k = 0; k < count; ++k) open_[k] = k;
    for (size_t round = 0; !open_.empty(); ++round) {
      if (round == 1) spellings.resize(count);
      needles_.clear();
      asked_.clear();
      for (size_t k : open_) {
        Entity& e = result_.entities[first + k];
        if (round == 1) spellings[k] = Spellings(e.value);
        if (round == 0) {
          needles_.push_back(e.value);
        } else if (round < spellings[k].size()) {
          needles_.push_back(spellings[k][round]);
        } else {
          e.context = ContextAt(written_, std::string_view::npos, 0);
          continue;
        }
        asked_.push_back(k);
      }
      if (asked_.empty()) break;
      FindFirstOfEach(written_, needles_, at_, finder_);
      open_.clear();
      for (size_t j = 0; j < asked_.size(); ++j) {
        if (at_[j] == std::string_view::npos) {
          open_.push_back(asked_[j]);
          continue;
        }
        result_.entities[first + asked_[j]].context = ContextAt(written_, at_[j], needles_[j].size());
      }
    }
  }

  Result result_;
  AcceptedSet accepted_;
  std::string refanged_, lowered_, key_;
  std::string_view written_;
  int64_t number_ = 0;
  size_t first_of_line_ = 0;  // the first entity of the line
  // Buffers kept from line to line.
  LineFinder finder_;
  std::vector<std::string_view> needles_;
  std::vector<size_t> at_, asked_, open_;
};

// The counters' JSON keys, in their order.
constexpr std::pair<std::string_view, int64_t Stats::*> kCounterKeys[] = {
    {"ips", &Stats::ips},         {"domains", &Stats::domains}, {"urls", &Stats::urls},
    {"emails", &Stats::emails},   {"cidrs", &Stats::cidrs},     {"md5s", &Stats::md5s},
    {"sha1s", &Stats::sha1s},     {"sha256s", &Stats::sha256s}, {"sha512s", &Stats::sha512s},
    {"cves", &Stats::cves},       {"mitres", &Stats::mitres},   {"total", &Stats::total},
};

// Members of one JSON object, written in the order given.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  void Text(std::string_view key, std::string_view value) {
    Key(key);
    jsonwrite::AppendString(out_, value);
  }
  void Int(std::string_view key, int64_t value) {
    Key(key);
    out_ += std::to_string(value);
  }
  std::string& Raw(std::string_view key) {
    Key(key);
    return out_;
  }

 private:
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += key;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

Result Extract(std::string_view text) {
  Extraction x;
  int64_t number = 1;
  // Lines end at each line feed; a carriage return before it stays in the line.
  for (size_t start = 0;; ++number) {
    const size_t end = text.find('\n', start);
    x.Line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), number);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::move(x).Finish();
}

std::string DefangNBI(std::string_view sub_type, std::string_view value) {
  if (sub_type == "url") {
    return ReplaceDots(ReplaceFirst(ReplaceFirst(std::string(value), "https://", "hxxps://"), "http://", "hxxp://"));
  }
  if (sub_type == "email") return ReplaceDots(ReplaceFirst(std::string(value), "@", "[@]"));
  if (sub_type == "ip" || sub_type == "cidr" || sub_type == "domain") return ReplaceDots(value);
  return std::string(value);
}

std::string ToJson(const Result& r) {
  std::string out;
  out.reserve(64 + r.entities.size() * 256);
  {
    ObjectWriter doc(out);
    std::string& list = doc.Raw("entities");
    if (r.entities.empty()) list += "null";
    if (!r.entities.empty()) list.push_back('[');
    for (size_t i = 0; i < r.entities.size(); ++i) {
      const Entity& e = r.entities[i];
      if (i > 0) list.push_back(',');
      ObjectWriter w(list);
      w.Text("id", e.id);
      w.Text("type", e.type);
      w.Text("sub_type", e.sub_type);
      w.Text("value", e.value);
      if (!e.defanged_value.empty()) w.Text("defanged_value", e.defanged_value);
      w.Text("context", e.context);
      w.Int("line", e.line);
      w.Text("confidence", e.confidence);
      w.Text("category", e.category);
    }
    if (!r.entities.empty()) list.push_back(']');
    ObjectWriter stats(doc.Raw("stats"));
    for (const auto& [key, member] : kCounterKeys) stats.Int(key, r.stats.*member);
  }
  return out;
}

}  // namespace nq::scrape
