// The first three middleware of the chain: the request id, the per-request
// database statistics with the metrics timing, and the access log.
#pragma once

#include "http/app.h"

#include <string>
#include <string_view>

namespace nq::obs {

// X-Request-ID from the request, or a new UUID; set on the answer and stored
// in the request local "requestid".
http::Handler RequestID();

// Attaches an empty DBStats to the request; with metrics on, times the rest of
// the chain and feeds the request histograms with its route, method, status
// and database work.
http::Handler RequestStats(bool metrics_on);

// One structured entry per request after the rest of the chain has run (an
// error is answered by the application's error handler first): error "Server
// error" from 500, warn "Client error" from 400, info "Success" below.
http::Handler AccessLog();

// The path and query with one-time tokens replaced by "[REDACTED]": the token
// segment of /invite/<t>/, /reset-password/<t>/ and /consortium/invites/<t>/...,
// and the value of every "token" query parameter.
std::string MaskTokens(std::string_view url);

}  // namespace nq::obs
