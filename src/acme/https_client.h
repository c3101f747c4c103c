// The HTTPS transport of the ACME client, over libcurl: one request at a time,
// https only, no redirects followed, peer and host name always verified. An
// extra CA bundle adds trust anchors beside the system's (for a test CA).
#pragma once

#include "core/context.h"
#include "core/error.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nq::acme {

struct HttpsResponse {
  long status = 0;
  // Header fields by lower-case name; a repeated field keeps every value.
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string Header(const std::string& lower_name) const;
  // The targets of Link fields with the given rel ("up", "index", ...).
  std::vector<std::string> Links(std::string_view rel) const;
};

class HttpsClient {
 public:
  HttpsClient(std::string extra_ca_file, std::chrono::milliseconds timeout);

  // `method` is GET, HEAD or POST; `content_type` and `body` are sent with POST.
  // The context's end aborts the transfer.
  Result<HttpsResponse> Do(const Context& ctx, std::string_view method, const std::string& url,
                           std::string_view content_type = {}, std::string_view body = {},
                           std::string_view accept = {}) const;

 private:
  std::string extra_ca_file_;
  std::chrono::milliseconds timeout_;
};

}  // namespace nq::acme
