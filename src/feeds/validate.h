// The one rule set for indicator values (feeds, detection imports), and the
// observation times of a new indicator's properties.
#pragma once

#include "core/error.h"

#include <nlohmann/json.hpp>

#include <string>

namespace nq::feeds {

// Nothing when the `value` of `props` is acceptable for a node of `type`
// ("hbi" file hashes, "nbi" network indicators; other types need only a
// non-empty text value), else an error of kind invalid input with the rule's
// message. A valid hbi's value is rewritten in `props` to its normal form
// (trimmed, lower case); a refused object is left unchanged.
Error ValidateIOCValue(const std::string& type, nlohmann::json& props);

// Adds "first_observed" and "last_observed" (now, RFC 3339 UTC to the second)
// where the key is absent; present keys keep whatever they hold.
void StampTimestamps(nlohmann::json& props);

}  // namespace nq::feeds
