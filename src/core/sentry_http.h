// The small HTTP client of error reporting: one POST over libcurl, bounded by
// a time-out and abandoned when the caller's context ends. Only http and https
// targets; redirects are not followed.
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq::sentry {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // as received, in order
  std::string body;
};

// POSTs `body` with exactly the given headers (plus Host and Content-Length):
// no Accept, Content-Type or Expect of curl's own.
Result<HttpResponse> HttpPost(const Context& ctx, const std::string& url, const HeaderList& headers,
                              std::string_view body, std::chrono::milliseconds timeout);

}  // namespace nq::sentry
