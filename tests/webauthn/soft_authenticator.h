// A software authenticator for the relying-party tests: real OpenSSL keys,
// real CBOR attestation objects and assertions, answered in the browser's JSON
// form from the options the relying party sent. Knobs let a test break one
// thing at a time.
#pragma once

#include <cbor.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace nq::webauthn::testing {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A new key pair for a COSE algorithm (-7, -35, -36, -257..-259, -37..-39, -8).
KeyPtr NewKey(int64_t alg);
// The COSE form of the public half of `key`.
std::string CoseKeyBytes(int64_t alg, EVP_PKEY* key);
// A signature of `data` with `key` as the algorithm makes it.
std::string Sign(int64_t alg, EVP_PKEY* key, const std::string& data);
std::string Sha256(const std::string& data);
std::string Base64URL(const std::string& bytes);

// CBOR built with libcbor: each builder takes ownership of the items it is
// given, and Serialize releases the item it writes.
cbor_item_t* CInt(int64_t v);
cbor_item_t* CBytes(const std::string& b);
cbor_item_t* CText(const std::string& s);
cbor_item_t* CMap(std::initializer_list<std::pair<cbor_item_t*, cbor_item_t*>> pairs);
cbor_item_t* CArray(std::initializer_list<cbor_item_t*> items);
std::string Serialize(cbor_item_t* item);

enum class Format { kNone, kPackedSelf, kPackedX5C, kFidoU2F };

// What a test changes in the next response; unset fields take the honest value.
struct Tweaks {
  std::optional<std::string> type = {};
  std::optional<std::string> challenge = {};
  std::optional<std::string> origin = {};
  std::optional<std::string> rp_id = {};        // hashed into the authenticator data
  std::optional<uint8_t> flags = {};            // the whole flags byte
  std::optional<std::string> user_handle = {};  // base64url, of an assertion; "" leaves it out
  std::optional<std::string> credential_id = {};
  bool tamper_signature = false;  // flips a bit of the assertion or attestation signature
  std::string certificate_ou = "Authenticator Attestation";
};

class SoftAuthenticator {
 public:
  static constexpr uint8_t kUP = 0x01, kUV = 0x04, kBE = 0x08, kBS = 0x10, kAT = 0x40;

  explicit SoftAuthenticator(int64_t alg, std::string origin = "https://example.com");

  // The browser's JSON body answering creation options.
  std::string Register(const nlohmann::ordered_json& options, Format format, const Tweaks& t = {});
  // The browser's JSON body answering request options; the counter moves
  // forward by one first unless a test set `counter` itself.
  std::string Assert(const nlohmann::ordered_json& options, const Tweaks& t = {});

  int64_t alg;
  std::string origin;
  std::string credential_id;
  std::string aaguid;
  std::string user_handle;  // base64url, remembered from the creation options
  uint32_t counter = 0;
  bool advance_counter = true;
  uint8_t flags = kUP | kUV;  // besides AT, which registration adds

 private:
  std::string AuthData(const std::string& rp_id, uint8_t flags, bool attested) const;
  std::string ClientData(const std::string& type, const std::string& challenge, const Tweaks& t) const;

  KeyPtr key_;
};

}  // namespace nq::webauthn::testing
