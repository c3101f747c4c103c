// The guarded fetcher: the one way plug-ins reach outside services. It allows
// GET, POST and HEAD over http and https only, follows redirects itself (at
// most 10, each hop checked again), bounds time and answer size, and puts the
// tenant's secret and endpoint in place of "$SECRET" and "$ENDPOINT" so that
// plug-in code never holds them. Every connection goes through the address
// guard it is given (after name resolution, on every hop), and no proxy is
// used, so the guard judges the real peer; a refused address fails the fetch
// with "ssrf guard: refusing to connect to <address>" (the guard's reason is
// logged, not shown to the plug-in). Error texts never hold the secret: it
// reads "$SECRET" there.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nq::plugin {

struct MultipartBody {
  std::map<std::string, std::string> fields;  // values may hold the placeholders
  std::string file_field;                     // empty: no file part
  std::string filename;                       // empty: "sample.bin"
  std::string file_bytes;
};

struct HTTPRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;  // sent as written (no placeholders replaced)
  const MultipartBody* multipart = nullptr;
};

struct HTTPResponse {
  int status = 0;
  std::string body;  // cut at the body limit
};

class HTTPFetcher {
 public:
  virtual ~HTTPFetcher() = default;
  virtual Result<HTTPResponse> Fetch(const HTTPRequest& r) const = 0;
};

struct FetcherOptions {
  std::string secret;
  std::string endpoint;                    // trailing "/" removed
  std::chrono::milliseconds timeout{0};    // zero or less: 15 s
  int64_t max_body_bytes = 0;              // zero or less: 5 MiB
  std::vector<std::string> allow_hosts;    // empty: any host name
  // Judges every address before a connection; none admits every address
  // (only for tests of the fetcher itself: every caller passes one).
  net::AddressGuard address_guard;
  // Trust anchors beside the system's (tests).
  std::string extra_ca_file;
  // Ends a fetch in progress (the server's shutdown); the fetcher's own
  // limits bound it otherwise.
  Context stop = Context::Background();
};

class GuardedFetcher : public HTTPFetcher {
 public:
  explicit GuardedFetcher(FetcherOptions o);
  Result<HTTPResponse> Fetch(const HTTPRequest& r) const override;

  // "$ENDPOINT" then "$SECRET" replaced where they are set.
  std::string Inject(std::string text) const;
  // Every occurrence of the secret in `text` written "$SECRET".
  std::string Mask(std::string text) const;

 private:
  FetcherOptions opts_;
  std::unique_ptr<net::HttpClient> client_;
};

// Whether the host of `url` is `entry` or a name below it for some entry.
bool HostAllowed(const std::string& url, const std::vector<std::string>& allow);

}  // namespace nq::plugin
