// The first three middleware of the chain: the request id, the per-request
// database statistics with the metrics timing, and the access log.
#pragma once

#include "core/url_mask.h"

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
// error" from 500, warn "Client error" from 400, info "Success" below. A
// request that failed once its context was cancelled (the client went away)
// is warn "Request cancelled" with `cancelled` true: no server error, so it
// stays out of the error ring and file.
http::Handler AccessLog();

using nq::MaskTokens;  // core/url_mask.h

}  // namespace nq::obs
