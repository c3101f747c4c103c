// What the TAXII server reads of a JSON object (node properties, posted STIX
// objects): a text member, and a confidence.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace nq::taxii {

// The member as text; a missing member or one of another kind gives "".
std::string TextOf(const nlohmann::json& obj, const char* key);

// `confidence` as an integer: an integer as it is, a number with a fraction
// cut toward zero, anything else (or nothing) 0.
int64_t ConfidenceOf(const nlohmann::json& obj);

}  // namespace nq::taxii
