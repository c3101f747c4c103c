// Authenticator data: relying-party id hash, flags, signature counter, and the
// attested credential data and extensions when their flags say so.
#pragma once

#include "accounts/webauthn/webauthn.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nq::webauthn {

inline constexpr size_t kMaxCredentialIdLength = 1023;

struct AuthData {
  std::string rp_id_hash;  // 32 bytes
  uint8_t raw_flags = 0;
  Flags flags;
  bool attested = false;  // AT: attested credential data follows
  uint32_t sign_count = 0;
  std::string aaguid;         // 16 bytes, when attested
  std::string credential_id;  // when attested
  std::string public_key;     // COSE key bytes, when attested
};

// Refuses data that is short, has bytes left over, or whose attested
// credential data or extensions do not parse. BS without BE is refused.
Result<AuthData> ParseAuthData(std::string_view raw);

}  // namespace nq::webauthn
