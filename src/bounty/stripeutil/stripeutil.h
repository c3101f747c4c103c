// The program's gateway to the payment provider's REST API: the Connect
// operations behind payout-account onboarding (an express account, its
// onboarding link, and the account's state).
//
// One Client per process, made at start-up from the payment keys of the
// platform configuration and shared read-only by every handler. Requests are
// form-encoded and authenticated with the secret key as a bearer credential;
// nothing is retried or logged here, and no key appears in an error text.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nq::net {
class HttpClient;
}

namespace nq::stripeutil {

inline constexpr std::string_view kDefaultBaseURL = "https://api.stripe.com";
// The API version every request asks for, so answers keep one shape.
inline constexpr std::string_view kApiVersion = "2024-06-20";

// The given base address (the test hook NQDB_STRIPE_BASE_URL), or the
// provider's address when it is empty.
std::string BaseURL(std::string_view given);

// The operator's payment settings (none is built in).
struct Keys {
  std::string secret_key;       // authenticates every request; empty: not configured
  std::string webhook_secret;   // signs the bodies posted to the payment webhook
  std::string publishable_key;  // handed to the front end only
};

// A connected account as the provider reports it.
struct Account {
  std::string id;
  std::string type;
  std::string email;
  bool charges_enabled = false;
  bool payouts_enabled = false;
  bool details_submitted = false;
  std::string json;  // the whole answer

  // Able to receive payouts: charges and payouts enabled, details submitted.
  bool ReadyForPayouts() const { return charges_enabled && payouts_enabled && details_submitted; }
};

// A credit package offered for sale.
struct CreditPackage {
  std::string id;
  int64_t nqx_amount = 0;  // NQX cents credited
  int64_t usd_cents = 0;   // price in US cents
  std::string label;       // the product name on the payment page
};

// A verified webhook event; `object` is the raw JSON of data.object.
struct Event {
  std::string id;
  std::string type;
  std::string api_version;
  std::string object;
};

// The tolerance on a webhook signature's timestamp, in both directions.
inline constexpr int64_t kWebhookToleranceSeconds = 300;

// "stripe: not configured": returned as this very value, never wrapped, by
// every operation when the secret key is empty (compare with Error::Is).
const Error& ErrNotConfigured();

// An error answer of the provider. The text is the provider's message; a
// rate limit or a failure on its side is of kind unavailable.
class ApiError : public ErrorBase {
 public:
  ApiError(int status, std::string type, std::string code, std::string message, std::string request_id);
  std::string Message() const override;
  ErrorKind Kind() const override;
  int status() const { return status_; }
  const std::string& type() const { return type_; }
  const std::string& code() const { return code_; }
  const std::string& request_id() const { return request_id_; }

 private:
  int status_;
  std::string type_, code_, message_, request_id_;
};

class Client {
 public:
  // `http` must outlive the Client; `timeout` bounds each request.
  Client(const net::HttpClient& http, Keys keys, std::string base_url = std::string(kDefaultBaseURL),
         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The secret key is set.
  bool IsConfigured() const { return !keys_.secret_key.empty(); }
  const std::string& PublishableKey() const { return keys_.publishable_key; }

  // A new express account with the transfers capability requested; `email`
  // is sent only when not empty. A non-empty `idempotency_key` makes a repeat
  // of the same call within the provider's window return the same account.
  // Errors read "create express account: <cause>".
  Result<std::string> CreateExpressAccount(const Context& ctx, std::string_view email,
                                           std::string_view idempotency_key = {}) const;

  // The onboarding link of `account_id`. Errors: "create account link: ...".
  Result<std::string> CreateExpressAccountLink(const Context& ctx, std::string_view account_id,
                                               std::string_view return_url, std::string_view refresh_url) const;

  // The account by id. Errors: "get account: ...".
  Result<Account> GetAccount(const Context& ctx, std::string_view account_id) const;

  struct Session {
    std::string id, url;
  };
  // A payment session for one package; the metadata carries the tenant and
  // the NQX cents to credit on completion. Errors: "create checkout session: ...".
  Result<Session> CreateCheckoutSession(const Context& ctx, const CreditPackage& pkg, std::string_view success_url,
                                        std::string_view cancel_url, std::string_view customer_email,
                                        std::string_view tenant_id) const;

  // A transfer of `usd_cents` to the connected account, under the idempotency
  // key "bounty-payout-<bounty id>" so that the provider makes at most one
  // transfer per bounty within its window. Errors: "create transfer: ...".
  Result<std::string> CreateAnalystPayout(const Context& ctx, std::string_view destination, int64_t usd_cents,
                                          std::string_view bounty_id, std::string_view submission_id) const;

  // The event of a signed webhook body, checked before anything reads it:
  // "t=<unix>,v1=<hex>[,v1=...]" with HMAC-SHA256 over "<t>.<body>" keyed by the
  // webhook secret, any v1 matching in constant time, the timestamp within the
  // tolerance of `now_unix`. Errors: "verify webhook: ...".
  Result<Event> VerifyWebhook(std::string_view body, std::string_view signature, int64_t now_unix) const;

 private:
  struct Answer;
  Result<Answer> Call(const Context& ctx, std::string method, const std::string& path, std::string form,
                      std::string_view idempotency_key) const;

  const net::HttpClient* http_;
  Keys keys_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

// IsConfigured and PublishableKey for a client that may be absent.
inline bool IsConfigured(const Client* c) { return c && c->IsConfigured(); }
inline std::string PublishableKey(const Client* c) { return c ? c->PublishableKey() : std::string(); }

}  // namespace nq::stripeutil
