/*
 * Builds and checks Merkle proofs by recursion over leaf ranges that split at the largest power of
 * two below their length. The proving side reads stored hashes through a NodeSource and combines
 * them in RangeHash, while the verifying side needs only sizes, roots and the proof. Both sides
 * must agree on the order of the hashes, which runs from the leaves up to the root.
 */
#include "ledger/merkle.h"

#include <openssl/sha.h>

#include <bit>
#include <cstring>

namespace nq::ledger {
namespace {

// The largest power of two below n (n >= 2).
uint64_t SplitPoint(uint64_t n) { return std::bit_floor(n - 1); }

// Writes the low `bytes` bytes of v, the most significant first: 258 in 4 bytes becomes 00 00 01
// 02.
void PutBE(uint8_t* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Here m counts from begin, not from leaf 0. Siblings are pushed after the recursion, which gives
// the bottom-up order. For leaf 2 of 5 the path is the hashes of [3,4), [0,2) and [4,5).
bool PathOf(const NodeSource& nodes, uint64_t m, uint64_t begin, uint64_t end, std::vector<Hash>& out) {
  uint64_t n = end - begin;
  if (n <= 1) return true;
  uint64_t k = SplitPoint(n);
  Hash sibling;
  if (m < k) {
    if (!PathOf(nodes, m, begin, begin + k, out) || !RangeHash(nodes, begin + k, end, sibling)) return false;
  } else {
    if (!PathOf(nodes, m - k, begin + k, end, out) || !RangeHash(nodes, begin, begin + k, sibling)) return false;
  }
  out.push_back(sibling);
  return true;
}

// Proves the first m leaves of [begin, end). `whole` stays true while only left halves have been
// taken; reaching m == n then means the range is the old tree itself, whose root the verifier
// already has, so nothing is pushed. From 3 to 5 leaves the proof is [2,3), [3,4), [0,2), [4,5);
// from 4 to 5 it is just [4,5).
bool SubProof(const NodeSource& nodes, uint64_t m, uint64_t begin, uint64_t end, bool whole, std::vector<Hash>& out) {
  uint64_t n = end - begin;
  if (m == n) {
    if (whole) return true;
    Hash h;
    if (!RangeHash(nodes, begin, end, h)) return false;
    out.push_back(h);
    return true;
  }
  uint64_t k = SplitPoint(n);
  Hash sibling;
  if (m <= k) {
    if (!SubProof(nodes, m, begin, begin + k, whole, out) || !RangeHash(nodes, begin + k, end, sibling)) return false;
  } else {
    if (!SubProof(nodes, m - k, begin + k, end, false, out) || !RangeHash(nodes, begin, begin + k, sibling)) return false;
  }
  out.push_back(sibling);
  return true;
}

}  // namespace

Hash Sha256(std::string_view bytes) {
  Hash h;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), h.data());
  return h;
}

// The length fields keep the split between key and value unambiguous: "ab" with "c" hashes
// differently from "a" with "bc". That example fills 8 + 4 + 2 + 4 + 1 + 32 = 51 bytes.
Hash EntryHash(uint64_t tx, std::string_view key, std::string_view value, const Hash& prev) {
  std::string buf(8 + 4 + key.size() + 4 + value.size() + prev.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  PutBE(p, tx, 8);
  PutBE(p + 8, key.size(), 4);
  std::memcpy(p + 12, key.data(), key.size());
  p += 12 + key.size();
  PutBE(p, value.size(), 4);
  std::memcpy(p + 4, value.data(), value.size());
  std::memcpy(p + 4 + value.size(), prev.data(), prev.size());
  return Sha256(buf);
}

Hash LeafHash(const Hash& entry) {
  uint8_t buf[33];
  // Leaves and inner nodes start with different bytes, so an inner node's input can't pass for a
  // leaf's.
  buf[0] = 0x00;
  std::memcpy(buf + 1, entry.data(), 32);
  Hash h;
  SHA256(buf, sizeof buf, h.data());
  return h;
}

Hash NodeHash(const Hash& left, const Hash& right) {
  uint8_t buf[65];
  buf[0] = 0x01;
  std::memcpy(buf + 1, left.data(), 32);
  std::memcpy(buf + 33, right.data(), 32);
  Hash h;
  SHA256(buf, sizeof buf, h.data());
  return h;
}

Hash EmptyRoot() { return Sha256(""); }

std::string HashHex(const Hash& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : h) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool HashFromBytes(std::string_view bytes, Hash& out) {
  if (bytes.size() != out.size()) return false;
  std::memcpy(out.data(), bytes.data(), out.size());
  return true;
}

bool RangeHash(const NodeSource& nodes, uint64_t begin, uint64_t end, Hash& out) {
  uint64_t n = end - begin;
  if (n == 0) {
    out = EmptyRoot();
    return true;
  }
  // A range whose length is a power of two and which starts at a multiple of it is a stored node:
  // [4,6) is level 1, index 2. Other ranges are split until they reach such nodes, so [0,5) needs
  // [0,4) and [4,5).
  if (std::has_single_bit(n) && begin % n == 0) return nodes(std::countr_zero(n), begin / n, out);
  uint64_t k = SplitPoint(n);
  Hash left, right;
  if (!RangeHash(nodes, begin, begin + k, left) || !RangeHash(nodes, begin + k, end, right)) return false;
  out = NodeHash(left, right);
  return true;
}

bool Root(const NodeSource& nodes, uint64_t size, Hash& out) { return RangeHash(nodes, 0, size, out); }

bool InclusionProof(const NodeSource& nodes, uint64_t index, uint64_t size, std::vector<Hash>& out) {
  // Cleared first, so a refused index leaves no old path behind; false can mean either that or a
  // failed source.
  out.clear();
  if (index >= size) return false;
  return PathOf(nodes, index, 0, size, out);
}

bool ConsistencyProof(const NodeSource& nodes, uint64_t old_size, uint64_t new_size, std::vector<Hash>& out) {
  out.clear();
  if (old_size > new_size) return false;
  if (old_size == 0 || old_size == new_size) return true;
  return SubProof(nodes, old_size, 0, new_size, true, out);
}

std::string VerifyInclusion(uint64_t index, uint64_t size, const Hash& leaf, const std::vector<Hash>& proof,
                            const Hash& root) {
  if (index >= size) return "leaf index " + std::to_string(index) + " is outside a tree of " + std::to_string(size);
  // fn is the position of the current node on its level and sn that of the last node. For leaf 2
  // of 5 they go 2/4, 1/2, 0/1, 0/0, joining the proof hash on the right, the left and the right.
  // sn must reach 0 exactly when the proof runs out.
  uint64_t fn = index, sn = size - 1;
  Hash r = leaf;
  for (const Hash& p : proof) {
    if (sn == 0) return "inclusion proof is longer than the tree is deep";
    if ((fn & 1) || fn == sn) {
      r = NodeHash(p, r);
      if (!(fn & 1)) {
        // The last node of a level with an even index has no right sibling and moves up unhashed,
        // so those levels are skipped. Leaf 4 of 5 goes from 4/4 to 1/1 here and needs a single
        // hash.
        while (!(fn & 1) && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      r = NodeHash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return "inclusion proof is shorter than the tree is deep";
  if (r != root) return "inclusion proof does not lead to the root";
  return {};
}

std::string VerifyConsistency(uint64_t old_size, uint64_t new_size, const Hash& old_root, const Hash& new_root,
                              const std::vector<Hash>& proof) {
  if (old_size > new_size) {
    return "tree of " + std::to_string(new_size) + " entries is smaller than the trusted " + std::to_string(old_size);
  }
  if (old_size == new_size) {
    if (!proof.empty()) return "consistency proof between equal sizes is not empty";
    if (old_root != new_root) return "root differs from the trusted root of the same size";
    return {};
  }
  // The empty tree is a prefix of every tree, so neither root is compared.
  if (old_size == 0) return proof.empty() ? std::string() : "consistency proof from the empty tree is not empty";
  std::vector<Hash> path;
  path.reserve(proof.size() + 1);
  // An old tree of a power-of-two size is a complete subtree of the new one; SubProof leaves its
  // root out, so it is put back as the starting hash.
  if (std::has_single_bit(old_size)) path.push_back(old_root);
  path.insert(path.end(), proof.begin(), proof.end());
  if (path.empty()) return "consistency proof is empty";
  uint64_t fn = old_size - 1, sn = new_size - 1;
  // Climbs to the level of the starting hash: from 4 to 5 leaves, 3/4 becomes 0/1.
  while (fn & 1) {
    fn >>= 1;
    sn >>= 1;
  }
  Hash fr = path[0], sr = path[0];
  for (size_t i = 1; i < path.size(); ++i) {
    const Hash& c = path[i];
    if (sn == 0) return "consistency proof is longer than the tree is deep";
    // A left sibling belongs to both trees and goes into both hashes; a right sibling exists only
    // in the new tree and goes into sr alone.
    if ((fn & 1) || fn == sn) {
      fr = NodeHash(c, fr);
      sr = NodeHash(c, sr);
      if (!(fn & 1)) {
        while (!(fn & 1) && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      sr = NodeHash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return "consistency proof is shorter than the tree is deep";
  if (fr != old_root) return "consistency proof does not lead to the trusted root";
  if (sr != new_root) return "consistency proof does not lead to the new root";
  return {};
}

std::vector<Node> CompleteNodes(const std::vector<Hash>& entries) {
  std::vector<Node> out;
  std::vector<Hash> frontier;  // frontier[l]: the last complete node of level l with an even index
  for (uint64_t i = 0; i < entries.size(); ++i) {
    Hash cur = LeafHash(entries[i]);
    out.push_back({0, i, cur});
    uint64_t idx = i;
    size_t level = 0;
    // An odd index completes a pair, so the node is joined with its left sibling and carried up.
    // Three entries yield (0,0), (0,1), (1,0) and (0,2) as (level, index); the last stays in the
    // frontier without a parent.
    while (idx & 1) {
      cur = NodeHash(frontier[level], cur);
      idx >>= 1;
      ++level;
      out.push_back({static_cast<int>(level), idx, cur});
    }
    if (frontier.size() <= level) frontier.resize(level + 1);
    frontier[level] = cur;
  }
  return out;
}

}  // namespace nq::ledger
