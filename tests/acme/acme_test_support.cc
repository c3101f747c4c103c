/*
 * Runs a real pebble process for the tests and gives them small TLS and HTTP clients to look at
 * what a listener serves. The Pebble constructor writes a certificate, key and config into its
 * scratch directory, forks the server and polls its directory URL until it answers. The same
 * self-signed certificate is both pebble's server certificate and the trust anchor for
 * HttpsClient. TlsHandshake and PlainRequest report failure in their result, so a test can also
 * expect a refused connection.
 */
#include "acme_test_support.h"

#include "support/listen_port.h"

#include "acme/https_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace nq::acme::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the XXXXXX in place, so it needs a mutable string.
  std::string tmpl = (fs::temp_directory_path() / "nq-acme-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteSelfSignedLocalhost(const std::string& cert_file, const std::string& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour in the past tolerates small clock differences; the certificate ends 24 hours
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so ext is freed here. Position -1 appends.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_set_pubkey(x, key);
  // The signature covers the fields set above, so signing has to come last.
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_file.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

std::vector<uint16_t> FreePorts(int n) {
  std::vector<uint16_t> ports;
  for (int i = 0; i < n; ++i) ports.push_back(testsupport::ClaimListenPort());
  return ports;
}

Pebble::Pebble() {
  ca_file_ = dir_.File("pebble-cert.pem");
  WriteSelfSignedLocalhost(ca_file_, dir_.File("pebble-key.pem"));
  auto ports = FreePorts(4);
  acme_port_ = ports[0];
  mgmt_port_ = ports[1];
  http_port_ = ports[2];
  tls_port_ = ports[3];
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // config before pebble is forked to read it.
  std::ofstream(dir_.File("pebble.json"))
      << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acme_port_ << R"(","managementListenAddress":"127.0.0.1:)"
      << mgmt_port_ << R"(","certificate":")" << ca_file_ << R"(","privateKey":")" << dir_.File("pebble-key.pem")
      << R"(","httpPort":)" << http_port_ << R"(,"tlsPort":)" << tls_port_
      << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  std::string config = dir_.File("pebble.json");
  std::string log = dir_.File("pebble.log");
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
    ::execlp("pebble", "pebble", "-config", config.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails, for instance with pebble not on the PATH. _Exit skips the exit
    // handlers and static destructors the child inherited from the test process.
    std::_Exit(127);
  }
  if (pid_ < 0) return;
  HttpsClient probe(ca_file_, std::chrono::seconds(2));
  ready_ = Eventually(
      [&] {
        int status = 0;
        // Reaps a pebble that died early without blocking. Setting pid_ to -1 keeps the destructor
        // from signalling a process id the system may have reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;  // exited: not ready, stop waiting
        }
        auto r = probe.Do(Context::Background(), "GET", DirectoryUrl());
        return r.ok() && r->status == 200;
      },
      std::chrono::seconds(20));
  // The poll also ends with true when pebble exited; the pid_ test turns that case into not ready.
  ready_ = ready_ && pid_ > 0;
}

// Waits for the process to end, and only then is dir_ destroyed as a member, so pebble never loses
// its files while running.
Pebble::~Pebble() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Pebble::DirectoryUrl() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }

// Gives an empty string when the request fails; ChainVerifies then finds no root in it and returns
// false.
std::string Pebble::IssuingRootPem() const {
  HttpsClient c(ca_file_, std::chrono::seconds(5));
  auto r = c.Do(Context::Background(), "GET", "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0");
  return r.ok() ? r->body : std::string();
}

std::string Pebble::Log() const {
  std::ifstream in(dir_.File("pebble.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// With a null buf, i2d_X509 allocates the buffer itself, so OPENSSL_free must release it. A
// negative length, meaning failure, becomes an empty string.
std::string Der(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  std::string out(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(buf);
  return out;
}

// Reports the oldest queued error and drops the rest, so they cannot show up in a later
// handshake's message.
std::string LastSslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// The client does not verify the certificate: ok means only that the handshake finished, and trust
// is left to the caller to check.
Handshake TlsHandshake(uint16_t port, const std::string& sni, const std::vector<std::string>& alpn,
                       const std::string& http_path) {
  Handshake h;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  // A server that accepts but stays silent ends the read after 5 seconds instead of hanging the
  // test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    h.error = "connect failed";
    return h;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  if (!alpn.empty()) {
    std::string wire;
    // ALPN wants each name prefixed by its length in one byte, so "http/1.1" becomes the byte 8
    // and its 8 characters. Names must therefore stay within 255 bytes.
    for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  if (SSL_connect(ssl) == 1) {
    h.ok = true;
    const unsigned char* sel = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &sel, &len);
    h.alpn.assign(reinterpret_cast<const char*>(sel), len);
    // On the client side this chain starts with the leaf, hence the split at index 0. It belongs
    // to ssl and is not freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      std::string der = Der(sk_X509_value(chain, i));
      if (i == 0) {
        h.leaf_der = std::move(der);
      } else {
        h.chain_der.push_back(std::move(der));
      }
    }
    if (!http_path.empty()) {
      // Connection: close makes the server end the stream, which is what stops the read loop.
      std::string req = "GET " + http_path + " HTTP/1.1\r\nHost: " + sni + "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) h.http_answer.append(buf, static_cast<size_t>(n));
    }
    SSL_shutdown(ssl);
  } else {
    h.error = LastSslError();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return h;
}

namespace {

// curl may deliver the body in pieces, so it is appended. Returning less than s * n would abort
// the transfer.
size_t KeepBody(char* d, size_t s, size_t n, void* u) {
  static_cast<PlainAnswer*>(u)->body.append(d, s * n);
  return s * n;
}

size_t KeepLocation(char* d, size_t s, size_t n, void* u) {
  std::string line(d, s * n);
  if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    std::string v = line.substr(9);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    static_cast<PlainAnswer*>(u)->location = v;
  }
  return s * n;
}

}  // namespace

// Redirects are not followed, so a test sees the 302 itself. When the transfer fails, status stays
// 0.
PlainAnswer PlainRequest(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& host) {
  PlainAnswer a;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_slist* headers = curl_slist_append(nullptr, ("Host: " + host).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 5L);
  // NOBODY tells curl to expect no body; merely renaming the method to HEAD would leave it waiting
  // for one.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, KeepLocation);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

}  // namespace nq::acme::testing
