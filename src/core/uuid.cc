#include "core/uuid.h"
#include "core/uuids.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nq {

void SecureRandom(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) std::abort();
}

std::vector<Uuid> NewUuids(size_t n) {
  std::vector<std::array<uint8_t, 16>> raw(n);
  if (n) SecureRandom(raw.data(), n * sizeof raw[0]);
  std::vector<Uuid> out;
  out.reserve(n);
  for (auto& b : raw) {
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    out.emplace_back(b);
  }
  return out;
}

Uuid Uuid::New() {
  std::array<uint8_t, 16> b;
  SecureRandom(b.data(), b.size());
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return Uuid(b);
}

namespace {
// The value of each hex digit, -1 for every other byte: ids are parsed for
// every row read, several per row.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

int Hex(char c) { return kHexValue[static_cast<unsigned char>(c)]; }
}  // namespace

Result<Uuid> Uuid::Parse(std::string_view s) {
  // Canonical 36-character form; also the 38-character braced and the
  // urn:uuid: forms, as common UUID parsers accept them.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) {
    std::array<uint8_t, 16> b;
    for (size_t i = 0; i < 16; ++i) {
      int hi = Hex(s[2 * i]), lo = Hex(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Errorf("invalid UUID format");
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return Uuid(b);
  }
  if (s.size() != 36) return Errorf("invalid UUID length: {}", s.size());
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Errorf("invalid UUID format");
  }
  // The digit pairs at their fixed places, checked once at the end: every
  // row read parses several of these.
  static constexpr std::array<uint8_t, 16> kAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<uint8_t, 16> b;
  int bad = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = Hex(s[kAt[i]]), lo = Hex(s[kAt[i] + 1u]);
    bad |= hi | lo;  // a -1 sets the sign
    b[i] = static_cast<uint8_t>((hi & 15) << 4 | (lo & 15));
  }
  if (bad < 0) return Errorf("invalid UUID format");
  return Uuid(b);
}

Uuid Uuid::MustParse(std::string_view s) {
  auto r = Parse(s);
  return r.ok() ? *r : Uuid();
}

bool Uuid::IsNil() const {
  for (uint8_t c : b_)
    if (c) return false;
  return true;
}

std::string Uuid::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

namespace {
// The two lower-case hex digits of every byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  const char* hex = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = hex[b >> 4];
    t[2 * b + 1] = hex[b & 15];
  }
  return t;
}();
}  // namespace

void Uuid::AppendTo(std::string& out) const {
  char text[36];
  char* p = text;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    std::memcpy(p, &kHexPairs[2 * size_t{b_[i]}], 2);
    p += 2;
  }
  out.append(text, sizeof text);
}

}  // namespace nq
