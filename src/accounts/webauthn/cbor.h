// Bounded CBOR decoding over libcbor. Input is scanned first without
// allocating: indefinite lengths, reserved values, lengths beyond the input,
// nesting deeper than `kMaxDepth` and more than `kMaxItems` items are refused,
// and only then is the item built. A lookup refuses a key that stands twice.
#pragma once

#include "core/error.h"

#include <cbor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nq::webauthn::cbor {

inline constexpr size_t kMaxDepth = 8;
inline constexpr size_t kMaxItems = 1024;

struct Release {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Item = std::unique_ptr<cbor_item_t, Release>;

// The length of the first well-formed item at the start of `in`.
Result<size_t> Scan(std::string_view in);

// Decodes one item that must fill `in` exactly.
Result<Item> Decode(std::string_view in);

// The value under an integer or text key of a map; nullptr when absent.
// Errors: not a map, or the key stands more than once.
Result<const cbor_item_t*> Find(const cbor_item_t* map, int64_t key);
Result<const cbor_item_t*> Find(const cbor_item_t* map, std::string_view key);

// Typed reads; nullopt when the item is of another kind or out of range.
std::optional<int64_t> Int(const cbor_item_t* item);
std::optional<std::string_view> Bytes(const cbor_item_t* item);
std::optional<std::string_view> Text(const cbor_item_t* item);

}  // namespace nq::webauthn::cbor
