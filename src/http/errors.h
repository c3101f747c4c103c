// The error contract of handlers: a handler returns its failure as an Error and
// the application's error handler answers it, in one place.
//
//   return http::Fail(403, "org admin role required");            // exact status
//   return http::Fail(500, "failed to list keys", cause);         // cause kept for the log
//   return http::Fail(429, "too many requests").With("source", "login").Header("Retry-After", "60");
//   return http::ServerFail("failed to load keys", cause);        // 503 when cause is unavailable, else 500
//   return err;                                                   // status from its kind
//
// A Fail is answered as {"error": text, extra keys...} with its headers; any
// other error by the status of its HttpError or of its kind (KindStatus) and its
// text. Kinds decide statuses; texts never do.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <variant>
#include <vector>

namespace nq::http {

class Ctx;

// 404 not found, 400 invalid input, 401, 403, 409, 422 unprocessable, 429,
// 503 unavailable, 500 internal (and no kind).
int KindStatus(ErrorKind kind);
// The kind a status stands for (internal for an unknown 5xx, invalid input for an unknown 4xx).
ErrorKind StatusKind(int status);

// A failure with the text the client is shown, extra keys beside "error" and
// extra headers. Message() is the client's text; the cause stays reachable.
class FailError : public ErrorBase {
 public:
  using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::string>>;
  FailError(int status, std::string text, Error cause, std::vector<std::pair<std::string, Value>> keys,
            std::vector<std::pair<std::string, std::string>> headers)
      : status_(status), text_(std::move(text)), cause_(std::move(cause)), keys_(std::move(keys)),
        headers_(std::move(headers)) {}
  int Status() const { return status_; }
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  const char* TypeName() const override { return "*http.Error"; }
  ErrorKind Kind() const override { return StatusKind(status_); }
  const std::vector<std::pair<std::string, Value>>& Keys() const { return keys_; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

 private:
  int status_;
  std::string text_;
  Error cause_;
  std::vector<std::pair<std::string, Value>> keys_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Builds a FailError; converts to Error, so a handler returns it directly.
class Fail {
 public:
  Fail(int status, std::string text, Error cause = Error())
      : status_(status), text_(std::move(text)), cause_(std::move(cause)) {}
  Fail(ErrorKind kind, std::string text, Error cause = Error())
      : Fail(KindStatus(kind), std::move(text), std::move(cause)) {}
  Fail& With(std::string key, std::string value) { return Add(std::move(key), std::move(value)); }
  Fail& With(std::string key, const char* value) { return Add(std::move(key), std::string(value)); }
  Fail& With(std::string key, std::int64_t value) { return Add(std::move(key), value); }
  Fail& With(std::string key, int value) { return Add(std::move(key), std::int64_t{value}); }
  Fail& With(std::string key, bool value) { return Add(std::move(key), value); }
  Fail& With(std::string key, std::vector<std::string> texts) { return Add(std::move(key), std::move(texts)); }
  Fail& Header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  operator Error() const;  // NOLINT: returned from handlers as their error

 private:
  // The value is made in its place: a moved variant of this shape trips
  // GCC 12's maybe-uninitialized warning at every call.
  template <class T>
  Fail& Add(std::string key, T&& v) {
    keys_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                       std::forward_as_tuple(std::forward<T>(v)));
    return *this;
  }
  int status_;
  std::string text_;
  Error cause_;
  std::vector<std::pair<std::string, FailError::Value>> keys_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// A failure of the server or of a database or service it depends on, whose
// text the client is shown: 503 when `cause` is of kind unavailable (it may
// pass later), else 500. Never a 4xx, whatever the cause.
Fail ServerFail(std::string text, Error cause);

// A service's failure answered by its kind: a refusal (below 500), or any
// CallerError, with the kind's status and the error's own text; anything
// else as ServerFail(server_text), its text only in the log.
Fail KindFail(const Error& err, std::string server_text);

// A refused request body (an error of reqbody): 400 with the text of
// reqbody::Message, the decoding error kept as the cause.
Error BadRequest(const Error& body_error);

// The text that a log shows for `err`: its message, then each cause whose text
// the layer above does not already hold, joined by ": ".
std::string CauseText(const Error& err);

// Answers `err` on `c`: a Fail as JSON with its keys and headers, any other
// error with its status and its text as plain text. `scrub` (when given)
// filters the text of an error that is not a Fail; a Fail's text is the
// handler's own and is shown as it is.
void RenderError(Ctx& c, const Error& err, std::string (*scrub)(std::string_view) = nullptr);

}  // namespace nq::http
