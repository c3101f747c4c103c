// Structural sketches of a subgraph and their comparison. A sketch is a
// Weisfeiler-Lehman relabelling over three iterations: each node starts from
// its type name (and, under some lenses, chosen properties) and is relabelled
// from its neighbours' labels with the direction and type of each edge. The
// label counts, their canonical hash and a short signature string come out,
// with a readable text for every label. Pure computation: no state, no I/O,
// no failure. Every stored hash depends on these texts byte for byte, so the
// golden vectors of tests/signature/ pin them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nq::signature {

struct Node {
  std::string ID;
  std::string TypeName;
  nlohmann::json Properties;  // an object; a null member counts as absent
};

struct Edge {
  std::string FromID;
  std::string ToID;
  std::string TypeName;
};

// A lens: which property keys of which node type join the first label.
struct Lens {
  std::string name;
  std::map<std::string, std::vector<std::string>> keys;
};

inline constexpr std::string_view kTopology = "topology";
inline constexpr std::string_view kTypedIndicators = "typed-indicators";
inline constexpr std::string_view kTradecraft = "tradecraft";
inline constexpr std::string_view kCustom = "custom";
inline constexpr int kAlgorithmVersion = 1;
inline constexpr int kIterations = 3;

Lens BuiltinLens(std::string_view name);
// The three built-in lenses, in their order.
const std::vector<std::string>& DefaultLenses();

// The custom lens's configuration: node type to property keys. Absent, null
// and empty lists all mean "no keys".
struct CustomConfig {
  std::map<std::string, std::vector<std::string>> node_properties;
  bool has_node_properties = false;  // the key was present and not null

  // 16 hex characters over the sorted key lists.
  std::string ConfigHash() const;
  // {"node_properties": ...} as given (null when absent).
  nlohmann::json ToJson() const;
  // From an object; an error text for anything of another shape.
  static std::optional<CustomConfig> FromJson(const nlohmann::json& j, std::string* error = nullptr);
};

// Labels in byte order, flat: their characters in one buffer (at a fixed
// width while every label has the 16 characters of a computed one), found by
// binary search. The sketch of a large subgraph holds tens of thousands of
// labels, which as a tree of strings cost more to build and free than the
// relabelling itself. Labels are added in increasing order.
class LabelIndex {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view label(size_t i) const {
    if (fixed_) return std::string_view(chars_.data() + kWidth * i, kWidth);
    const size_t from = i ? ends_[i - 1] : 0;
    return std::string_view(chars_.data() + from, ends_[i] - from);
  }
  // The position of `label`, or size() when it is not held.
  size_t IndexOf(std::string_view label) const;

 protected:
  static constexpr size_t kWidth = 16;
  void AddLabel(std::string_view label);
  void ReserveLabels(size_t n) { chars_.reserve(kWidth * n); }

 private:
  std::string chars_;
  std::vector<size_t> ends_;  // the end of each label, once one is not 16 characters
  size_t count_ = 0;
  bool fixed_ = true;
};

// Positions 0 to size() of a map with operator[], as a range.
template <class Map>
class IndexIterator {
 public:
  IndexIterator(const Map* m, size_t i) : m_(m), i_(i) {}
  auto operator*() const { return (*m_)[i_]; }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  bool operator==(const IndexIterator& o) const { return i_ == o.i_; }

 private:
  const Map* m_;
  size_t i_;
};

// The multiset: label to count.
class LabelCounts : public LabelIndex {
 public:
  struct Item {
    std::string_view label;
    int64_t value;
  };
  Item operator[](size_t i) const { return {label(i), counts_[i]}; }
  IndexIterator<LabelCounts> begin() const { return {this, 0}; }
  IndexIterator<LabelCounts> end() const { return {this, size()}; }
  std::optional<int64_t> Find(std::string_view label) const {
    const size_t i = IndexOf(label);
    return i == size() ? std::nullopt : std::optional<int64_t>(counts_[i]);
  }
  void Append(std::string_view label, int64_t count) {
    AddLabel(label);
    counts_.push_back(count);
  }
  void Reserve(size_t labels) {
    ReserveLabels(labels);
    counts_.reserve(labels);
  }
  bool operator==(const LabelCounts& o) const;

 private:
  std::vector<int64_t> counts_;
};

// A decode text: its head and, for a label of a later iteration, "[", the
// reading, "]@" and the iteration after it. The texts of one sketch share
// their heads (first texts) and readings in the map's buffer.
struct Motif {
  std::string_view head, reading;
  int iteration = 0;  // 0: the head alone

  bool empty() const { return iteration == 0 && head.empty(); }
  void AppendTo(std::string& out) const;
  std::string str() const {
    std::string out;
    AppendTo(out);
    return out;
  }
  bool operator==(const Motif& o) const { return str() == o.str(); }
};

// The decode map: label to text.
class LabelTexts : public LabelIndex {
 public:
  struct Item {
    std::string_view label;
    Motif value;
  };
  // A part of texts to come, held in the map.
  using Piece = uint32_t;

  Item operator[](size_t i) const {
    const Text& t = texts_[i];
    return {label(i), Motif{PieceText(t.head), t.iteration ? PieceText(t.reading) : std::string_view(), t.iteration}};
  }
  IndexIterator<LabelTexts> begin() const { return {this, 0}; }
  IndexIterator<LabelTexts> end() const { return {this, size()}; }
  std::optional<Motif> Find(std::string_view label) const {
    const size_t i = IndexOf(label);
    return i == size() ? std::nullopt : std::optional<Motif>((*this)[i].value);
  }
  void Append(std::string_view label, std::string_view text) { Append(label, Hold(text), 0, 0); }
  Piece Hold(std::string_view part) {
    pieces_.push_back({chars_.size(), part.size()});
    chars_.append(part);
    return static_cast<Piece>(pieces_.size() - 1);
  }
  // A label whose text is `head`, and after it (iteration > 0) "[", `reading`,
  // "]@" and the iteration.
  void Append(std::string_view label, Piece head, Piece reading, int iteration) {
    AddLabel(label);
    texts_.push_back({head, reading, iteration});
  }
  void Reserve(size_t labels, size_t chars, size_t pieces) {
    ReserveLabels(labels);
    texts_.reserve(labels);
    chars_.reserve(chars);
    pieces_.reserve(pieces);
  }
  bool operator==(const LabelTexts& o) const;

 private:
  struct Span {
    size_t at, size;
  };
  struct Text {
    Piece head, reading;
    int iteration;
  };
  std::string_view PieceText(Piece p) const { return std::string_view(chars_.data() + pieces_[p].at, pieces_[p].size); }

  std::string chars_;
  std::vector<Span> pieces_;
  std::vector<Text> texts_;
};

struct Sketch {
  std::string lens;
  int algorithm_version = kAlgorithmVersion;
  int iterations = kIterations;
  LabelCounts multiset;
  std::string hash;
  std::string gsig;
  LabelTexts decode;
  std::string config_hash;

  nlohmann::ordered_json ToJson() const;
  static std::optional<Sketch> FromJson(const nlohmann::json& j);
};

using Bundle = std::map<std::string, Sketch>;
nlohmann::ordered_json BundleJson(const Bundle& b);
std::optional<Bundle> BundleFromJson(const nlohmann::json& j);

// The text a property value takes in a first label: strings as they are,
// numbers in their shortest form (exponent below 1e-4 and from 1e+06), lists
// as "[a b]", objects as "map[k:v]", null inside them as "<nil>".
std::string ValueText(const nlohmann::json& v);

std::string HashLabel(std::string_view text);
std::string BaseLabel(const Lens& lens, const std::string& type, const nlohmann::json& props);
std::string CanonicalHash(const LabelCounts& multiset);
std::string GsigString(std::string_view lens, int iterations, std::string_view hash);

Sketch Compute(const std::vector<Node>& nodes, const std::vector<Edge>& edges, const Lens& lens,
               const std::string& config_hash);
Bundle ComputeBundle(const std::vector<Node>& nodes, const std::vector<Edge>& edges,
                     const std::optional<CustomConfig>& custom);

struct SharedMotif {
  std::string label;
  std::string motif;
  int64_t count = 0;
};
struct LensScore {
  std::string lens;
  double score = 0;
  std::vector<SharedMotif> shared;
  nlohmann::ordered_json ToJson() const;
};

LensScore Score(const Sketch& a, const Sketch& b);
std::vector<LensScore> ScoreBundles(const Bundle& a, const Bundle& b);
nlohmann::ordered_json ScoresJson(const std::vector<LensScore>& scores);

}  // namespace nq::signature
