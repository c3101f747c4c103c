#include "accounts/email/resend.h"

#include "core/http_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

namespace nq::email {

namespace {

// Answers of this API are small; the cap only guards memory.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
constexpr std::chrono::seconds kTimeout{20};
// How much of an answer that is not the API's JSON error goes into an error text.
constexpr size_t kMaxQuotedBody = 200;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// One path segment with everything but the unreserved characters escaped, so
// an id can never reach another path of the API.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The error for an answer outside 2xx: the API's own message when the body is
// its JSON error object, else the start of the body.
Error AnswerError(const net::Response& r) {
  std::string msg;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    auto m = j.find("message");
    if (m != j.end() && m->is_string()) msg = m->get<std::string>();
    auto n = j.find("name");
    if (n != j.end() && n->is_string() && !msg.empty()) msg = n->get<std::string>() + ": " + msg;
  }
  if (msg.empty()) msg = r.body.substr(0, kMaxQuotedBody);
  return Error(std::make_shared<ResendError>(r.status, std::move(msg)));
}

}  // namespace

std::string ResendError::Message() const {
  if (message_.empty()) return fmt::format("resend: status {}", status_);
  return fmt::format("resend: status {}: {}", status_, message_);
}

std::string ResendBaseURL(std::string_view given) {
  return given.empty() ? std::string(kDefaultResendBaseURL) : std::string(given);
}

ResendClient::ResendClient(const net::HttpClient& http, std::string api_key, std::string base_url)
    : http_(http), api_key_(std::move(api_key)), base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<nlohmann::json> ResendClient::Call(const Context& ctx, std::string method, std::string path,
                                          std::string body, std::string_view what) const {
  net::Request r;
  r.method = std::move(method);
  r.url = base_url_ + path;
  r.headers = {{"Authorization", "Bearer " + api_key_}, {"Accept", "application/json"}};
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.timeout = kTimeout;
  r.max_response_bytes = kMaxAnswerBytes;
  auto res = http_.Do(ctx, r);
  if (!res) return WrapWithText(res.error(), fmt::format("resend: {}: {}", what, res.error().Message()));
  if (res->status < 200 || res->status > 299) return AnswerError(*res);
  // A 2xx answer that is not JSON reads as null; callers decide what they need of it.
  return nlohmann::json::parse(res->body, nullptr, false);
}

Result<std::string> ResendClient::Send(const Context& ctx, const ResendEmail& e) const {
  nlohmann::json body = {{"from", e.from}, {"to", e.to}, {"subject", e.subject}, {"html", e.html}};
  if (e.reply_to) body["reply_to"] = *e.reply_to;
  auto j = Call(ctx, "POST", "/emails", body.dump(), "send");
  if (!j) return j.error();
  if (j->is_object()) {
    auto id = j->find("id");
    if (id != j->end() && id->is_string()) return id->get<std::string>();
  }
  return std::string();
}

Result<std::string> ResendClient::LastEvent(const Context& ctx, const std::string& id) const {
  if (id.empty()) return NewError("resend: email id is required");
  auto j = Call(ctx, "GET", "/emails/" + EscapeSegment(id), "", "get email");
  if (!j) return j.error();
  if (!j->is_object()) return NewError("resend: get email: answer is not a JSON object");
  auto ev = j->find("last_event");
  if (ev == j->end() || ev->is_null()) return std::string();
  if (!ev->is_string()) return NewError("resend: get email: last_event is not a string");
  return ev->get<std::string>();
}

}  // namespace nq::email
