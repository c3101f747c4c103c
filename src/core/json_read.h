// Reading the JSON answers of outside services into typed records. Error
// texts name the offending member or byte offset but never quote the text
// itself, since answers can hold tokens.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace nq::jsonread {

// The body as a JSON object: "invalid JSON at byte N" or "not a JSON object".
Result<nlohmann::json> Object(std::string_view body);

// Member `key` of `obj` into `*out`; an absent or null member leaves `*out`
// as it is, a member of another type is an error ("<key> is not a string").
Error String(const nlohmann::json& obj, std::string_view key, std::string* out);
Error Bool(const nlohmann::json& obj, std::string_view key, bool* out);

}  // namespace nq::jsonread
