// Unpadded base64url (RFC 4648 section 5), the byte form of every WebAuthn
// JSON member. Decoding also takes trailing "=" padding and refuses anything
// else outside the alphabet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nq::webauthn {

std::string B64URLEncode(std::string_view bytes);
std::optional<std::string> B64URLDecode(std::string_view text);

}  // namespace nq::webauthn
