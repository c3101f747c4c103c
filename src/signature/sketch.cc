#include "signature/sketch.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace nq::signature {
namespace {

using nlohmann::json;
using OJ = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
}

// SHA-256 through the one-shot low-level interface: no context to allocate,
// fetch or reset per digest, which the EVP interface costs on every one of
// the tens of thousands of labels of a large subgraph.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Digest(std::string_view text, unsigned char out[32]) {
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}
#pragma GCC diagnostic pop

class Hasher {
 public:
  // The label's first 8 digest bytes as a number (whose order is the order
  // of the hex texts) and as its 16 hex characters.
  std::array<char, 16> LabelArray(std::string_view text, uint64_t* key = nullptr) {
    unsigned char d[32];
    Digest(text, d);
    std::array<char, 16> out;
    uint64_t k = 0;
    for (size_t i = 0; i < 8; ++i) {
      out[2 * i] = kHex[d[i] >> 4];
      out[2 * i + 1] = kHex[d[i] & 15];
      k = k << 8 | d[i];
    }
    if (key) *key = k;
    return out;
  }
  std::string Label(std::string_view text) {
    const auto a = LabelArray(text);
    return std::string(a.data(), a.size());
  }
  std::string Full(std::string_view text) {
    unsigned char d[32];
    Digest(text, d);
    std::string out;
    out.reserve(64);
    AppendHex(out, d, 32);
    return out;
  }
};

std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;  // already d.ddde±XX with two exponent digits at least
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string BaseLabelText(const Lens& lens, const std::string& type, const json& props) {
  auto it = lens.keys.find(type);
  if (it == lens.keys.end() || it->second.empty()) return type;
  std::vector<std::string> pairs;
  if (props.is_object()) {
    for (const auto& k : it->second) {
      auto p = props.find(k);
      if (p == props.end() || p->is_null()) continue;
      pairs.push_back(k + "=" + ValueText(*p));
    }
  }
  if (pairs.empty()) return type;
  std::sort(pairs.begin(), pairs.end());
  return type + "(" + Join(pairs, ",") + ")";
}

std::string CanonicalHashWith(Hasher& h, const std::map<std::string, int64_t>& multiset) {
  std::string text;
  text.reserve(multiset.size() * 24);
  for (const auto& [label, n] : multiset) {
    text.append(label).push_back('=');
    text.append(std::to_string(n)).push_back('\n');
  }
  return h.Full(text);
}

// Compact JSON of the hashed configuration: keys in byte order, <, >, & and
// the line and paragraph separators escaped.
void AppendConfigString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

}  // namespace

Lens BuiltinLens(std::string_view name) {
  Lens l{std::string(name), {}};
  if (name == kTypedIndicators || name == kTradecraft) {
    l.keys["nbi"] = {"indicator_type"};
    l.keys["hbi"] = {"hash_type"};
  }
  if (name == kTradecraft) l.keys["technique"] = {"external_id"};
  return l;
}

const std::vector<std::string>& DefaultLenses() {
  static const std::vector<std::string> names{std::string(kTopology), std::string(kTypedIndicators),
                                              std::string(kTradecraft)};
  return names;
}

std::string ValueText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get_ref<const std::string&>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return NumberText(v.get<double>());
    case json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : v) parts.push_back(ValueText(e));
      return "[" + Join(parts, " ") + "]";
    }
    case json::value_t::object: {
      std::vector<std::string> parts;  // json objects iterate in key byte order
      for (auto it = v.begin(); it != v.end(); ++it) parts.push_back(it.key() + ":" + ValueText(it.value()));
      return "map[" + Join(parts, " ") + "]";
    }
    default: return "<nil>";
  }
}

std::string HashLabel(std::string_view text) {
  Hasher h;
  return h.Label(text);
}

std::string BaseLabel(const Lens& lens, const std::string& type, const json& props) {
  return BaseLabelText(lens, type, props);
}

std::string CanonicalHash(const std::map<std::string, int64_t>& multiset) {
  Hasher h;
  return CanonicalHashWith(h, multiset);
}

std::string GsigString(std::string_view lens, int iterations, std::string_view hash) {
  std::string out = "gsig1:";
  out.append(lens).push_back(':');
  out.append(std::to_string(iterations)).push_back(':');
  out.append(hash.substr(0, std::min<size_t>(16, hash.size())));
  return out;
}

Sketch Compute(const std::vector<Node>& nodes, const std::vector<Edge>& edges, const Lens& lens,
               const std::string& config_hash) {
  Hasher h;
  const size_t n = nodes.size();
  // Nodes sharing an id share one adjacency list and one current label (the last).
  std::unordered_map<std::string_view, size_t> slot;
  slot.reserve(n * 2);
  std::vector<size_t> slot_of(n);
  size_t slots = 0;
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = slot.emplace(nodes[i].ID, slots);
    if (fresh) ++slots;
    slot_of[i] = it->second;
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  auto slot_for = [&](const std::string& id) {
    auto it = slot.find(id);
    return it == slot.end() ? kNone : it->second;
  };
  // Each distinct descriptor ("→t" or "←t") once, with the hashing prefix
  // "descriptor:" and its rank among the prefixes in byte order.
  struct Desc {
    std::string text, prefix;
    uint32_t rank = 0;
  };
  std::vector<Desc> descs;
  std::unordered_map<std::string, uint32_t> desc_ids;
  auto desc_id = [&](std::string d) {
    if (auto it = desc_ids.find(d); it != desc_ids.end()) return it->second;
    const auto id = static_cast<uint32_t>(descs.size());
    descs.push_back({d, d + ":", 0});
    desc_ids.emplace(std::move(d), id);
    return id;
  };
  struct Adj {
    uint32_t desc;
    size_t neighbour;  // slot, or kNone for an end outside the node list
  };
  std::vector<std::vector<Adj>> adj(slots);
  for (const auto& e : edges) {
    const size_t from = slot_for(e.FromID), to = slot_for(e.ToID);
    if (from != kNone) adj[from].push_back({desc_id("\u2192" + e.TypeName), to});
    if (to != kNone) adj[to].push_back({desc_id("\u2190" + e.TypeName), from});
  }
  // A hashing form is prefix + 16 hex digits (or nothing, for an end outside
  // the list). Sorting by (prefix rank, label) gives the byte order of the
  // forms unless one prefix begins another (a type holding ':'); then the
  // texts themselves are sorted.
  std::vector<uint32_t> order(descs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return descs[a].prefix < descs[b].prefix; });
  bool by_text = false;
  for (size_t i = 0; i < order.size(); ++i) {
    descs[order[i]].rank = static_cast<uint32_t>(i);
    if (i > 0 && descs[order[i]].prefix.rfind(descs[order[i - 1]].prefix, 0) == 0) by_text = true;
  }

  using Label = std::array<char, 16>;
  struct Entry {
    Label hex;
    int64_t count = 0;
    bool has_text = false;
    std::string text;
  };
  std::unordered_map<uint64_t, Entry> labels_seen;
  labels_seen.reserve(n * 4);
  auto count = [&](uint64_t key, const Label& hex) -> Entry& {
    Entry& e = labels_seen[key];
    if (e.count++ == 0) e.hex = hex;
    return e;
  };

  std::vector<std::string> first(slots);
  std::vector<std::string> first_of(n);
  std::vector<Label> cur(slots), next(slots);
  std::vector<bool> known(slots, false);
  for (size_t i = 0; i < n; ++i) {
    first_of[i] = BaseLabelText(lens, nodes[i].TypeName, nodes[i].Properties);
    uint64_t key = 0;
    const Label label = h.LabelArray(first_of[i], &key);
    first[slot_of[i]] = first_of[i];
    cur[slot_of[i]] = label;
    known[slot_of[i]] = true;
    Entry& e = count(key, label);
    e.text = first_of[i];
    e.has_text = true;
  }
  std::vector<std::string> reading(n);
  std::vector<bool> reading_done(n, false);
  struct Form {
    uint32_t rank;
    uint32_t desc;
    size_t neighbour;
  };
  std::vector<Form> forms;
  std::vector<std::string> texts;
  std::string text;
  auto label_of = [&](size_t m) { return m != kNone && known[m] ? std::string_view(cur[m].data(), 16) : std::string_view(); };
  for (int r = 1; r <= kIterations; ++r) {
    for (size_t i = 0; i < n; ++i) {
      const auto& a = adj[slot_of[i]];
      text.assign(cur[slot_of[i]].data(), 16);
      text.push_back('|');
      if (!by_text) {
        forms.clear();
        for (const auto& x : a) forms.push_back({descs[x.desc].rank, x.desc, x.neighbour});
        std::sort(forms.begin(), forms.end(), [&](const Form& p, const Form& q) {
          if (p.rank != q.rank) return p.rank < q.rank;
          return label_of(p.neighbour) < label_of(q.neighbour);
        });
        for (size_t k = 0; k < forms.size(); ++k) {
          if (k) text.push_back(';');
          text.append(descs[forms[k].desc].prefix).append(label_of(forms[k].neighbour));
        }
      } else {
        texts.clear();
        for (const auto& x : a) texts.push_back(descs[x.desc].prefix + std::string(label_of(x.neighbour)));
        std::sort(texts.begin(), texts.end());
        text.append(Join(texts, ";"));
      }
      uint64_t key = 0;
      const Label label = h.LabelArray(text, &key);
      Entry& e = count(key, label);
      if (!e.has_text) {
        if (!reading_done[i]) {
          std::vector<std::string> rf;
          rf.reserve(a.size());
          for (const auto& x : a) {
            rf.push_back(descs[x.desc].text + " " + (x.neighbour != kNone ? first[x.neighbour] : std::string()));
          }
          std::sort(rf.begin(), rf.end());
          reading[i] = Join(rf, ", ");
          reading_done[i] = true;
        }
        e.text.reserve(first_of[i].size() + reading[i].size() + 5);
        e.text.append(first_of[i]).append("[").append(reading[i]).append("]@").append(std::to_string(r));
        e.has_text = true;
      }
      next[slot_of[i]] = label;
    }
    cur.swap(next);
  }
  Sketch s;
  s.lens = lens.name;
  s.config_hash = config_hash;
  // Both maps filled in key order, each insertion at the end.
  std::vector<uint64_t> keys;
  keys.reserve(labels_seen.size());
  for (const auto& [k, _] : labels_seen) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (uint64_t k : keys) {
    Entry& e = labels_seen[k];
    std::string hex(e.hex.data(), 16);
    s.multiset.emplace_hint(s.multiset.end(), hex, e.count);
    s.decode.emplace_hint(s.decode.end(), std::move(hex), std::move(e.text));
  }
  s.hash = CanonicalHashWith(h, s.multiset);
  s.gsig = GsigString(s.lens, kIterations, s.hash);
  return s;
}

Bundle ComputeBundle(const std::vector<Node>& nodes, const std::vector<Edge>& edges,
                     const std::optional<CustomConfig>& custom) {
  Bundle b;
  for (const auto& name : DefaultLenses()) b[name] = Compute(nodes, edges, BuiltinLens(name), "");
  if (custom) {
    Lens l{std::string(kCustom), custom->node_properties};
    b[std::string(kCustom)] = Compute(nodes, edges, l, custom->ConfigHash());
  }
  return b;
}

std::string CustomConfig::ConfigHash() const {
  std::string out = "{";
  bool firstKey = true;
  for (const auto& [type, keys] : node_properties) {
    if (!firstKey) out.push_back(',');
    firstKey = false;
    AppendConfigString(out, type);
    out.push_back(':');
    if (keys.empty()) {
      out += "null";
      continue;
    }
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    out.push_back('[');
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i) out.push_back(',');
      AppendConfigString(out, sorted[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  Hasher h;
  return h.Full(out).substr(0, 16);
}

json CustomConfig::ToJson() const {
  json np = nullptr;
  if (has_node_properties) {
    np = json::object();
    for (const auto& [type, keys] : node_properties) np[type] = keys.empty() ? json(nullptr) : json(keys);
  }
  return json{{"node_properties", np}};
}

std::optional<CustomConfig> CustomConfig::FromJson(const json& j, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<CustomConfig> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!j.is_object()) return fail("custom_config must be an object");
  CustomConfig c;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "node_properties") return fail("custom_config accepts only node_properties");
  }
  auto np = j.find("node_properties");
  if (np == j.end() || np->is_null()) return c;
  if (!np->is_object()) return fail("custom_config.node_properties must be an object");
  c.has_node_properties = true;
  for (auto it = np->begin(); it != np->end(); ++it) {
    std::vector<std::string> keys;
    if (it->is_array()) {
      for (const auto& k : *it) {
        if (!k.is_string()) return fail("custom_config.node_properties lists must hold strings");
        keys.push_back(k.get<std::string>());
      }
    } else if (!it->is_null()) {
      return fail("custom_config.node_properties lists must hold strings");
    }
    c.node_properties[it.key()] = std::move(keys);
  }
  return c;
}

OJ Sketch::ToJson() const {
  OJ ms = OJ::object(), dec = OJ::object();
  for (const auto& [k, v] : multiset) ms[k] = v;
  for (const auto& [k, v] : decode) dec[k] = v;
  OJ out{{"lens", lens}, {"algorithm_version", algorithm_version}, {"iterations", iterations},
         {"multiset", ms}, {"hash", hash},   {"gsig", gsig},
         {"decode", dec}};
  if (!config_hash.empty()) out["config_hash"] = config_hash;
  return out;
}

std::optional<Sketch> Sketch::FromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Sketch s;
  try {
    s.lens = j.value("lens", std::string());
    s.algorithm_version = j.value("algorithm_version", 0);
    s.iterations = j.value("iterations", 0);
    s.hash = j.value("hash", std::string());
    s.gsig = j.value("gsig", std::string());
    s.config_hash = j.value("config_hash", std::string());
    if (auto m = j.find("multiset"); m != j.end() && !m->is_null()) {
      if (!m->is_object()) return std::nullopt;
      for (auto it = m->begin(); it != m->end(); ++it) s.multiset[it.key()] = it->get<int64_t>();
    }
    if (auto d = j.find("decode"); d != j.end() && !d->is_null()) {
      if (!d->is_object()) return std::nullopt;
      for (auto it = d->begin(); it != d->end(); ++it) s.decode[it.key()] = it->get<std::string>();
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return s;
}

OJ BundleJson(const Bundle& b) {
  OJ out = OJ::object();
  for (const auto& [k, s] : b) out[k] = s.ToJson();
  return out;
}

std::optional<Bundle> BundleFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Bundle b;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto s = Sketch::FromJson(it.value());
    if (!s) return std::nullopt;
    b[it.key()] = std::move(*s);
  }
  return b;
}

LensScore Score(const Sketch& a, const Sketch& b) {
  LensScore out{a.lens, 0, {}};
  if (a.lens != b.lens || a.algorithm_version != b.algorithm_version || a.iterations != b.iterations ||
      a.config_hash != b.config_hash) {
    return out;
  }
  int64_t inter = 0, uni = 0;
  for (const auto& [label, ca] : a.multiset) {
    auto it = b.multiset.find(label);
    const int64_t cb = it == b.multiset.end() ? 0 : it->second;
    inter += std::min(ca, cb);
    uni += std::max(ca, cb);
    if (cb > 0) {
      std::string motif;
      if (auto d = a.decode.find(label); d != a.decode.end()) motif = d->second;
      if (motif.empty()) {
        if (auto d = b.decode.find(label); d != b.decode.end()) motif = d->second;
      }
      out.shared.push_back({label, std::move(motif), std::min(ca, cb)});
    }
  }
  for (const auto& [label, cb] : b.multiset) {
    if (!a.multiset.count(label)) uni += cb;
  }
  out.score = uni == 0 ? 0 : static_cast<double>(inter) / static_cast<double>(uni);
  std::stable_sort(out.shared.begin(), out.shared.end(), [](const SharedMotif& x, const SharedMotif& y) {
    if (x.count != y.count) return x.count > y.count;
    return x.motif < y.motif;
  });
  return out;
}

std::vector<LensScore> ScoreBundles(const Bundle& a, const Bundle& b) {
  std::vector<LensScore> out;
  for (const auto& name : DefaultLenses()) {
    auto x = a.find(name), y = b.find(name);
    if (x != a.end() && y != b.end()) out.push_back(Score(x->second, y->second));
  }
  const std::string custom(kCustom);
  auto x = a.find(custom), y = b.find(custom);
  if (x != a.end() && y != b.end()) {
    const Sketch &p = x->second, &q = y->second;
    if (p.lens == q.lens && p.algorithm_version == q.algorithm_version && p.iterations == q.iterations &&
        p.config_hash == q.config_hash) {
      out.push_back(Score(p, q));
    }
  }
  return out;
}

OJ LensScore::ToJson() const {
  OJ sh = nullptr;
  if (!shared.empty()) {
    sh = OJ::array();
    for (const auto& m : shared) sh.push_back(OJ{{"label", m.label}, {"motif", m.motif}, {"count", m.count}});
  }
  return OJ{{"lens", lens}, {"score", score}, {"shared", sh}};
}

OJ ScoresJson(const std::vector<LensScore>& scores) {
  OJ out = OJ::array();
  for (const auto& s : scores) out.push_back(s.ToJson());
  return out;
}

}  // namespace nq::signature
