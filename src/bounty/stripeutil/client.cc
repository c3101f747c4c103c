#include "bounty/stripeutil/stripeutil.h"

#include "core/form.h"
#include "core/http_client.h"
#include "core/json_read.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace nq::stripeutil {
namespace {

constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// The provider's error object of a non-2xx answer, or a plain description
// when the answer is not one.
Error ApiErrorOf(const net::Response& r) {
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

std::string ApiError::Message() const {
  if (!message_.empty()) return message_;
  if (!type_.empty()) return fmt::format("{} (status {})", type_, status_);
  return fmt::format("unexpected answer with status {}", status_);
}

ErrorKind ApiError::Kind() const {
  return status_ == 429 || status_ >= 500 ? ErrorKind::kUnavailable : ErrorKind::kInternal;
}

struct Client::Answer {
  nlohmann::json obj;
  std::string body;
};

Client::Client(const net::HttpClient& http, Keys keys, std::string base_url, std::chrono::milliseconds timeout)
    : http_(&http), keys_(std::move(keys)), base_url_(std::move(base_url)), timeout_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<Client::Answer> Client::Call(const Context& ctx, std::string method, const std::string& path,
                                    std::string form, std::string_view idempotency_key) const {
  net::Request r;
  r.method = std::move(method);
  r.url = base_url_ + path;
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
  if (!resp.ok()) return WithKind(ErrorKind::kUnavailable, resp.error());
  if (resp->status < 200 || resp->status > 299) return ApiErrorOf(*resp);
  auto obj = jsonread::Object(resp->body);
  if (!obj.ok()) return WithKind(ErrorKind::kUnavailable, Wrap(obj.error(), "read answer: "));
  return Answer{std::move(obj).value(), std::move(resp->body)};
}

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
  auto a = Call(ctx, "GET", "/v1/accounts/" + url::PathEscape(account_id), {}, {});
  if (!a.ok()) return Wrap(a.error(), "get account: ");
  Account acc;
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

}  // namespace nq::stripeutil
