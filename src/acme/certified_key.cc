/*
 * Reads and builds the X.509 objects that ACME needs, using OpenSSL. It parses a PEM chain and key
 * into a CertifiedKey, makes the DER certificate request for an order, and makes the self-signed
 * certificate that answers a TLS-ALPN challenge; the last two share SanExtension and
 * SetCommonName. Most OpenSSL objects sit in smart pointers that free them on an early return, so
 * the places where ownership moves, by `release` or a set0 call, need care when changed.
 */
#include "acme/certified_key.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace nq::acme {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
// Frees the extensions along with the stack, so an extension pushed onto it must have no other
// owner.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct OctetsFree {
  void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// The BIO reads from the memory of `s` without copying it, so `s` has to outlive the BIO.
std::unique_ptr<BIO, BioFree> MemBio(const std::string& s) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::chrono::system_clock::time_point NotAfter(X509* x) {
  std::tm tm{};
  // A date that cannot be read gives the clock's epoch, so the certificate counts as long expired.
  // The fields are in UTC, hence timegm and not mktime.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The subjectAltName extension listing `dns_names`.
Result<std::unique_ptr<X509_EXTENSION, ExtFree>> SanExtension(const std::vector<std::string>& dns_names) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  for (const auto& n : dns_names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!g || !ia5 || ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size())) != 1) {
      // Until the set0 call below hands `ia5` to `g`, each has to be freed by itself; both calls
      // accept null.
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(ia5);
      return NewError(OpensslError("acme: subject alternative name"));
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return NewError(OpensslError("acme: subject alternative name"));
  return ext;
}

void SetCommonName(X509_NAME* name, const std::string& host) {
  // A longer host simply gets no common name; the subjectAltName extension still carries it in
  // full.
  if (host.empty() || host.size() > 64) return;  // the X.520 upper bound
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.data()),
                             static_cast<int>(host.size()), -1, 0);
}

std::string Der(X509* x) {
  unsigned char* buf = nullptr;
  // With a null `buf`, i2d_X509 allocates the output itself, and OPENSSL_free must release it.
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

}  // namespace

bool CertifiedKey::Covers(const std::string& host) const {
  // X509_check_host gives 1 for a match, 0 for none and a negative value on an error, so only 1
  // counts. Wildcard names in the certificate match too.
  return leaf && X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr) == 1;
}

std::chrono::system_clock::duration CertifiedKey::Remaining(std::chrono::system_clock::time_point now) const {
  return not_after - now;
}

std::string CertifiedKey::LeafDer() const { return leaf ? Der(leaf.get()) : std::string(); }

Result<CertifiedKey> ParseCertifiedKey(const std::string& chain_pem, const std::string& key_pem) {
  auto key = EcKey::FromPem(key_pem);
  if (!key.ok()) return key.error();
  auto bio = MemBio(chain_pem);
  // The first certificate in the PEM text is taken as the leaf, so the order of the text matters.
  // The loop below puts those after it into `chain`, which therefore does not hold the leaf.
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return NewError(OpensslError("acme: read certificate"));
  X509StackPtr chain(sk_X509_new_null());
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), x);
  ERR_clear_error();  // the end of the PEM data reads as an error
  if (X509_check_private_key(leaf.get(), key->get()) != 1) {
    ERR_clear_error();
    return NewError("acme: the private key does not belong to the certificate");
  }
  CertifiedKey ck;
  // Has to be read before the next line moves `leaf` away.
  ck.not_after = NotAfter(leaf.get());
  ck.leaf = ShareX509(std::move(leaf));
  ck.chain = std::shared_ptr<STACK_OF(X509)>(chain.release(), X509StackFree{});
  ck.key = key->Share();
  return ck;
}

Result<std::string> MakeCsr(const EcKey& key, const std::vector<std::string>& dns_names) {
  if (dns_names.empty()) return NewError("acme: a certificate request needs a name");
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return NewError(OpensslError("acme: csr"));
  SetCommonName(X509_REQ_get_subject_name(req.get()), dns_names.front());
  auto san = SanExtension(dns_names);
  if (!san.ok()) return san.error();
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(sk_X509_EXTENSION_new_null());
  sk_X509_EXTENSION_push(exts.get(), san->release());
  // Signing comes last because the signature covers the subject, the extensions and the public
  // key. X509_REQ_sign returns the signature's length, so zero or less is a failure.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return NewError(OpensslError("acme: csr"));
  }
  unsigned char* buf = nullptr;
  int n = i2d_X509_REQ(req.get(), &buf);
  if (n <= 0) return NewError(OpensslError("acme: csr"));
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

Result<CertifiedKey> MakeTlsAlpnCertificate(const std::string& host, const std::string& key_authorization) {
  auto key = EcKey::Generate();
  if (!key.ok()) return key.error();
  X509Ptr x(X509_new());
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the sign bit. As a DER INTEGER, a first byte of 0x80 or more would need a zero byte in
  // front to stay positive, making 17 bytes instead of 16.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // The version value 2 means X.509 v3, which extensions require. Validity starts an hour in the
  // past, so a peer whose clock runs somewhat behind still accepts it, and ends seven days from
  // now.
  if (!x || !bn || X509_set_version(x.get(), 2) != 1 ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600)) {
    return NewError(OpensslError("acme: challenge certificate"));
  }
  SetCommonName(X509_get_subject_name(x.get()), host);
  // Copies the subject as it stands, so this has to follow SetCommonName; equal names make the
  // certificate self-issued.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));

  auto san = SanExtension({host});
  if (!san.ok()) return san.error();
  // extnValue: the DER of an OCTET STRING holding the 32-byte digest.
  std::string inner = std::string("\x04\x20", 2) + Sha256(key_authorization);
  std::unique_ptr<ASN1_OBJECT, ObjFree> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  std::unique_ptr<ASN1_OCTET_STRING, OctetsFree> value(ASN1_OCTET_STRING_new());
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                            static_cast<int>(inner.size())) != 1) {
    return NewError(OpensslError("acme: challenge certificate"));
  }
  // The 1 marks the extension critical, as the TLS-ALPN challenge requires.
  std::unique_ptr<X509_EXTENSION, ExtFree> ident(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  // X509_add_ext stores copies, so `san` and `ident` still free their own objects. Signing is
  // again the last step.
  if (!ident || X509_add_ext(x.get(), san->get(), -1) != 1 || X509_add_ext(x.get(), ident.get(), -1) != 1 ||
      X509_set_pubkey(x.get(), key->get()) != 1 || X509_sign(x.get(), key->get(), EVP_sha256()) <= 0) {
    return NewError(OpensslError("acme: challenge certificate"));
  }
  CertifiedKey ck;
  ck.not_after = NotAfter(x.get());
  ck.leaf = ShareX509(std::move(x));
  ck.chain = std::shared_ptr<STACK_OF(X509)>(sk_X509_new_null(), X509StackFree{});
  ck.key = key->Share();
  return ck;
}

}  // namespace nq::acme
