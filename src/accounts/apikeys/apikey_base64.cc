/*
 * Turns bytes into Base64 text and back, with one encoder and one decoder shared by the public
 * functions. Each public function picks the alphabet and settles the padding; the shared decoder
 * expects text without any. Refused input comes back as nullopt, not as a partial result.
 */
#include "accounts/apikeys/apikey_base64.h"

#include <array>
#include <cstdint>

namespace nq::accounts::apikey {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> Table(const char* alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  // The cast keeps the index in 0..255 where char is signed. Bytes outside the alphabet keep -1,
  // which Decode refuses.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    // One byte left gives two characters, two left give three. For "M" (0x4D) v is 0x4D0000, the
    // indexes are 19 and 16, and the padded result is TQ==.
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// `text` without padding; a length of 1 mod 4 cannot be valid.
std::optional<std::string> Decode(std::string_view text, const std::array<int8_t, 256>& t) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int8_t v = t[static_cast<uint8_t>(ch)];
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here, so whatever is shifted off the top of acc has been written
    // out already.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }

std::optional<std::string> Base64URLDecode(std::string_view text) {
  static const auto t = Table(kURL);
  return Decode(text, t);
}

std::string Base64StdEncode(std::string_view bytes) { return Encode(bytes, kStd, true); }

std::optional<std::string> Base64StdDecode(std::string_view text) {
  static const auto t = Table(kStd);
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two signs are stripped, so a third stays in the text and is refused by the table.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return Decode(text.substr(0, text.size() - pad), t);
}

}  // namespace nq::accounts::apikey
