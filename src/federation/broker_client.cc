/*
 * Turns a BrokerCall into an HTTP request and sends it, signed or unsigned. Both ways build the
 * request first and share the same send step; the signed one applies the signature in between,
 * when method, URL and body are final.
 */
#include "federation/broker_client.h"

namespace nq::federation {

const Error& ErrBrokerSigning() {
  static const Error e = NewError("broker request not signed");
  return e;
}

BrokerClient::BrokerClient(std::string base, brokerauth::Auth signer, const net::HttpClient& http,
                           std::chrono::milliseconds timeout)
    : base_(std::move(base)), signer_(std::move(signer)), http_(http), timeout_(timeout) {}

// Moves method, headers, body and on_body out of the call. Afterwards the callers read only its
// texts.
net::Request BrokerClient::Build(BrokerCall& call) const {
  net::Request r;
  r.method = std::move(call.method);
  r.url = base_ + call.path;
  r.headers = std::move(call.headers);
  r.body = std::move(call.body);
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.timeout = call.timeout.value_or(timeout_);
  r.max_response_bytes = call.max_response_bytes;
  r.on_body = std::move(call.on_body);
  return r;
}

Result<net::Response> BrokerClient::Send(const Context& ctx, const net::Request& r, const BrokerCall& call) const {
  auto resp = http_.Do(ctx, r);
  if (!resp.ok() && !call.send_text.empty()) return Wrap(resp.error(), call.send_text);
  return resp;
}

Result<net::Response> BrokerClient::Signed(const Context& ctx, BrokerCall call) const {
  net::Request r = Build(call);
  if (call.build_text) {
    // Signing would refuse a bad URL as well, but under sign_text and the signing marker. Checking
    // first lets the failure carry the caller's build_text instead.
    if (auto path = brokerauth::RequestPath(r.url); !path.ok()) {
      return call.build_text->empty() ? path.error() : Wrap(path.error(), *call.build_text);
    }
  }
  if (Error e = signer_.Apply(r, r.body)) {
    // Wraps the marker, so the cause of the failure survives only as text.
    return WrapWithText(ErrBrokerSigning(), call.sign_text + e.Message());
  }
  return Send(ctx, r, call);
}

Result<net::Response> BrokerClient::Unsigned(const Context& ctx, BrokerCall call) const {
  net::Request r = Build(call);
  return Send(ctx, r, call);
}

}  // namespace nq::federation
