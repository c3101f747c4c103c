/*
 * Compares Merkle roots with a plain recursive calculation, and checks that inclusion and
 * consistency proofs verify as produced and fail once altered. Entries makes a chain of entry
 * hashes, and Tree stores the nodes computed from them and serves them through a lookup callback.
 * Root, InclusionProof and ConsistencyProof work from that callback, while the Verify functions
 * get nothing but sizes, hashes and the proof. An empty string from a Verify function means
 * success, other text is the reason for refusal.
 */
#include "ledger/merkle.h"

#include <gtest/gtest.h>

#include <map>

namespace nq::ledger {
namespace {

std::vector<Hash> Entries(size_t n) {
  std::vector<Hash> out;
  Hash prev{};
  for (size_t i = 1; i <= n; ++i) {
    // Each hash takes in the one before it, so the first n entries are the same whatever the
    // total, and one long tree can serve for the shorter ones.
    prev = EntryHash(i, "k" + std::to_string(i), "v" + std::to_string(i), prev);
    out.push_back(prev);
  }
  return out;
}

// The tree hash straight from its definition, for leaves [b, e).
Hash Reference(const std::vector<Hash>& entries, size_t b, size_t e) {
  if (e - b == 1) return LeafHash(entries[b]);
  // Finds the largest power of two strictly below the leaf count. Six leaves split into 4 and 2;
  // eight split into 4 and 4, because 4 * 2 < 8 is false.
  size_t k = 1;
  while (k * 2 < e - b) k *= 2;
  return NodeHash(Reference(entries, b, b + k), Reference(entries, b + k, e));
}

struct Tree {
  explicit Tree(size_t n) : entries(Entries(n)) {
    for (const Node& node : CompleteNodes(entries)) nodes[{node.level, node.index}] = node.hash;
  }
  // The callback holds a pointer to this Tree, which must outlive it. A node that is not stored
  // gives false and leaves `out` untouched.
  NodeSource Source() const {
    return [this](int level, uint64_t index, Hash& out) {
      auto it = nodes.find({level, index});
      if (it == nodes.end()) return false;
      out = it->second;
      return true;
    };
  }
  std::vector<Hash> entries;
  std::map<std::pair<int, uint64_t>, Hash> nodes;
};

TEST(Merkle, RootsAndProofsOfEveryTreeUpTo40Leaves) {
  const Tree tree(40);
  // Sizes below 40 are read from the 40-leaf store, which shows that the state of an earlier size
  // can still be proved after the tree has grown.
  for (uint64_t n = 1; n <= 40; ++n) {
    Hash root;
    ASSERT_TRUE(Root(tree.Source(), n, root));
    ASSERT_EQ(root, Reference(tree.entries, 0, n)) << n;
    for (uint64_t i = 0; i < n; ++i) {
      std::vector<Hash> proof;
      ASSERT_TRUE(InclusionProof(tree.Source(), i, n, proof));
      const Hash leaf = LeafHash(tree.entries[i]);
      EXPECT_EQ(VerifyInclusion(i, n, leaf, proof, root), "") << i << " in " << n;
      // Another leaf, another position or a damaged path does not verify.
      EXPECT_NE(VerifyInclusion(i, n, LeafHash(tree.entries[(i + 1) % 40]), proof, root), "");
      // In a tree of one leaf, (i + 1) % n is i again, so there is no wrong position to try.
      if (n > 1) {
        EXPECT_NE(VerifyInclusion((i + 1) % n, n, leaf, proof, root), "") << i << " in " << n;
      }
      if (!proof.empty()) {
        proof.back()[0] ^= 1;
        EXPECT_NE(VerifyInclusion(i, n, leaf, proof, root), "");
      }
    }
    for (uint64_t m = 1; m <= n; ++m) {
      Hash old_root;
      ASSERT_TRUE(Root(tree.Source(), m, old_root));
      std::vector<Hash> proof;
      ASSERT_TRUE(ConsistencyProof(tree.Source(), m, n, proof));
      EXPECT_EQ(VerifyConsistency(m, n, old_root, root, proof), "") << m << " -> " << n;
      Hash other = old_root;
      other[5] ^= 1;
      EXPECT_NE(VerifyConsistency(m, n, other, root, proof), "") << m << " -> " << n;
      if (!proof.empty()) {
        proof.front()[0] ^= 1;
        EXPECT_NE(VerifyConsistency(m, n, old_root, root, proof), "") << m << " -> " << n;
      }
    }
  }
}

TEST(Merkle, ATreeThatChangedHistoryIsNotConsistentWithItsPast) {
  Tree honest(12);
  std::vector<Hash> rewritten = honest.entries;
  // Entry 3 alone changes and the later hashes are not chained anew, so the two trees differ in a
  // single leaf.
  rewritten[3] = Sha256("another entry");
  Tree forged(0);
  forged.entries = rewritten;
  for (const Node& node : CompleteNodes(rewritten)) forged.nodes[{node.level, node.index}] = node.hash;
  Hash old_root, new_root;
  ASSERT_TRUE(Root(honest.Source(), 8, old_root));
  ASSERT_TRUE(Root(forged.Source(), 12, new_root));
  std::vector<Hash> proof;
  ASSERT_TRUE(ConsistencyProof(forged.Source(), 8, 12, proof));
  // The first 8 of 12 leaves form one complete subtree, so the verifier can start from the trusted
  // root itself, and the mismatch appears at the new root.
  EXPECT_EQ(VerifyConsistency(8, 12, old_root, new_root, proof), "consistency proof does not lead to the new root");
  // From a size that is not a power of two the old root itself is rebuilt.
  ASSERT_TRUE(Root(honest.Source(), 6, old_root));
  // Six leaves are the subtrees 4 and 2, which the proof must supply. Leaf 3 lies in the first, so
  // the rebuilt old root already differs from the trusted one.
  ASSERT_TRUE(ConsistencyProof(forged.Source(), 6, 12, proof));
  EXPECT_EQ(VerifyConsistency(6, 12, old_root, new_root, proof), "consistency proof does not lead to the trusted root");
  EXPECT_NE(VerifyConsistency(12, 8, new_root, old_root, {}), "");
}

TEST(Merkle, EntryHashBindsEveryField) {
  const Hash prev = Sha256("prev");
  const Hash base = EntryHash(7, "key", "value", prev);
  EXPECT_NE(base, EntryHash(8, "key", "value", prev));
  EXPECT_NE(base, EntryHash(7, "kez", "value", prev));
  EXPECT_NE(base, EntryHash(7, "key", "valuf", prev));
  EXPECT_NE(base, EntryHash(7, "key", "value", Sha256("other")));
  // The lengths keep the key/value boundary: "ke"+"yvalue" differs from "key"+"value".
  EXPECT_NE(base, EntryHash(7, "ke", "yvalue", prev));
}

}  // namespace
}  // namespace nq::ledger
