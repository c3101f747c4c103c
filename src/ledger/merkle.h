// The hashing of ledger entries and the Merkle tree over them, with the two
// proofs a client checks: that an entry is in a tree of a given size, and that
// a smaller tree is a prefix of a larger one. Pure functions; the tree is the
// append-only one of certificate transparency (leaf and node hashes with the
// prefixes 0x00 and 0x01; a tree of n leaves splits at the largest power of two
// below n). Leaf i holds transaction i + 1.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::ledger {

using Hash = std::array<uint8_t, 32>;

Hash Sha256(std::string_view bytes);
// The hash of one entry, chained to the one before it (all zero for tx 1):
// SHA-256 over tx (8 bytes big-endian), the key and the value (each after its
// length in 4 bytes big-endian) and the previous entry's hash.
Hash EntryHash(uint64_t tx, std::string_view key, std::string_view value, const Hash& prev);
Hash LeafHash(const Hash& entry);
Hash NodeHash(const Hash& left, const Hash& right);
// The root of the empty tree.
Hash EmptyRoot();

std::string HashHex(const Hash& h);
// 32 bytes of wire data as a hash; false for another length.
bool HashFromBytes(std::string_view bytes, Hash& out);
inline std::string_view HashBytes(const Hash& h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

// The hash of the complete subtree of 2^level leaves starting at leaf
// index << level. Stores serve these (the nodes of every complete subtree are
// kept as leaves arrive); a failure is reported through the Error of the
// caller's source, so a source returns false and remembers why.
using NodeSource = std::function<bool(int level, uint64_t index, Hash& out)>;

// The hash of leaves [begin, end) as a tree of its own; false when the source
// failed.
bool RangeHash(const NodeSource& nodes, uint64_t begin, uint64_t end, Hash& out);
bool Root(const NodeSource& nodes, uint64_t size, Hash& out);
// The audit path of leaf `index` in the tree of `size` leaves, bottom up.
bool InclusionProof(const NodeSource& nodes, uint64_t index, uint64_t size, std::vector<Hash>& out);
// The proof that the tree of `old_size` leaves is a prefix of that of
// `new_size` (empty for old_size 0 or old_size == new_size).
bool ConsistencyProof(const NodeSource& nodes, uint64_t old_size, uint64_t new_size, std::vector<Hash>& out);

// Checks; an empty text when the proof holds, else why not.
std::string VerifyInclusion(uint64_t index, uint64_t size, const Hash& leaf, const std::vector<Hash>& proof,
                            const Hash& root);
std::string VerifyConsistency(uint64_t old_size, uint64_t new_size, const Hash& old_root, const Hash& new_root,
                              const std::vector<Hash>& proof);

// The nodes of every complete subtree over `entries` (entry hashes in order),
// as the store keeps them: one (level, index, hash) per node.
struct Node {
  int level = 0;
  uint64_t index = 0;
  Hash hash{};
};
std::vector<Node> CompleteNodes(const std::vector<Hash>& entries);

}  // namespace nq::ledger
