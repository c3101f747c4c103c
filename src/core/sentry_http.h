// The HTTP side of error reporting: one POST through the program's outbound
// client, bounded by a time-out and abandoned when the caller's context ends.
// Only http and https targets; redirects are not followed.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"

#include <chrono>
#include <string>
#include <string_view>

namespace nq::sentry {

using HeaderList = net::HeaderList;
using HttpResponse = net::Response;

// POSTs `body` with exactly the given headers (plus Host and Content-Length):
// no Accept, Content-Type or Expect of curl's own.
Result<HttpResponse> HttpPost(const Context& ctx, const std::string& url, const HeaderList& headers,
                              std::string_view body, std::chrono::milliseconds timeout);

}  // namespace nq::sentry
