#include "http/filters.h"

namespace nq::http {

Handler SecurityHeaders() {
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"X-XSS-Protection", "0"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Cross-Origin-Embedder-Policy", "require-corp"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Origin-Agent-Cluster", "?1"},
      {"X-DNS-Prefetch-Control", "off"},
      {"X-Download-Options", "noopen"},
      {"X-Permitted-Cross-Domain-Policies", "none"},
      // An answer of the API is no document: it may load and run nothing. The
      // front end and the uploads route put their own policies in its place.
      {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'self'"},
  };
  return NonBlocking([](Ctx& c) {
    for (const auto& [k, v] : kHeaders) c.Set(k, v);
    return c.Next();
  });
}

}  // namespace nq::http
