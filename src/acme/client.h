// An RFC 8555 client: directory, nonces, account, orders, authorizations,
// challenges, finalization and certificate download. Every POST is a JWS
// (ES256) signed with the account key; a refused nonce is retried with a fresh
// one. Not thread-safe: one client per task.
#pragma once

#include "acme/ec_key.h"
#include "acme/https_client.h"
#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nq::acme {

// A problem document (RFC 7807) that the CA answered.
class ProblemError : public ErrorBase {
 public:
  ProblemError(int status, std::string type, std::string detail)
      : status_(status), type_(std::move(type)), detail_(std::move(detail)) {}
  std::string Message() const override;
  const char* TypeName() const override { return "*acme.Error"; }
  int Status() const { return status_; }
  const std::string& Type() const { return type_; }  // "urn:ietf:params:acme:error:..."
  const std::string& Detail() const { return detail_; }

 private:
  int status_;
  std::string type_;
  std::string detail_;
};

struct Challenge {
  std::string type;  // "http-01", "tls-alpn-01", ...
  std::string url;
  std::string token;
  std::string status;
  std::string error;  // the problem's detail, when the challenge failed
};

struct Authorization {
  std::string url;
  std::string status;  // pending, valid, invalid, deactivated, expired, revoked
  std::string identifier;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::string error;
};

struct ClientOptions {
  std::string directory_url;
  std::string extra_ca_file;  // added trust for the CA's HTTPS, empty for none
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds poll_interval{1000};  // when the CA sends no Retry-After
};

class Client {
 public:
  Client(ClientOptions opts, EcKey account_key);

  // Registers the account key, agreeing to the CA's terms of service; an
  // account that already exists for the key is reused. Sets AccountUrl().
  Error Register(const Context& ctx);
  const std::string& AccountUrl() const { return kid_; }

  Result<Order> NewOrder(const Context& ctx, const std::vector<std::string>& dns_names);
  Result<Order> GetOrder(const Context& ctx, const std::string& url);
  Result<Authorization> GetAuthorization(const Context& ctx, const std::string& url);
  // Tells the CA that the challenge is ready to be validated.
  Error Accept(const Context& ctx, const Challenge& ch);
  // Polls until the authorization leaves "pending": the final state, or an error.
  Result<Authorization> WaitAuthorization(const Context& ctx, const std::string& url);
  // Sends the CSR (DER) and polls until the order leaves "ready"/"processing".
  Result<Order> Finalize(const Context& ctx, const Order& order, const std::string& csr_der);
  // The certificate chain in PEM, leaf first.
  Result<std::string> FetchCertificate(const Context& ctx, const std::string& url);

  // token "." thumbprint(account key)
  std::string KeyAuthorization(const std::string& token) const;

 private:
  struct Directory {
    std::string new_nonce, new_account, new_order;
  };
  Error Discover(const Context& ctx);
  Result<std::string> Nonce(const Context& ctx);
  // A signed POST; `payload` nullopt is a POST-as-GET. Answers >= 400 become
  // ProblemError.
  Result<HttpsResponse> Post(const Context& ctx, const std::string& url, const std::optional<std::string>& payload,
                             std::string_view accept = {});
  Error Sleep(const Context& ctx, const HttpsResponse& res) const;

  ClientOptions opts_;
  EcKey key_;
  HttpsClient http_;
  std::optional<Directory> dir_;
  std::vector<std::string> nonces_;
  std::string kid_;
};

}  // namespace nq::acme
