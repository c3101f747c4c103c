/*
 * Turns COSE public keys into OpenSSL keys and verifies signatures with them. One table drives
 * both: the algorithm number selects a row, and the row says which key type, curve, coordinate
 * length and digest apply. ParseCoseKey decodes the map, reads the parameters that the row calls
 * for, builds the key and checks it with Fits. VerifySignature runs Fits again, because it also
 * receives keys taken from certificates, which never passed through ParseCoseKey.
 */
#include "accounts/webauthn/cose.h"

#include "accounts/webauthn/cbor.h"
#include "accounts/webauthn/webauthn.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

namespace nq::webauthn {
namespace {

enum class Kind { kEC, kRSA, kPSS, kEd25519 };

struct Algorithm {
  int64_t alg;
  Kind kind;
  const char* md;     // digest name; none for Ed25519
  const char* curve;  // OpenSSL group name of EC keys
  int64_t cose_crv;
  size_t coord;  // bytes per EC coordinate or of an OKP key
};

// A number without a row here is unsupported for parsing and verifying alike. Coordinate lengths
// are the field size rounded up to whole bytes: 521 bits need 66. RSA rows leave the curve fields
// empty, as they are not read for them.
constexpr Algorithm kTable[] = {
    {-7, Kind::kEC, "SHA256", "prime256v1", 1, 32},   {-35, Kind::kEC, "SHA384", "secp384r1", 2, 48},
    {-36, Kind::kEC, "SHA512", "secp521r1", 3, 66},   {-257, Kind::kRSA, "SHA256", nullptr, 0, 0},
    {-258, Kind::kRSA, "SHA384", nullptr, 0, 0},      {-259, Kind::kRSA, "SHA512", nullptr, 0, 0},
    {-37, Kind::kPSS, "SHA256", nullptr, 0, 0},       {-38, Kind::kPSS, "SHA384", nullptr, 0, 0},
    {-39, Kind::kPSS, "SHA512", nullptr, 0, 0},       {-8, Kind::kEd25519, nullptr, nullptr, 6, 32},
};

constexpr int64_t kKtyOKP = 1, kKtyEC2 = 2, kKtyRSA = 3;
constexpr int kMinRSABits = 2048, kMaxRSABits = 8192;

const Algorithm* Lookup(int64_t alg) {
  for (const auto& a : kTable)
    if (a.alg == alg) return &a;
  return nullptr;
}

Error BadKey(std::string why) { return Refuse(Fault::kCredential, "invalid public key: " + why); }

// A public key of `type` ("EC", "RSA") from the parameters `fill` pushes.
template <class Fill>
Pkey FromData(const char* type, Fill fill) {
  OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!bld || !fill(bld.get())) return nullptr;
  // Until this call the builder only refers to the pushed buffers and numbers, so whatever fill
  // pushes must stay alive and unchanged up to here.
  OsslPtr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // OpenSSL allocates the key and the returned Pkey takes it over. Parameters that do not form a
  // key, such as a point off the curve, end as a null Pkey.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Pkey(key);
}

Result<std::string_view> BytesAt(const cbor_item_t* map, int64_t label) {
  auto v = cbor::Find(map, label);
  if (!v) return BadKey(v.error().Message());
  // A missing label arrives as null and is refused together with a value of the wrong kind. The
  // view returned points into the decoded map.
  auto b = cbor::Bytes(*v);
  if (!b) return BadKey("missing or non-byte parameter " + std::to_string(label));
  return *b;
}

// Whether `key` is of the type (and for EC the curve) that `a` needs.
bool Fits(const Algorithm& a, EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  switch (a.kind) {
    case Kind::kEC: {
      if (id != EVP_PKEY_EC) return false;
      char group[64];
      size_t len = 0;
      // The curve is compared by OpenSSL's group name, so a P-384 key does not pass for an
      // algorithm bound to P-256.
      return EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 && std::strcmp(group, a.curve) == 0;
    }
    case Kind::kRSA:
    case Kind::kPSS: {
      // PSS algorithms take plain RSA keys and keys restricted to PSS; the PKCS #1 v1.5 ones take
      // plain RSA keys only.
      if (id != EVP_PKEY_RSA && !(a.kind == Kind::kPSS && id == EVP_PKEY_RSA_PSS)) return false;
      int bits = EVP_PKEY_get_bits(key);
      return bits >= kMinRSABits && bits <= kMaxRSABits;
    }
    case Kind::kEd25519:
      return id == EVP_PKEY_ED25519;
  }
  return false;
}

}  // namespace

Result<CoseKey> ParseCoseKey(std::string_view cbor_bytes) {
  auto item = cbor::Decode(cbor_bytes);
  if (!item) return BadKey(item.error().Message());
  const cbor_item_t* map = item->get();
  // Labels 1 and 3 are the key type and the algorithm. The negative labels depend on the key type:
  // -1 is the curve for EC and Ed25519 keys but the modulus for RSA.
  auto kty_item = cbor::Find(map, 1);
  auto alg_item = cbor::Find(map, 3);
  if (!kty_item) return BadKey(kty_item.error().Message());
  if (!alg_item) return BadKey(alg_item.error().Message());
  auto kty = cbor::Int(*kty_item);
  auto alg = cbor::Int(*alg_item);
  if (!kty || !alg) return BadKey("missing key type or algorithm");
  const Algorithm* a = Lookup(*alg);
  if (a == nullptr) return Refuse(Fault::kUnsupported, "unsupported COSE algorithm " + std::to_string(*alg));

  CoseKey out;
  out.alg = *alg;
  if (a->kind == Kind::kEC || a->kind == Kind::kEd25519) {
    // The map states both type and algorithm, so they must agree before any type-specific label is
    // read.
    if (*kty != (a->kind == Kind::kEC ? kKtyEC2 : kKtyOKP)) return BadKey("key type does not fit the algorithm");
    auto crv_item = cbor::Find(map, -1);
    if (!crv_item) return BadKey(crv_item.error().Message());
    auto crv = cbor::Int(*crv_item);
    if (!crv || *crv != a->cose_crv) return BadKey("curve does not fit the algorithm");
    auto x = BytesAt(map, -2);
    if (!x) return x.error();
    // Coordinates have a fixed width with leading zeros kept; a shortened one is refused, not
    // padded.
    if (x->size() != a->coord) return BadKey("coordinate of the wrong length");
    if (a->kind == Kind::kEd25519) {
      out.key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(x->data()), x->size()));
    } else {
      // Only a y given as bytes is accepted, so a compressed point, whose y is a boolean, is
      // refused.
      auto y = BytesAt(map, -3);
      if (!y) return y.error();
      if (y->size() != a->coord) return BadKey("coordinate of the wrong length");
      // The prefix 0x04 marks an uncompressed point; for P-256 the result is 1 + 32 + 32 = 65
      // bytes. It is stored before the key is built because the builder refers to this string.
      out.ec_point = "\x04" + std::string(*x) + std::string(*y);
      out.key = FromData("EC", [&](OSSL_PARAM_BLD* b) {
        return OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, a->curve, 0) == 1 &&
               OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, out.ec_point.data(),
                                                out.ec_point.size()) == 1;
      });
    }
  } else {
    if (*kty != kKtyRSA) return BadKey("key type does not fit the algorithm");
    auto n = BytesAt(map, -1);
    if (!n) return n.error();
    auto e = BytesAt(map, -2);
    if (!e) return e.error();
    // Bounds the input before any big-number work: at most 8192 / 8 = 1024 bytes of modulus,
    // counting leading zeros. The lower limit is left to Fits, which sees the real bit length.
    if (n->size() > kMaxRSABits / 8 || e->empty() || e->size() > 8) return BadKey("RSA parameters out of range");
    OsslPtr<BIGNUM, BN_free> bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                                                   static_cast<int>(n->size()), nullptr));
    OsslPtr<BIGNUM, BN_free> bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                                                   static_cast<int>(e->size()), nullptr));
    if (!bn_n || !bn_e) return BadKey("RSA parameters out of range");
    out.key = FromData("RSA", [&](OSSL_PARAM_BLD* b) {
      return OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
             OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1;
    });
  }
  if (!out.key) return BadKey("not a valid key");
  if (!Fits(*a, out.key.get())) return BadKey("key does not fit the algorithm");
  return out;
}

Error VerifySignature(int64_t alg, EVP_PKEY* key, std::string_view data, std::string_view sig) {
  const Algorithm* a = Lookup(alg);
  if (a == nullptr) return Refuse(Fault::kUnsupported, "unsupported COSE algorithm " + std::to_string(alg));
  // Certificate keys arrive unchecked and may be null when they could not be read, so both cases
  // are caught before OpenSSL uses the key.
  if (key == nullptr || !Fits(*a, key)) return Refuse(Fault::kSignature, "key does not fit the signature algorithm");
  OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally and needs a null digest here.
  const EVP_MD* md = a->md ? EVP_get_digestbyname(a->md) : nullptr;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
  // pctx belongs to ctx and must not be freed separately. The automatic salt length reads the
  // length from the signature instead of demanding a fixed one.
  if (ok && a->kind == Kind::kPSS) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // The one-shot call is needed for Ed25519, which cannot be fed in pieces. Only 1 means a match:
  // a mismatch gives 0 and other errors may be negative.
  ok = ok && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue, where a later, unrelated
  // call could pick them up.
  ERR_clear_error();
  if (!ok) return Refuse(Fault::kSignature, "signature does not verify");
  return {};
}

}  // namespace nq::webauthn
