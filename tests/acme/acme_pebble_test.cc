// The ACME listener against a real ACME server (pebble on loopback), which
// validates our HTTP-01 and TLS-ALPN-01 answers by connecting to the ports
// our listeners bind.
#include "acme/cert_cache.h"
#include "acme/listener.h"
#include "acme/manager.h"
#include "acme_test_support.h"
#include "http/app.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <memory>

namespace nq::acme {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Pebble;
using testing::ScratchDir;

// Serves at once as the requested host, the cache key, the SNI and the name ChainVerifies checks.
// One test also spells it out in the path certs/localhost.key, so a change here has to reach that
// literal.
constexpr const char* kHost = "localhost";

// One pebble process is shared by the whole suite, while gtest builds a new fixture, and so a new
// app_ and listener_, for each test. The listeners bind pebble's fixed validation ports, so a test
// has to release them before another can listen there.
class AcmePebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pebble_ = new Pebble(); }
  static void TearDownTestSuite() {
    delete pebble_;
    pebble_ = nullptr;
  }
  // A fatal failure here skips the test body, but TearDown still runs; started_ is then false, so
  // the app is not shut down.
  void SetUp() override {
    ASSERT_TRUE(pebble_->running()) << "pebble (scripts/setup.sh installs it) did not start:\n" << pebble_->Log();
    app_.Get("/hello", [](http::Ctx& c) { return c.SendString("hello over tls"); });
  }
  // The listener goes before the app it was created on. Resetting is harmless when a test has
  // already dropped listener_ or never made one.
  void TearDown() override {
    listener_.reset();
    if (started_) app_.Shutdown(1s);
  }

  // Pebble's own HTTPS certificate is self-signed, so the client must be given it as an extra CA.
  // The short poll and retry intervals keep a failed attempt from using up much of the 60 s the
  // tests wait.
  ManagerOptions Options(const std::string& cache_dir, std::vector<std::string> challenges) const {
    ManagerOptions o;
    o.cache_dir = cache_dir;
    o.directory_url = pebble_->DirectoryUrl();
    o.extra_ca_file = pebble_->ca_file();
    o.challenge_types = std::move(challenges);
    o.poll_interval = 100ms;
    o.retry_after_failure = 500ms;
    o.issue_timeout = 60s;
    return o;
  }

  // The ACME listener on pebble's validation ports, serving app_.
  void Listen(ManagerOptions o) {
    ListenerOptions lo;
    lo.tls_hosts = kHost;
    lo.manager = std::move(o);
    lo.bind_host = "127.0.0.1";
    lo.https_port = pebble_->tls_port();
    lo.http_port = pebble_->http_port();
    auto l = ListenACME(app_, std::move(lo));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    // Start returns something that tests false on success. Only then is started_ set, so TearDown
    // shuts down nothing but a running app.
    ASSERT_FALSE(app_.Start());
    started_ = true;
  }

  // Issuance runs in the background, so this polls Current and keeps the last answer in ck. After
  // 60 s without a certificate it returns null, which callers must check before using it.
  std::shared_ptr<const CertifiedKey> WaitForCertificate() {
    std::shared_ptr<const CertifiedKey> ck;
    Eventually([&] { return (ck = listener_->manager().Current(kHost)) != nullptr; }, 60s);
    return ck;
  }

  static Pebble* pebble_;
  http::App app_;
  bool started_ = false;
  std::unique_ptr<Listener> listener_;
};

Pebble* AcmePebbleTest::pebble_ = nullptr;

// Checks the served chain up to pebble's issuing root.
bool ChainVerifies(const testing::Handshake& h, const std::string& root_pem) {
  // d2i_X509 advances the pointer it is given, hence the local p. The caller owns the result.
  auto parse = [](const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool ok = false;
  if (root != nullptr) {
    // The store takes its own reference, so root is still freed below. It is the sole trust
    // anchor; what the server sent is only material for building the path.
    X509_STORE_add_cert(store, root);
    X509* leaf = parse(h.leaf_der);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (const auto& der : h.chain_der) sk_X509_push(untrusted, parse(der));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, untrusted);
    // Makes verification fail for a valid chain whose leaf is not issued for kHost. A length of 0
    // lets OpenSSL measure the string.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), kHost, 0);
    ok = X509_verify_cert(ctx) == 1;
    // The context borrows leaf and untrusted, so it is freed before them.
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(leaf);
    X509_free(root);
  }
  X509_STORE_free(store);
  return ok;
}

TEST_F(AcmePebbleTest, ObtainsWithHttp01AndServesItForEveryServerName) {
  ScratchDir dir;
  Listen(Options(dir.File("certs"), {"http-01"}));
  auto ck = WaitForCertificate();
  ASSERT_TRUE(ck) << pebble_->Log();
  EXPECT_TRUE(ck->Covers(kHost));

  // The cache holds the same certificate, keys readable by the owner only.
  auto cached = CertCache(dir.File("certs")).Load(kHost);
  // Load has two layers: an error, or a success that may hold no certificate. Both are ruled out
  // before the double dereference.
  ASSERT_TRUE(cached.ok() && cached->has_value());
  EXPECT_EQ((*cached)->LeafDer(), ck->LeafDer());
  struct stat st {};
  for (const char* f : {"certs/account.key", "certs/localhost.key"}) {
    ASSERT_EQ(::stat(dir.File(f).c_str(), &st), 0) << f;
    // The mask drops the file type bits from st_mode, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // SNI for the host, for an unknown name and no SNI at all: the host's certificate.
  std::string root = pebble_->IssuingRootPem();
  for (std::string sni : {"localhost", "unknown.example", ""}) {
    auto h = testing::TlsHandshake(pebble_->tls_port(), sni, {"http/1.1"}, "/hello");
    ASSERT_TRUE(h.ok) << sni << ": " << h.error;
    EXPECT_EQ(h.leaf_der, ck->LeafDer()) << sni;
    EXPECT_EQ(h.alpn, "http/1.1");
    EXPECT_TRUE(ChainVerifies(h, root)) << sni;
    EXPECT_NE(h.http_answer.find("hello over tls"), std::string::npos) << h.http_answer;
  }

  // acme-tls/1 outside a challenge gets no certificate at all.
  auto h = testing::TlsHandshake(pebble_->tls_port(), kHost, {"acme-tls/1"});
  EXPECT_FALSE(h.ok);

  // The port-80 side redirects to HTTPS.
  auto plain = testing::PlainRequest(listener_->http_port(), "GET", "/x", "localhost:8080");
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.location, "https://localhost:443/x");
}

TEST_F(AcmePebbleTest, ObtainsWithTlsAlpn01) {
  ScratchDir dir;
  // With a single type on offer, getting a certificate proves that this challenge worked, with no
  // fallback to hide a failure.
  Listen(Options(dir.File("certs"), {"tls-alpn-01"}));
  auto ck = WaitForCertificate();
  ASSERT_TRUE(ck) << pebble_->Log();
  auto h = testing::TlsHandshake(pebble_->tls_port(), kHost, {"http/1.1"});
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.leaf_der, ck->LeafDer());
  EXPECT_TRUE(ChainVerifies(h, pebble_->IssuingRootPem()));
}

// Nothing answers on pebble's TLS-ALPN-01 port, so that challenge fails and
// a new order is validated with the next type.
TEST_F(AcmePebbleTest, FailedChallengeTypeFallsBackToTheNext) {
  ScratchDir dir;
  ListenerOptions lo;
  lo.tls_hosts = kHost;
  lo.manager = Options(dir.File("certs"), {"tls-alpn-01", "http-01"});
  lo.bind_host = "127.0.0.1";
  // A fresh port in place of pebble_->tls_port() is what makes the first type fail. The HTTP side
  // keeps pebble's port so the second can succeed, which is why Listen, binding both, is not used.
  lo.https_port = testing::FreePorts(1)[0];
  lo.http_port = pebble_->http_port();
  auto l = ListenACME(app_, std::move(lo));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  listener_ = std::move(*l);
  ASSERT_FALSE(app_.Start());
  started_ = true;
  auto ck = WaitForCertificate();
  ASSERT_TRUE(ck) << pebble_->Log();
  EXPECT_TRUE(ck->Covers(kHost));
}

TEST_F(AcmePebbleTest, CachedCertificateIsReusedWithoutTheCA) {
  ScratchDir dir;
  std::string first;
  {
    Listen(Options(dir.File("certs"), {"http-01"}));
    auto ck = WaitForCertificate();
    ASSERT_TRUE(ck) << pebble_->Log();
    first = ck->LeafDer();
    // The first listener is gone before a second manager opens the same cache directory.
    listener_.reset();
  }
  // A CA that cannot be reached: the cached certificate is loaded and served,
  // and nothing is due for renewal.
  ManagerOptions o = Options(dir.File("certs"), {"http-01"});
  o.directory_url = "https://127.0.0.1:1/dir";
  // Without ListenACME and its tls_hosts, the manager has to be told its hosts directly.
  o.hosts = {kHost};
  auto m = Manager::Create(o);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Asked straight after Create with no polling, so the cached certificate must already be loaded
  // when Create returns.
  auto current = (*m)->Current(kHost);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->LeafDer(), first);
  auto got = (*m)->GetCertificate({kHost, false});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->LeafDer(), first);
}

TEST_F(AcmePebbleTest, RenewsWhenLessThanTheRenewalWindowRemains) {
  ScratchDir dir;
  std::string first;
  {
    Listen(Options(dir.File("certs"), {"http-01"}));
    auto ck = WaitForCertificate();
    ASSERT_TRUE(ck) << pebble_->Log();
    first = ck->LeafDer();
  }
  // Both ports must be free before app2 listens on them. Clearing started_ keeps TearDown from
  // shutting app_ down a second time.
  listener_.reset();
  app_.Shutdown(1s);
  started_ = false;

  // pebble's certificates run for years; a window longer than that makes the
  // cached one due at once.
  http::App app2;
  ListenerOptions lo;
  lo.tls_hosts = kHost;
  lo.manager = Options(dir.File("certs"), {"http-01"});
  // 24 * 365 * 20 is 175200 hours, about 20 years. A renewed certificate falls inside this window
  // too and may be replaced again, so later checks compare with first and not with the current
  // one.
  lo.manager.renew_before = std::chrono::hours(24 * 365 * 20);
  lo.manager.check_interval = 200ms;
  lo.bind_host = "127.0.0.1";
  lo.https_port = pebble_->tls_port();
  lo.http_port = pebble_->http_port();
  auto l = ListenACME(app2, lo);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_FALSE(app2.Start());
  EXPECT_EQ((*l)->manager().Current(kHost)->LeafDer(), first);  // served while renewing
  bool renewed = Eventually([&] { return (*l)->manager().Current(kHost)->LeafDer() != first; }, 60s);
  EXPECT_TRUE(renewed) << pebble_->Log();
  auto cached = CertCache(dir.File("certs")).Load(kHost);
  ASSERT_TRUE(cached.ok() && cached->has_value());
  EXPECT_NE((*cached)->LeafDer(), first);
  auto h = testing::TlsHandshake(pebble_->tls_port(), kHost, {"http/1.1"});
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_NE(h.leaf_der, first);
  // Same order as TearDown, done by hand because the fixture does not know app2 or this listener.
  l->reset();
  app2.Shutdown(1s);
}

}  // namespace
}  // namespace nq::acme
