/*
 * Puts the ACME client's rules on top of the general HTTP client: fixed options at construction,
 * then a check of scheme and method before each request is built and sent.
 */
#include "acme/https_client.h"

namespace nq::acme {

namespace {

net::ClientOptions Options(std::string extra_ca_file, std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.extra_ca_file = std::move(extra_ca_file);
  o.timeout = timeout;
  o.protocols = "https";
  o.user_agent = "nqdb-acme";
  return o;
}

}  // namespace

HttpsClient::HttpsClient(std::string extra_ca_file, std::chrono::milliseconds timeout)
    : http_(Options(std::move(extra_ca_file), timeout)) {}

Result<HttpsResponse> HttpsClient::Do(const Context& ctx, std::string_view method, const std::string& url,
                                      std::string_view content_type, std::string_view body,
                                      std::string_view accept) const {
  // Searching from position 0 makes this a prefix test. URLs from the CA's answers pass through
  // here too, so a plain http link in a directory or an order is refused before anything is sent.
  // The match is case-sensitive.
  if (url.rfind("https://", 0) != 0) return Errorf("acme: refusing non-https URL {}", Quote(url));
  if (method != "GET" && method != "HEAD" && method != "POST") return Errorf("acme: unsupported method {}", method);
  net::Request r;
  r.method = std::string(method);
  r.url = url;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::string(content_type));
  if (!accept.empty()) r.headers.emplace_back("Accept", std::string(accept));
  if (method == "POST") r.body = std::string(body);
  auto res = http_.Do(ctx, r);
  // Wrapping adds the prefix to the text while passing the original error along.
  if (!res.ok()) return WrapWithText(res.error(), "acme: " + res.error().Message());
  return res;
}

}  // namespace nq::acme
