// The one client of the broker. Every request this installation sends to the
// broker goes through it: the base address, the signature in the
// installation's name over exactly the bytes sent (brokerauth), the
// time-out, and the texts of a failure to sign or to send, which stay each
// caller's own (BrokerCall).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "federation/brokerauth.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nq::federation {

// Marks a request that failed before it was sent because it could not be
// signed (tested with Error::Is; the text is the call's sign_text and the cause).
const Error& ErrBrokerSigning();

// One request: `path` follows the base address (a query included).
struct BrokerCall {
  std::string method = "GET";
  std::string path;
  // Sent, and signed, exactly as given; with Content-Type "application/json"
  // when not empty.
  std::string body;
  // Sent before the Content-Type and the signature headers.
  net::HeaderList headers;
  // The client's default when unset; zero for none (the context bounds it).
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<size_t> max_response_bytes;
  std::function<bool(int status, std::string_view chunk)> on_body;

  // The caller's texts. Set, build_text checks the URL before signing and
  // prefixes its failure (an empty text returns it unchanged); a failure to
  // sign reads sign_text and the cause; a failure to send reads send_text and
  // the cause (empty: the cause unchanged).
  std::optional<std::string> build_text;
  std::string sign_text = "broker auth: ";
  std::string send_text;
};

// A GET of `path` with the defaults.
inline BrokerCall BrokerGet(std::string path) {
  BrokerCall call;
  call.path = std::move(path);
  return call;
}

class BrokerClient {
 public:
  // `signer` may be empty for a client that only sends unsigned requests.
  BrokerClient(std::string base, brokerauth::Auth signer, const net::HttpClient& http,
               std::chrono::milliseconds timeout);

  const std::string& base() const { return base_; }

  // A request signed in the signer's name.
  Result<net::Response> Signed(const Context& ctx, BrokerCall call) const;
  // A request without a signature (the broker's public lookups).
  Result<net::Response> Unsigned(const Context& ctx, BrokerCall call) const;

 private:
  net::Request Build(BrokerCall& call) const;
  Result<net::Response> Send(const Context& ctx, const net::Request& r, const BrokerCall& call) const;

  std::string base_;
  brokerauth::Auth signer_;
  const net::HttpClient& http_;
  std::chrono::milliseconds timeout_;
};

}  // namespace nq::federation
