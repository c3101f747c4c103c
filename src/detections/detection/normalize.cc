/*
 * Turns the JSON alert bodies of several security products into the one ImportInput form. Each
 * normalizer parses the body, picks the objects that carry indicators, reads their fields through
 * the path helpers, collects the values in a Matches list, removes duplicates and hands everything
 * to Output. Absent or oddly typed fields are passed over, so the one failure is a body that does
 * not parse to an object or null. The calls share no changing state, and the pointers they gather
 * point into the parsed body, which has to stay alive and unchanged until the matches are copied
 * out.
 */
#include "detections/detection/normalize.h"

#include "core/strings.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace nq::detection {

using Json = nlohmann::json;

namespace {

using strings::Lower;
using strings::Trim;

bool HasSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Follows the path one object per segment: "file.hash.md5" looks up "file", then "hash", then
// "md5". Every segment but the last must lead to an object; an array on the way ends the search
// with null, which is why lists are opened with ObjectsAt first.
const Json* Walk(const Json& obj, std::string_view path) {
  const Json* cur = &obj;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string seg(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(seg);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// Object elements of the array at the path.
std::vector<const Json*> ObjectsAt(const Json& obj, std::string_view path) {
  // The results point into `obj` and own nothing, so they are valid only as long as it is.
  // Elements that are not objects are dropped, and a path that leads to no array gives an empty
  // list.
  std::vector<const Json*> out;
  const Json* v = ResolvePath(obj, path);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (e.is_object()) out.push_back(&e);
  }
  return out;
}

// Null for a missing path and for a value of another type alike, so a caller needs one test before
// it uses the result.
const Json* ObjectAt(const Json& obj, std::string_view path) {
  const Json* v = ResolvePath(obj, path);
  return v && v->is_object() ? v : nullptr;
}

// The order of the paths is their precedence. An empty or non-text value counts as absent and the
// next path is tried.
std::string FirstOf(const Json& obj, std::initializer_list<std::string_view> paths) {
  for (auto p : paths) {
    if (std::string s = StringAt(obj, p); !s.empty()) return s;
  }
  return {};
}

// Gathers candidate indicators in the order they are read, duplicates included. The typed methods
// trim the value and silently drop what does not have the right shape, so a caller may offer the
// same field to several of them; Add stores its arguments unchecked.
class Matches {
 public:
  void IP(std::string_view v) {
    std::string t(Trim(v));
    if (LooksLikeIP(t)) Add("nbi", "", "ip", t);
  }
  void Domain(std::string_view v) {
    std::string t(Trim(v));
    // A name needs a dot, so a bare host name such as "web01" is dropped. Addresses are refused
    // here because some fields are offered to both IP and Domain, and URLs and mail addresses
    // because of their "/" or "@".
    if (t.empty() || LooksLikeIP(t) || t.find('.') == std::string::npos || HasSpace(t) ||
        t.find_first_of("/@") != std::string::npos) {
      return;
    }
    Add("nbi", "", "domain", t);
  }
  void Email(std::string_view v) {
    std::string t(Trim(v));
    if (t.find('@') != std::string::npos && !HasSpace(t)) Add("nbi", "", "email", t);
  }
  void URL(std::string_view v) {
    std::string t(Trim(v));
    if (!t.empty()) Add("nbi", "", "url", t);
  }
  void Hash(std::string_view v, std::string_view hash_type) {
    std::string t(Trim(v));
    if (t.empty()) return;
    // A named type is taken at its word, in lower case, without a look at the value's length or
    // digits. Only without a name does the length decide: 40 hex digits make a sha1, and a length
    // not listed below adds nothing.
    if (!hash_type.empty()) {
      std::string ht = Lower(Trim(hash_type));
      if (!ht.empty()) Add("hbi", ht, "", t);
      return;
    }
    bool hex = std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!hex) return;
    switch (t.size()) {
      case 32: Add("hbi", "md5", "", t); break;
      case 40: Add("hbi", "sha1", "", t); break;
      case 64: Add("hbi", "sha256", "", t); break;
      case 128: Add("hbi", "sha512", "", t); break;
      default: break;
    }
  }
  void HashFrom(const Json& obj, std::string_view path, std::string_view hash_type) {
    for (const auto& s : StringsAt(obj, path)) Hash(s, hash_type);
  }
  void Add(std::string type, std::string hash_type, std::string indicator_type, std::string value) {
    list.push_back({std::move(type), std::move(hash_type), std::move(indicator_type), std::move(value)});
  }
  std::vector<MatchInput> list;
};

Result<Json> ParseObject(std::string_view body) {
  Json root;
  try {
    root = Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    return Error(std::make_shared<SimpleError>("invalid JSON: " + std::string(e.what()), Error(),
                                               ErrorKind::kInvalidInput));
  }
  // A body of plain `null` counts as an empty object, so it gives a detection with the default
  // rule name and no matches. An array or a bare value is refused below.
  if (root.is_null()) return Json::object();
  if (!root.is_object()) {
    return Error(std::make_shared<SimpleError>(
        "invalid JSON: cannot read a JSON " + std::string(root.type_name()) + " as an object", Error(),
        ErrorKind::kInvalidInput));
  }
  return root;
}

// Puts the common result together. `def` stands in for an empty rule name, which ValidateImport
// would refuse. `content` stays empty, since no normalizer reads a rule text from its alert.
ImportInput Output(std::string rule, std::string def, const char* engine, const char* source, std::string at,
                   std::vector<MatchInput> matches) {
  ImportInput out;
  out.rule_name = rule.empty() ? std::move(def) : std::move(rule);
  out.engine = engine;
  out.source_system = source;
  out.matched_at = std::move(at);
  out.matches = std::move(matches);
  return out;
}

}  // namespace

// Tries the whole path as one literal key before splitting it, because alerts come both flat,
// {"rule.name": "x"}, and nested, {"rule": {"name": "x"}}. The flat key wins whenever it exists,
// even if its value is null. Forms that mix the two, such as {"a.b": {"c": 1}} for "a.b.c", are
// not found, since Walk splits at every dot.
const Json* ResolvePath(const Json& obj, std::string_view path) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(path)); it != obj.end()) return &*it;
  return Walk(obj, path);
}

// Unlike ResolvePath, a flat key whose value is not text does not end the search: the nested form
// is still tried. Numbers are not converted, they give the empty string.
std::string StringAt(const Json& obj, std::string_view path) {
  if (!obj.is_object()) return {};
  if (auto it = obj.find(std::string(path)); it != obj.end() && it->is_string()) return it->get<std::string>();
  const Json* v = Walk(obj, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Lets a field hold one text or a list of them: "a" gives one entry, ["a", "", 5] also gives one.
// Empty texts are left out, but nothing is trimmed here.
std::vector<std::string> StringsAt(const Json& obj, std::string_view path) {
  std::vector<std::string> out;
  const Json* v = ResolvePath(obj, path);
  if (!v) return out;
  if (v->is_string()) {
    if (!v->get_ref<const std::string&>().empty()) out.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    for (const Json& e : *v) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

bool LooksLikeIP(std::string_view v) {
  if (v.empty()) return false;
  if (std::count(v.begin(), v.end(), ':') > 1) return true;
  if (std::count(v.begin(), v.end(), '.') != 3) return false;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    // With exactly three dots, the first three searches find one. After the fourth group `dot` is
    // npos and this wraps to 0, but the loop ends there.
    start = dot + 1;
  }
  return true;
}

// Keeps the first of equal matches and their order. All four fields count and case matters, so one
// value read as both a domain and a URL stays twice. Values of spaces alone are dropped, since
// ValidateImport would refuse the whole import over one of them.
std::vector<MatchInput> DedupeMatches(const std::vector<MatchInput>& in) {
  std::vector<MatchInput> out;
  std::set<std::string> seen;
  for (const auto& m : in) {
    if (Trim(m.value).empty()) continue;
    if (!seen.insert(m.type + "|" + m.indicator_type + "|" + m.hash_type + "|" + m.value).second) continue;
    out.push_back(m);
  }
  return out;
}

Result<ImportInput> NormalizeElastic(std::string_view body) {
  auto parsed = ParseObject(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  std::vector<const Json*> alerts;
  // An "alerts" array means a batch, and then the root itself is not searched for indicators, even
  // if the array is empty. Without the array the root is the single alert.
  if (auto it = root.find("alerts"); it != root.end() && it->is_array()) {
    for (const Json& e : *it) {
      if (e.is_object()) alerts.push_back(&e);
    }
  } else {
    alerts.push_back(&root);
  }
  std::string rule = FirstOf(root, {"rule.name", "kibana.alert.rule.name"});
  // One name stands for the whole batch: the root's own, else that of the first alert that has
  // one. The timestamp below is chosen in the same way.
  for (size_t i = 0; rule.empty() && i < alerts.size(); ++i) {
    rule = FirstOf(*alerts[i], {"kibana.alert.rule.name", "rule.name", "signal.rule.name"});
  }
  std::string at = StringAt(root, "@timestamp");
  for (size_t i = 0; at.empty() && i < alerts.size(); ++i) at = StringAt(*alerts[i], "@timestamp");

  static const std::pair<const char*, const char*> kHashes[] = {
      {"file.hash.sha256", "sha256"},    {"file.hash.sha1", "sha1"},       {"file.hash.md5", "md5"},
      {"file.hash.sha512", "sha512"},    {"process.hash.sha256", "sha256"}, {"process.hash.sha1", "sha1"},
      {"process.hash.md5", "md5"},       {"dll.hash.sha256", "sha256"},    {"dll.hash.sha1", "sha1"},
      {"dll.hash.md5", "md5"}};
  static const char* const kIPs[] = {"source.ip", "source.address", "destination.ip", "destination.address",
                                     "client.ip", "server.ip",      "host.ip"};
  static const char* const kDomains[] = {"destination.domain", "source.domain", "dns.question.name", "url.domain",
                                         "tls.server.hostname"};
  static const char* const kURLs[] = {"url.full", "url.original"};
  static const char* const kEmails[] = {"user.email", "source.user.email", "email.from.address"};
  Matches m;
  for (const Json* a : alerts) {
    // The field already tells the kind of each value, so these loops call Add directly and store
    // values as they came. Only the address fields are tested, because "source.address" and
    // "destination.address" may hold a host name, which is skipped.
    for (const auto& [path, type] : kHashes) {
      for (auto& v : StringsAt(*a, path)) m.Add("hbi", type, "", v);
    }
    for (const char* path : kIPs) {
      for (auto& v : StringsAt(*a, path)) {
        if (LooksLikeIP(v)) m.Add("nbi", "", "ip", v);
      }
    }
    for (const char* path : kDomains) {
      for (auto& v : StringsAt(*a, path)) m.Add("nbi", "", "domain", v);
    }
    for (const char* path : kURLs) {
      for (auto& v : StringsAt(*a, path)) m.Add("nbi", "", "url", v);
    }
    for (const char* path : kEmails) {
      for (auto& v : StringsAt(*a, path)) m.Add("nbi", "", "email", v);
    }
  }
  // Over all alerts together, by type and value alone.
  std::vector<MatchInput> out;
  std::set<std::string> seen;
  for (auto& x : m.list) {
    if (seen.insert(x.type + "|" + x.value).second) out.push_back(std::move(x));
  }
  return Output(rule, "elastic-detection", "elastic", "elastic-security", at, std::move(out));
}

Result<ImportInput> NormalizeSplunk(std::string_view body) {
  auto parsed = ParseObject(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  std::vector<const Json*> rows;
  // Both the single "result" object and the "results" array are read when present. Only when
  // neither gives a row is the root itself taken as the row.
  if (const Json* r = ObjectAt(root, "result")) rows.push_back(r);
  for (const Json* r : ObjectsAt(root, "results")) rows.push_back(r);
  if (rows.empty()) rows.push_back(&root);
  Matches m;
  for (const Json* r : rows) {
    for (const auto& [field, type] : SplunkHashFields()) m.HashFrom(*r, field, type);
    // These field names do not tell the algorithm, so the empty type lets Hash go by the length of
    // the value.
    for (const char* f : {"file_hash", "hash", "process_hash"}) m.HashFrom(*r, f, "");
    // "src" and "dest" are in this list and in the next one, as they can hold an address or a
    // name. The checks of IP and Domain exclude each other, so a value is stored by one of them at
    // most.
    for (const char* f : {"src_ip", "dest_ip", "source_address", "dest_address", "client_ip", "dvc_ip", "src", "dest"}) {
      for (auto& v : StringsAt(*r, f)) m.IP(v);
    }
    for (const char* f : {"dns", "query", "domain", "url_domain", "dest_host", "src_host", "src", "dest"}) {
      for (auto& v : StringsAt(*r, f)) m.Domain(v);
    }
    for (const char* f : {"url", "http_url", "uri", "uri_path"}) {
      for (auto& v : StringsAt(*r, f)) m.URL(v);
    }
    // A plain account name in "user" has no "@" and is dropped by Email.
    for (const char* f : {"recipient", "sender", "src_user", "user"}) {
      for (auto& v : StringsAt(*r, f)) m.Email(v);
    }
  }
  // No time is read from the alert; the empty text makes the import stamp the detection with its
  // own time.
  return Output(FirstOf(root, {"search_name", "search"}), "splunk-detection", "splunk", "splunk", "",
                DedupeMatches(m.list));
}

Result<ImportInput> NormalizeSentinel(std::string_view body) {
  auto parsed = ParseObject(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  Matches m;
  // All five places are read, not just the first that is filled. An entity listed in two of them
  // is reduced to one match by DedupeMatches.
  for (const char* list : {"object.properties.relatedEntities", "properties.relatedEntities",
                           "object.properties.Entities", "Entities", "entities"}) {
    for (const Json* entity : ObjectsAt(root, list)) {
      const Json* props = ObjectAt(*entity, "properties");
      // The attributes are in a nested "properties" object or directly on the entity. The kind is
      // looked for on the entity first and among the attributes last, then lowered, so "FileHash"
      // and "filehash" take the same branch.
      const Json& data = props ? *props : *entity;
      std::string kind = StringAt(*entity, "kind");
      if (kind.empty()) kind = StringAt(*entity, "Type");
      if (kind.empty()) kind = StringAt(data, "type");
      kind = Lower(kind);
      if (kind == "ip") {
        m.IP(StringAt(data, "address"));
      } else if (kind == "dns" || kind == "dnsresolution") {
        m.Domain(FirstOf(data, {"domainName", "DomainName"}));
      } else if (kind == "url") {
        m.URL(StringAt(data, "url"));
      } else if (kind == "host") {
        // FirstOf settles on the first name that is not empty before Domain checks it, so a
        // dotless "dnsDomain" gives no match and "hostName" is not tried.
        m.Domain(FirstOf(data, {"dnsDomain", "hostName", "netBiosName"}));
      } else if (kind == "account") {
        std::string name = StringAt(data, "name"), upn = StringAt(data, "upnSuffix");
        if (!name.empty() && !upn.empty()) m.Email(name + "@" + upn);
      } else if (kind == "mailbox" || kind == "mailmessage") {
        m.Email(FirstOf(data, {"senderAddress", "upn", "mailboxPrimaryAddress"}));
      } else if (kind == "filehash" || kind == "file-hash") {
        // An "algorithm" of "SHA256" is stored as "sha256"; without one the length of the value
        // decides.
        m.Hash(StringAt(data, "hashValue"), StringAt(data, "algorithm"));
      }
    }
  }
  return Output(FirstOf(root, {"object.properties.title", "properties.title", "title"}), "sentinel-incident",
                "custom", "sentinel", FirstOf(root, {"object.properties.createdTimeUtc", "properties.createdTimeUtc"}),
                DedupeMatches(m.list));
}

Result<ImportInput> NormalizeCrowdStrike(std::string_view body) {
  auto parsed = ParseObject(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  const Json* ev = nullptr;
  // Fields are read from the "event" wrapper when it is an object, else from the root, so a bare
  // event works as well.
  if (auto it = root.find("event"); it != root.end() && it->is_object()) ev = &*it;
  const Json& event = ev ? *ev : root;
  // The sources alternate between the event and the root, in falling order of precedence, so
  // FirstOf, which searches one object, does not fit. Without a wrapper both are the same object
  // and the second look-up finds nothing new.
  std::string rule = StringAt(event, "DetectName");
  if (rule.empty()) rule = StringAt(root, "DetectName");
  if (rule.empty()) rule = StringAt(event, "Technique");
  if (rule.empty()) rule = StringAt(root, "name");
  Matches m;
  // Both spellings of each hash field are read; a body that fills both with the same value gives
  // one match after DedupeMatches.
  static const std::pair<const char*, const char*> kHashes[] = {{"MD5String", "md5"}, {"SHA1String", "sha1"},
                                                                {"SHA256String", "sha256"}, {"md5", "md5"},
                                                                {"sha1", "sha1"}, {"sha256", "sha256"}};
  for (const auto& [f, type] : kHashes) m.HashFrom(event, f, type);
  for (const char* f : {"LocalIP", "ExternalIP", "local_ip", "external_ip"}) {
    for (auto& v : StringsAt(event, f)) m.IP(v);
  }
  for (const char* f : {"DomainName", "domain"}) {
    for (auto& v : StringsAt(event, f)) m.Domain(v);
  }
  // Behaviors are looked up on the root and not in `event`, so they are found beside a wrapper but
  // not inside it.
  for (const Json* b : ObjectsAt(root, "behaviors")) {
    m.HashFrom(*b, "md5", "md5");
    m.HashFrom(*b, "sha256", "sha256");
    std::string value = StringAt(*b, "ioc_value");
    if (value.empty()) continue;
    // The declared type picks the check, and the value must still pass it: an "ipv4" entry that
    // does not look like an address is dropped. Types without a branch below are ignored.
    std::string type = Lower(StringAt(*b, "ioc_type"));
    if (type == "ip" || type == "ipv4" || type == "ipv6") {
      m.IP(value);
    } else if (type == "md5" || type == "sha1" || type == "sha256") {
      m.Hash(value, type);
    } else if (type == "domain") {
      m.Domain(value);
    } else if (type == "url") {
      m.URL(value);
    }
  }
  return Output(rule, "crowdstrike-detection", "custom", "crowdstrike", "", DedupeMatches(m.list));
}

namespace {

// Reads the indicators of one party to an event. The same rules serve every role, so a field added
// here takes effect for all of them. The role itself is not kept in the match.
void NounRules(Matches& m, const Json& noun) {
  for (auto& v : StringsAt(noun, "ip")) m.IP(v);
  m.Domain(StringAt(noun, "hostname"));
  m.Domain(StringAt(noun, "domain.name"));
  m.URL(StringAt(noun, "url"));
  for (std::string prefix : {"file", "process.file"}) {
    m.HashFrom(noun, prefix + ".sha256", "sha256");
    m.HashFrom(noun, prefix + ".sha1", "sha1");
    m.HashFrom(noun, prefix + ".md5", "md5");
  }
  for (auto& v : StringsAt(noun, "user.email_addresses")) m.Email(v);
}

}  // namespace

Result<ImportInput> NormalizeChronicle(std::string_view body) {
  auto parsed = ParseObject(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  std::string rule;
  // Here "detection" is an array and its first element with a name or id decides. If it is an
  // object, ObjectsAt gives nothing and the dotted path in the fallback below reads it.
  for (const Json* d : ObjectsAt(root, "detection")) {
    rule = FirstOf(*d, {"ruleName", "ruleId"});
    if (!rule.empty()) break;
  }
  if (rule.empty()) rule = FirstOf(root, {"detection.ruleName", "ruleName", "rule_name"});
  std::vector<const Json*> events;
  // Events may be nested under "collectionElements", stand alone as "event" or be listed in
  // "events". All three are gathered, and an event present in two of them adds nothing new after
  // DedupeMatches.
  for (const Json* ce : ObjectsAt(root, "collectionElements")) {
    for (const Json* ref : ObjectsAt(*ce, "references")) {
      if (const Json* e = ObjectAt(*ref, "event")) events.push_back(e);
    }
  }
  if (const Json* e = ObjectAt(root, "event")) events.push_back(e);
  for (const Json* e : ObjectsAt(root, "events")) events.push_back(e);
  Matches m;
  for (const Json* e : events) {
    // These roles hold one object each, while "about" holds an array and therefore needs its own
    // loop.
    for (const char* noun : {"principal", "target", "src", "observer", "intermediary"}) {
      if (const Json* n = ObjectAt(*e, noun)) NounRules(m, *n);
    }
    for (const Json* n : ObjectsAt(*e, "about")) NounRules(m, *n);
    for (const Json* q : ObjectsAt(*e, "network.dns.questions")) m.Domain(StringAt(*q, "name"));
    // Answer data that is an address is refused by Domain, so only answers that are names are
    // kept.
    for (const Json* a : ObjectsAt(*e, "network.dns.answers")) m.Domain(StringAt(*a, "data"));
  }
  return Output(rule, "chronicle-detection", "custom", "google-secops", FirstOf(root, {"detectionTime", "createdTime"}),
                DedupeMatches(m.list));
}

Result<ImportInput> NormalizeQRadar(std::string_view body) {
  auto parsed = ParseObject(body);
  if (!parsed) return parsed.error();
  const Json& root = *parsed;
  // The offense's own description comes first, then the first rule that has a name, then the flat
  // fields of the root.
  std::string rule = StringAt(root, "offense.description");
  if (rule.empty()) {
    for (const char* list : {"offense.rules", "rules"}) {
      for (const Json* r : ObjectsAt(root, list)) {
        rule = StringAt(*r, "name");
        if (!rule.empty()) break;
      }
      if (!rule.empty()) break;
    }
  }
  if (rule.empty()) rule = FirstOf(root, {"description", "rule_name"});
  Matches m;
  // Each of these may be one text or a list, which StringsAt treats alike; the values still have
  // to look like addresses.
  for (const char* f : {"source_addresses", "destination_addresses", "local_destination_addresses",
                        "remote_destination_addresses", "source_address", "destination_address"}) {
    for (auto& v : StringsAt(root, f)) m.IP(v);
  }
  // A source that does not look like an address, such as a user name, adds nothing.
  m.IP(StringAt(root, "offense.offense_source"));
  m.IP(StringAt(root, "offense_source"));
  for (const char* f : {"properties", "custom_properties", "offense.properties"}) {
    const Json* props = ObjectAt(root, f);
    if (!props) continue;
    for (const auto& [key, value] : props->items()) {
      if (!value.is_string()) continue;
      const std::string& v = value.get_ref<const std::string&>();
      if (Trim(v).empty()) continue;
      const std::string k = Lower(key);
      auto has = [&k](const char* w) { return k.find(w) != std::string::npos; };
      // The key is free text, so its kind is guessed from words within it and the first hit
      // decides. The order matters: "file_sha256_hash" has to meet "sha256" before "hash", and
      // "sender_ip" meets "ip" before "sender". A wrong guess mostly ends in the shape check, as
      // for "description", which contains "ip" but whose text is no address.
      if (has("sha256")) {
        m.Hash(v, "sha256");
      } else if (has("sha1")) {
        m.Hash(v, "sha1");
      } else if (has("md5")) {
        m.Hash(v, "md5");
      } else if (has("hash")) {
        m.Hash(v, "");
      } else if (has("url")) {
        m.URL(v);
      } else if (has("domain") || has("hostname")) {
        m.Domain(v);
      } else if (has("ip") || has("address")) {
        m.IP(v);
      } else if (has("email") || has("sender")) {
        m.Email(v);
      }
    }
  }
  return Output(rule, "qradar-offense", "custom", "qradar", FirstOf(root, {"offense.start_time", "start_time"}),
                DedupeMatches(m.list));
}

}  // namespace nq::detection
