// Error reporting on the HTTP side: the per-request reporter middleware and the
// browser error tunnel POST /api/sentry, which forwards the front end's
// envelopes to the project named by the DSN so the browser talks only to this
// server's origin.
#pragma once

#include "core/error.h"
#include "http/app.h"

#include <string>
#include <string_view>

namespace nq {
struct Services;
}

namespace nq::sentry {

// Reports the errors that the rest of the chain returns (not HTTP errors with
// a status from 400 to 499) and the exceptions that escape it (rethrown
// unchanged), each on a clone of the process hub tagged with the request's
// path and method. Passes straight through while reporting is not configured.
http::Handler SentryReporter();

// Registers POST /api/sentry on the application root for the project that the
// platform configuration record's sentry_dsn names (read once, through
// `s.platform_config`); nothing when no DSN is set or the record cannot be
// read, and "sentryproxy: parse DSN: ..." when the DSN is refused.
Error RegisterSentryTunnel(http::Router& root, const Services& s);

// The X-Sentry-Auth value sent upstream: the configured public key in place of
// any key the browser sent, or appended.
std::string RewriteSentryAuth(std::string_view header, std::string_view key);

}  // namespace nq::sentry
