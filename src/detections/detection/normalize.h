// The SIEM connector normalizers: each reads one product's alert payload and
// makes one ImportInput with the product's fixed engine and source, the rule
// name (a default when the payload names none), the alert's time when it has
// one, and the indicators found in the product's usual fields. They are pure
// and lenient: every field is optional, values of the wrong JSON kind are
// passed over, and only a body that is not a JSON object ("null" reads as an
// empty one) is refused, with "invalid JSON: <the parser's text>".
#pragma once

#include "detections/detection/detection.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace nq::detection {

Result<ImportInput> NormalizeElastic(std::string_view body);
Result<ImportInput> NormalizeSplunk(std::string_view body);
Result<ImportInput> NormalizeSentinel(std::string_view body);
Result<ImportInput> NormalizeCrowdStrike(std::string_view body);
Result<ImportInput> NormalizeChronicle(std::string_view body);
Result<ImportInput> NormalizeQRadar(std::string_view body);

// The path readers. A path names a key of the object or of nested objects,
// with "." between levels; a key equal to the whole path wins over the walk.
const nlohmann::json* ResolvePath(const nlohmann::json& obj, std::string_view path);
// The text at the path, else empty (a whole-path key counts only when it
// holds a text).
std::string StringAt(const nlohmann::json& obj, std::string_view path);
// A non-empty text as a list of one, or the non-empty texts of an array.
std::vector<std::string> StringsAt(const nlohmann::json& obj, std::string_view path);

// Three dots between four runs of 1 to 3 ASCII digits, or more than one ":".
bool LooksLikeIP(std::string_view v);

// Drops matches whose value is blank and repeats of type, indicator type,
// hash type and value; the first stays, the order is kept.
std::vector<MatchInput> DedupeMatches(const std::vector<MatchInput>& in);

}  // namespace nq::detection
