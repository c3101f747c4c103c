// The certificate manager of the ACME listener: admits only the configured
// hosts, keeps their certificates in memory and in the on-disk cache, obtains
// missing ones and renews those close to expiry in a background task, and
// holds the answers of pending HTTP-01 and TLS-ALPN-01 challenges.
//
// Certificates are never obtained inside a TLS handshake: a handshake for a
// host whose certificate is not there yet fails at once and wakes the
// background task, so the listener's I/O threads never wait on the CA.
#pragma once

#include "core/mutex.h"
#include "acme/cert_cache.h"
#include "acme/certified_key.h"
#include "acme/tls_selector.h"
#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nq::acme {

class Client;

// The public certificate authority's production directory.
inline constexpr const char* kDefaultDirectoryUrl = "https://acme-v02.api.letsencrypt.org/directory";

struct ManagerOptions {
  std::vector<std::string> hosts;  // the only names certificates are obtained for
  std::string cache_dir = "./certs";
  std::string directory_url = kDefaultDirectoryUrl;
  // A PEM bundle trusted for the CA's HTTPS beside the system's (a test CA).
  std::string extra_ca_file;
  // Challenge types in order of preference; a failed one is retried with the next.
  std::vector<std::string> challenge_types = {"tls-alpn-01", "http-01"};
  // Renew when less than this is left.
  std::chrono::seconds renew_before = std::chrono::hours(24 * 30);
  // How often the background task looks at every certificate.
  std::chrono::milliseconds check_interval = std::chrono::hours(12);
  // First retry after a failed attempt; doubles up to check_interval.
  std::chrono::milliseconds retry_after_failure = std::chrono::minutes(1);
  // Upper bound for one issuance (order to download).
  std::chrono::milliseconds issue_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds poll_interval = std::chrono::seconds(1);
};

class Manager {
 public:
  // Checks the options (at least one host, every host a valid DNS name, a
  // directory URL over https) and loads the cached certificates.
  static Result<std::shared_ptr<Manager>> Create(ManagerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the background task that obtains and renews certificates.
  void Start();
  // Stops it, aborting an issuance in flight. Also done by the destructor.
  void Stop();

  // Obtains a new certificate for a configured host now, replacing the
  // current one in memory and in the cache.
  Error Obtain(const Context& ctx, const std::string& host);

  // The certificate source of the TLS listener: the TLS-ALPN-01 challenge
  // certificate for an "acme-tls/1" handshake, otherwise the host's
  // certificate. Unknown hosts and missing certificates are errors.
  Result<std::shared_ptr<const CertifiedKey>> GetCertificate(const ClientHello& hello);
  // The key authorization of a pending HTTP-01 challenge.
  std::optional<std::string> HttpChallenge(std::string_view token) const;

  // The certificate in memory, null when there is none.
  std::shared_ptr<const CertifiedKey> Current(const std::string& host) const;
  const std::vector<std::string>& hosts() const { return opts_.hosts; }

 private:
  explicit Manager(ManagerOptions opts);
  bool Admitted(const std::string& host) const;
  bool Due(const std::string& host, std::chrono::system_clock::time_point now) const;
  void Run();
  // One issuance attempt (under issue_mu_).
  Error Issue(const Context& ctx, const std::string& host) REQUIRES(issue_mu_);
  Error Authorize(const Context& ctx, Client& client, const std::string& authz_url, const std::string& host,
                  std::vector<std::string>& tried);
  void Install(const std::string& host, std::shared_ptr<const CertifiedKey> ck);

  ManagerOptions opts_;
  CertCache cache_;

  mutable nq::SharedMutex mu_;  // guards the three maps
  std::map<std::string, std::shared_ptr<const CertifiedKey>, std::less<>> certs_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const CertifiedKey>, std::less<>> alpn_challenges_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> http_challenges_ GUARDED_BY(mu_);

  nq::Mutex issue_mu_;  // one issuance at a time; guards client_
  std::unique_ptr<Client> client_ GUARDED_BY(issue_mu_);

  nq::Mutex run_mu_;  // guards the fields below
  std::condition_variable run_cv_;
  bool stopping_ GUARDED_BY(run_mu_) = false;
  bool wake_ GUARDED_BY(run_mu_) = false;
  std::function<void()> cancel_ GUARDED_BY(run_mu_);  // ends the context of the issuance in flight
  std::thread worker_;
};

}  // namespace nq::acme
