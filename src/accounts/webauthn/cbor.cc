/*
 * Reads untrusted-size CBOR in two passes and offers typed lookups on the result. Decode first
 * runs Scan, which walks the bytes and enforces the limits, and hands the input to libcbor only
 * when one item fills it exactly. Find, Int, Bytes and Text then work on the built tree; the
 * pointers and views they return belong to that tree and end with its Item.
 */
#include "accounts/webauthn/cbor.h"

#include <limits>
#include <vector>

namespace nq::webauthn::cbor {
namespace {

Error Malformed(std::string_view why) { return NewError("malformed CBOR: " + std::string(why)); }

template <class Match>
Result<const cbor_item_t*> FindIf(const cbor_item_t* map, Match match) {
  if (map == nullptr || !cbor_isa_map(map)) return Malformed("expected a map");
  const cbor_pair* pairs = cbor_map_handle(map);
  const cbor_item_t* found = nullptr;
  // The loop goes on after a match, since only a full pass shows that the key is unique. An absent
  // key is not an error: the result then holds nullptr.
  for (size_t i = 0, n = cbor_map_size(map); i < n; ++i) {
    if (!match(pairs[i].key)) continue;
    if (found != nullptr) return Malformed("duplicate map key");
    found = pairs[i].value;
  }
  return found;
}

}  // namespace

// Walks the items in a loop with its own stack instead of recursion, so nesting in the input
// cannot deepen the call stack.
Result<size_t> Scan(std::string_view in) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t pos = 0, items = 0;
  std::vector<uint64_t> open;  // items still due in each open container
  for (;;) {
    if (pos >= in.size()) return Malformed("truncated");
    uint8_t initial = p[pos++];
    uint8_t major = initial >> 5, info = initial & 31;
    uint64_t value = info;
    // The low five bits hold small values directly; 24 to 27 announce 1, 2, 4 or 8 big-endian
    // bytes. The bytes 0x19 0x01 0x00 have info 25, so width 2 and value 256.
    if (info >= 24 && info <= 27) {
      size_t width = size_t{1} << (info - 24);
      if (in.size() - pos < width) return Malformed("truncated");
      value = 0;
      for (size_t i = 0; i < width; ++i) value = (value << 8) | p[pos++];
    } else if (info > 27) {
      return Malformed(info == 31 ? "indefinite length" : "reserved additional information");
    }
    if (++items > kMaxItems) return Malformed("too many items");
    uint64_t left = in.size() - pos, children = 0;
    switch (major) {
      case 2:
      case 3:
        // Comparing with what is left, instead of adding to pos, cannot overflow for a huge
        // length.
        if (value > left) return Malformed("truncated");
        pos += value;
        break;
      case 4:
        // Each element needs at least one byte, so a count above the bytes left can never be met.
        if (value > left) return Malformed("truncated");
        children = value;
        break;
      case 5:
        // A pair needs two bytes. Halving the rest keeps the later doubling from overflowing.
        if (value > left / 2) return Malformed("truncated");
        children = value * 2;
        break;
      case 6:
        children = 1;
        break;
      default:  // integers and simple values carry no content
        break;
    }
    // An empty array or map has no children and counts as finished at once. A tag is treated as a
    // container of one item.
    if (children > 0) {
      if (open.size() >= kMaxDepth) return Malformed("nested too deeply");
      open.push_back(children);
      continue;
    }
    while (!open.empty() && --open.back() == 0) open.pop_back();
    // A finished item may finish its parents too. For 0x82 0x01 0x02 the array opens with 2 due,
    // the first integer leaves 1, the second leaves 0 and closes it, and the answer is 3.
    if (open.empty()) return pos;
  }
}

Result<Item> Decode(std::string_view in) {
  auto len = Scan(in);
  if (!len) return len.error();
  if (*len != in.size()) return Malformed("trailing bytes");
  cbor_load_result res{};
  Item item(cbor_load(reinterpret_cast<cbor_data>(in.data()), in.size(), &res));
  if (!item || res.error.code != CBOR_ERR_NONE || res.read != in.size()) return Malformed("undecodable");
  return item;
}

Result<const cbor_item_t*> Find(const cbor_item_t* map, int64_t key) {
  return FindIf(map, [key](const cbor_item_t* k) {
    // A key of another kind reads as nullopt and is passed over, so text keys may stand beside
    // integer ones.
    auto v = Int(k);
    return v && *v == key;
  });
}

Result<const cbor_item_t*> Find(const cbor_item_t* map, std::string_view key) {
  return FindIf(map, [key](const cbor_item_t* k) {
    auto v = Text(k);
    return v && *v == key;
  });
}

std::optional<int64_t> Int(const cbor_item_t* item) {
  if (item == nullptr) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (cbor_isa_uint(item)) {
    uint64_t v = cbor_get_int(item);
    if (v > kMax) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (cbor_isa_negint(item)) {
    uint64_t v = cbor_get_int(item);  // the value is -1 - v
    if (v > kMax) return std::nullopt;
    // A stored 6 gives -7. The largest accepted value gives exactly the smallest int64_t, so the
    // subtraction cannot overflow.
    return -1 - static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Bytes(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), cbor_bytestring_length(item));
}

std::optional<std::string_view> Text(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

}  // namespace nq::webauthn::cbor
