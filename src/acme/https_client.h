// The HTTPS transport of the ACME client, over the program's outbound HTTP
// client: https only, no redirects followed, peer and host name always
// verified. An extra CA bundle adds trust anchors beside the system's (for a
// test CA).
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"

#include <chrono>
#include <string>
#include <string_view>

namespace nq::acme {

// Header look-up by name in any letter case, Link targets by rel.
using HttpsResponse = net::Response;

class HttpsClient {
 public:
  HttpsClient(std::string extra_ca_file, std::chrono::milliseconds timeout);

  // `method` is GET, HEAD or POST; `content_type` and `body` are sent with POST.
  // The context's end aborts the transfer.
  Result<HttpsResponse> Do(const Context& ctx, std::string_view method, const std::string& url,
                           std::string_view content_type = {}, std::string_view body = {},
                           std::string_view accept = {}) const;

 private:
  net::HttpClient http_;
};

}  // namespace nq::acme
