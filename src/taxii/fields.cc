/*
 * Reads single members out of untyped JSON, so that a wrong shape gives an empty text or 0 and
 * callers need no checks of their own.
 */
#include "taxii/fields.h"

#include <cmath>
#include <limits>

namespace nq::taxii {

std::string TextOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t ConfidenceOf(const nlohmann::json& obj) {
  if (!obj.is_object()) return 0;
  auto it = obj.find("confidence");
  if (it == obj.end()) return 0;
  // is_number_integer is also true for unsigned values, so this test comes first; a value above
  // the int64 maximum is clamped instead of turning negative.
  if (it->is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Casting a double outside the int64 range is undefined, so such values give 0.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
}

}  // namespace nq::taxii
