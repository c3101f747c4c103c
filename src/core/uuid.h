// 128-bit UUIDs in lower-case canonical text; new ones are random (version 4).
#pragma once

#include "core/error.h"

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nq {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& b) : b_(b) {}

  static Uuid New();  // random version 4
  static Result<Uuid> Parse(std::string_view s);
  // Accepts the canonical form only; nil UUID on failure.
  static Uuid MustParse(std::string_view s);

  bool IsNil() const;
  std::string String() const;
  // The same text, appended to `out`.
  void AppendTo(std::string& out) const;
  const std::array<uint8_t, 16>& bytes() const { return b_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Fills `out` with cryptographically secure random bytes (aborts if the
// system's random source fails: nothing sound can follow).
void SecureRandom(void* out, size_t n);

}  // namespace nq

template <>
struct std::hash<nq::Uuid> {
  size_t operator()(const nq::Uuid& u) const noexcept {
    size_t h = 1469598103934665603ULL;
    for (uint8_t c : u.bytes()) h = (h ^ c) * 1099511628211ULL;
    return h;
  }
};
