// TLP levels of nodes and edges, lowest first: white, green, amber, red. A
// user's clearance admits its own level and every lower one; a clearance that
// is no level (empty, other spelling, unknown) admits white only. Own content
// is visible whatever the clearance; clearance narrows what others share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nq::graph {

// The four levels in ascending order.
const std::vector<std::string>& TLPLevels();

// True for the four levels exactly as written (lower case).
bool IsValidTLP(std::string_view value);

// The levels a clearance admits, in ascending order (never empty).
std::vector<std::string> AllowedTLPs(std::string_view clearance);

// Whether a clearance admits content marked `level`; an invalid level is
// admitted by no clearance.
bool TLPAdmits(std::string_view clearance, std::string_view level);

}  // namespace nq::graph
