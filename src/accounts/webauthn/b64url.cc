/*
 * Converts between bytes and unpadded base64url on top of OpenSSL's block coder, which works in
 * groups of 3 bytes and 4 characters.
 */
#include "accounts/webauthn/b64url.h"

#include <openssl/evp.h>

namespace nq::webauthn {

// OpenSSL codes the standard alphabet; the two differing characters are
// swapped on the way in and out.
std::string B64URLEncode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters, and EVP_EncodeBlock adds a terminating NUL:
  // 4 bytes need 8 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> B64URLDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string in(text);
  for (char& c : in) {
    // Checked before the swap, so the standard alphabet's "+" and "/" are refused, as is white
    // space.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // The padding restores full groups and is later taken off the length: 2 characters get 2 pads,
  // decode to 3 bytes and keep 1.
  size_t pad = (4 - in.size() % 4) % 4;
  in.append(pad, '=');
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace nq::webauthn
