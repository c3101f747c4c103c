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
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

struct Sketch {
  std::string lens;
  int algorithm_version = kAlgorithmVersion;
  int iterations = kIterations;
  std::map<std::string, int64_t> multiset;
  std::string hash;
  std::string gsig;
  std::map<std::string, std::string> decode;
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
std::string CanonicalHash(const std::map<std::string, int64_t>& multiset);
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
