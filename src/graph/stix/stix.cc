/*
 * Turns indicators and detections into STIX 2.1 indicator objects, reads simple patterns back,
 * maps TLP levels to marking definitions and converts envelopes and manifests to and from JSON.
 * Both IndicatorOf overloads fill an Indicator through IndicatorBase; from there either ToObject
 * builds a JSON object or AppendIndicatorJson writes the text directly. Those two writers must
 * agree on the members and on when one is left out. Ids are hashed from the type and a key, so
 * exporting the same node again gives the same id. The lookup tables and patterns are constant and
 * shared, while the digest context is kept per thread.
 */
#include "graph/stix/stix.h"

#include "core/json.h"
#include "core/strings.h"
#include "core/unicode_space.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace nq::stix {

namespace {

// One pass from left to right; text that was put in is not searched again. `from` must not be
// empty, as an empty match would never advance `i`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, from.size()) == from) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string Normalise(std::string_view s) { return strings::Lower(TrimSpace(s)); }

// The views point at string literals, so a marking id handed out from these tables stays valid for
// the whole run.
struct Marking {
  std::string_view level;
  std::string_view id;
};

// Levels are in lower case because TLPMarkingRefView folds only its argument. TLPMarkingText keeps
// its texts in the order of this table.
constexpr std::array<Marking, 4> kTLPMarkings{{
    {"white", "marking-definition--613f2e26-407d-48c7-9eca-b8e91df99dc9"},
    {"green", "marking-definition--34098fce-860f-48ae-8e50-ebd3cc5e41da"},
    {"amber", "marking-definition--f88d31f6-486f-44da-b317-01333bde0b82"},
    {"red", "marking-definition--5e57c739-391a-4eb3-b6be-7d15ca92d5ed"},
}};

// The TLP 2.0 marking definitions published for STIX 2.1, by the level they
// are stored as: clear is white, amber+strict is amber.
constexpr std::array<Marking, 5> kTLP2Markings{{
    {"white", "marking-definition--94868c89-83c2-464b-929b-a1a8aa3c8487"},
    {"green", "marking-definition--bab4a63c-aed9-4cf5-a766-dfca5abac2bb"},
    {"amber", "marking-definition--55d920b0-5e8b-4f79-9ee9-91f868d9b421"},
    {"amber", "marking-definition--939a9414-2ddd-4d32-a0cd-375ea402b003"},
    {"red", "marking-definition--e828b379-4e03-4974-9ac4-e53a884c97c1"},
}};

// The extension that carries a TLP 2.0 level in a marking definition.
constexpr std::string_view kTLP2Extension = "extension-definition--60a3c5c5-0d10-413e-aab3-9e08dde9e88d";

// The marking-definition id of a TLP level (any case, blanks around), or "".
std::string_view TLPMarkingRefView(std::string_view level) {
  level = TrimSpace(level);
  for (const Marking& m : kTLPMarkings) {
    // Compares in place without building a lowered copy. The sizes must be tested first, since
    // std::equal reads as many characters from `m.level` as `level` has.
    if (level.size() == m.level.size() &&
        std::equal(level.begin(), level.end(), m.level.begin(), [](char a, char b) { return strings::LowerChar(a) == b; })) {
      return m.id;
    }
  }
  return {};
}

// A TLP 1.0 or 2.0 level name as stored: clear is white, amber+strict amber.
std::string StoredLevel(std::string_view name) {
  // An unknown name gives "", which lets TLPLevelOfMarkingObject go on to its next source.
  std::string l = Normalise(name);
  if (l == "clear") return "white";
  if (l == "amber+strict") return "amber";
  if (l == "white" || l == "green" || l == "amber" || l == "red") return l;
  return "";
}

// A missing key and a value that is not a string both read as "", so objects from outside cannot
// make the conversion throw.
std::string TextAt(const Object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct PatternPrefix {
  std::string_view type;
  std::string_view prefix;
};

// Each prefix runs up to and including the opening quote; the builders add the escaped value and
// then the closing quote and bracket.
constexpr std::string_view kIPv4 = "[ipv4-addr:value = '";
constexpr std::string_view kIPv6 = "[ipv6-addr:value = '";
constexpr std::string_view kDomain = "[domain-name:value = '";
constexpr std::string_view kURL = "[url:value = '";
constexpr std::string_view kEmail = "[email-addr:value = '";
constexpr std::string_view kMD5 = "[file:hashes.'MD5' = '";
constexpr std::string_view kSHA1 = "[file:hashes.'SHA-1' = '";
constexpr std::string_view kSHA256 = "[file:hashes.'SHA-256' = '";
constexpr std::string_view kSHA512 = "[file:hashes.'SHA-512' = '";

// Several names share a prefix, so a round trip need not return the name it began with: "hostname"
// is written as domain-name and read back as "domain". The names must be in lower case, since they
// are compared with Normalise's result.
constexpr std::array<PatternPrefix, 19> kPrefixes{{
    {"ip", kIPv4},          {"ipv4", kIPv4},        {"ipv4-addr", kIPv4},
    {"ipv6", kIPv6},        {"ipv6-addr", kIPv6},   {"domain", kDomain},
    {"hostname", kDomain},  {"domain-name", kDomain}, {"url", kURL},
    {"uri", kURL},          {"email", kEmail},      {"email-addr", kEmail},
    {"md5", kMD5},          {"sha1", kSHA1},        {"sha-1", kSHA1},
    {"sha256", kSHA256},    {"sha-256", kSHA256},   {"sha512", kSHA512},
    {"sha-512", kSHA512},
}};

// The quoted value holds no unescaped quote, so a compound pattern such as
// [url:value = 'a'] OR [url:value = 'b'] does not read as one odd value.
constexpr std::string_view kValue = R"('((?:[^'\\\n]|\\[^\n])*)'\])";

// Latin1 makes RE2 match byte by byte, so a value that is not valid UTF-8 can still be read.
// Blanks around the equals sign are optional, though the builders write one on each side.
const RE2& NetworkPattern() {
  static const RE2 re(
      fmt::format(R"(\[(ipv4-addr|ipv6-addr|domain-name|url|email-addr):value\s*=\s*{})", kValue),
      RE2::Latin1);
  return re;
}

const RE2& HashPattern() {
  static const RE2 re(fmt::format(R"(\[file:hashes\.'(MD5|SHA-1|SHA-256|SHA-512)'\s*=\s*{})", kValue),
                      RE2::Latin1);
  return re;
}

// Built before main, so the first callers on several threads share ready tables.
[[maybe_unused]] const bool kPatternsReady = (NetworkPattern(), HashPattern(), true);

// The members both builders write.
void IndicatorBase(Indicator& out, const Uuid& node_id, const Time& created, const Time& modified,
                   std::string_view pattern_type, std::string_view name, int64_t confidence, std::string_view tlp) {
  // The node id is the whole key of the object's id, so a changed name or pattern keeps the id. 36
  // is the length of a UUID in text form.
  std::string key;
  key.reserve(36);
  node_id.AppendTo(key);
  // The id is appended, so an Indicator that is being reused must drop its old one first.
  out.id.clear();
  AppendDeterministicID(out.id, "indicator", key);
  out.created = created;
  out.modified = modified;
  out.pattern_type.assign(pattern_type);
  out.name.assign(name);
  // Brings the value into 0 to 100: -5 becomes 0 and 150 becomes 100. Both writers leave out a
  // confidence of 0.
  out.confidence = confidence > 0 ? std::min<int64_t>(confidence, 100) : 0;
  out.marking_ref = TLPMarkingRefView(tlp);
}

Object ToObject(const Indicator& in) {
  Object o = Object::object();
  std::string created_text = stixTime(in.created);
  o["type"] = "indicator";
  o["spec_version"] = "2.1";
  o["id"] = in.id;
  o["created"] = created_text;
  o["modified"] = stixTime(in.modified);
  o["pattern"] = in.pattern;
  o["pattern_type"] = in.pattern_type;
  // The last use of the text, which is why it may be moved here; `created` above took a copy.
  o["valid_from"] = std::move(created_text);
  if (!in.name.empty()) o["name"] = in.name;
  if (in.confidence > 0) o["confidence"] = in.confidence;
  if (!in.marking_ref.empty()) o["object_marking_refs"] = Object::array({std::string(in.marking_ref)});
  return o;
}

// Holds only for 0 to 99: 7 gives "07", but a larger or negative value would produce characters
// that are not digits.
void AppendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

nlohmann::ordered_json ToJson(const Object& o) { return nlohmann::ordered_json(o); }

// An absent or null key leaves `out` at its default. A wrong type comes back as an error naming
// the record and key, so the library's exception does not leave this function.
template <class T>
Error ReadKey(const nlohmann::json& j, std::string_view record, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return Errorf("stix: {} key {} has the wrong type", record, key);
  }
  return {};
}

Result<Object> ObjectFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Errorf("stix: an object of the envelope is not a JSON object");
  return Object(j);
}

Result<ManifestEntry> EntryFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Errorf("stix: a manifest entry is not a JSON object");
  ManifestEntry m;
  for (auto [key, field] : {std::pair{"id", &m.id}, std::pair{"date_added", &m.date_added},
                            std::pair{"version", &m.version}, std::pair{"media_type", &m.media_type}}) {
    if (Error e = ReadKey(j, "manifest entry", key, *field)) return e;
  }
  return m;
}

// `item` converts one element, which lets envelopes and manifests share the paging keys. Absent or
// null "objects" means an empty page, whereas one bad element fails the whole record.
template <class Record, class Item>
Result<Record> PagedFromJson(const nlohmann::json& j, std::string_view record,
                             Result<Item> (*item)(const nlohmann::json&)) {
  if (!j.is_object()) return Errorf("stix: {} is not a JSON object", record);
  Record r;
  if (Error e = ReadKey(j, record, "more", r.more)) return e;
  if (Error e = ReadKey(j, record, "next", r.next)) return e;
  auto it = j.find("objects");
  if (it == j.end() || it->is_null()) return r;
  if (!it->is_array()) return Errorf("stix: {} key objects has the wrong type", record);
  for (const auto& o : *it) {
    Result<Item> one = item(o);
    if (!one.ok()) return one.error();
    r.objects.push_back(std::move(one).value());
  }
  return r;
}

// "more" and "next" appear only when set, but "objects" is written even when empty, as []. The
// order of insertion is the order of the output.
template <class Record>
nlohmann::ordered_json PagedToJson(const Record& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r.more) j["more"] = true;
  if (!r.next.empty()) j["next"] = r.next;
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const auto& o : r.objects) objects.push_back(ToJson(o));
  j["objects"] = std::move(objects);
  return j;
}

}  // namespace

// Builds a name-based UUID of version 5: SHA-1 over the namespace bytes and then, for an
// indicator, "nq-stix:indicator:" and the key. Changing any of these parts changes every id, and
// objects exported earlier would no longer match. The result is appended as type, "--" and UUID;
// `out` is not cleared.
void AppendDeterministicID(std::string& out, std::string_view stix_type, std::string_view key) {
  static constexpr std::array<uint8_t, 16> kURLNamespace{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // The algorithm is fetched once and the context kept per thread: an
  // implicit fetch per digest takes the provider store's lock, and a new
  // context per digest allocates its state (a page hashes one id per object).
  static EVP_MD* const kSHA1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct Context {
    // Created on a thread's first call and freed when the thread ends. A failed allocation leaves
    // null, which the test of `c.ctx` below catches.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context c;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  const std::string_view parts[] = {"nq-stix:", stix_type, ":", key};
  bool ok = kSHA1 != nullptr && c.ctx != nullptr && EVP_DigestInit_ex2(c.ctx, kSHA1, nullptr) == 1 &&
            EVP_DigestUpdate(c.ctx, kURLNamespace.data(), kURLNamespace.size()) == 1;
  // Once a step has failed, `ok` stays false and the remaining digest calls are skipped.
  for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(c.ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c.ctx, digest.data(), &len) == 1;
  if (!ok || len < 16) std::abort();  // SHA-1 is always there; nothing sound can follow without it
  std::array<uint8_t, 16> b;
  // SHA-1 yields 20 bytes, of which a UUID takes the first 16.
  std::copy_n(digest.begin(), 16, b.begin());
  // Sets the version, keeping the low four bits: 0xab becomes 0x5b. The next line sets the variant
  // in the top two bits: 0xff becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x50;
  b[8] = (b[8] & 0x3f) | 0x80;
  out.append(stix_type).append("--");
  Uuid(b).AppendTo(out);
}

std::string deterministicID(std::string_view stix_type, std::string_view key) {
  std::string out;
  AppendDeterministicID(out, stix_type, key);
  return out;
}

void AppendStixTime(std::string& out, const Time& t) {
  Time u = t.UTC();
  Time::Civil c = u.ToCivil();
  // The digit-by-digit path below handles exactly four year digits, so years outside 0 to 9999 go
  // through the general formatter.
  if (c.year < 0 || c.year > 9999) {
    out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, u.Nanosecond() / 1000000);
    return;
  }
  AppendTwoDigits(out, c.year / 100);
  AppendTwoDigits(out, c.year % 100);
  const std::array<std::pair<char, int>, 5> rest{{{'-', c.month}, {'-', c.day}, {'T', c.hour}, {':', c.minute},
                                                  {':', c.second}}};
  for (const auto& [sep, v] : rest) {
    out += sep;
    AppendTwoDigits(out, v);
  }
  // Cuts off instead of rounding: 999999999 ns gives 999, so a time never moves into the next
  // second. 7 ms is written as '0' and then "07".
  const int ms = u.Nanosecond() / 1000000;
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  AppendTwoDigits(out, ms % 100);
  out += 'Z';
}

std::string stixTime(const Time& t) {
  std::string out;
  AppendStixTime(out, t);
  return out;
}

std::string escapeSTIX(std::string_view s) { return ReplaceAll(ReplaceAll(s, "\\", "\\\\"), "'", "\\'"); }

std::string unescapeSTIX(std::string_view s) { return ReplaceAll(ReplaceAll(s, "\\'", "'"), "\\\\", "\\"); }

// Type " SHA1 " with value "ab" gives [file:hashes.'SHA-1' = 'ab']. An empty value or an unlisted
// type gives no pattern. IndicatorOf assembles the same text in place, so the two must change
// together.
std::optional<std::string> iocPattern(std::string_view indicator_type, std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string type = Normalise(indicator_type);
  for (const PatternPrefix& p : kPrefixes) {
    if (p.type == type) return fmt::format("{}{}']", p.prefix, escapeSTIX(value));
  }
  return std::nullopt;
}

std::string patternType(std::string_view t) {
  std::string out = Normalise(t);
  return out.empty() ? "stix" : out;
}

// Returns false before touching `out`, which then still holds its earlier content. On success
// every member is overwritten, so one Indicator can serve a whole loop and its strings can reuse
// their storage.
bool IndicatorOf(const IOCInput& in, Indicator& out) {
  if (in.value.empty()) return false;
  std::string type = Normalise(in.indicator_type);
  const PatternPrefix* p = std::find_if(kPrefixes.begin(), kPrefixes.end(), [&](const PatternPrefix& x) { return x.type == type; });
  if (p == kPrefixes.end()) return false;
  out.pattern.assign(p->prefix);
  for (char ch : in.value) {  // escapeSTIX, written in place
    if (ch == '\\') {
      out.pattern += "\\\\";
    } else if (ch == '\'') {
      out.pattern += "\\'";
    } else {
      out.pattern += ch;
    }
  }
  out.pattern += "']";
  // The name is the value as given, without the escaping used in the pattern.
  IndicatorBase(out, in.node_id, in.created, in.modified, "stix", in.value, in.confidence, in.tlp);
  return true;
}

// The detection's pattern is taken as it is, neither escaped nor checked, and a blank pattern type
// becomes "stix". Nothing here can be refused, hence no result.
void IndicatorOf(const DetectionInput& in, Indicator& out) {
  out.pattern.assign(in.pattern);
  IndicatorBase(out, in.node_id, in.created, in.modified, patternType(in.pattern_type), in.name, in.confidence, in.tlp);
}

std::optional<Object> IndicatorFromIOC(const IOCInput& in) {
  Indicator ind;
  if (!IndicatorOf(in, ind)) return std::nullopt;
  return ToObject(ind);
}

Object IndicatorFromDetection(const DetectionInput& in) {
  Indicator ind;
  IndicatorOf(in, ind);
  return ToObject(ind);
}

void AppendIndicatorJson(std::string& out, const Indicator& in) {
  // The keys in ascending order, as the object writes them.
  out += '{';
  // Confidence sorts first and is optional, so it brings its own trailing comma. The optional
  // members further down bring a leading one, which keeps the separators right in every
  // combination.
  if (in.confidence > 0) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, in.confidence);
    out.append("\"confidence\":").append(digits, end).append(1, ',');
  }
  // created is written twice (valid_from too), and modified is most often
  // the same time: the text is made once.
  const size_t created_at = out.size() + 11;
  out += "\"created\":\"";
  AppendStixTime(out, in.created);
  std::array<char, 40> created;
  const size_t created_size = std::min(out.size() - created_at, created.size());
  // Copied out of `out` because later appends may move its storage, which would leave a view into
  // it dangling.
  std::copy_n(out.data() + created_at, created_size, created.data());
  out += "\",\"id\":";
  AppendJsonStringAsIs(out, in.id);
  out += ",\"modified\":\"";
  if (in.modified == in.created) {
    out.append(created.data(), created_size);
  } else {
    AppendStixTime(out, in.modified);
  }
  out += '"';
  if (!in.name.empty()) {
    out += ",\"name\":";
    AppendJsonStringAsIs(out, in.name);
  }
  if (!in.marking_ref.empty()) {
    out += ",\"object_marking_refs\":[";
    AppendJsonStringAsIs(out, in.marking_ref);
    out += ']';
  }
  out += ",\"pattern\":";
  AppendJsonStringAsIs(out, in.pattern);
  out += ",\"pattern_type\":";
  AppendJsonStringAsIs(out, in.pattern_type);
  out += ",\"spec_version\":\"2.1\",\"type\":\"indicator\",\"valid_from\":\"";
  out.append(created.data(), created_size);
  out += "\"}";
}

ParsedPattern ParseIndicatorPattern(std::string_view pattern) {
  re2::StringPiece text(TrimSpace(pattern));
  std::string kind, value;
  if (RE2::FullMatch(text, NetworkPattern(), &kind, &value)) {
    std::string type = kind == "ipv4-addr"     ? "ipv4"
                       : kind == "ipv6-addr"   ? "ipv6"
                       : kind == "domain-name" ? "domain"
                       : kind == "url"         ? "url"
                                               : "email";
    return {"nbi", std::move(type), unescapeSTIX(value), true};
  }
  if (RE2::FullMatch(text, HashPattern(), &kind, &value)) {
    std::string type = kind == "MD5" ? "md5" : kind == "SHA-1" ? "sha1" : kind == "SHA-256" ? "sha256" : "sha512";
    return {"hbi", std::move(type), unescapeSTIX(value), true};
  }
  return {};
}

std::string TLPMarkingRef(std::string_view level) { return std::string(TLPMarkingRefView(level)); }

std::string_view TLPMarkingText(std::string_view level) {
  // The four texts are built once, on the first call, and the returned views point into them. Each
  // level comes from the table itself, so TLPMarkingObject has an object for it.
  static const std::array<std::string, 4> kTexts = [] {
    std::array<std::string, 4> t;
    for (size_t i = 0; i < kTLPMarkings.size(); ++i) t[i] = DumpJsonAsIs(*TLPMarkingObject(kTLPMarkings[i].level));
    return t;
  }();
  // An unknown level gives an empty reference, which equals no id in the table, so the answer is
  // empty.
  const std::string_view ref = TLPMarkingRefView(level);
  for (size_t i = 0; i < kTLPMarkings.size(); ++i) {
    if (kTLPMarkings[i].id == ref) return kTexts[i];
  }
  return {};
}

// Reads ids of both TLP generations, while TLPMarkingRef writes only those of the first table. A
// TLP 2.0 id therefore comes back as the first table's id for the same level once it has been
// stored.
std::string TLPLevelOfMarkingRef(std::string_view id) {
  for (const Marking& m : kTLPMarkings) {
    if (m.id == id) return std::string(m.level);
  }
  for (const Marking& m : kTLP2Markings) {
    if (m.id == id) return std::string(m.level);
  }
  return "";
}

// Tries the TLP 1.0 definition, then the TLP 2.0 extension, then the name. A source that is
// missing, misshapen or names an unknown level passes on to the next one.
std::string TLPLevelOfMarkingObject(const Object& o) {
  if (!o.is_object() || TextAt(o, "type") != "marking-definition") return "";
  if (TextAt(o, "definition_type") == "tlp") {
    auto def = o.find("definition");
    if (def != o.end() && def->is_object()) {
      if (std::string l = StoredLevel(TextAt(*def, "tlp")); !l.empty()) return l;
    }
  }
  auto ext = o.find("extensions");
  if (ext != o.end() && ext->is_object()) {
    auto tlp2 = ext->find(kTLP2Extension);
    if (tlp2 != ext->end() && tlp2->is_object()) {
      if (std::string l = StoredLevel(TextAt(*tlp2, "tlp_2_0")); !l.empty()) return l;
    }
  }
  const std::string full = TextAt(o, "name");
  std::string_view name = TrimSpace(full);
  // The size test leaves out a bare "TLP:". "TLP:AMBER+STRICT" gives "amber".
  if (name.size() > 4 && strings::Lower(name.substr(0, 4)) == "tlp:") return StoredLevel(name.substr(4));
  return "";
}

std::optional<Object> TLPMarkingObject(std::string_view level) {
  std::string id = TLPMarkingRef(level);
  if (id.empty()) return std::nullopt;
  // The level is folded before use: " Red " gives "red" in the definition and "TLP:RED" as the
  // name.
  std::string l = Normalise(level);
  Object o = Object::object();
  o["type"] = "marking-definition";
  o["spec_version"] = "2.1";
  o["id"] = std::move(id);
  // A constant, so the object is the same on every call and its cached text stays correct.
  o["created"] = "2017-01-20T00:00:00.000Z";
  o["definition_type"] = "tlp";
  o["name"] = "TLP:" + strings::Upper(l);
  o["definition"] = Object{{"tlp", l}};
  return o;
}

nlohmann::ordered_json ToJson(const ManifestEntry& m) {
  return nlohmann::ordered_json{
      {"id", m.id}, {"date_added", m.date_added}, {"version", m.version}, {"media_type", m.media_type}};
}

nlohmann::ordered_json ToJson(const Envelope& e) { return PagedToJson(e); }

nlohmann::ordered_json ToJson(const Manifest& m) { return PagedToJson(m); }

// Each element need only be a JSON object; its type, id and other members are not looked at here.
Result<Envelope> EnvelopeFromJson(const nlohmann::json& j) {
  return PagedFromJson<Envelope, Object>(j, "envelope", ObjectFromJson);
}

Result<Manifest> ManifestFromJson(const nlohmann::json& j) {
  return PagedFromJson<Manifest, ManifestEntry>(j, "manifest", EntryFromJson);
}

}  // namespace nq::stix
