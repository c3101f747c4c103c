// The ACME listener of `serve`: TLS on the HTTPS port with certificates from
// the ACME manager, and plain HTTP on port 80 for HTTP-01 challenges and
// redirects to HTTPS.
#pragma once

#include "acme/manager.h"
#include "core/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::http {
class App;
}

namespace nq::acme {

struct ListenerOptions {
  // --tls-hosts as given; split at every "," (parts are not trimmed) into the
  // manager's hosts.
  std::string tls_hosts;
  // Cache directory, CA directory URL, extra CA bundle and renewal settings;
  // `hosts` is filled from tls_hosts.
  ManagerOptions manager;
  std::string bind_host;  // empty: every interface (IPv4 and IPv6)
  uint16_t https_port = 443;
  uint16_t http_port = 80;
};

// What stays alive while the server serves: the manager with its renewal task
// and the port-80 server. Destroying it stops both.
class Listener {
 public:
  ~Listener();
  Manager& manager() { return *manager_; }
  // The bound port of the plain-HTTP listener, 0 when it could not listen.
  uint16_t http_port() const { return http_port_; }

 private:
  friend Result<std::unique_ptr<Listener>> ListenACME(http::App& app, ListenerOptions opts);
  Listener() = default;
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<http::App> plain_;
  uint16_t http_port_ = 0;
};

std::vector<std::string> SplitHosts(std::string_view tls_hosts);

// Binds `app` on TLS at https_port with the permissive certificate callback
// over the manager (ALPN "http/1.1" and "acme-tls/1"), starts a plain server
// on http_port with HttpChallengeHandler (a failure there is logged and
// otherwise ignored), and starts obtaining and renewing certificates. An
// invalid host list or a failed TLS listen is an error; the caller then
// serves `app`.
Result<std::unique_ptr<Listener>> ListenACME(http::App& app, ListenerOptions opts);

}  // namespace nq::acme
