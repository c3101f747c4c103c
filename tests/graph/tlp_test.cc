// The TLP ladder and what a clearance admits.
#include "graph/tlp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nq::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An unknown clearance falls back to the lowest level instead of failing: "AMBER", " red" and
// "clear" get only "white", since case and spaces are not normalised.
TEST(TLP, ClearanceAdmitsItsLevelAndEveryLowerOne) {
  struct Case {
    std::string clearance;
    std::vector<std::string> admitted;
  };
  const std::vector<Case> cases = {
      {"white", {"white"}},
      {"green", {"white", "green"}},
      {"amber", {"white", "green", "amber"}},
      {"red", {"white", "green", "amber", "red"}},
      {"", {"white"}},
      {"AMBER", {"white"}},
      {" red", {"white"}},
      {"clear", {"white"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clearance);
    EXPECT_THAT(AllowedTLPs(c.clearance), ElementsAreArray(c.admitted));
    // Both functions are held to one table: for "green", TLPAdmits must say true for white and
    // green and false for amber and red.
    for (const auto& level : TLPLevels()) {
      bool admitted = std::find(c.admitted.begin(), c.admitted.end(), level) != c.admitted.end();
      EXPECT_EQ(TLPAdmits(c.clearance, level), admitted) << level;
    }
  }
  // A red clearance admits the four known levels, so these refusals come from the level's spelling
  // alone.
  EXPECT_FALSE(TLPAdmits("red", "Red"));
  EXPECT_FALSE(TLPAdmits("red", ""));
}

TEST(TLP, ValidLevelsAreExactlyTheFourLowerCaseNames) {
  EXPECT_THAT(TLPLevels(), ElementsAre("white", "green", "amber", "red"));
  for (const char* v : {"white", "green", "amber", "red"}) EXPECT_TRUE(IsValidTLP(v)) << v;
  for (const char* v : {"White", "RED", "", "clear", "amber "}) EXPECT_FALSE(IsValidTLP(v)) << v;
}

}  // namespace
}  // namespace nq::graph
