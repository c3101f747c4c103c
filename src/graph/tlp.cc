#include "graph/tlp.h"

#include <algorithm>

namespace nq::graph {

const std::vector<std::string>& TLPLevels() {
  static const std::vector<std::string> levels = {"white", "green", "amber", "red"};
  return levels;
}

namespace {

// Position of a level in the ladder; -1 for anything else.
int Rank(std::string_view value) {
  const auto& levels = TLPLevels();
  auto it = std::find(levels.begin(), levels.end(), value);
  return it == levels.end() ? -1 : static_cast<int>(it - levels.begin());
}

int ClearanceRank(std::string_view clearance) { return std::max(Rank(clearance), 0); }

}  // namespace

bool IsValidTLP(std::string_view value) { return Rank(value) >= 0; }

std::vector<std::string> AllowedTLPs(std::string_view clearance) {
  const auto& levels = TLPLevels();
  return {levels.begin(), levels.begin() + ClearanceRank(clearance) + 1};
}

bool TLPAdmits(std::string_view clearance, std::string_view level) {
  int r = Rank(level);
  return r >= 0 && r <= ClearanceRank(clearance);
}

}  // namespace nq::graph
