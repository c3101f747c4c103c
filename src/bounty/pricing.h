// The price of a bounty: a base amount in NQX cents times the multipliers of
// its TLP marking, its rule engine and high priority, from the platform
// configuration's `bounty_pricing` over built-in defaults. Whatever is missing
// or unusable in the stored record falls back to the default, so pricing never
// fails.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace nq::bounty {

struct Pricing {
  int64_t base_nqx_cents = 10000;
  std::map<std::string, double> tlp_multipliers;     // lower-case keys
  std::map<std::string, double> engine_multipliers;  // lower-case keys
  double priority_multiplier = 1.5;
};

// The effective pricing of the stored record (null or any JSON value).
Pricing FromRaw(const nlohmann::json& raw);

// The multiplier of `key` (compared in lower case) when it is above 0, else `fallback`.
double Lookup(const std::map<std::string, double>& table, std::string_view key, double fallback);

// priority × ((base × tlp) × engine) in double precision, in that order,
// rounded half away from zero; 0 for a negative product, the largest value
// for one beyond the 64-bit range.
int64_t CalculatePrice(const Pricing& p, std::string_view tlp, std::string_view engine, bool high_priority);

}  // namespace nq::bounty
