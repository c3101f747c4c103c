#include "signature/sketch.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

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

// SHA-256 through the low-level interface: no digest to fetch, lock or
// allocate per call, which the one-shot and EVP interfaces of OpenSSL 3 cost
// on every one of the tens of thousands of labels of a large subgraph.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Digest(std::string_view text, unsigned char out[32]) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, text.data(), text.size());
  SHA256_Final(out, &c);
}
#pragma GCC diagnostic pop

using Hex16 = std::array<char, 16>;

// A label: the first 8 digest bytes as a number (whose order is the order of
// the hex texts) and as its 16 hex characters.
struct LabelKey {
  uint64_t key = 0;
  Hex16 hex{};
};

Hex16 HexOf(uint64_t key) {
  Hex16 out;
  for (int i = 15; i >= 0; --i, key >>= 4) out[i] = kHex[key & 15];
  return out;
}

LabelKey LabelOf(std::string_view text) {
  unsigned char d[32];
  Digest(text, d);
  LabelKey out;
  for (size_t i = 0; i < 8; ++i) {
    out.hex[2 * i] = kHex[d[i] >> 4];
    out.hex[2 * i + 1] = kHex[d[i] & 15];
    out.key = out.key << 8 | d[i];
  }
  return out;
}

std::string FullHash(std::string_view text) {
  unsigned char d[32];
  Digest(text, d);
  std::string out;
  out.reserve(64);
  AppendHex(out, d, 32);
  return out;
}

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

// The first label text of a node of `type` whose lens lists `keys` (null or
// empty: none), written over `out`.
void FirstText(std::string& out, const std::vector<std::string>* keys, const std::string& type, const json& props) {
  out.assign(type);
  if (!keys || keys->empty() || !props.is_object()) return;
  if (keys->size() == 1) {  // one pair at most: nothing to sort
    const std::string& k = keys->front();
    auto p = props.find(k);
    if (p == props.end() || p->is_null()) return;
    out.push_back('(');
    out.append(k).push_back('=');
    if (p->is_string()) {
      out.append(p->get_ref<const std::string&>());
    } else {
      out.append(ValueText(*p));
    }
    out.push_back(')');
    return;
  }
  std::vector<std::string> pairs;
  for (const auto& k : *keys) {
    auto p = props.find(k);
    if (p == props.end() || p->is_null()) continue;
    pairs.push_back(k + "=" + ValueText(*p));
  }
  if (pairs.empty()) return;
  std::sort(pairs.begin(), pairs.end());
  out.push_back('(');
  out.append(Join(pairs, ",")).push_back(')');
}

const std::vector<std::string>* LensKeys(const Lens& lens, const std::string& type) {
  auto it = lens.keys.find(type);
  return it == lens.keys.end() ? nullptr : &it->second;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The lines "label=count\n" hashed as they are written, 4 KiB at a time.
std::string CanonicalHashOf(const LabelCounts& multiset) {
  SHA256_CTX c;
  SHA256_Init(&c);
  char buf[4096 + 64];
  size_t used = 0;
  for (const auto& [label, n] : multiset) {
    if (used + label.size() + 24 > 4096) {
      SHA256_Update(&c, buf, used);
      used = 0;
    }
    if (label.size() + 24 > 4096) {  // a label of a stored sketch may be of any length
      SHA256_Update(&c, label.data(), label.size());
    } else {
      std::memcpy(buf + used, label.data(), label.size());
      used += label.size();
    }
    buf[used++] = '=';
    used = static_cast<size_t>(std::to_chars(buf + used, buf + sizeof buf, n).ptr - buf);
    buf[used++] = '\n';
  }
  SHA256_Update(&c, buf, used);
  unsigned char d[32];
  SHA256_Final(d, &c);
  std::string out;
  out.reserve(64);
  AppendHex(out, d, 32);
  return out;
}
#pragma GCC diagnostic pop

constexpr uint32_t kNone = static_cast<uint32_t>(-1);

// Texts (node ids, type names, first texts) to dense numbers in the order
// first met: open addressing over their hashes in one flat table, the texts
// copied into one buffer.
class Interner {
 public:
  explicit Interner(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    cells_.assign(cap, Cell{});
    starts_.reserve(expected + 1);
    starts_.push_back(0);
  }

  // The number of `text`, which is given the next number when it is new.
  uint32_t Add(std::string_view text) {
    const uint64_t h = Hash(text);
    Cell& c = cells_[Probe(text, h)];
    if (c.id != kNone) return c.id;
    const auto id = static_cast<uint32_t>(size());
    chars_.append(text);
    starts_.push_back(chars_.size());
    c = {static_cast<uint32_t>(h >> 32), id};
    if (size() * 2 > cells_.size()) Grow();
    return id;
  }
  // The number of `text`, or kNone.
  uint32_t Find(std::string_view text) const { return cells_[Probe(text, Hash(text))].id; }
  size_t size() const { return starts_.size() - 1; }
  std::string_view Text(uint32_t id) const {
    return std::string_view(chars_.data() + starts_[id], starts_[id + 1] - starts_[id]);
  }

 private:
  struct Cell {
    uint32_t tag = 0;  // the hash's high half
    uint32_t id = kNone;
  };
  static uint64_t Hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
  // The cell holding `text`, or the empty cell where it would go.
  size_t Probe(std::string_view text, uint64_t h) const {
    const size_t mask = cells_.size() - 1;
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Cell& c = cells_[i];
      if (c.id == kNone || (c.tag == tag && Text(c.id) == text)) return i;
    }
  }
  void Grow() {
    std::vector<Cell> old(cells_.size() * 2);
    old.swap(cells_);
    const size_t mask = cells_.size() - 1;
    for (uint32_t id = 0; id < size(); ++id) {
      const uint64_t h = Hash(Text(id));
      size_t i = h & mask;
      while (cells_[i].id != kNone) i = (i + 1) & mask;
      cells_[i] = {static_cast<uint32_t>(h >> 32), id};
    }
  }

  std::vector<Cell> cells_;
  std::string chars_;
  std::vector<size_t> starts_;
};

// The labels met so far by their 64-bit keys (digest bytes: spread already),
// each with its count and whose text it takes.
class LabelTable {
 public:
  struct Entry {
    uint64_t key = 0;
    int64_t count = 0;
    // A first text's node (iteration 0), or the node that reached the label
    // first and the iteration; none yet when node is kNone.
    uint32_t node = kNone;
    int32_t iteration = 0;
  };

  // Room for `most` labels, the table grown as they come.
  LabelTable(size_t expected, size_t most) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    cells_.assign(cap, kNone);
    entries_.reserve(most);
  }

  // The entry of `key`, its count one higher.
  Entry& Count(uint64_t key) {
    const size_t mask = cells_.size() - 1;
    size_t i = key & mask;
    for (; cells_[i] != kNone; i = (i + 1) & mask) {
      Entry& e = entries_[cells_[i]];
      if (e.key == key) {
        ++e.count;
        return e;
      }
    }
    cells_[i] = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{key, 1});
    if (entries_.size() * 2 > cells_.size()) Grow();
    return entries_.back();  // Grow moves cells only
  }
  const std::vector<Entry>& entries() const { return entries_; }
  // Frees the look-up table; the entries stay.
  void DropIndex() { std::vector<uint32_t>().swap(cells_); }

 private:
  void Grow() {
    std::vector<uint32_t> old(cells_.size() * 2, kNone);
    old.swap(cells_);
    const size_t mask = cells_.size() - 1;
    for (uint32_t id = 0; id < entries_.size(); ++id) {
      size_t i = entries_[id].key & mask;
      while (cells_[i] != kNone) i = (i + 1) & mask;
      cells_[i] = id;
    }
  }

  std::vector<uint32_t> cells_;
  std::vector<Entry> entries_;
};

// The positions of `entries` in the order of their keys. The keys are digest
// bytes and so spread evenly: the positions are placed by the keys' top bits
// into about one bucket each, then each bucket is sorted (one or two, mostly).
std::vector<uint32_t> OrderByKey(const std::vector<LabelTable::Entry>& entries) {
  const size_t n = entries.size();
  std::vector<uint32_t> out(n);
  int bits = 1;
  while ((size_t{1} << bits) < n) ++bits;
  const int shift = 64 - bits;
  std::vector<uint32_t> at((size_t{1} << bits) + 1, 0);
  for (const auto& e : entries) ++at[(e.key >> shift) + 1];
  for (size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
  {
    std::vector<uint32_t> fill(at.begin(), at.end() - 1);
    for (uint32_t k = 0; k < n; ++k) out[fill[entries[k].key >> shift]++] = k;
  }
  auto by_key = [&](uint32_t x, uint32_t y) { return entries[x].key < entries[y].key; };
  for (size_t b = 0; b + 1 < at.size(); ++b) {
    if (at[b + 1] - at[b] > 1) std::sort(out.begin() + at[b], out.begin() + at[b + 1], by_key);
  }
  return out;
}

// Texts copied often into buffers with room to spare after what is written:
// those up to kRoom bytes are kept padded to kRoom and copied whole, which
// takes two moves instead of a call.
class ShortTexts {
 public:
  static constexpr size_t kRoom = 32;
  explicit ShortTexts(const std::vector<std::string>& texts) : texts_(texts), padded_(texts.size()) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].size() <= kRoom) std::memcpy(padded_[i].data(), texts[i].data(), texts[i].size());
    }
  }
  // Writes text `i` at `p` (and up to kRoom bytes of padding after it).
  char* Put(char* p, size_t i) const {
    const std::string& t = texts_[i];
    if (t.size() <= kRoom) {
      std::memcpy(p, padded_[i].data(), kRoom);
    } else {
      std::memcpy(p, t.data(), t.size());
    }
    return p + t.size();
  }

 private:
  const std::vector<std::string>& texts_;
  std::vector<std::array<char, kRoom>> padded_;
};

// The positions of `texts` in byte order, and whether one of them begins
// another (then a sort by position and then by what follows differs from the
// byte order of the joined texts).
std::vector<uint32_t> Ranks(const std::vector<std::string>& texts, bool* nested) {
  std::vector<uint32_t> order(texts.size()), rank(texts.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
  for (size_t i = 0; i < order.size(); ++i) {
    rank[order[i]] = static_cast<uint32_t>(i);
    if (i > 0 && texts[order[i]].rfind(texts[order[i - 1]], 0) == 0) *nested = true;
  }
  return rank;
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

size_t LabelIndex::IndexOf(std::string_view label) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const std::string_view at = this->label(mid);
    if (at == label) return mid;
    if (at < label) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return count_;
}

void LabelIndex::AddLabel(std::string_view label) {
  if (fixed_ && label.size() != kWidth) {
    fixed_ = false;
    ends_.reserve(count_ + 1);
    for (size_t i = 1; i <= count_; ++i) ends_.push_back(kWidth * i);
  }
  chars_.append(label);
  if (!fixed_) ends_.push_back(chars_.size());
  ++count_;
}

bool LabelCounts::operator==(const LabelCounts& o) const {
  if (size() != o.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if (label(i) != o.label(i) || counts_[i] != o.counts_[i]) return false;
  }
  return true;
}

bool LabelTexts::operator==(const LabelTexts& o) const {
  if (size() != o.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if (label(i) != o.label(i) || !((*this)[i].value == o[i].value)) return false;
  }
  return true;
}

void Motif::AppendTo(std::string& out) const {
  out.append(head);
  if (iteration == 0) return;
  out.push_back('[');
  out.append(reading).append("]@").append(std::to_string(iteration));
}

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
  const LabelKey l = LabelOf(text);
  return std::string(l.hex.data(), l.hex.size());
}

std::string BaseLabel(const Lens& lens, const std::string& type, const json& props) {
  std::string out;
  FirstText(out, LensKeys(lens, type), type, props);
  return out;
}

std::string CanonicalHash(const LabelCounts& multiset) { return CanonicalHashOf(multiset); }

std::string GsigString(std::string_view lens, int iterations, std::string_view hash) {
  std::string out = "gsig1:";
  out.append(lens).push_back(':');
  out.append(std::to_string(iterations)).push_back(':');
  out.append(hash.substr(0, std::min<size_t>(16, hash.size())));
  return out;
}

Sketch Compute(const std::vector<Node>& nodes, const std::vector<Edge>& edges, const Lens& lens,
               const std::string& config_hash) {
  const size_t n = nodes.size();
  // Nodes sharing an id share one slot: one adjacency list, one current label
  // and one first text for their neighbours (the last node's).
  Interner ids(n);
  std::vector<uint32_t> slot_of(n);
  for (size_t i = 0; i < n; ++i) slot_of[i] = ids.Add(nodes[i].ID);
  const size_t slots = ids.size();

  // The first texts, each distinct one numbered and hashed once.
  Interner firsts(64), node_types(16);
  std::vector<const std::vector<std::string>*> type_keys;
  std::vector<uint32_t> first_of(n), slot_first(slots);
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t t = node_types.Add(nodes[i].TypeName);
    if (t == type_keys.size()) type_keys.push_back(LensKeys(lens, nodes[i].TypeName));
    FirstText(text, type_keys[t], nodes[i].TypeName, nodes[i].Properties);
    first_of[i] = firsts.Add(text);
    slot_first[slot_of[i]] = first_of[i];
  }
  std::vector<LabelKey> first_label(firsts.size());
  std::vector<std::string> first_texts(firsts.size());
  for (uint32_t f = 0; f < firsts.size(); ++f) {
    first_texts[f] = firsts.Text(f);
    first_label[f] = LabelOf(first_texts[f]);
  }

  // The adjacency in one flat array, a range per slot: an edge of type t
  // gives (descriptor "→t", target) to its source and ("←t", source) to its
  // target; an end outside the node list is kNone. The ends and types are
  // read first, the descriptors numbered, then the ranges filled.
  struct Adj {
    uint32_t desc, neighbour;
  };
  struct Ends {
    uint32_t from, to, type;
  };
  Interner types(16);
  std::vector<Ends> ends(edges.size());
  std::vector<uint32_t> start(slots + 1, 0);
  for (size_t k = 0; k < edges.size(); ++k) {
    Ends& e = ends[k];
    e = {ids.Find(edges[k].FromID), ids.Find(edges[k].ToID), types.Add(edges[k].TypeName)};
    if (e.from != kNone) ++start[e.from + 1];
    if (e.to != kNone) ++start[e.to + 1];
  }

  // A hashing form is descriptor + ":" + the neighbour's label (nothing for
  // an end outside the list), a reading form descriptor + " " + its first
  // text. Sorting by (prefix rank, label) and (prefix rank, first text rank)
  // gives the byte order of the forms unless one prefix begins another (a
  // type holding ':' or ' '); then the texts themselves are sorted.
  const size_t descs = 2 * types.size();
  std::vector<std::string> hash_prefix(descs), read_prefix(descs);
  for (uint32_t t = 0; t < types.size(); ++t) {
    for (uint32_t in = 0; in < 2; ++in) {
      const std::string d = (in ? "\u2190" : "\u2192") + std::string(types.Text(t));
      hash_prefix[2 * t + in] = d + ":";
      read_prefix[2 * t + in] = d + " ";
    }
  }
  bool nested = false, unused = false;
  const std::vector<uint32_t> hash_rank = Ranks(hash_prefix, &nested);
  const std::vector<uint32_t> read_rank_of = Ranks(read_prefix, &nested);
  const std::vector<uint32_t> first_rank = Ranks(first_texts, &unused);
  // Descriptors are numbered from here on by the rank of their hashing
  // prefix, so that their number orders the hashing forms.
  std::vector<uint32_t> read_rank(descs), desc_by_rank(descs), first_by_rank(first_texts.size());
  {
    std::vector<std::string> by_hash(descs), by_read(descs);
    for (uint32_t d = 0; d < descs; ++d) {
      by_hash[hash_rank[d]] = std::move(hash_prefix[d]);
      by_read[hash_rank[d]] = std::move(read_prefix[d]);
      read_rank[hash_rank[d]] = read_rank_of[d];
      desc_by_rank[read_rank_of[d]] = hash_rank[d];
    }
    hash_prefix.swap(by_hash);
    read_prefix.swap(by_read);
  }
  for (uint32_t f = 0; f < first_texts.size(); ++f) first_by_rank[first_rank[f]] = f;

  for (size_t at = 0; at < slots; ++at) start[at + 1] += start[at];
  std::vector<Adj> adj(start[slots]);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (const Ends& e : ends) {
      if (e.from != kNone) adj[fill[e.from]++] = {hash_rank[2 * e.type], e.to};
      if (e.to != kNone) adj[fill[e.to]++] = {hash_rank[2 * e.type + 1], e.from};
    }
  }
  std::vector<Ends>().swap(ends);
  // Each slot's entries in the order of their hashing prefixes, ends outside
  // the list first: fixed over the iterations, which then order only the
  // neighbours under one prefix by their labels.
  auto group_of = [](const Adj& x) { return uint64_t{x.desc} << 1 | (x.neighbour != kNone); };
  std::vector<uint32_t> group_end(adj.size());  // where the group that an entry starts ends
  size_t longest = 0;  // the longest hashing text after the node's own label
  for (uint32_t at = 0; at < slots; ++at) {
    Adj* const a = adj.data() + start[at];
    const size_t deg = start[at + 1] - start[at];
    if (deg > 16) {
      std::sort(a, a + deg, [&](const Adj& x, const Adj& y) { return group_of(x) < group_of(y); });
    } else {
      for (size_t x = 1; x < deg; ++x) {
        const Adj v = a[x];
        size_t y = x;
        for (; y > 0 && group_of(a[y - 1]) > group_of(v); --y) a[y] = a[y - 1];
        a[y] = v;
      }
    }
    size_t len = 0;
    for (uint32_t k = start[at + 1]; k-- > start[at];) {
      const bool joins = k + 1 < start[at + 1] && group_of(adj[k + 1]) == group_of(adj[k]);
      group_end[k] = joins ? group_end[k + 1] : k + 1;
      len += hash_prefix[adj[k].desc].size() + 17;
    }
    longest = std::max(longest, len);
  }
  const ShortTexts hash_short(hash_prefix), read_short(read_prefix), first_short(first_texts);

  LabelTable labels(slots, 4 * n);
  std::vector<LabelKey> cur(slots), next(slots);
  for (size_t i = 0; i < n; ++i) {
    const LabelKey& l = first_label[first_of[i]];
    labels.Count(l.key).node = static_cast<uint32_t>(i);  // the last node's first text: one label, one text
    cur[slot_of[i]] = l;
  }
  text.resize(17 + longest + ShortTexts::kRoom);
  std::vector<std::pair<uint64_t, uint32_t>> group;
  std::vector<std::string> forms;
  for (int r = 1; r <= kIterations; ++r) {
    // Every slot's new label from the labels of the previous iteration.
    for (uint32_t at = 0; at < slots; ++at) {
      const uint32_t end = start[at + 1];
      char* const begin = text.data();
      std::memcpy(begin, cur[at].hex.data(), 16);
      char* p = begin + 16;
      *p++ = '|';
      if (!nested) {
        for (uint32_t k = start[at]; k < end;) {
          const uint32_t j = group_end[k], d = adj[k].desc;
          if (adj[k].neighbour == kNone || j == k + 1) {
            for (uint32_t g = k; g < j; ++g) {
              if (p != begin + 17) *p++ = ';';
              p = hash_short.Put(p, d);
              if (adj[g].neighbour != kNone) {
                std::memcpy(p, cur[adj[g].neighbour].hex.data(), 16);
                p += 16;
              }
            }
          } else {
            group.clear();
            for (uint32_t g = k; g < j; ++g) group.emplace_back(cur[adj[g].neighbour].key, adj[g].neighbour);
            std::sort(group.begin(), group.end());
            for (const auto& [_, m] : group) {
              if (p != begin + 17) *p++ = ';';
              p = hash_short.Put(p, d);
              std::memcpy(p, cur[m].hex.data(), 16);
              p += 16;
            }
          }
          k = j;
        }
      } else {
        forms.clear();
        for (uint32_t k = start[at]; k < end; ++k) {
          const uint32_t m = adj[k].neighbour;
          forms.push_back(hash_prefix[adj[k].desc] + (m == kNone ? std::string() : std::string(cur[m].hex.data(), 16)));
        }
        std::sort(forms.begin(), forms.end());
        for (size_t k = 0; k < forms.size(); ++k) {
          if (k) *p++ = ';';
          std::memcpy(p, forms[k].data(), forms[k].size());
          p += forms[k].size();
        }
      }
      next[at] = LabelOf(std::string_view(begin, static_cast<size_t>(p - begin)));
    }
    // Counted per node in the order of the list; the first node to reach a
    // new label gives it its text.
    for (size_t i = 0; i < n; ++i) {
      LabelTable::Entry& e = labels.Count(next[slot_of[i]].key);
      if (e.node != kNone) continue;
      e.node = static_cast<uint32_t>(i);
      e.iteration = r;
    }
    cur.swap(next);
  }
  // What the maps below do not need goes back first, for them to reuse.
  std::vector<LabelKey>().swap(cur);
  std::vector<LabelKey>().swap(next);
  labels.DropIndex();

  // The decode texts: a first text alone (iteration 0), or "first[reading]@
  // iteration", the first texts and the readings held once in the map. A
  // reading (the sorted reading forms joined by ", ") is made for the slot
  // of a label's node, in the order the labels were met.
  Sketch s;
  s.lens = lens.name;
  s.config_hash = config_hash;
  const std::vector<LabelTable::Entry>& entries = labels.entries();
  {
    size_t chars = 0;
    for (const auto& f : first_texts) chars += f.size();
    for (const Adj& x : adj) {
      chars += read_prefix[x.desc].size() + 2 + (x.neighbour == kNone ? 0 : first_texts[slot_first[x.neighbour]].size());
    }
    s.decode.Reserve(entries.size(), chars, first_texts.size() + slots);
  }
  std::vector<LabelTexts::Piece> first_piece(first_texts.size());
  for (uint32_t f = 0; f < first_texts.size(); ++f) first_piece[f] = s.decode.Hold(first_texts[f]);
  std::vector<LabelTexts::Piece> reading_piece(slots, kNone);
  std::vector<uint64_t> order;
  for (const LabelTable::Entry& e : entries) {
    const uint32_t at = slot_of[e.node];
    if (e.iteration == 0 || reading_piece[at] != kNone) continue;
    const uint32_t from = start[at], to = start[at + 1];
    if (!nested) {
      order.clear();
      size_t size = to > from ? 2 * (to - from - 1) : 0;
      for (uint32_t k = from; k < to; ++k) {
        const uint32_t m = adj[k].neighbour;
        const uint32_t fr = m == kNone ? 0 : first_rank[slot_first[m]] + 1;
        order.push_back(uint64_t{read_rank[adj[k].desc]} << 32 | fr);
        size += read_prefix[adj[k].desc].size() + (m == kNone ? 0 : first_texts[slot_first[m]].size());
      }
      std::sort(order.begin(), order.end());
      if (text.size() < size + ShortTexts::kRoom) text.resize(size + ShortTexts::kRoom);
      char* p = text.data();
      for (size_t k = 0; k < order.size(); ++k) {
        if (k) {
          *p++ = ',';
          *p++ = ' ';
        }
        p = read_short.Put(p, desc_by_rank[order[k] >> 32]);
        if (const auto fr = static_cast<uint32_t>(order[k])) p = first_short.Put(p, first_by_rank[fr - 1]);
      }
      reading_piece[at] = s.decode.Hold(std::string_view(text.data(), size));
    } else {
      forms.clear();
      for (uint32_t k = from; k < to; ++k) {
        const uint32_t m = adj[k].neighbour;
        forms.push_back(read_prefix[adj[k].desc] + (m == kNone ? std::string() : first_texts[slot_first[m]]));
      }
      std::sort(forms.begin(), forms.end());
      reading_piece[at] = s.decode.Hold(Join(forms, ", "));
    }
  }

  // Both maps in label order.
  const std::vector<uint32_t> sorted = OrderByKey(entries);
  s.multiset.Reserve(entries.size());
  for (const uint32_t k : sorted) {
    const LabelTable::Entry& e = entries[k];
    const Hex16 hex = HexOf(e.key);
    const std::string_view label(hex.data(), hex.size());
    s.multiset.Append(label, e.count);
    s.decode.Append(label, first_piece[first_of[e.node]], e.iteration > 0 ? reading_piece[slot_of[e.node]] : 0,
                    e.iteration);
  }
  s.hash = CanonicalHashOf(s.multiset);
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
  return FullHash(out).substr(0, 16);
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
  // Labels are unique and in order, so members are appended in place:
  // operator[] would search the keys before each insert.
  OJ ms = OJ::object(), dec = OJ::object();
  auto& counts = static_cast<std::vector<std::pair<const std::string, OJ>>&>(ms.get_ref<OJ::object_t&>());
  counts.reserve(multiset.size());
  for (const auto& [k, v] : multiset) counts.emplace_back(std::string(k), v);
  auto& texts = static_cast<std::vector<std::pair<const std::string, OJ>>&>(dec.get_ref<OJ::object_t&>());
  texts.reserve(decode.size());
  for (const auto& [k, v] : decode) texts.emplace_back(std::string(k), v.str());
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
      for (auto it = m->begin(); it != m->end(); ++it) s.multiset.Append(it.key(), it->get<int64_t>());  // in key order
    }
    if (auto d = j.find("decode"); d != j.end() && !d->is_null()) {
      if (!d->is_object()) return std::nullopt;
      for (auto it = d->begin(); it != d->end(); ++it) s.decode.Append(it.key(), it->get_ref<const std::string&>());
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
  // Both multisets are in label order: one merge.
  int64_t inter = 0, uni = 0;
  size_t j = 0;
  for (const auto& [label, ca] : a.multiset) {
    for (; j < b.multiset.size() && b.multiset[j].label < label; ++j) uni += b.multiset[j].value;
    int64_t cb = 0;
    if (j < b.multiset.size() && b.multiset[j].label == label) cb = b.multiset[j++].value;
    inter += std::min(ca, cb);
    uni += std::max(ca, cb);
    if (cb > 0) {
      Motif motif = a.decode.Find(label).value_or(Motif());
      if (motif.empty()) motif = b.decode.Find(label).value_or(Motif());
      out.shared.push_back({std::string(label), motif.str(), std::min(ca, cb)});
    }
  }
  for (; j < b.multiset.size(); ++j) uni += b.multiset[j].value;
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
