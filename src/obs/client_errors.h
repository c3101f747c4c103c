// Error texts that reach a client pass through here first: the application's
// error handler answers with the error's status and its text, and that text
// must never carry a connection string, a password or a key.
#pragma once

#include "http/app.h"

#include <string>
#include <string_view>

namespace nq::obs {

// Registers a configured secret (database password, signing secret, ...)
// that must never appear in an answer; empty values are ignored.
void RegisterSecret(std::string secret);

// `text` with registered secrets, passwords in URLs ("scheme://user:pw@"),
// values after "password=", "secret:", "token=", "sslkey=", "api_key=" and
// similar keys, and bearer credentials replaced by "[REDACTED]".
std::string ScrubSecrets(std::string_view text);

// The application's error handler, the one place where failures become answers
// (http::RenderError, the texts of errors other than http::Fail scrubbed). Every 5xx is logged once with its
// cause chain, kind and request id: by the access log's "Server error" entry
// when the access log runs for the request (it marks the request), else here.
void AnswerError(http::Ctx& c, const Error& err);
// For a handler that writes its own 5xx answer: logs `cause` once, as
// AnswerError does for the answers it writes.
void NoteServerFailure(http::Ctx& c, const Error& cause);

// What AnswerError leaves for the access log: the scrubbed cause chain and kind
// of a 5xx answer.
struct FailureNote {
  std::string cause;
  std::string kind;
};
// Set by the access log: it writes the 5xx entry.
inline const ContextKey<bool> kAccessLogged{"__nq_access_logged"};
inline const ContextKey<FailureNote> kFailureNote{"__nq_failure_note"};

}  // namespace nq::obs
