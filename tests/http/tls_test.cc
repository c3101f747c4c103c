// The TLS listener, and the CSRF check's Referer rule that only applies over HTTPS.
#include "core/address_guard.h"
#include "core/http_client.h"
#include "http/filters.h"
#include "test_server.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

namespace nq::http::testing {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

// Writes a fresh self-signed certificate and key for 127.0.0.1 into `dir`.
void MakeCertificate(const std::filesystem::path& dir) {
  // A fatal assertion here returns from this function only; the test's SetUp carries on after it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until an hour from now, so a certificate made in this very second is
  // already in force.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed. The signature covers the fields set above, so signing has to come
  // last.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen((dir / "cert.pem").c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen((dir / "key.pem").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate holds its own reference to the key, so both are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

struct TlsReply {
  int status = 0;
  std::string body, set_cookie, alpn;
};

// Makes one HTTPS request on a new connection. The calls take no error code, so a failed connect,
// handshake or read throws and fails the test.
TlsReply TlsFetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers) {
  net::io_context io;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<net::ip::tcp::socket> s(io, ctx);
  // The ALPN list is a row of names, each after its length byte: 8 for the eight characters of
  // "http/1.1". It must be set before the handshake, which is when the server picks from it.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(s.native_handle(), kAlpn, sizeof kAlpn);
  s.next_layer().connect({net::ip::address_v4::loopback(), port});
  s.handshake(net::ssl::stream_base::client);
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  // set replaces an earlier value, so a caller's Host wins over the one above and a repeated name
  // keeps its last value.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  bhttp::write(s, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  TlsReply r;
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  r.set_cookie = std::string(res[bhttp::field::set_cookie]);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  // The pointer leads into memory of the TLS session, so the name is copied while the stream still
  // lives.
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  r.alpn.assign(reinterpret_cast<const char*>(proto), len);
  return r;
}

class TlsTest : public ServerTest {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("nq_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    MakeCertificate(dir);
  }
  void TearDown() override {
    // The server stops first, so the certificate files outlive it.
    ServerTest::TearDown();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(TlsTest, ServesHttpsAndChecksTheRefererOfUnsafeRequests) {
  CsrfOptions csrf;
  csrf.cookie_name = "csrf_token";
  app().Use(Csrf(csrf));
  app().Get("/who", [](Ctx& c) { return c.SendString(std::string(c.Protocol()) + " " + c.IP()); });
  app().Post("/change", [](Ctx& c) { return c.SendString("changed"); });
  ASSERT_FALSE(app().BindTLS("", 0, (dir / "cert.pem").string(), (dir / "key.pem").string()));
  ASSERT_FALSE(app().Start());

  TlsReply who = TlsFetch(port(), "GET", "/who", {});
  EXPECT_EQ(who.body, "https 127.0.0.1");
  EXPECT_EQ(who.alpn, "http/1.1");
  // The cookie's value starts after the 11 characters of "csrf_token=" and is 36 characters long;
  // the cut leaves out the attributes behind it.
  std::string token = who.set_cookie.substr(std::string("csrf_token=").size(), 36);
  Headers pair{{"Cookie", "csrf_token=" + token}, {"X-CSRF-Token", token}};

  // Each case sends the same matching cookie and header token, so the Referer alone decides. A
  // missing one, the right host over plain http and a foreign host are refused; the https one
  // matches the Host that TlsFetch sends, which has no port.
  struct Case {
    std::string referer;
    int status;
  } cases[] = {
      {"", 403},
      {"http://127.0.0.1/page", 403},
      {"https://evil.example/page", 403},
      {"https://127.0.0.1/page", 200},
  };
  for (const auto& tc : cases) {
    Headers h = pair;
    if (!tc.referer.empty()) h.emplace_back("Referer", tc.referer);
    EXPECT_EQ(TlsFetch(port(), "POST", "/change", h).status, tc.status) << tc.referer;
  }
}

// The outbound client verifies the peer unless one request asks it not to;
// the address guard judges that request all the same.
TEST_F(TlsTest, OneOutboundRequestMaySkipVerificationButNotTheAddressGuard) {
  app().Get("/scan", [](Ctx& c) { return c.SendString("ok"); });
  ASSERT_FALSE(app().BindTLS("", 0, (dir / "cert.pem").string(), (dir / "key.pem").string()));
  ASSERT_FALSE(app().Start());
  // One client serves all four requests, so a setting or connection carried over from one to the
  // next would show in the later expectations.
  nq::net::HttpClient client;
  nq::net::Request r;
  r.url = "https://127.0.0.1:" + std::to_string(port()) + "/scan";
  EXPECT_FALSE(client.Do(Context::Background(), r).ok()) << "a self-signed certificate is refused";
  r.insecure_skip_verify = true;
  auto skipped = client.Do(Context::Background(), r);
  ASSERT_TRUE(skipped.ok()) << skipped.error().Message();
  EXPECT_EQ(skipped->body, "ok");
  // Skipping verification stays on, so this refusal comes from the guard; the word "loopback" in
  // its message confirms that.
  r.address_guard = nq::net::MakeAddressGuard(nq::net::AddressPolicy{});
  auto guarded = client.Do(Context::Background(), r);
  ASSERT_FALSE(guarded.ok());
  EXPECT_NE(guarded.error().Message().find("loopback"), std::string::npos) << guarded.error().Message();
  r.address_guard = nullptr;
  r.insecure_skip_verify = false;
  EXPECT_FALSE(client.Do(Context::Background(), r).ok()) << "the next request verifies again";
}

TEST_F(TlsTest, MissingCertificateIsAnError) {
  // The key file exists, so the missing certificate is the only reason to fail.
  Error e = app().BindTLS("", 0, (dir / "none.pem").string(), (dir / "key.pem").string());
  EXPECT_TRUE(e);
}

}  // namespace
}  // namespace nq::http::testing
