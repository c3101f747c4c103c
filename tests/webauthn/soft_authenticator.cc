/*
 * Plays the browser and the authenticator for the relying-party tests, turning the options it is
 * sent into a signed JSON response. Register and Assert take the same path: they build client data
 * and authenticator data, sign the latter joined with the SHA-256 of the former, and encode the
 * parts as base64url. The table of algorithms decides how keys are made, written as COSE and used
 * for signing. Both calls share one credential key, id and counter, and Register also stores the
 * user handle that a later Assert returns, so it normally comes first.
 */
#include "webauthn/soft_authenticator.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

namespace nq::webauthn::testing {
namespace {

// One row serves three functions: NewKey reads `type` and `param`, CoseKeyBytes reads `kty` and
// `crv`, and Sign reads `md` and `pss`. A new algorithm needs a row that is right for all of them.
struct AlgSpec {
  int64_t alg;
  const char* type;   // OpenSSL key type
  const char* param;  // curve name, or nullptr
  const char* md;     // digest, or nullptr for Ed25519
  // Separates rows that are otherwise alike: -257 and -37 both use RSA with SHA-256, and only the
  // padding differs.
  bool pss;
  // COSE numbers: key type 1 is OKP, 2 is EC2 and 3 is RSA. The curve is 0 for RSA, which has
  // none.
  int64_t kty, crv;
};

constexpr AlgSpec kSpecs[] = {
    {-7, "EC", "P-256", "SHA256", false, 2, 1},   {-35, "EC", "P-384", "SHA384", false, 2, 2},
    {-36, "EC", "P-521", "SHA512", false, 2, 3},  {-257, "RSA", nullptr, "SHA256", false, 3, 0},
    {-258, "RSA", nullptr, "SHA384", false, 3, 0}, {-259, "RSA", nullptr, "SHA512", false, 3, 0},
    {-37, "RSA", nullptr, "SHA256", true, 3, 0},  {-38, "RSA", nullptr, "SHA384", true, 3, 0},
    {-39, "RSA", nullptr, "SHA512", true, 3, 0},  {-8, "ED25519", nullptr, nullptr, false, 1, 6},
};

// Throws for an algorithm outside the table, so callers can use the row unchecked. A
// SoftAuthenticator with such an algorithm fails in its constructor, through NewKey.
const AlgSpec& Spec(int64_t alg) {
  for (const auto& s : kSpecs)
    if (s.alg == alg) return s;
  throw std::invalid_argument("no such algorithm");
}

std::string RandomBytes(size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}

// OpenSSL allocates the number because `bn` starts as null, so it is freed here. The result is
// big-endian without leading zeros: 256 bytes for a 2048-bit modulus, 3 bytes for the exponent
// 65537.
std::string Bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string Der(X509* cert) {
  unsigned char* buf = nullptr;
  // With a null buffer pointer i2d_X509 allocates the output itself, which is why OPENSSL_free
  // follows.
  int n = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// A P-256 attestation certificate, self-signed, with the subject a packed
// statement asks for and the AAGUID extension.
std::string AttestationCertificate(EVP_PKEY* key, const std::string& ou, const std::string& aaguid) {
  X509* cert = X509_new();
  // Extensions are allowed only in version 3 certificates.
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid for an hour from now, which is ample because a certificate is made anew for each
  // registration.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const std::string& v) {
    // The length -1 makes OpenSSL measure the text up to its NUL; the final -1 and 0 append each
    // entry as a separate part of the name, in call order.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                               0);
  };
  add("C", "SE");
  add("O", "Soft Keys");
  add("OU", ou);
  add("CN", "Soft Key Attestation");
  // The issuer is a copy of the name, so this must follow the last `add`; earlier, issuer and
  // subject would differ.
  X509_set_issuer_name(cert, name);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert, bc, -1);
  X509_EXTENSION_free(bc);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  // The extension's value is itself a DER OCTET STRING: tag 04, length 0x10, then the AAGUID, 18
  // bytes in all. The length is fixed, so `aaguid` must be exactly 16 bytes.
  std::string inner = std::string("\x04\x10", 2) + aaguid;
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, key, EVP_sha256());
  std::string der = Der(cert);
  X509_free(cert);
  return der;
}

// Keeps the length and the encoding intact: an ECDSA signature ends in the low byte of its second
// integer, so 0x3a becoming 0x3b still parses and fails only when verified.
void FlipLastBit(std::string& s) {
  if (!s.empty()) s.back() ^= 1;
}

}  // namespace

KeyPtr NewKey(int64_t alg) {
  const AlgSpec& s = Spec(alg);
  if (s.param) return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, s.type, s.param));
  // The size is passed through variadic arguments and read as size_t, so a plain int literal would
  // be undefined behaviour.
  if (std::string(s.type) == "RSA") return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, s.type));
}

std::string CoseKeyBytes(int64_t alg, EVP_PKEY* key) {
  const AlgSpec& s = Spec(alg);
  if (s.kty == 3) {
    return Serialize(CMap({{CInt(1), CInt(3)},
                           {CInt(3), CInt(alg)},
                           {CInt(-1), CBytes(Bn(key, OSSL_PKEY_PARAM_RSA_N))},
                           {CInt(-2), CBytes(Bn(key, OSSL_PKEY_PARAM_RSA_E))}}));
  }
  if (s.kty == 1) {
    std::string x(32, '\0');
    size_t len = x.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(x.data()), &len);
    return Serialize(CMap({{CInt(1), CInt(1)}, {CInt(3), CInt(alg)}, {CInt(-1), CInt(6)}, {CInt(-2), CBytes(x)}}));
  }
  // Large enough for the longest point, P-521, which takes 1 + 2 * 66 = 133 bytes.
  std::string point(200, '\0');
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(point.data()),
                                  point.size(), &len);
  // The point is the byte 04 followed by x and y at equal length: P-256 gives 65 bytes, so each
  // coordinate is (65 - 1) / 2 = 32. Cutting them from the point keeps their leading zeros, which
  // COSE requires.
  size_t coord = (len - 1) / 2;
  return Serialize(CMap({{CInt(1), CInt(2)},
                         {CInt(3), CInt(alg)},
                         {CInt(-1), CInt(s.crv)},
                         {CInt(-2), CBytes(point.substr(1, coord))},
                         {CInt(-3), CBytes(point.substr(1 + coord, coord))}}));
}

std::string Sign(int64_t alg, EVP_PKEY* key, const std::string& data) {
  const AlgSpec& s = Spec(alg);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The digest is null for Ed25519, which does its own hashing. `pctx` belongs to `ctx` and exists
  // only after this call, so the padding is set afterwards and `pctx` is not freed separately.
  EVP_DigestSignInit_ex(ctx, &pctx, s.md, nullptr, nullptr, key, nullptr);
  if (s.pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // The salt is as long as the digest, 32 bytes for SHA-256.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call only reports the room needed. For ECDSA that is a maximum, since the DER form
  // varies in length, so the string is cut to the real size after the second call. The one-shot
  // call is used because Ed25519 cannot sign in pieces.
  EVP_DigestSign(ctx, nullptr, &len, in, data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string Sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string Base64URL(const std::string& bytes) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes. For 16 bytes the buffer is 4 * 6 + 1
  // = 25, the text is 24 characters, and 22 remain once the two padding signs are gone.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Integers in their shortest form, as authenticators write them.
cbor_item_t* CInt(int64_t v) {
  bool neg = v < 0;
  // CBOR stores a negative v as -1 - v: -7 becomes 6 and is written as the byte 0x26, while -257
  // becomes 256 and needs the 16-bit form. Computed this way, even the lowest int64_t does not
  // overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-1 - v) : static_cast<uint64_t>(v);
  if (u <= 0xFF) return neg ? cbor_build_negint8(static_cast<uint8_t>(u)) : cbor_build_uint8(static_cast<uint8_t>(u));
  if (u <= 0xFFFF)
    return neg ? cbor_build_negint16(static_cast<uint16_t>(u)) : cbor_build_uint16(static_cast<uint16_t>(u));
  if (u <= 0xFFFFFFFF)
    return neg ? cbor_build_negint32(static_cast<uint32_t>(u)) : cbor_build_uint32(static_cast<uint32_t>(u));
  return neg ? cbor_build_negint64(u) : cbor_build_uint64(u);
}

cbor_item_t* CBytes(const std::string& b) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size());
}

cbor_item_t* CText(const std::string& s) { return cbor_build_stringn(s.data(), s.size()); }

cbor_item_t* CMap(std::initializer_list<std::pair<cbor_item_t*, cbor_item_t*>> pairs) {
  cbor_item_t* map = cbor_new_definite_map(pairs.size());
  // cbor_move gives up the builder's reference as the map takes its own, leaving the map sole
  // owner. Pairs keep their order and repeated keys are kept, which lets a test build a map with
  // "fmt" twice.
  for (auto [k, v] : pairs) cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)});
  return map;
}

cbor_item_t* CArray(std::initializer_list<cbor_item_t*> items) {
  cbor_item_t* arr = cbor_new_definite_array(items.size());
  for (auto* i : items) cbor_array_push(arr, cbor_move(i));
  return arr;
}

std::string Serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  size_t size = 0;
  size_t n = cbor_serialize_alloc(item, &buf, &size);
  std::string out(reinterpret_cast<char*>(buf), n);
  std::free(buf);
  // Releases the whole tree, so neither the item nor anything built into it may be used after
  // Serialize.
  cbor_decref(&item);
  return out;
}

SoftAuthenticator::SoftAuthenticator(int64_t a, std::string o)
    : alg(a), origin(std::move(o)), credential_id(RandomBytes(16)), aaguid(RandomBytes(16)), key_(NewKey(a)) {}

std::string SoftAuthenticator::AuthData(const std::string& rp_id, uint8_t f, bool attested) const {
  std::string out = Sha256(rp_id);
  out += static_cast<char>(f);
  // Big-endian: a counter of 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((counter >> shift) & 0xFF);
  // `attested` decides whether the block is written, and the flags byte is independent of it, so a
  // test can clear AT while the data stays.
  if (attested) {
    out += aaguid;
    out += static_cast<char>(credential_id.size() >> 8);
    out += static_cast<char>(credential_id.size() & 0xFF);
    out += credential_id;
    out += CoseKeyBytes(alg, key_.get());
  }
  return out;
}

std::string SoftAuthenticator::ClientData(const std::string& type, const std::string& challenge,
                                          const Tweaks& t) const {
  // The challenge goes in exactly as the options spelled it, without decoding. Callers must hash
  // and send this same string, since another serialisation would have another hash.
  nlohmann::ordered_json cd = {{"type", t.type.value_or(type)},
                               {"challenge", t.challenge.value_or(challenge)},
                               {"origin", t.origin.value_or(origin)},
                               {"crossOrigin", false}};
  return cd.dump();
}

std::string SoftAuthenticator::Register(const nlohmann::ordered_json& options, Format format, const Tweaks& t) {
  const auto& pk = options.at("publicKey");
  user_handle = pk.at("user").at("id").get<std::string>();
  std::string rp_id = t.rp_id.value_or(pk.at("rp").at("id").get<std::string>());
  std::string client_data = ClientData("webauthn.create", pk.at("challenge").get<std::string>(), t);
  // U2F has no AAGUID, so it becomes zero. This must precede AuthData and the certificate, which
  // both copy it, and the change stays for later calls.
  if (format == Format::kFidoU2F) aaguid = std::string(16, '\0');
  // By default 0x05 | 0x40 = 0x45; a tweak replaces the whole byte, AT included.
  std::string auth = AuthData(rp_id, t.flags.value_or(flags | kAT), true);
  std::string cd_hash = Sha256(client_data);

  cbor_item_t* stmt = nullptr;
  std::string fmt = "packed";
  switch (format) {
    case Format::kNone:
      fmt = "none";
      stmt = cbor_new_definite_map(0);
      break;
    case Format::kPackedSelf: {
      std::string sig = Sign(alg, key_.get(), auth + cd_hash);
      if (t.tamper_signature) FlipLastBit(sig);
      stmt = CMap({{CText("alg"), CInt(alg)}, {CText("sig"), CBytes(sig)}});
      break;
    }
    case Format::kPackedX5C: {
      // A fresh P-256 key signs the attestation whatever the credential's algorithm, hence -7 in
      // this statement instead of `alg`.
      KeyPtr att_key = NewKey(-7);
      std::string cert = AttestationCertificate(att_key.get(), t.certificate_ou, aaguid);
      std::string sig = Sign(-7, att_key.get(), auth + cd_hash);
      if (t.tamper_signature) FlipLastBit(sig);
      stmt = CMap({{CText("alg"), CInt(-7)}, {CText("sig"), CBytes(sig)}, {CText("x5c"), CArray({CBytes(cert)})}});
      break;
    }
    case Format::kFidoU2F: {
      fmt = "fido-u2f";
      KeyPtr att_key = NewKey(-7);
      std::string cert = AttestationCertificate(att_key.get(), t.certificate_ou, aaguid);
      std::string cose = CoseKeyBytes(alg, key_.get());
      // The raw point of the credential key, taken back out of its COSE form.
      std::string point;
      if (alg == -7) {
        std::string raw(65, '\0');
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(raw.data()), raw.size(), &len);
        point = raw.substr(0, len);
      }
      // U2F signs its own layout: a zero byte, the RP ID hash, the client data hash, the
      // credential id and the public point of 65 bytes. The authenticator data as such is not
      // signed.
      std::string data = std::string(1, '\0') + Sha256(rp_id) + cd_hash + credential_id + point;
      std::string sig = Sign(-7, att_key.get(), data);
      if (t.tamper_signature) FlipLastBit(sig);
      stmt = CMap({{CText("sig"), CBytes(sig)}, {CText("x5c"), CArray({CBytes(cert)})}});
      break;
    }
  }
  std::string object =
      Serialize(CMap({{CText("fmt"), CText(fmt)}, {CText("attStmt"), stmt}, {CText("authData"), CBytes(auth)}}));
  // The tweak reaches only `id` and `rawId`; the authenticator data keeps the real id, so the two
  // can be made to disagree.
  std::string id = t.credential_id.value_or(credential_id);
  nlohmann::ordered_json body = {
      {"id", Base64URL(id)},
      {"rawId", Base64URL(id)},
      {"type", "public-key"},
      {"response",
       {{"clientDataJSON", Base64URL(client_data)}, {"attestationObject", Base64URL(object)}, {"transports", {"usb", "nfc"}}}}};
  return body.dump();
}

std::string SoftAuthenticator::Assert(const nlohmann::ordered_json& options, const Tweaks& t) {
  const auto& pk = options.at("publicKey");
  // Moves before AuthData reads it, so after a registration at 0 the first assertion reports 1.
  if (advance_counter) ++counter;
  std::string rp_id = t.rp_id.value_or(pk.at("rpId").get<std::string>());
  std::string client_data = ClientData("webauthn.get", pk.at("challenge").get<std::string>(), t);
  std::string auth = AuthData(rp_id, t.flags.value_or(flags), false);
  std::string sig = Sign(alg, key_.get(), auth + Sha256(client_data));
  if (t.tamper_signature) FlipLastBit(sig);
  std::string id = t.credential_id.value_or(credential_id);
  nlohmann::ordered_json response = {{"clientDataJSON", Base64URL(client_data)},
                                     {"authenticatorData", Base64URL(auth)},
                                     {"signature", Base64URL(sig)}};
  std::string handle = t.user_handle.value_or(user_handle);
  // The handle is base64url already and is not encoded again, so a tweak must supply it in that
  // form. With no earlier Register it is empty and the field is left out.
  if (!handle.empty()) response["userHandle"] = handle;
  nlohmann::ordered_json body = {
      {"id", Base64URL(id)}, {"rawId", Base64URL(id)}, {"type", "public-key"}, {"response", response}};
  return body.dump();
}

}  // namespace nq::webauthn::testing
