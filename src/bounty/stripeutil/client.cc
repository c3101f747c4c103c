/*
 * Talks to the Stripe REST API over HTTP and checks the webhooks Stripe sends back. The public
 * request methods check the configuration and their arguments, build a form or path, and go
 * through Call, which adds the headers and sorts the outcome into a parsed answer or an error. A
 * non-2xx answer becomes an ApiError, while a transport failure or an unreadable success becomes
 * kUnavailable. VerifyWebhook sends nothing: it works on the received body, the signature header
 * and the caller's clock. The client's members are set in the constructor, and the methods here
 * are const.
 */
#include "bounty/stripeutil/stripeutil.h"

#include "core/form.h"
#include "core/http_client.h"
#include "core/json_read.h"

#include "core/strings.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <vector>
#include <cstdlib>

namespace nq::stripeutil {
namespace {

// One MiB, 1048576 bytes, passed with each request as the limit on the answer's size.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// The provider's error object of a non-2xx answer, or a plain description
// when the answer is not one.
Error ApiErrorOf(const net::Response& r) {
  // The three fields are read as far as they can be: a missing or mistyped one is no error of its
  // own, since ApiError::Message has a fallback for empty text.
  std::string type, code, message;
  auto obj = jsonread::Object(r.body);
  if (obj.ok()) {
    if (auto it = obj->find("error"); it != obj->end() && it->is_object()) {
      (void)jsonread::String(*it, "type", &type);
      (void)jsonread::String(*it, "code", &code);
      (void)jsonread::String(*it, "message", &message);
    }
  }
  return Error(std::make_shared<ApiError>(r.status, std::move(type), std::move(code), std::move(message),
                                          r.Header("Request-Id")));
}

}  // namespace

std::string BaseURL(std::string_view given) {
  return given.empty() ? std::string(kDefaultBaseURL) : std::string(given);
}

const Error& ErrNotConfigured() {
  static const Error e = NewError("stripe: not configured");
  return e;
}

ApiError::ApiError(int status, std::string type, std::string code, std::string message, std::string request_id)
    : status_(status),
      type_(std::move(type)),
      code_(std::move(code)),
      message_(std::move(message)),
      request_id_(std::move(request_id)) {}

// Falls back from the provider's text to the error type and then to the bare status. A 502 with an
// HTML body, for example, reads "unexpected answer with status 502".
std::string ApiError::Message() const {
  if (!message_.empty()) return message_;
  if (!type_.empty()) return fmt::format("{} (status {})", type_, status_);
  return fmt::format("unexpected answer with status {}", status_);
}

// Rate limiting and server errors count as passing conditions; other statuses, such as 400 or 402,
// count as internal because the same request would be expected to fail again.
ErrorKind ApiError::Kind() const {
  return status_ == 429 || status_ >= 500 ? ErrorKind::kUnavailable : ErrorKind::kInternal;
}

// Keeps the raw text beside the parsed object because GetAccount hands the body on unchanged.
struct Client::Answer {
  nlohmann::json obj;
  std::string body;
};

// The HTTP client is held by pointer and not owned, so it must outlive this object. Trailing
// slashes are cut from the base URL because the paths begin with one.
Client::Client(const net::HttpClient& http, Keys keys, std::string base_url, std::chrono::milliseconds timeout)
    : http_(&http), keys_(std::move(keys)), base_url_(std::move(base_url)), timeout_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// The single way out to the provider. An empty idempotency key sends no such header, and `form` is
// used for POST and ignored for other methods.
Result<Client::Answer> Client::Call(const Context& ctx, std::string method, const std::string& path,
                                    std::string form, std::string_view idempotency_key) const {
  net::Request r;
  r.method = std::move(method);
  r.url = base_url_ + path;
  // Naming the API version in the request keeps the shape of the answers independent of the
  // default version set on the Stripe account.
  r.headers = {{"Authorization", "Bearer " + keys_.secret_key},
               {"Stripe-Version", std::string(kApiVersion)},
               {"Accept", "application/json"}};
  if (r.method == "POST") {
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = std::move(form);
  }
  if (!idempotency_key.empty()) r.headers.emplace_back("Idempotency-Key", std::string(idempotency_key));
  r.timeout = timeout_;
  r.max_response_bytes = kMaxAnswerBytes;
  auto resp = http_->Do(ctx, r);
  // No answer does not mean that nothing happened: the provider may have carried out the request
  // before the connection failed. A caller that repeats a POST needs the same idempotency key.
  if (!resp.ok()) return WithKind(ErrorKind::kUnavailable, resp.error());
  if (resp->status < 200 || resp->status > 299) return ApiErrorOf(*resp);
  auto obj = jsonread::Object(resp->body);
  // The provider reported success here, so an unreadable body leaves the result unknown and must
  // not be taken for a refusal.
  if (!obj.ok()) return WithKind(ErrorKind::kUnavailable, Wrap(obj.error(), "read answer: "));
  return Answer{std::move(obj).value(), std::move(resp->body)};
}

// The caller chooses the idempotency key; with the same key a repeated request gets the first
// account back instead of creating another. An empty email is left out of the form, not sent as a
// blank value.
Result<std::string> Client::CreateExpressAccount(const Context& ctx, std::string_view email,
                                                 std::string_view idempotency_key) const {
  if (!IsConfigured()) return ErrNotConfigured();
  url::FormFields form = {{"type", "express"}};
  if (!email.empty()) form.emplace_back("email", std::string(email));
  form.emplace_back("capabilities[transfers][requested]", "true");
  auto a = Call(ctx, "POST", "/v1/accounts", url::EncodeForm(form), idempotency_key);
  if (!a.ok()) return Wrap(a.error(), "create express account: ");
  std::string id;
  if (Error e = jsonread::String(a->obj, "id", &id)) return Wrap(e, "create express account: ");
  if (id.empty()) return NewError(ErrorKind::kUnavailable, "create express account: answer without an account id");
  return id;
}

Result<std::string> Client::CreateExpressAccountLink(const Context& ctx, std::string_view account_id,
                                                     std::string_view return_url,
                                                     std::string_view refresh_url) const {
  if (!IsConfigured()) return ErrNotConfigured();
  if (account_id.empty()) return NewError(ErrorKind::kInvalidInput, "create account link: account id required");
  std::string form = url::EncodeForm({{"account", std::string(account_id)},
                                      {"type", "account_onboarding"},
                                      {"return_url", std::string(return_url)},
                                      {"refresh_url", std::string(refresh_url)}});
  // Sent without an idempotency key, so a repeated call asks for a new link instead of replaying
  // an earlier one.
  auto a = Call(ctx, "POST", "/v1/account_links", std::move(form), {});
  if (!a.ok()) return Wrap(a.error(), "create account link: ");
  std::string link;
  if (Error e = jsonread::String(a->obj, "url", &link)) return Wrap(e, "create account link: ");
  if (link.empty()) return NewError(ErrorKind::kUnavailable, "create account link: answer without a url");
  return link;
}

Result<Account> Client::GetAccount(const Context& ctx, std::string_view account_id) const {
  if (!IsConfigured()) return ErrNotConfigured();
  if (account_id.empty()) return NewError(ErrorKind::kInvalidInput, "get account: account id required");
  // Escaping keeps the id within one path segment, so a slash or question mark in it cannot change
  // which resource is asked for.
  auto a = Call(ctx, "GET", "/v1/accounts/" + url::PathEscape(account_id), {}, {});
  if (!a.ok()) return Wrap(a.error(), "get account: ");
  Account acc;
  // The first element spells out std::pair so that the type of the braced list can be deduced; the
  // shorter elements after it convert to that type.
  for (auto [key, field] : {std::pair{"id", &acc.id}, {"type", &acc.type}, {"email", &acc.email}}) {
    if (Error e = jsonread::String(a->obj, key, field)) return Wrap(e, "get account: ");
  }
  for (auto [key, field] : {std::pair{"charges_enabled", &acc.charges_enabled},
                            {"payouts_enabled", &acc.payouts_enabled},
                            {"details_submitted", &acc.details_submitted}}) {
    if (Error e = jsonread::Bool(a->obj, key, field)) return Wrap(e, "get account: ");
  }
  acc.json = std::move(a->body);
  return acc;
}

// The price is described inline from the package instead of referring to a price stored at the
// provider; usd_cents is in cents, so 2500 charges 25.00 dollars. The package id, NQX amount and
// tenant travel as metadata, which Stripe returns on the session object, so a webhook about the
// session can be tied back to the purchase.
Result<Client::Session> Client::CreateCheckoutSession(const Context& ctx, const CreditPackage& pkg,
                                                      std::string_view success_url, std::string_view cancel_url,
                                                      std::string_view customer_email,
                                                      std::string_view tenant_id) const {
  if (!IsConfigured()) return ErrNotConfigured();
  url::FormFields form = {{"mode", "payment"},
                          {"success_url", std::string(success_url)},
                          {"cancel_url", std::string(cancel_url)}};
  if (!customer_email.empty()) form.emplace_back("customer_email", std::string(customer_email));
  form.emplace_back("line_items[0][quantity]", "1");
  form.emplace_back("line_items[0][price_data][currency]", "usd");
  form.emplace_back("line_items[0][price_data][unit_amount]", std::to_string(pkg.usd_cents));
  form.emplace_back("line_items[0][price_data][product_data][name]", pkg.label);
  form.emplace_back("metadata[nqx_package_id]", pkg.id);
  form.emplace_back("metadata[nqx_amount]", std::to_string(pkg.nqx_amount));
  form.emplace_back("metadata[tenant_id]", std::string(tenant_id));
  auto a = Call(ctx, "POST", "/v1/checkout/sessions", url::EncodeForm(form), {});
  if (!a.ok()) return Wrap(a.error(), "create checkout session: ");
  Session out;
  for (auto [key, field] : {std::pair{"id", &out.id}, {"url", &out.url}}) {
    if (Error e = jsonread::String(a->obj, key, field)) return Wrap(e, "create checkout session: ");
  }
  if (out.id.empty()) return NewError(ErrorKind::kUnavailable, "create checkout session: answer without a session id");
  return out;
}

// Derives its idempotency key from the bounty alone, in the form described for payout::KeyOf, and
// the two must stay equal. Calling again for the same bounty replays the first answer instead of
// moving money twice. Stripe rejects a reused key with different parameters, so a repeat must pass
// the same destination, amount and submission.
Result<std::string> Client::CreateAnalystPayout(const Context& ctx, std::string_view destination, int64_t usd_cents,
                                                std::string_view bounty_id, std::string_view submission_id) const {
  if (!IsConfigured()) return ErrNotConfigured();
  if (destination.empty()) return NewError(ErrorKind::kInvalidInput, "destination account required");
  if (usd_cents <= 0) return Errorf(ErrorKind::kInvalidInput, "payout amount must be positive, got {}", usd_cents);
  std::string form = url::EncodeForm({{"amount", std::to_string(usd_cents)},
                                      {"currency", "usd"},
                                      {"destination", std::string(destination)},
                                      {"metadata[bounty_id]", std::string(bounty_id)},
                                      {"metadata[submission_id]", std::string(submission_id)}});
  auto a = Call(ctx, "POST", "/v1/transfers", std::move(form), "bounty-payout-" + std::string(bounty_id));
  if (!a.ok()) return Wrap(a.error(), "create transfer: ");
  std::string id;
  if (Error e = jsonread::String(a->obj, "id", &id)) return Wrap(e, "create transfer: ");
  // A success without an id is kUnavailable, because the transfer may well exist.
  if (id.empty()) return NewError(ErrorKind::kUnavailable, "create transfer: answer without a transfer id");
  return id;
}

namespace {

// Gives rejected webhooks one kind and one prefix. A missing secret is reported differently, as
// kUnavailable, because the fault then lies in the configuration and not in the request.
Error VerifyFail(std::string_view cause) {
  return NewError(ErrorKind::kUnauthenticated, "verify webhook: " + std::string(cause));
}

// Accepts both letter cases: 'a' and '7' give 10 × 16 + 7 = 167. `out` is left untouched when
// either character is no hex digit.
bool HexByte(char hi, char lo, unsigned char* out) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int h = nib(hi), l = nib(lo);
  if (h < 0 || l < 0) return false;
  *out = static_cast<unsigned char>(h * 16 + l);
  return true;
}

}  // namespace

// `body` must be the exact bytes received, since the signature covers them; parsing and printing
// the JSON again would break the match. The header is split first, then the signature is checked,
// then the time, and the body is parsed last.
Result<Event> Client::VerifyWebhook(std::string_view body, std::string_view signature, int64_t now_unix) const {
  if (keys_.webhook_secret.empty()) return NewError(ErrorKind::kUnavailable, "webhook secret not configured");
  if (signature.empty()) return VerifyFail("missing signature header");
  std::string_view stamp;
  std::vector<std::string_view> given;
  // Splits at commas: "t=100, v1=aa, v0=bb" gives the stamp "100" and one candidate "aa"; other
  // keys are ignored. The loop ends because the last part moves `at` to one past the size.
  for (size_t at = 0; at <= signature.size();) {
    size_t comma = signature.find(',', at);
    if (comma == std::string_view::npos) comma = signature.size();
    std::string_view part = strings::Trim(signature.substr(at, comma - at));
    at = comma + 1;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = part.substr(0, eq), v = part.substr(eq + 1);
    // Several v1 entries are collected because Stripe signs with more than one secret while a
    // secret is being rolled; a single match is enough.
    if (k == "t") stamp = v;
    else if (k == "v1") given.push_back(v);
  }
  int64_t t = 0;
  // The number has to use up the whole text, so "100x" is refused instead of being read as 100.
  if (stamp.empty() || std::from_chars(stamp.data(), stamp.data() + stamp.size(), t).ptr != stamp.data() + stamp.size()) {
    return VerifyFail("malformed signature header");
  }
  if (given.empty()) return VerifyFail("no v1 signature in header");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // Uses the stamp as it was received, not the parsed number, because a reprinted value could
  // differ, for instance by a leading zero.
  std::string signed_text = std::string(stamp) + "." + std::string(body);
  if (!HMAC(EVP_sha256(), keys_.webhook_secret.data(), static_cast<int>(keys_.webhook_secret.size()),
            reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &mac_len)) {
    return VerifyFail("signature computation failed");
  }
  bool match = false;
  for (std::string_view hex : given) {
    // An SHA-256 code has 32 bytes, so a candidate needs 64 hex digits. The check also keeps the
    // loop below within `hex` and `bytes`.
    if (hex.size() != size_t{mac_len} * 2) continue;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    bool ok = true;
    for (size_t i = 0; i < mac_len && ok; ++i) ok = HexByte(hex[2 * i], hex[2 * i + 1], &bytes[i]);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the duration does not tell
    // how much of a guess was right.
    if (ok && CRYPTO_memcmp(bytes, mac, mac_len) == 0) match = true;
  }
  if (!match) return VerifyFail("no signatures found matching the expected signature for payload");
  // Judged after the signature, so the stamp is known to be the signed one. The window is
  // inclusive: a stamp exactly kWebhookToleranceSeconds away passes on either side.
  if (t < now_unix - kWebhookToleranceSeconds) return VerifyFail("timestamp too old");
  if (t > now_unix + kWebhookToleranceSeconds) return VerifyFail("timestamp too far in the future");
  auto obj = jsonread::Object(body);
  if (!obj.ok()) return VerifyFail("body is no event: " + obj.error().Message());
  Event ev;
  for (auto [key, field] : {std::pair{"id", &ev.id}, {"type", &ev.type}, {"api_version", &ev.api_version}}) {
    // A missing or non-string field stays as it was in the new Event; of the three, the type alone
    // is required.
    if (auto it = obj->find(key); it != obj->end() && it->is_string()) *field = it->get<std::string>();
  }
  if (ev.type.empty()) return VerifyFail("body is no event: no type");
  if (auto d = obj->find("data"); d != obj->end() && d->is_object()) {
    // The object is printed again from the parsed JSON, so spacing and key order may differ from
    // the body. Without it ev.object keeps its initial value and the event is still returned.
    if (auto o = d->find("object"); o != d->end()) ev.object = o->dump();
  }
  return ev;
}

}  // namespace nq::stripeutil
