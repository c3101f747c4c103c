// The indicator a graph node carries, recognised from its properties.
#pragma once

#include "enrichment/source.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace nq::enrichment {

// The kind and the value to look up; an empty kind when the node has none.
std::pair<IOCKind, std::string> ClassifyIOC(const nlohmann::json& properties);

}  // namespace nq::enrichment
