// The sketch against the golden vectors of golden/ (which sketch_reference.py
// reproduces from its own reading), and the comparison of sketches.
#include "signature/sketch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace nq::signature {
namespace {

using nlohmann::json;

// A missing or empty file fails the test that loads it: nlohmann's parse throws on a stream it
// cannot read, so no test goes on with empty vectors.
json Load(const std::string& name) {
  std::ifstream f(std::string(NQ_SKETCH_GOLDEN_DIR) + "/" + name);
  return json::parse(f);
}

// The props of a node may be left out and then count as an empty object. The id and the type must
// be there, since operator[] on a const json does not check for a missing key.
std::vector<Node> Nodes(const json& c) {
  std::vector<Node> out;
  for (const auto& n : c["nodes"]) out.push_back({n["id"], n["type"], n.value("props", json::object())});
  return out;
}
std::vector<Edge> Edges(const json& c) {
  std::vector<Edge> out;
  for (const auto& e : c["edges"]) out.push_back({e["from"], e["to"], e["type"]});
  return out;
}

// Gives a sketch the shape it has in the golden file, so that one comparison covers lens, hash,
// labels, counts and texts. The config_hash key is written only when there is a hash, so the
// vectors must leave the key out rather than hold an empty string. Algorithm version and
// iterations are not part of this form and need checks of their own.
json SketchJson(const Sketch& s) {
  json multiset = json::object(), decode = json::object();
  for (const auto& [label, n] : s.multiset) multiset[std::string(label)] = n;
  for (const auto& [label, text] : s.decode) decode[std::string(label)] = text.str();
  json j{{"lens", s.lens}, {"hash", s.hash}, {"gsig", s.gsig}, {"multiset", multiset}, {"decode", decode}};
  if (!s.config_hash.empty()) j["config_hash"] = s.config_hash;
  return j;
}

std::optional<CustomConfig> CustomOf(const json& c) {
  if (!c.contains("custom")) return std::nullopt;
  return CustomConfig::FromJson(c["custom"]);
}

// GoogleTest builds a new fixture for each test, so both files are read again every time and a
// test may change its copies without touching the next one.
class SketchGolden : public ::testing::Test {
 protected:
  json cases_ = Load("sketch_cases.json");
  json want_ = Load("sketch_expected.json");
};

TEST_F(SketchGolden, BundlesMatchTheVectors) {
  for (const auto& c : cases_["graphs"]) {
    const std::string name = c["name"];
    const Bundle b = ComputeBundle(Nodes(c), Edges(c), CustomOf(c));
    // The loop below walks the lenses that were computed, so a lens found only in the vectors
    // would pass unnoticed without this count.
    ASSERT_EQ(b.size(), want_["sketches"][name].size()) << name;
    for (const auto& [lens, s] : b) {
      EXPECT_EQ(SketchJson(s), want_["sketches"][name][lens]) << name << " " << lens;
      EXPECT_EQ(s.algorithm_version, 1);
      EXPECT_EQ(s.iterations, 3);
      int64_t total = 0;
      for (const auto& [_, n] : s.multiset) total += n;
      // Each node adds one label at the start and one in each of the 3 iterations, so a graph of 5
      // nodes must count 20 labels in all, however many of them coincide.
      EXPECT_EQ(total, 4 * static_cast<int64_t>(c["nodes"].size())) << name;
    }
  }
}

TEST_F(SketchGolden, ConfigHashesAndValueTextsMatchTheVectors) {
  for (const auto& [name, cfg] : cases_["configs"].items()) {
    auto c = CustomConfig::FromJson(cfg);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->ConfigHash(), want_["config_hashes"][name]) << name;
  }
  for (size_t i = 0; i < cases_["values"].size(); ++i) {
    // JSON object keys are texts, so the wanted text of the first value stands under "0", not at
    // an array index.
    EXPECT_EQ(ValueText(cases_["values"][i]), want_["value_texts"][std::to_string(i)]) << cases_["values"][i].dump();
  }
}

TEST_F(SketchGolden, OrderAndIdsDoNotMatterButStructureDoes) {
  auto graph = [&](const std::string& name) {
    for (const auto& c : cases_["graphs"]) {
      if (c["name"] == name) return c;
    }
    // A name that is not in the file gives null, on which Nodes throws. A misspelt name therefore
    // fails the test instead of comparing two empty graphs.
    return json();
  };
  const json star = graph("cluster_star");
  std::vector<Node> nodes = Nodes(star);
  std::vector<Edge> edges = Edges(star);
  const Bundle base = ComputeBundle(nodes, edges, std::nullopt);
  std::mt19937 rng(7);
  // Each round shuffles the order left by the round before. The seed fixes the generator but not
  // what std::shuffle makes of it in another library; that does no harm, as the sketch must be the
  // same for any order.
  for (int i = 0; i < 5; ++i) {
    std::shuffle(nodes.begin(), nodes.end(), rng);
    std::shuffle(edges.begin(), edges.end(), rng);
    const Bundle again = ComputeBundle(nodes, edges, std::nullopt);
    for (const auto& [lens, s] : base) EXPECT_EQ(SketchJson(again.at(lens)), SketchJson(s)) << lens;
  }
  // Other ids, other unlisted properties, other order: the same sketch.
  const Bundle shuffled = ComputeBundle(Nodes(graph("cluster_star_shuffled")), Edges(graph("cluster_star_shuffled")),
                                        std::nullopt);
  for (const auto& [lens, s] : base) EXPECT_EQ(shuffled.at(lens).hash, s.hash) << lens;
  // One edge reversed between nodes of different first labels: every lens changes.
  const Bundle reversed = ComputeBundle(Nodes(graph("reversed_edge")), Edges(graph("reversed_edge")), std::nullopt);
  for (const auto& [lens, s] : base) EXPECT_NE(reversed.at(lens).hash, s.hash) << lens;
  // One edge's type changed: every lens changes.
  edges = Edges(star);
  // The edges were read afresh from the fixture just above, so back() is the last edge of the file
  // and not whichever one the shuffles left at the end.
  edges.back().TypeName = "hosts";
  const Bundle retyped = ComputeBundle(Nodes(star), edges, std::nullopt);
  for (const auto& [lens, s] : base) EXPECT_NE(retyped.at(lens).hash, s.hash) << lens;
}

TEST(Sketch, TextsOfTheEdgeCases) {
  // The empty graph: no labels, and the hash of empty input.
  const Sketch empty = Compute({}, {}, BuiltinLens(kTopology), "");
  EXPECT_TRUE(empty.multiset.empty());
  EXPECT_EQ(empty.hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The signature is built from the lens name, the number of iterations and the first 16 hex
  // digits of the hash; the next line shows that a shorter hash is taken whole.
  EXPECT_EQ(empty.gsig, "gsig1:topology:3:e3b0c44298fc1c14");
  EXPECT_EQ(GsigString("x", 3, "abc"), "gsig1:x:3:abc");

  // A node without edges: "first text[]@1"; a self-loop: both arrows to itself.
  const Sketch s = Compute({{"a", "hbi", json::object()}, {"b", "nbi", {{"indicator_type", "url"}}}},
                           {{"a", "a", "drops"}}, BuiltinLens(kTypedIndicators), "");
  // The labels in decode are hashes, so the readable texts are collected and searched by content,
  // wherever they stand.
  std::vector<std::string> texts;
  for (const auto& [_, t] : s.decode) texts.push_back(t.str());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "nbi(indicator_type=url)[]@1"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "hbi[\u2190drops hbi, \u2192drops hbi]@1"), texts.end());
  // A property that is null counts as absent: the label is plain "nbi", without brackets. The
  // topology lens gives the same label for a set property, because it looks at the node type
  // alone.
  EXPECT_EQ(BaseLabel(BuiltinLens(kTypedIndicators), "nbi", {{"indicator_type", nullptr}}), "nbi");
  EXPECT_EQ(BaseLabel(BuiltinLens(kTopology), "nbi", {{"indicator_type", "url"}}), "nbi");
  // The listed names b, a, b come out as a, b, b: sorted, with the repeated one kept. The integer
  // 1000000 is written as 1e+06, so a change to the number format would change labels and hashes.
  EXPECT_EQ(BaseLabel({"custom", {{"x", {"b", "a", "b"}}}}, "x", {{"a", 1000000}, {"b", 2.5}}), "x(a=1e+06,b=2.5,b=2.5)");
  EXPECT_EQ(HashLabel("nbi").size(), 16u);

  // A custom lens without properties: the topology multiset under its own name.
  const Bundle b = ComputeBundle({{"a", "hbi", json::object()}, {"b", "nbi", json::object()}}, {{"a", "b", "x"}},
                                 CustomConfig{});
  EXPECT_EQ(b.at("custom").multiset, b.at("topology").multiset);
  // Twelve characters reach just past the prefix into the lens name: "gsig1:custom" against
  // "gsig1:topolo". Equal counts still leave the two signatures apart.
  EXPECT_NE(b.at("custom").gsig.substr(0, 12), b.at("topology").gsig.substr(0, 12));
  EXPECT_EQ(b.at("custom").config_hash, CustomConfig{}.ConfigHash());
}

// The stored form byte for byte, on graphs with what the golden vectors do
// not hold: ids listed twice (the last node's label wins), edges to nodes
// outside the list, edge types of which one begins another after the colon
// (so that the hashing forms sort as texts), and a larger random graph with
// many ties between neighbours' labels. The digests were taken before the
// sketch was rewritten for speed; they change only with the stored format.
std::string Sha256Hex(const std::string& text) {
  // The buffer has room for any digest of OpenSSL; n receives the length really written, 32 bytes
  // here, which gives 64 digits with the high half of each byte first.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += "0123456789abcdef"[d[i] >> 4], out += "0123456789abcdef"[d[i] & 15];
  return out;
}

TEST(SketchPinned, StoredFormOfFixedGraphs) {
  CustomConfig custom;
  custom.has_node_properties = true;
  custom.node_properties["event"] = {"kind", "score"};
  custom.node_properties["nbi"] = {"value"};
  const std::vector<Node> small = {
      {"a", "nbi", {{"indicator_type", "url"}, {"value", "x.example"}}},
      {"b", "hbi", {{"hash_type", "md5"}}},
      {"c", "technique", {{"external_id", "T1059"}}},
      {"a", "nbi", {{"indicator_type", "domain"}}},  // the same id again
      {"d", "event", {{"kind", "login"}, {"score", 2.5}}},
      {"e", "cluster", json::object()},
      {"f", "hbi", {{"hash_type", nullptr}}},
  };
  // The ids zz, q and r are in no node, and the last edge has neither end in the list. The edge
  // from e to a stands twice, so the digest also depends on how repeated edges are treated.
  const std::vector<Edge> small_edges = {
      {"a", "b", "a"},       {"a", "b", "a:b"},      {"b", "c", "a"},      {"c", "c", "uses"},
      {"d", "zz", "forms"},  {"zz", "e", "forms"},   {"e", "a", "forms"},  {"e", "a", "forms"},
      {"f", "d", "drops"},   {"b", "f", "a:b"},      {"q", "r", "forms"},
  };
  // The standard fixes the numbers of mt19937 for a given seed, and the remainders taken below
  // keep them alike everywhere. A std distribution may give other values in another library, and
  // with them other digests.
  std::mt19937 rng(11);
  std::vector<Node> large;
  const std::vector<std::string> types{"nbi", "hbi", "technique", "event", "cluster"};
  for (int i = 0; i < 400; ++i) {
    const std::string& t = types[rng() % types.size()];
    json props = json::object();
    if (t == "nbi") props["indicator_type"] = rng() % 2 ? "url" : "ip";
    // The generator is asked only when the node is an hbi. Moving or swapping the conditions would
    // shift all later draws and so change the graph behind the digests.
    if (t == "hbi" && rng() % 3) props["hash_type"] = "sha256";
    if (t == "technique") props["external_id"] = "T" + std::to_string(1000 + rng() % 5);
    large.push_back({"n" + std::to_string(i), t, props});
  }
  const std::vector<std::string> edge_types{"forms", "drops", "uses", "resolves_to"};
  std::vector<Edge> large_edges;
  for (int i = 0; i < 900; ++i) {
    // Inside braces the draws run from left to right, which keeps the graph fixed; as plain
    // function arguments their order would be open. Where i is a multiple of 50, the target may be
    // n400 to n419, which no node has.
    large_edges.push_back({"n" + std::to_string(rng() % 400), "n" + std::to_string(rng() % (i % 50 ? 400 : 420)),
                           edge_types[rng() % edge_types.size()]});
  }
  const Bundle a = ComputeBundle(small, small_edges, custom);
  const Bundle b = ComputeBundle(large, large_edges, custom);
  EXPECT_EQ(Sha256Hex(BundleJson(a).dump()), "a29b8a0cdac2b7c2ede1af5bf3c2d658e642aeed22b3b1b9c693bf93b5f2a30c");
  EXPECT_EQ(Sha256Hex(BundleJson(b).dump()), "1c103242122bc238608851a52e819f4674adb59a997723c21f45bb4bb7c959b1");
  EXPECT_EQ(a.at("tradecraft").gsig, "gsig1:tradecraft:3:96c084b702b1f44f");
  // Read back from the stored form, written again and compared.
  for (const Bundle* x : {&a, &b}) {
    auto back = BundleFromJson(json::parse(BundleJson(*x).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(BundleJson(*back).dump(), BundleJson(*x).dump());
  }
  Bundle half = b;
  // Without its custom sketch, half shares just the three built-in lenses with b, so the second
  // score list is shorter than the first.
  half.erase("custom");
  EXPECT_EQ(Sha256Hex(ScoresJson(ScoreBundles(a, b)).dump() + ScoresJson(ScoreBundles(b, half)).dump()), "3910367beb5a558e30844ed47c8b03bb62aa7c6ffcc21548e488a569ff1f1ace");
}

// A sketch of the given counts whose texts are "motif <label>", or the text
// of `texts` for a label listed there.
Sketch Of(std::string lens, const std::map<std::string, int64_t>& ms, std::string config = "",
          const std::map<std::string, std::string>& texts = {}) {
  // The std::map hands the labels to Append in ascending order, whatever order a test writes them
  // in. Hash and gsig are not filled in, so the scores below have to come from the counts.
  Sketch s;
  s.lens = std::move(lens);
  s.config_hash = std::move(config);
  for (const auto& [k, n] : ms) {
    s.multiset.Append(k, n);
    auto t = texts.find(k);
    s.decode.Append(k, t == texts.end() ? "motif " + k : t->second);
  }
  return s;
}

TEST(Score, WeightedJaccardTable) {
  struct Case {
    const char* what;
    Sketch a, b;
    double score;
    std::vector<std::pair<std::string, int64_t>> shared;
  };
  Sketch other_version = Of("topology", {{"x", 1}});
  other_version.iterations = 2;
  // The score is the sum of the smaller counts over the sum of the larger ones. For "partial" that
  // is x 1 over x 2, y 1 and z 1, so 1/4 = 0.25, and x is shared with the smaller count 1. Two
  // empty sketches score 0 instead of dividing by zero.
  const std::vector<Case> cases = {
      {"itself", Of("topology", {{"x", 2}, {"y", 1}}), Of("topology", {{"x", 2}, {"y", 1}}), 1.0, {{"x", 2}, {"y", 1}}},
      {"partial", Of("topology", {{"x", 2}, {"y", 1}}), Of("topology", {{"x", 1}, {"z", 1}}), 0.25, {{"x", 1}}},
      {"disjoint", Of("topology", {{"x", 1}}), Of("topology", {{"y", 1}}), 0, {}},
      {"both empty", Of("topology", {}), Of("topology", {}), 0, {}},
      {"other lens", Of("topology", {{"x", 1}}), Of("tradecraft", {{"x", 1}}), 0, {}},
      {"other config", Of("custom", {{"x", 1}}, "aa"), Of("custom", {{"x", 1}}, "bb"), 0, {}},
      {"other iterations", Of("topology", {{"x", 1}}), other_version, 0, {}},
  };
  for (const auto& c : cases) {
    const LensScore got = Score(c.a, c.b);
    EXPECT_EQ(got.lens, c.a.lens) << c.what;
    EXPECT_DOUBLE_EQ(got.score, c.score) << c.what;
    std::vector<std::pair<std::string, int64_t>> shared;
    for (const auto& m : got.shared) shared.emplace_back(m.label, m.count);
    EXPECT_EQ(shared, c.shared) << c.what;
    // With nothing in common, shared must read as null in the JSON; an empty array would fail
    // here.
    EXPECT_EQ(got.ToJson()["shared"].is_null(), c.shared.empty()) << c.what;
  }
  // Motifs: highest count first, then by text; a's text preferred, b's when a has none.
  Sketch a = Of("topology", {{"p", 1}, {"q", 3}, {"r", 1}}, "", {{"r", ""}});
  Sketch b = Of("topology", {{"p", 1}, {"q", 5}, {"r", 1}}, "", {{"r", "from b"}});
  const LensScore got = Score(a, b);
  ASSERT_EQ(got.shared.size(), 3u);
  // The shared counts are q 3, p 1 and r 1. In the tie r comes before p, because "from b" sorts
  // before "motif p": the text decides, not the label.
  EXPECT_EQ(got.shared[0].label, "q");
  EXPECT_EQ(got.shared[1].motif, "from b");
  EXPECT_EQ(got.shared[2].motif, "motif p");
}

TEST(Score, BundlesCompareLensByLens) {
  const std::vector<Node> nodes = {{"a", "hbi", json::object()}, {"b", "nbi", json::object()}};
  const std::vector<Edge> edges = {{"a", "b", "x"}};
  CustomConfig one;
  one.has_node_properties = true;
  one.node_properties["hbi"] = {"hash_type"};
  CustomConfig two;
  const Bundle plain = ComputeBundle(nodes, edges, std::nullopt);
  const Bundle c1 = ComputeBundle(nodes, edges, one);
  const Bundle c2 = ComputeBundle(nodes, edges, two);
  EXPECT_EQ(ScoreBundles(plain, c1).size(), 3u);
  // Both bundles have a custom lens, but with different config hashes. The pair is left out of the
  // list, whereas Score on two such sketches gives a 0.
  EXPECT_EQ(ScoreBundles(c1, c2).size(), 3u);
  const auto same = ScoreBundles(c1, c1);
  ASSERT_EQ(same.size(), 4u);
  // The custom lens comes last although its name sorts before the others, so the list is not in
  // order of names.
  EXPECT_EQ(same.back().lens, "custom");
  for (const auto& l : same) EXPECT_DOUBLE_EQ(l.score, 1.0);
  // Stored and read back, a bundle keeps every value.
  auto back = BundleFromJson(json::parse(BundleJson(c1).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(BundleJson(*back), BundleJson(c1));
}

}  // namespace
}  // namespace nq::signature
