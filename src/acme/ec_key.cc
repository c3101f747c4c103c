/*
 * Wraps OpenSSL's P-256 keys in the encodings ACME needs. Public coordinates and signature halves
 * both pass through Fixed32, which gives them the constant width that JOSE demands, and then
 * Base64Url makes them text. The thumbprint is a hash of the exact JWK text, so JwkJson's output
 * must stay the same byte for byte.
 */
#include "acme/ec_key.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace nq::acme {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The key type is checked first, as only an EC key has a group name. "prime256v1" is OpenSSL's
// name for P-256.
bool IsP256(EVP_PKEY* k) {
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

// A big number as exactly 32 big-endian bytes.
std::string Fixed32(const BIGNUM* bn) {
  // Leading zeros are kept: the number 1 becomes 31 zero bytes and then 01. Dropping them would
  // shift the r and s boundary in a signature and change the thumbprint.
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

std::string Coordinate(EVP_PKEY* k, const char* name) {
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(k, name, &raw);
  // OpenSSL allocates the number when given a null pointer, so it is owned and freed here.
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  return bn ? Fixed32(bn.get()) : std::string(32, '\0');
}

}  // namespace

std::string Base64Url(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spilling
  // into the neighbouring bits.
  auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(data[at])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, the missing low bits being zero.
  // For example FB FF makes the groups 62, 63 and 60, written "-_8".
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (data.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<EcKey> EcKey::Generate() {
  PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return NewError(OpensslError("acme: generate P-256 key"));
  return EcKey(SharePkey(std::move(k)));
}

Result<EcKey> EcKey::FromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) return NewError(OpensslError("acme: read private key"));
  // Refused at load time because the JWK and the signature header name P-256 and ES256
  // unconditionally.
  if (!IsP256(k.get())) return NewError("acme: private key is not an ECDSA P-256 key");
  return EcKey(SharePkey(std::move(k)));
}

std::string EcKey::Pem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return. The text is
  // not encrypted, as no cipher is passed.
  return std::string(data, static_cast<size_t>(n));
}

std::string EcKey::JwkJson() const {
  // Assembled by hand to fix the member order and spacing; another order would give another
  // thumbprint, and key authorizations would no longer match.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64Url(Coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X)) +
         R"(","y":")" + Base64Url(Coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("})";
}

std::string EcKey::Thumbprint() const { return Base64Url(Sha256(JwkJson())); }

Result<std::string> EcKey::SignES256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return NewError(OpensslError("acme: sign"));
  }
  std::string der(len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return NewError(OpensslError("acme: sign"));
  }
  // d2i_ECDSA_SIG moves the pointer it is given, hence the separate copy.
  const unsigned char* p = out;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return NewError(OpensslError("acme: decode signature"));
  // JOSE wants the bare numbers and not DER. The get0 calls lend r and s, which stay owned by sig.
  return Fixed32(ECDSA_SIG_get0_r(sig.get())) + Fixed32(ECDSA_SIG_get0_s(sig.get()));
}

// Shares ownership of the same key, which then lives as long as its last holder.
std::shared_ptr<EVP_PKEY> EcKey::Share() const { return key_; }

}  // namespace nq::acme
