#include "core/sentry_http.h"

namespace nq::sentry {

Result<HttpResponse> HttpPost(const Context& ctx, const std::string& url, const HeaderList& headers,
                              std::string_view body, std::chrono::milliseconds timeout) {
  // Envelopes are small and the answers smaller; the cap only guards memory.
  static const net::HttpClient client;
  net::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.body = std::string(body);
  r.timeout = timeout;
  return client.Do(ctx, r);
}

}  // namespace nq::sentry
