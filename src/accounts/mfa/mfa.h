// Second-factor codes: authenticator codes (TOTP, RFC 6238: HMAC-SHA1, 6 digits,
// 30-second steps) and one-time recovery codes, stored only as the hex SHA-256
// of each code in a JSON array.
#pragma once

#include "core/error.h"
#include "core/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::accounts::mfa {

// The code of the 30-second step holding `at` for a base32 secret; empty when
// the secret does not decode.
std::string TOTPCode(std::string_view secret_base32, Time at);

// The step whose code `code` is (white space around it ignored, exactly 6
// characters): the current, the next or the previous one, tried in that order
// and compared in constant time, skipping steps up to `used_up_to` (the last
// step a code was accepted for: a code is good once).
std::optional<int64_t> MatchTOTPStep(std::string_view secret_base32, std::string_view code, Time now,
                                     int64_t used_up_to);

inline constexpr const char* kTOTPIssuer = "Norquill";

// The key URI authenticator apps read: otpauth://totp/<issuer>:<account>
// with algorithm, digits, issuer, period and secret, in that order.
std::string KeyURI(std::string_view account, std::string_view secret_base32);

struct NewSecret {
  std::string secret;  // 32 characters of unpadded base32 (20 random bytes)
  std::string qr;      // 200 x 200 PNG of the key URI, standard base64 with "=" fill
};
// A fresh secret and its QR image; stores nothing.
Result<NewSecret> GenerateSecret(std::string_view account);

struct RecoveryCodes {
  std::vector<std::string> codes;  // plain, in issue order: shown once
  std::string hashes_json;         // what is stored
};
// Ten codes of 8 lower-case hex characters each.
Result<RecoveryCodes> GenerateRecoveryCodes();

// The stored text without the code's digest when `code` (taken as typed) is
// one of the unused codes; nullopt otherwise. "[]" when none remain.
std::optional<std::string> CheckRecoveryCode(std::string_view code, std::string_view stored_json);

}  // namespace nq::accounts::mfa
