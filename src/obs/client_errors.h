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

// The application's error handler: the error's status (500 unless it asks for
// another) and its scrubbed text as plain text.
void AnswerError(http::Ctx& c, const Error& err);

}  // namespace nq::obs
