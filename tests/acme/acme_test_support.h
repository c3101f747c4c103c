// Test helpers for the ACME client: scratch directories, a self-signed TLS
// certificate, free loopback ports, a pebble ACME server started on loopback,
// a TLS client handshake and a plain HTTP request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nq::acme::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A self-signed P-256 certificate for "localhost" and 127.0.0.1, written as
// PEM to `cert_file` and `key_file`.
void WriteSelfSignedLocalhost(const std::string& cert_file, const std::string& key_file);

// `n` distinct loopback ports that were free a moment ago.
std::vector<uint16_t> FreePorts(int n);

// A pebble server on 127.0.0.1 with validation sleeps off. Its challenge
// ports are the ones our listeners bind in the tests.
class Pebble {
 public:
  Pebble();
  ~Pebble();
  bool running() const { return pid_ > 0 && ready_; }
  std::string DirectoryUrl() const;
  const std::string& ca_file() const { return ca_file_; }  // trust for its HTTPS
  uint16_t http_port() const { return http_port_; }       // where it validates HTTP-01
  uint16_t tls_port() const { return tls_port_; }         // where it validates TLS-ALPN-01
  // The root of the chains it issues (PEM), from its management interface.
  std::string IssuingRootPem() const;
  std::string Log() const;

 private:
  ScratchDir dir_;
  std::string ca_file_;
  pid_t pid_ = -1;
  bool ready_ = false;
  uint16_t acme_port_ = 0, mgmt_port_ = 0, http_port_ = 0, tls_port_ = 0;
};

struct Handshake {
  bool ok = false;
  std::string error;
  std::string alpn;                    // the protocol the server selected
  std::string leaf_der;                // the server's certificate
  std::vector<std::string> chain_der;  // what the server sent after the leaf
  std::string http_answer;             // for an HTTP request sent after the handshake
};

// Connects to 127.0.0.1:port, sending `sni` (none when empty) and offering
// `alpn`; with `http_path` set, sends a GET for it and reads the answer.
Handshake TlsHandshake(uint16_t port, const std::string& sni, const std::vector<std::string>& alpn,
                       const std::string& http_path = {});

struct PlainAnswer {
  long status = 0;
  std::string body;
  std::string location;
};
// A plain HTTP request to 127.0.0.1:port with the given Host header.
PlainAnswer PlainRequest(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& host);

// Polls `ready` until it holds or `limit` passes.
template <class F>
bool Eventually(F ready, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    struct timespec ts{0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return ready();
}

}  // namespace nq::acme::testing
