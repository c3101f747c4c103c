// Offline pieces of the ACME client: encodings, signatures, host rules, the
// challenge certificate, the disk cache and the plain-HTTP handler.
#include "acme/cert_cache.h"
#include "acme/certified_key.h"
#include "acme/ec_key.h"
#include "acme/http_challenge.h"
#include "acme/listener.h"
#include "acme/manager.h"
#include "acme/tls_selector.h"
#include "acme_test_support.h"
#include "http/app.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>

namespace nq::acme {
namespace {

using testing::ScratchDir;

// Takes over the BIO and frees it. BIO_get_mem_data only lends a pointer into the BIO's own
// buffer, so the bytes are copied into the string first, and a caller must not touch the BIO
// afterwards.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PemOf(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  return BioText(bio);
}

// The null cipher and passphrase arguments write the private key unencrypted, so the text can be
// handed straight to EcKey::FromPem or CertCache::Store.
std::string PemOf(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

TEST(AcmeEncoding, Base64UrlHasNoPaddingAndUsesTheUrlAlphabet) {
  // The inputs from "" to "foobar" run through the length remainders modulo 3, where padding would
  // show. The last one checks the alphabet: bytes fb ff split into the six-bit groups 62, 63 and
  // 60, which plain Base64 writes as "+/8=" and the URL form as "-_8".
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.in), c.out) << c.in;
}

// Raw r||s must be re-encodable as DER and verify; a short r or s (leading
// zero bytes) is the case that breaks a careless conversion.
TEST(AcmeEncoding, Es256SignaturesVerifyAndTheKeySurvivesPem) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key.ok());
  auto again = EcKey::FromPem(key->Pem());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Equal thumbprints show that the same public key came back from the PEM text. A SHA-256 digest
  // of 32 bytes is 256 bits, which takes 43 Base64 characters without padding.
  EXPECT_EQ(again->Thumbprint(), key->Thumbprint());
  EXPECT_EQ(key->Thumbprint().size(), 43u);
  // The thumbprint is a hash over this exact text, so member order and the absence of spaces
  // matter: crv, kty, x, y. Calling rfind with position 0 and comparing with 0 is a prefix test.
  EXPECT_EQ(key->JwkJson().rfind(R"({"crv":"P-256","kty":"EC","x":")", 0), 0u);

  // A given r or s starts with a zero byte about once in 256 times. 600 signatures hold 1200 such
  // values, so roughly four or five short ones are expected in a run.
  for (int i = 0; i < 600; ++i) {
    std::string msg = "message " + std::to_string(i);
    auto sig = key->SignES256(msg);
    ASSERT_TRUE(sig.ok());
    ASSERT_EQ(sig->size(), 64u);
    ECDSA_SIG* s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free below releases them and
    // they must not be freed on their own. The first 32 bytes are r, the last 32 are s, both
    // big-endian.
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null on entry, i2d_ECDSA_SIG allocates the buffer itself, which is why it is
    // released with OPENSSL_free.
    int der_len = i2d_ECDSA_SIG(s, &der);
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, key->get());
    int ok = EVP_DigestVerify(v, der, static_cast<size_t>(der_len), reinterpret_cast<const unsigned char*>(msg.data()),
                              msg.size());
    EVP_MD_CTX_free(v);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    // ASSERT_EQ returns from the test at once, so it comes after the three frees.
    ASSERT_EQ(ok, 1) << "signature " << i;
  }
}

TEST(AcmeEncoding, OnlyP256KeysAreAccepted) {
  // The RSA key is a well-formed PEM private key, so its refusal must come from the key type and
  // not from parsing. The text that is no PEM at all covers the parsing failure.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  auto key = EcKey::FromPem(PemOf(rsa));
  EVP_PKEY_free(rsa);
  EXPECT_FALSE(key.ok());
  EXPECT_FALSE(EcKey::FromPem("not a key").ok());
}

TEST(AcmeHosts, PermissiveServerNameFallsBackToTheFirstHost) {
  std::vector<std::string> two = {"a.example", "b.example"};
  // A listed name is kept, and one that is not listed, or empty, becomes the first host. Two cases
  // pass through unchanged: a name under acme.invalid, and any name when the host list is empty,
  // since there is no first host to fall back to.
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::string want;
  } cases[] = {
      {"a.example", two, "a.example"},
      {"b.example", two, "b.example"},
      {"c.example", two, "a.example"},
      {"", two, "a.example"},
      {"B.EXAMPLE", two, "a.example"},  // exact comparison only
      {"x.acme.invalid", two, "x.acme.invalid"},
      {"c.example", {}, "c.example"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PermissiveServerName(c.name, c.hosts), c.want) << c.name;

  std::string asked;
  // The inner callback records the name it is given and then fails. This shows both that the
  // wrapper rewrites c.example to a.example before the call and that the inner error reaches the
  // caller.
  auto get = PermissiveSNIGetCertificate(
      [&](const ClientHello& h) -> Result<std::shared_ptr<const CertifiedKey>> {
        asked = h.server_name;
        return NewError("none");
      },
      two);
  EXPECT_FALSE(get(ClientHello{"c.example", false}).ok());
  EXPECT_EQ(asked, "a.example");
}

// Blanks and empty entries are kept as they are, so "a.example," yields two hosts. Such entries
// are caught later by the host name check in Manager::Create, which reports them instead of
// quietly dropping them.
TEST(AcmeHosts, HostListSplitsAtEveryCommaWithoutTrimming) {
  EXPECT_EQ(SplitHosts("a.example"), (std::vector<std::string>{"a.example"}));
  EXPECT_EQ(SplitHosts("a.example,b.example"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(SplitHosts("a.example, b.example"), (std::vector<std::string>{"a.example", " b.example"}));
  EXPECT_EQ(SplitHosts("a.example,"), (std::vector<std::string>{"a.example", ""}));
}

TEST(AcmeHosts, HostNamesMustBeDnsNames) {
  // 63 characters is the DNS limit for one label; the list of bad names below holds the same label
  // with 64.
  for (std::string ok : std::vector<std::string>{"localhost", "example.org", "a-b.c.example", "xn--bcher-kva.example", std::string(63, 'a')}) {
    EXPECT_TRUE(IsValidHostName(ok)) << ok;
  }
  // Path-like names matter here because the cache builds file names from the host, as in
  // certs/a.example.key.
  for (std::string bad : std::vector<std::string>{"", " b.example", "../etc", "a/b", "-a.example", "a-.example", "a..b", ".a", "a.",
                          "*.example.org", "a_b.example", std::string(64, 'a'), "127.0.0.1:443"}) {
    EXPECT_FALSE(IsValidHostName(bad)) << bad;
  }
}

TEST(AcmeHosts, ManagerRefusesBadSettings) {
  ScratchDir dir;
  // One options object is carried through the whole test. Each step mends the setting refused
  // before it and spoils the next, so a refusal can be put down to a single setting: hosts, then
  // the directory URL scheme, then the challenge type. Keep the order when adding a case.
  ManagerOptions o;
  o.cache_dir = dir.path();
  o.hosts = SplitHosts("a.example, b.example");
  auto m = Manager::Create(o);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), R"(acme: invalid host name " b.example")");

  o.hosts = {"a.example"};
  o.directory_url = "http://ca.example/directory";
  EXPECT_FALSE(Manager::Create(o).ok());
  o.directory_url = kDefaultDirectoryUrl;
  o.challenge_types = {"dns-01"};
  EXPECT_FALSE(Manager::Create(o).ok());
  o.challenge_types = {"http-01"};
  ASSERT_TRUE(Manager::Create(o).ok());

  // A configured host without a certificate, an unknown host, and an
  // acme-tls/1 handshake without a pending challenge are all refused.
  auto mgr = *Manager::Create(o);
  EXPECT_FALSE(mgr->GetCertificate({"a.example", false}).ok());
  EXPECT_FALSE(mgr->GetCertificate({"z.example", false}).ok());
  EXPECT_FALSE(mgr->GetCertificate({"a.example", true}).ok());
  // Obtain is bound by the same host list as GetCertificate: z.example is not configured, so
  // asking for a certificate must fail.
  EXPECT_FALSE(mgr->Obtain(Context::Background(), "z.example").ok());
}

TEST(AcmeCertificates, TlsAlpnCertificateCarriesTheKeyAuthorizationDigest) {
  auto ck = MakeTlsAlpnCertificate("a.example", "token.thumbprint");
  ASSERT_TRUE(ck.ok()) << ck.error().Message();
  EXPECT_TRUE(ck->Covers("a.example"));
  EXPECT_FALSE(ck->Covers("b.example"));
  // The argument 1 makes OBJ_txt2obj accept dotted numeric form only, with no lookup by name. The
  // search below starts at -1, which means before the first extension, and gives a negative index
  // when nothing matches.
  ASN1_OBJECT* oid = OBJ_txt2obj(kAcmeIdentifierOid, 1);
  int at = X509_get_ext_by_OBJ(ck->leaf.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(ck->leaf.get(), at);
  // RFC 8737 requires this extension to be critical, so that a client which does not know it
  // rejects the certificate.
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v)));
  // The extension data is itself a DER OCTET STRING: tag 04, length 20 hex for 32 bytes, then the
  // raw digest of the key authorization. Leaving out the two header bytes would make the value
  // invalid for a validating server.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + Sha256("token.thumbprint"));
}

TEST(AcmeCache, KeysAreWrittenPrivateAndPairsRoundTrip) {
  ScratchDir dir;
  CertCache cache(dir.File("certs"));
  // The first call creates the account key and the second reads it back. A fresh key on each call
  // would give a different thumbprint, and with it a different ACME account.
  auto account = cache.AccountKey();
  ASSERT_TRUE(account.ok()) << account.error().Message();
  auto again = cache.AccountKey();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Thumbprint(), account->Thumbprint());

  // An absent pair is a success holding an empty optional, so a caller can tell a host without a
  // certificate from a cache that could not be read.
  auto missing = cache.Load("a.example");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto key = EcKey::Generate();
  auto ck = MakeTlsAlpnCertificate("a.example", "x");  // any certificate with its key will do
  ASSERT_TRUE(ck.ok());
  std::string chain = PemOf(ck->leaf.get());
  std::string key_pem = PemOf(ck->key.get());

  ASSERT_FALSE(cache.Store("a.example", chain, key_pem));
  auto loaded = cache.Load("a.example");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->LeafDer(), ck->LeafDer());

  struct stat st {};
  for (const char* f : {"certs/account.key", "certs/a.example.key"}) {
    ASSERT_EQ(::stat(dir.File(f).c_str(), &st), 0) << f;
    // The mask strips the file type bits that stat puts into st_mode, leaving the permissions
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_EQ(::stat(dir.File("certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A key that is not the certificate's is an error, not a silent mismatch.
  ASSERT_FALSE(cache.Store("a.example", chain, key->Pem()));
  // Store has just accepted the mismatched pair; it is Load that compares the key with the
  // certificate.
  EXPECT_FALSE(cache.Load("a.example").ok());
  // Host names never reach the file system unchecked.
  EXPECT_TRUE(cache.Store("../a.example", chain, key_pem));
  EXPECT_FALSE(cache.Load("../a.example").ok());
}

TEST(AcmeHttpChallenge, AnswersTokensAndRedirectsEverythingElse) {
  http::App app;
  // The callback maps a token to its key authorization. An empty optional becomes a 404, as the
  // case for "other" shows, and not a redirect.
  app.Use(HttpChallengeHandler([](std::string_view token) -> std::optional<std::string> {
    if (token == "tok123") return std::string("tok123.thumb");
    return std::nullopt;
  }));
  // Port 0 lets the system pick a free port, which is why the requests below ask app.Port() for
  // it.
  ASSERT_FALSE(app.Bind("127.0.0.1", 0));
  ASSERT_FALSE(app.Start());
  // GET and HEAD are redirected, while POST and PUT get a 400. A port in the Host header is
  // replaced by 443, so a.example:8080 becomes a.example:443, but a host without a port stays
  // without one. Path and query are carried over, and the brackets of an IPv6 address are kept.
  struct Case {
    std::string method, target, host;
    long status;
    std::string location, body;
  } cases[] = {
      {"GET", "/.well-known/acme-challenge/tok123", "a.example", 200, "", "tok123.thumb"},
      {"GET", "/.well-known/acme-challenge/other", "a.example", 404, "", ""},
      {"GET", "/path/x?q=1&r=2", "a.example:8080", 302, "https://a.example:443/path/x?q=1&r=2", ""},
      {"GET", "/", "a.example", 302, "https://a.example/", ""},
      {"HEAD", "/h", "[::1]:80", 302, "https://[::1]:443/h", ""},
      {"POST", "/form", "a.example", 400, "", "Use HTTPS"},
      {"PUT", "/", "a.example", 400, "", "Use HTTPS"},
  };
  for (const auto& c : cases) {
    auto a = testing::PlainRequest(app.Port(), c.method, c.target, c.host);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.location, c.location) << c.method << " " << c.target;
    // An empty body in a case means it is not checked, so a 404 or a redirect may carry any text.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    }
  }
  app.Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace nq::acme
