// Built with -ffp-contract=off: the products are rounded one by one, as the
// order of the factors is part of the price.
#include "bounty/pricing.h"

#include "core/strings.h"

#include <cmath>
#include <limits>

namespace nq::bounty {
namespace {

// A number of the decoded JSON above 0.
bool PositiveNumber(const nlohmann::json& v, double* out) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  // The comparison is negated so that NaN is turned away together with zero and negative numbers.
  if (!(d > 0)) return false;
  *out = d;
  return true;
}

// Merges key by key instead of replacing the table: {"RED": 2} sets red to 2.0 and leaves white,
// green and amber at their defaults. An entry that is no positive number is skipped on its own.
// Keys are stored in lower case because Lookup lowers the key it searches for.
void Overlay(const nlohmann::json& raw, const char* key, std::map<std::string, double>& table) {
  auto it = raw.find(key);
  if (it == raw.end() || !it->is_object()) return;
  for (const auto& [k, v] : it->items()) {
    double d = 0;
    if (PositiveNumber(v, &d)) table[strings::Lower(k)] = d;
  }
}

}  // namespace

Pricing FromRaw(const nlohmann::json& raw) {
  Pricing p;
  p.tlp_multipliers = {{"white", 1.0}, {"green", 1.1}, {"amber", 1.3}, {"red", 1.5}};
  p.engine_multipliers = {{"yara", 1.0}, {"snort", 1.0}, {"sigma", 1.1}, {"markdown", 0.5}};
  if (!raw.is_object()) return p;
  double d = 0;
  if (auto it = raw.find("base_nqx_cents"); it != raw.end() && PositiveNumber(*it, &d)) {
    // Truncated toward zero; a value beyond the 64-bit range keeps the default.
    if (d < 9.2e18) p.base_nqx_cents = static_cast<int64_t>(d);
  }
  if (auto it = raw.find("priority_multiplier"); it != raw.end() && PositiveNumber(*it, &d)) {
    p.priority_multiplier = d;
  }
  Overlay(raw, "tlp_multipliers", p.tlp_multipliers);
  Overlay(raw, "engine_multipliers", p.engine_multipliers);
  return p;
}

double Lookup(const std::map<std::string, double>& table, std::string_view key, double fallback) {
  auto it = table.find(strings::Lower(key));
  if (it == table.end() || !(it->second > 0)) return fallback;
  return it->second;
}

// With the defaults, red, sigma and high priority give 10000 × 1.5 = 15000, × 1.1 = 16500, × 1.5 =
// 24750 cents. A marking or engine not in its table counts as 1.0.
int64_t CalculatePrice(const Pricing& p, std::string_view tlp, std::string_view engine, bool high_priority) {
  const double tlp_factor = Lookup(p.tlp_multipliers, tlp, 1.0);
  const double engine_factor = Lookup(p.engine_multipliers, engine, 1.0);
  const double priority = high_priority && p.priority_multiplier > 0 ? p.priority_multiplier : 1.0;
  const double base = static_cast<double>(p.base_nqx_cents);
  const double scaled = base * tlp_factor;
  const double with_engine = scaled * engine_factor;
  const double product = priority * with_engine;
  // The negated test also sends NaN to 0.
  if (!(product >= 0)) return 0;
  const double rounded = std::round(product);
  // The limit is 2^63, the first double above the int64_t range; casting it or anything larger
  // would be undefined behaviour.
  if (rounded >= 9.223372036854775807e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rounded);
}

}  // namespace nq::bounty
