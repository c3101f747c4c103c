// JSON text as the system writes it everywhere: compact, and an integral
// floating-point number written as an integer (15, not 15.0).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace nq {

std::string DumpJson(const nlohmann::json& j);
std::string DumpJson(const nlohmann::ordered_json& j);

}  // namespace nq
