/*
 * Turns bytes into padded base64 text and back through one 64-character alphabet. Encode packs
 * three bytes into 24 bits and emits four symbols; Decode looks characters up in a compile-time
 * table made from the same alphabet and shifts six bits at a time into an accumulator that gives
 * up a byte once eight bits are ready.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace nq::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte that is no symbol, and '=' is one of those, so Decode has to deal with padding
// before its lookup.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Encode(std::string_view in) {
  std::string out;
  out.reserve(4 * ((in.size() + 2) / 3));
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  // One byte left over: "M" (0x4D) yields the symbols 19 and 16, hence "TQ==".
  if (i + 1 == in.size()) {
    const uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Decode(std::string_view text, bool skip_line_breaks) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  size_t symbols = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (skip_line_breaks && (c == '\r' || c == '\n')) continue;
    if (c == '=') {
      ++pad;
      ++symbols;
      continue;
    }
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v < 0 || pad > 0) return Illegal(pos);
    // Bits already written out drift off the top of acc; at most the low 12 are still pending.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (symbols % 4 != 0 || pad > 2) return Illegal(text.size());
  return out;
}

}  // namespace nq::base64
