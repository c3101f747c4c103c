/*
 * Checks the statement that comes with a new credential and answers its format and type.
 * VerifyAttestation branches on the format name; a signed format has its signature and
 * certificates read from the CBOR map, the signed bytes rebuilt, and the signature verified with
 * the certificate's key or the credential's own. Unknown formats, unknown algorithms and ECDAA are
 * reported as unsupported, other refusals as attestation faults. The parsed authenticator data and
 * the credential key must belong to the same raw bytes, as nothing here compares them.
 */
#include "accounts/webauthn/attestation.h"

#include "accounts/webauthn/cbor.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

namespace nq::webauthn {
namespace {

constexpr int64_t kES256 = -7;
// The certificate extension naming the authenticator model.
constexpr char kAAGUIDExtension[] = "1.3.6.1.4.1.45724.1.1.4";

using Cert = OsslPtr<X509, X509_free>;

Error Bad(std::string why) { return Refuse(Fault::kAttestation, "attestation: " + why); }

// An absent x5c gives an empty list while an empty array is refused, so a caller can read an empty
// result as a statement without certificates.
Result<std::vector<Cert>> Certificates(const cbor_item_t* statement, size_t max) {
  auto x5c = cbor::Find(statement, "x5c");
  if (!x5c) return Bad(x5c.error().Message());
  std::vector<Cert> out;
  if (*x5c == nullptr) return out;
  if (!cbor_isa_array(*x5c) || cbor_array_size(*x5c) == 0 || cbor_array_size(*x5c) > max)
    return Bad("x5c is not a list of 1 to " + std::to_string(max) + " certificates");
  cbor_item_t** items = cbor_array_handle(*x5c);
  for (size_t i = 0; i < cbor_array_size(*x5c); ++i) {
    auto der = cbor::Bytes(items[i]);
    if (!der) return Bad("x5c entry is not a byte string");
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    ERR_clear_error();
    // d2i_X509 moves p past what it parsed, so p must land on the end of the entry; a certificate
    // followed by extra bytes is refused.
    if (!cert || p != reinterpret_cast<const unsigned char*>(der->data() + der->size()))
      return Bad("x5c entry is not a DER certificate");
    out.push_back(std::move(cert));
  }
  return out;
}

// The result is a view into the statement and lives only as long as its CBOR item. An absent
// member reaches Bytes as null and ends as a missing signature.
Result<std::string_view> Signature(const cbor_item_t* statement) {
  auto sig = cbor::Find(statement, "sig");
  if (!sig) return Bad(sig.error().Message());
  auto b = cbor::Bytes(*sig);
  if (!b || b->empty()) return Bad("missing signature");
  return *b;
}

Error CheckSignature(int64_t alg, EVP_PKEY* key, std::string_view data, std::string_view sig) {
  if (Error e = VerifySignature(alg, key, data, sig)) {
    // An unknown algorithm keeps its own fault; a mismatch or an unfit key is recast as an
    // attestation fault.
    if (FaultOf(e) == Fault::kUnsupported) return e;
    return Bad(e.Message());
  }
  return {};
}

// Looks at the first entry of the given kind only. Without a wanted text, its presence is enough.
bool HasNameEntry(X509_NAME* name, int nid, const char* want = nullptr) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return false;
  if (want == nullptr) return true;
  ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return v != nullptr && std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                          static_cast<size_t>(ASN1_STRING_length(v))) == want;
}

// The requirements on a packed attestation certificate.
Error CheckPackedCertificate(X509* cert, std::string_view aaguid) {
  if (X509_get_version(cert) != X509_VERSION_3) return Bad("certificate is not version 3");
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!HasNameEntry(subject, NID_countryName) || !HasNameEntry(subject, NID_organizationName) ||
      !HasNameEntry(subject, NID_organizationalUnitName, "Authenticator Attestation") ||
      !HasNameEntry(subject, NID_commonName))
    return Bad("certificate subject lacks C, O, OU \"Authenticator Attestation\" or CN");
  if (X509_get_extension_flags(cert) & EXFLAG_CA) return Bad("certificate is a CA certificate");
  OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(kAAGUIDExtension, 1));
  int at = oid ? X509_get_ext_by_OBJ(cert, oid.get(), -1) : -1;
  // The extension is optional, but when present it must be non-critical and repeat the AAGUID from
  // the authenticator data. The expected value is 18 bytes: tag 0x04, length 0x10, then the 16
  // bytes.
  if (at >= 0) {
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    // The value is itself a DER OCTET STRING of the 16 AAGUID bytes.
    std::string want = std::string("\x04\x10", 2) + std::string(aaguid);
    std::string_view got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                         static_cast<size_t>(ASN1_STRING_length(data)));
    if (X509_EXTENSION_get_critical(ext) || got != want) return Bad("certificate AAGUID does not match");
  }
  return {};
}

Result<Attestation> Packed(const cbor_item_t* statement, const AuthData& auth, std::string_view signed_data,
                           const CoseKey& credential_key) {
  auto alg_item = cbor::Find(statement, "alg");
  if (!alg_item) return Bad(alg_item.error().Message());
  auto alg = cbor::Int(*alg_item);
  if (!alg) return Bad("missing algorithm");
  auto sig = Signature(statement);
  if (!sig) return sig.error();
  auto ecdaa = cbor::Find(statement, "ecdaaKeyId");
  if (!ecdaa || *ecdaa != nullptr) return Refuse(Fault::kUnsupported, "attestation: ECDAA is not supported");
  auto certs = Certificates(statement, kMaxCertificates);
  if (!certs) return certs.error();
  // Without a certificate the credential key itself must have signed, so the statement's algorithm
  // has to be the one that key was registered with.
  if (certs->empty()) {
    if (*alg != credential_key.alg) return Bad("self attestation algorithm differs from the credential's");
    if (Error e = CheckSignature(*alg, credential_key.key.get(), signed_data, *sig)) return e;
    return Attestation{"packed", "self"};
  }
  // The first certificate is the one whose key signed; further ones have only been parsed.
  X509* leaf = certs->front().get();
  Pkey cert_key(X509_get_pubkey(leaf));
  if (Error e = CheckSignature(*alg, cert_key.get(), signed_data, *sig)) return e;
  if (Error e = CheckPackedCertificate(leaf, auth.aaguid)) return e;
  return Attestation{"packed", "basic"};
}

Result<Attestation> FidoU2F(const cbor_item_t* statement, const AuthData& auth, std::string_view client_data_hash,
                            const CoseKey& credential_key) {
  // This format is verified with a fixed algorithm, so no "alg" member is read.
  auto sig = Signature(statement);
  if (!sig) return sig.error();
  auto certs = Certificates(statement, 1);
  if (!certs) return certs.error();
  if (certs->empty()) return Bad("x5c is required");
  // Checked before the message is built, because ec_point is then known to be the 65-byte
  // uncompressed P-256 point.
  if (credential_key.alg != kES256) return Bad("credential key is not a P-256 key");
  // Data without attested credential data has an empty AAGUID and is refused here as well.
  if (auth.aaguid != std::string(16, '\0')) return Bad("AAGUID is not zero");
  Pkey cert_key(X509_get_pubkey(certs->front().get()));
  // The signed message is a zero byte, the relying-party id hash, the client data hash, the
  // credential id and the public point. With a 32-byte client data hash and a 64-byte credential
  // id that is 1 + 32 + 32 + 64 + 65 = 194 bytes.
  std::string data = std::string(1, '\0') + auth.rp_id_hash + std::string(client_data_hash) + auth.credential_id +
                     credential_key.ec_point;
  // The certificate key must be a P-256 key too, which the ES256 check enforces.
  if (Error e = CheckSignature(kES256, cert_key.get(), data, *sig)) return e;
  return Attestation{"fido-u2f", "basic"};
}

}  // namespace

Result<Attestation> VerifyAttestation(std::string_view format, const cbor_item_t* statement, const AuthData& auth,
                                      std::string_view auth_raw, std::string_view client_data_hash,
                                      const CoseKey& credential_key) {
  if (statement == nullptr || !cbor_isa_map(statement)) return Bad("statement is not a map");
  if (format == "none") {
    if (cbor_map_size(statement) != 0) return Bad("\"none\" statement is not empty");
    return Attestation{"none", "none"};
  }
  // The signature covers the authenticator data exactly as received, so the raw bytes are joined
  // to the hash rather than rebuilt from the parsed fields.
  if (format == "packed")
    return Packed(statement, auth, std::string(auth_raw) + std::string(client_data_hash), credential_key);
  if (format == "fido-u2f") return FidoU2F(statement, auth, client_data_hash, credential_key);
  return Refuse(Fault::kUnsupported, "attestation: unsupported format \"" + std::string(format) + "\"");
}

}  // namespace nq::webauthn
