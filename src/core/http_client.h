// The one outbound HTTP client of the program, over libcurl. Every call to an
// outside service goes through it: the ACME transport, error reporting, and
// later OAuth, mail, payments, feeds, the broker and model providers.
//
// - Timeouts: each request has an overall time limit (the client's default or
//   its own) and a connect limit.
// - Cancellation: a request ends as soon as its context does, with the
//   context's error.
// - TLS: the peer and its host name are verified against the system's trust
//   store, plus an optional extra CA bundle (a private or test CA), unless one
//   request asks not to (Request::insecure_skip_verify).
// - Proxy: an explicit proxy, or curl's usual proxy environment variables.
// - Size: a response body above the cap fails the request instead of growing
//   (or, when the request asks, is cut at the cap).
// - Addresses: an optional guard sees every address the client is about to
//   connect to (after name resolution, so a name cannot be swapped behind its
//   back) and may refuse it, for callers that must not reach private networks.
// - Headers: only the ones the request gives, plus Host and Content-Length and
//   the client's User-Agent when set; curl adds no Accept, Content-Type or
//   Expect of its own. Redirects are not followed unless the request asks.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq {
class Spool;
}

namespace nq::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Decides whether the client may connect to `ip` (the text form of the
// resolved address) for `host`; an error refuses the connection.
using AddressGuard = std::function<Error(std::string_view host, std::string_view ip)>;

struct Response;

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;
  HeaderList headers;  // a header with an empty value is sent empty
  std::string body;
  // The body read from this spool instead of `body`, as curl asks for it (a
  // large PUT is never copied); it must outlive the call.
  const Spool* body_spool = nullptr;
  // Signs the request with AWS Signature Version 4: "aws:amz:<region>:<service>"
  // (curl's CURLOPT_AWS_SIGV4), with the access key and secret; empty: unsigned.
  std::string aws_sigv4;
  std::string aws_access_key;
  std::string aws_secret_key;
  // Overrides of the client's defaults for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<size_t> max_response_bytes;
  bool follow_redirects = false;  // at most 5, same protocols
  // A body above the cap is cut there and answered as read, not an error.
  bool cut_at_cap = false;
  // Streams the body instead of keeping it: each chunk as it arrives, with the
  // answer's status; false ends the transfer (then Do answers the error
  // "stream ended by reader"). A time-out of zero means none.
  std::function<bool(int status, std::string_view chunk)> on_body;
  // Called once the head of the final answer is in (not an interim 1xx one,
  // nor a redirect that is being followed), with its status and headers and
  // before any of its body: a failure after it is one of reading the body.
  std::function<void(const Response& head)> on_head;
  // Replaces the client's address guard for this request (core/address_guard.h).
  AddressGuard address_guard;
  // This request alone does not verify the peer's certificate or host name
  // (a scanner with a certificate of its own making); the address guard
  // still applies.
  bool insecure_skip_verify = false;
};

struct Response {
  int status = 0;
  std::string status_line;  // the final status line's code and reason, "401 Unauthorized"
  HeaderList headers;  // as received, in order (of the final response)
  std::string body;

  // The first value of a header, by name in any letter case; empty when absent.
  std::string Header(std::string_view name) const;
  // The targets of Link headers with the given rel ("up", "index", ...).
  std::vector<std::string> Links(std::string_view rel) const;
  // The body as JSON; an error names the status when it does not parse.
  Result<nlohmann::json> Json() const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  size_t max_response_bytes = size_t{16} << 20;
  // Trust anchors added beside the system's (a PEM bundle); empty: none.
  std::string extra_ca_file;
  // "http://host:port" and the like; empty: curl's proxy environment.
  std::string proxy;
  // No proxy at all, whatever the environment says (the address guard then
  // judges the real peer, not a proxy).
  bool no_proxy = false;
  bool http1_only = false;  // HTTP/1.1, never HTTP/2
  std::string user_agent;           // empty: no User-Agent header
  std::string protocols = "http,https";
  AddressGuard address_guard;       // none: every address is allowed
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions o = {});

  // Sends the request and reads the whole answer. A failure to connect, a
  // time-out, the size cap, a refused address or the end of `ctx` is an
  // error; any HTTP status is an answer.
  Result<Response> Do(const Context& ctx, const Request& r) const;

  Result<Response> Get(const Context& ctx, const std::string& url, HeaderList headers = {}) const;
  // POSTs `body` as application/json.
  Result<Response> PostJSON(const Context& ctx, const std::string& url, const nlohmann::json& body,
                            HeaderList headers = {}) const;

  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

}  // namespace nq::net
