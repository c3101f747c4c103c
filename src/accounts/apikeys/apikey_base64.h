// Base64 of RFC 4648 in the two forms the API-key credentials use: the URL-safe
// alphabet without padding (key secrets, token segments) and the standard
// alphabet with padding (Basic credentials). Decoding is strict: a character
// outside the alphabet, a wrong length or misplaced padding is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nq::accounts::apikey {

std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);
std::string Base64StdEncode(std::string_view bytes);
std::optional<std::string> Base64StdDecode(std::string_view text);

}  // namespace nq::accounts::apikey
