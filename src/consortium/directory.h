// The broker's directory of public consortia: fetching it (through a cache
// kept for the process), publishing a consortium's row and withdrawing it.
// Every call is a signed broker request of this installation, sent through
// the process's HTTP client. One is made at start-up, once the identity is
// set, and handed out as `Services::directory`.
#pragma once

#include "core/federation.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "core/time.h"
#include "federation/broker_client.h"
#include "federation/brokerauth.h"

#include <functional>
#include <optional>
#include <vector>

namespace nq::federation {
class InstanceIdentity;
}

namespace nq::consortium {

class BrokerDirectory final : public federation::DirectoryPublisher {
 public:
  // The signer of the requests; asked for each request, since a key rotation
  // replaces it.
  using Signer = std::function<brokerauth::Auth()>;
  using Clock = std::function<Time()>;
  static constexpr int64_t kCacheNs = int64_t{60} * 1000000000;

  BrokerDirectory(const net::HttpClient& http, Signer signer, Clock now = Time::Now);
  // Signs with the installation's identity.
  BrokerDirectory(const net::HttpClient& http, const federation::InstanceIdentity& identity);

  Error Publish(const Context& ctx, std::string_view broker, const Entry& entry) const override;
  Error Unpublish(const Context& ctx, std::string_view broker, const Uuid& consortium) const override;
  Fetched Fetch(const Context& ctx, std::string_view broker) const override;
  void InvalidateCache() const override;

 private:
  // One broker call: null rows for an answer of JSON null.
  Result<std::optional<std::vector<Row>>> Ask(const Context& ctx, const std::string& broker) const;

  const net::HttpClient& http_;
  Signer signer_;
  Clock now_;
  mutable Mutex mu_;
  mutable std::optional<std::vector<Row>> cached_ GUARDED_BY(mu_);
  mutable Time last_attempt_ GUARDED_BY(mu_);
  mutable Error last_error_ GUARDED_BY(mu_);
};

// A signed request to the broker in this installation's name through the
// broker client: `method` on the broker URL followed by `path`, with `body`
// (JSON when not empty). A failure to sign Is federation::ErrBrokerSigning.
Result<net::Response> BrokerCall(const Context& ctx, const net::HttpClient& http, const brokerauth::Auth& auth,
                                 const std::string& method, const std::string& broker, const std::string& path,
                                 const std::string& body, std::chrono::milliseconds timeout);

}  // namespace nq::consortium
