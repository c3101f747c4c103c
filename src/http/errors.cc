/*
 * Translates between HTTP statuses, error kinds and the answers clients see. Errors form a chain
 * of causes: StatusOf walks it to find a status, CauseText joins its messages, and RenderError
 * turns it into a JSON or plain-text response. The Fail helpers keep the text meant for the client
 * apart from the underlying cause.
 */
#include "http/app.h"
#include "http/errors.h"

#include "core/json.h"
#include "core/reqbody.h"

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

namespace nq::http {

Error NewHttpError(int status, std::string message) {
  return Error(std::make_shared<HttpError>(status, std::move(message)));
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (s == boost::beast::http::status::unknown) return {};
  return boost::beast::http::obsolete_reason(s);
}

ErrorKind HttpError::Kind() const { return StatusKind(status_); }

int KindStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kInvalidInput: return 400;
    case ErrorKind::kUnauthenticated: return 401;
    case ErrorKind::kForbidden: return 403;
    case ErrorKind::kConflict: return 409;
    case ErrorKind::kTooManyRequests: return 429;
    case ErrorKind::kUnprocessable: return 422;
    case ErrorKind::kUnavailable: return 503;
    case ErrorKind::kNone:
    case ErrorKind::kInternal: return 500;
  }
  return 500;
}

// Not an exact inverse of KindStatus: 404 survives the round trip, but 502 becomes kUnavailable
// and comes back as 503. Unlisted 4xx codes count as invalid input, all other codes as internal.
ErrorKind StatusKind(int status) {
  switch (status) {
    case 400: return ErrorKind::kInvalidInput;
    case 401: return ErrorKind::kUnauthenticated;
    case 403: return ErrorKind::kForbidden;
    case 404: return ErrorKind::kNotFound;
    case 409: return ErrorKind::kConflict;
    case 422: return ErrorKind::kUnprocessable;
    case 429: return ErrorKind::kTooManyRequests;
    case 502:
    case 503:
    case 504: return ErrorKind::kUnavailable;
    default: break;
  }
  if (status >= 400 && status < 500) return ErrorKind::kInvalidInput;
  return ErrorKind::kInternal;
}

// The outermost error that carries a status decides, so a wrapper overrides its cause; without one
// the kind of e is used.
int StatusOf(const Error& e) {
  for (Error l = e; l; l = l.Unwrap()) {
    if (const auto* h = dynamic_cast<const HttpError*>(l.get())) return h->Status();
    if (const auto* f = dynamic_cast<const FailError*>(l.get())) return f->Status();
  }
  return KindStatus(e.Kind());
}

Fail::operator Error() const {
  return Error(std::make_shared<FailError>(status_, text_, cause_, keys_, headers_));
}

Fail ServerFail(std::string text, Error cause) {
  // The kind is read before cause is moved into the result.
  const int status = cause.Kind() == ErrorKind::kUnavailable ? 503 : 500;
  return Fail(status, std::move(text), std::move(cause));
}

Fail KindFail(const Error& err, std::string server_text) {
  const int status = KindStatus(err.Kind());
  // A CallerError shows its own message even at 500 and above, where other errors are replaced by
  // server_text and kept only as the cause.
  if (dynamic_cast<const CallerError*>(err.get())) return Fail(status, err.Message(), err);
  if (status >= 500) return ServerFail(std::move(server_text), err);
  return Fail(status, err.Message(), err);
}

Error BadRequest(const Error& body_error) { return Fail(400, reqbody::Message(body_error), body_error); }

// Skips a message that the one directly above already contains: "save failed" over "denied" gives
// "save failed: denied", while "open x: denied" over "denied" stays as it is.
std::string CauseText(const Error& err) {
  std::string out = err.Message();
  std::string above = out;
  for (Error l = err.Unwrap(); l; l = l.Unwrap()) {
    std::string m = l.Message();
    if (!m.empty() && above.find(m) == std::string::npos) {
      out += ": ";
      out += m;
    }
    above = std::move(m);
  }
  return out;
}

void RenderError(Ctx& c, const Error& err, std::string (*scrub)(std::string_view)) {
  auto shown = [scrub](std::string s) { return scrub ? scrub(s) : s; };
  const FailError* fail = nullptr;
  for (Error l = err; l && !fail; l = l.Unwrap()) {
    // An HttpError met first ends the search, so it is rendered as plain text even with a
    // FailError deeper in the chain.
    if (dynamic_cast<const HttpError*>(l.get())) break;
    fail = dynamic_cast<const FailError*>(l.get());
  }
  if (!fail) {
    c.Status(StatusOf(err));
    c.Set("Content-Type", "text/plain; charset=utf-8");
    (void)c.Send(shown(err.Message()));
    return;
  }
  // The ordered type keeps "error" as the first member, ahead of the extra keys.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The handler's own text, exactly; only texts of deeper layers may carry secrets.
  body["error"] = fail->Message();
  for (const auto& [key, value] : fail->Keys()) {
    std::visit([&body, &key](const auto& v) { body[key] = v; }, value);
  }
  for (const auto& [name, value] : fail->Headers()) c.Set(name, value);
  c.Status(fail->Status());
  // Set after the error's own headers, so the JSON type wins over a Content-Type among them.
  c.Set("Content-Type", "application/json");
  (void)c.Send(DumpJsonAsIs(body));
}

}  // namespace nq::http
