// Bounty prices from the stored pricing record and its defaults.
#include "bounty/pricing.h"

#include <gtest/gtest.h>

namespace nq::bounty {
namespace {

using json = nlohmann::json;

// A price is base times TLP, engine and, for high priority only, priority multiplier. With no
// stored record, amber, sigma and high give 10000 * 1.3 * 1.1 * 1.5 = 21450.
TEST(Pricing, WorkedValuesAndUnusableRecords) {
  struct Case {
    json stored;
    std::string tlp, engine;
    bool high;
    int64_t price;
  };
  // A value of the wrong type, or one that is zero or negative, falls back to its own default and
  // leaves the rest in force: overriding RED keeps green at 1.1. Names match in any case, and
  // unknown ones count as 1. A fractional base is cut to 12345, while the final price is rounded,
  // so a tiny positive multiplier can yield 0.
  for (const Case& c : std::vector<Case>{
           {nullptr, "white", "yara", false, 10000},
           {nullptr, "amber", "sigma", true, 21450},
           {nullptr, "red", "sigma", true, 24750},
           {nullptr, "white", "markdown", false, 5000},
           {nullptr, "Amber", "SIGMA", false, 14300},
           {nullptr, "purple", "nope", false, 10000},
           {{{"base_nqx_cents", 3}}, "red", "yara", false, 5},  // 4.5 rounds away from zero
           {{{"base_nqx_cents", "20000"}}, "white", "yara", false, 10000},
           {{{"base_nqx_cents", -5}}, "white", "yara", false, 10000},
           {{{"base_nqx_cents", 12345.9}}, "white", "yara", false, 12345},
           {{{"tlp_multipliers", {{"RED", 2}}}}, "red", "yara", false, 20000},
           {{{"tlp_multipliers", {{"RED", 2}}}}, "green", "yara", false, 11000},
           {{{"tlp_multipliers", {{"red", 0}}}}, "red", "yara", false, 15000},
           {{{"tlp_multipliers", json::array({1, 2})}}, "amber", "yara", false, 13000},
           {{{"priority_multiplier", 0}}, "white", "yara", true, 15000},
           {{{"priority_multiplier", 3}}, "white", "yara", false, 10000},
           {{{"engine_multipliers", {{"yara", 0.00001}}}}, "white", "yara", false, 0},
           {"not an object", "white", "yara", false, 10000},
       }) {
    EXPECT_EQ(CalculatePrice(FromRaw(c.stored), c.tlp, c.engine, c.high), c.price)
        << c.stored.dump() << " " << c.tlp << " " << c.engine;
  }
}

}  // namespace
}  // namespace nq::bounty
