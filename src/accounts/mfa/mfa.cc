/*
 * Computes and checks authenticator codes, makes new secrets with their QR image, and issues and
 * redeems recovery codes. TOTPCode and MatchTOTPStep share one path: decode the base32 secret,
 * turn the time into a step number and derive six digits from the HMAC of that number. Nothing is
 * stored here, so after a success the caller must save the matched step or the shortened recovery
 * list; otherwise the same code would be accepted again.
 */
#include "accounts/mfa/mfa.h"

#include "core/strings.h"
#include "accounts/signin/tokenutil.h"
#include "core/uuid.h"
#include "core/form.h"
#include "accounts/webauthn/qr_png.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdint>

namespace nq::accounts::mfa {
namespace {

constexpr int64_t kStepSeconds = 30;

// RFC 4648 base32; surrounding white space, lower case and missing padding are
// accepted. nullopt for any other character or a bad length.
std::optional<std::vector<uint8_t>> DecodeBase32(std::string_view s) {
  s = strings::Trim(s);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::size_t rem = s.size() % 8;
  // A character carries 5 bits. Remainders of 1, 3 and 6 characters hold 5, 15 and 30 bits, where
  // the last character completes no byte, so no valid encoding ends that way.
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t buf = 0;
  int bits = 0;
  for (char ch : s) {
    int c = std::toupper(static_cast<unsigned char>(ch));
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // At most 12 bits are pending at a time; older ones shifted out of the top have already been
    // written as bytes.
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buf >> bits));
    }
  }
  return out;
}

std::string CodeAt(const std::vector<uint8_t>& key, int64_t step) {
  uint8_t msg[8];
  // Fills the buffer from its end, giving the step as the 8-byte big-endian counter that the HMAC
  // is taken over.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<uint8_t>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len) || len < 20) {
    return {};
  }
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at most,
  // inside the 20 bytes checked for above. The 0x7f mask drops the top bit, leaving a 31-bit
  // number.
  int off = mac[len - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                 (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  char text[7];
  // Leading zeros belong to the code: 7001234 leaves 1234 and becomes "001234".
  std::snprintf(text, sizeof text, "%06u", bin % 1000000u);
  return text;
}

std::string EncodeBase32(const uint8_t* p, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    buf = (buf << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buf >> bits) & 0x1f];
    }
  }
  // Leftover bits are filled with zeros on the right: the single byte 0xff gives "7" for its first
  // five bits and "4" for 111 padded to 11100. The 20 bytes of a secret leave none over.
  if (bits > 0) out += kAlphabet[(buf << (5 - bits)) & 0x1f];
  return out;
}

std::string StdBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes. EVP_EncodeBlock also writes a closing
  // NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int64_t StepOf(Time t) {
  int64_t s = t.Unix();
  // Rounds down for times before 1970 too: second -1 gives step -1, where plain division would
  // give 0 and merge it with the step after it.
  return s >= 0 ? s / kStepSeconds : -((-s + kStepSeconds - 1) / kStepSeconds);
}

}  // namespace

std::string TOTPCode(std::string_view secret_base32, Time at) {
  auto key = DecodeBase32(secret_base32);
  if (!key || key->empty()) return {};
  return CodeAt(*key, StepOf(at));
}

std::optional<int64_t> MatchTOTPStep(std::string_view secret_base32, std::string_view code, Time now,
                                     int64_t used_up_to) {
  code = strings::Trim(code);
  if (code.size() != 6) return std::nullopt;
  auto key = DecodeBase32(secret_base32);
  if (!key || key->empty()) return std::nullopt;
  const int64_t step = StepOf(now);
  // The neighbouring steps allow for clocks that differ a little. At second 90 the steps tried are
  // 3, 4 and 2; with used_up_to at 3 only 4 is left, and once 4 is stored the earlier ones are
  // refused as well.
  for (int64_t s : {step, step + 1, step - 1}) {
    if (s <= used_up_to) continue;
    std::string want = CodeAt(*key, s);
    // CodeAt returns an empty string when the HMAC fails, so the size is tested before six bytes
    // are read.
    if (want.size() == 6 && CRYPTO_memcmp(want.data(), code.data(), 6) == 0) return s;
  }
  return std::nullopt;
}

std::string KeyURI(std::string_view account, std::string_view secret_base32) {
  const std::string issuer = url::PathEscape(kTOTPIssuer);
  std::string uri = "otpauth://totp/" + issuer + ":" + url::PathEscape(account);
  // Algorithm, digits and period must agree with CodeAt and kStepSeconds, or the app would show
  // codes that do not match.
  uri += "?algorithm=SHA1&digits=6&issuer=" + issuer + "&period=30&secret=" + url::PathEscape(secret_base32);
  return uri;
}

Result<NewSecret> GenerateSecret(std::string_view account) {
  uint8_t raw[20];
  SecureRandom(raw, sizeof raw);
  NewSecret out;
  out.secret = EncodeBase32(raw, sizeof raw);
  auto png = webauthn::QRPng(KeyURI(account, out.secret), 200);
  if (!png.ok()) return Wrap(png.error(), "generating QR image: ");
  out.qr = StdBase64(*png);
  return out;
}

Result<RecoveryCodes> GenerateRecoveryCodes() {
  RecoveryCodes out;
  nlohmann::json hashes = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    uint8_t b[4];
    SecureRandom(b, sizeof b);
    std::string code = strings::Hex(b, sizeof b);
    // The hash must be taken before the next line moves the code away.
    hashes.push_back(tokenutil::Hash(code));
    out.codes.push_back(std::move(code));
  }
  out.hashes_json = hashes.dump();
  return out;
}

std::optional<std::string> CheckRecoveryCode(std::string_view code, std::string_view stored_json) {
  if (stored_json.empty()) return std::nullopt;
  // Parsing without exceptions turns malformed text into a value that is not an array, so it ends
  // as "no match".
  nlohmann::json list = nlohmann::json::parse(stored_json, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  const std::string digest = tokenutil::Hash(code);
  for (auto it = list.begin(); it != list.end(); ++it) {
    // An entry that is not a string ends the search, even if a later one would match.
    if (!it->is_string()) return std::nullopt;
    if (it->get_ref<const std::string&>() == digest) {
      list.erase(it);
      return list.dump();
    }
  }
  return std::nullopt;
}

}  // namespace nq::accounts::mfa
