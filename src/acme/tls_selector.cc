/*
 * Picks the certificate for each TLS handshake while the client hello is being read. OnClientHello
 * parses the raw SNI and ALPN extensions, asks the source stored in the SSL_CTX and installs the
 * answer on the connection; OnAlpn then names the protocol. The source is found through an ex-data
 * slot, because OpenSSL's C callbacks cannot carry a std::function. The context owns that source
 * and deletes it when it is freed.
 */
#include "acme/tls_selector.h"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <string_view>

namespace nq::acme {

namespace {

// ALPN wire form: a length byte and then the name, so the 8 counts the characters of "http/1.1". A
// changed name needs a changed length.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kAcmeTls[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};

void FreeSource(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CertificateSource*>(ptr); }

int SourceIndex() {
  // The slot is registered once per process; a new index on each call would make lookups miss the
  // stored source.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSource);
  return index;
}

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The first host_name of a server_name extension.
std::string ParseServerName(const unsigned char* p, size_t len) {
  // The list length must match the rest exactly. For "a.io" the entry takes 1 + 2 + 4 = 7 bytes,
  // so the prefix says 7 and len is 9. Malformed input yields an empty name, just like a missing
  // extension.
  if (len < 2 || Be16(p) != len - 2) return {};
  p += 2;
  len -= 2;
  while (len >= 3) {
    uint8_t type = p[0];
    size_t n = Be16(p + 1);
    if (len < 3 + n) return {};
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p + 3), n);
    p += 3 + n;
    len -= 3 + n;
  }
  return {};
}

bool OffersProtocol(const unsigned char* p, size_t len, std::string_view proto) {
  if (len < 2 || Be16(p) != len - 2) return false;
  p += 2;
  len -= 2;
  while (len >= 1) {
    size_t n = p[0];
    // The entry must fit in what is left before its bytes are compared; a length running past the
    // end means no offer.
    if (len < 1 + n) return false;
    if (std::string_view(reinterpret_cast<const char*>(p + 1), n) == proto) return true;
    p += 1 + n;
    len -= 1 + n;
  }
  return false;
}

int OnClientHello(SSL* ssl, int* alert, void*) {
  const auto* source = static_cast<const CertificateSource*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SourceIndex()));
  ClientHello hello;
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1) hello.server_name = ParseServerName(ext, len);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1) {
    hello.acme_tls_alpn = OffersProtocol(ext, len, kAcmeTlsAlpnProtocol);
  }
  if (source == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  Result<std::shared_ptr<const CertifiedKey>> ck = NewError("no certificate");
  // An exception must not unwind through OpenSSL's C frames, so it becomes an ordinary refusal.
  try {
    ck = (*source)(hello);
  } catch (...) {
    ck = NewError("certificate source failed");
  }
  if (!ck.ok() || !*ck) {
    *alert = hello.acme_tls_alpn ? SSL_AD_NO_APPLICATION_PROTOCOL : SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const CertifiedKey& c = **ck;
  // The final 1 lets this replace a certificate already set on the connection.
  if (SSL_use_cert_and_key(ssl, c.leaf.get(), c.key.get(), c.chain.get(), 1) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  // SSL_select_next_proto sets sel even without a match, so it is copied to out only when
  // negotiated. The challenge protocol is tried first: a client offering both has already been
  // given the challenge certificate.
  unsigned char* sel = nullptr;
  // The client-hello callback already answered an acme-tls/1 offer with the
  // challenge certificate (or refused the handshake).
  if (SSL_select_next_proto(&sel, outlen, kAcmeTls, sizeof kAcmeTls, in, inlen) == OPENSSL_NPN_NEGOTIATED ||
      SSL_select_next_proto(&sel, outlen, kHttp11, sizeof kHttp11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  // With no common protocol the handshake goes on without ALPN, so a client offering only "h2" is
  // not refused here.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::string PermissiveServerName(const std::string& name, const std::vector<std::string>& hosts) {
  constexpr std::string_view kChallengeSuffix = ".acme.invalid";
  if (name.size() >= kChallengeSuffix.size() &&
      name.compare(name.size() - kChallengeSuffix.size(), kChallengeSuffix.size(), kChallengeSuffix) == 0) {
    return name;
  }
  // With hosts "a.example" and "b.example", both "c.example" and an empty name become "a.example".
  // The empty test also protects the front() call below.
  if (hosts.empty() || std::find(hosts.begin(), hosts.end(), name) != hosts.end()) return name;
  return hosts.front();
}

CertificateSource PermissiveSNIGetCertificate(CertificateSource source, std::vector<std::string> hosts) {
  return [source = std::move(source), hosts = std::move(hosts)](const ClientHello& hello) {
    std::string name = PermissiveServerName(hello.server_name, hosts);
    if (name == hello.server_name) return source(hello);
    ClientHello copy = hello;
    copy.server_name = std::move(name);
    return source(copy);
  };
}

Result<SSL_CTX*> NewSelectingContext(CertificateSource source) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return NewError(OpensslError("tls: new context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  auto* held = new CertificateSource(std::move(source));
  // On success the context takes ownership and FreeSource deletes the copy; on failure nothing was
  // stored, so it is deleted by hand.
  if (SSL_CTX_set_ex_data(ctx, SourceIndex(), held) != 1) {
    delete held;
    SSL_CTX_free(ctx);
    return NewError(OpensslError("tls: context data"));
  }
  SSL_CTX_set_client_hello_cb(ctx, OnClientHello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, OnAlpn, nullptr);
  return ctx;
}

}  // namespace nq::acme
