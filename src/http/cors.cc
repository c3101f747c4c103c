/*
 * Answers CORS preflights and adds the allow headers to ordinary responses. The request's own
 * origin is echoed back rather than "*", which browsers refuse together with credentials. Requests
 * from origins not admitted still go down the chain, only without these headers, and it is the
 * browser that then keeps the page from reading the answer.
 */
#include "http/filters.h"

#include <algorithm>

namespace nq::http {

Handler Cors(CorsOptions opts) {
  return NonBlocking([o = std::move(opts)](Ctx& c) -> Error {
    std::string_view origin = c.Get("Origin");
    const bool admitted =
        !origin.empty() && (o.allow_all_origins ||
                            std::find(o.allow_origins.begin(), o.allow_origins.end(), origin) != o.allow_origins.end());
    const bool preflight = c.Method() == "OPTIONS" && !c.Get("Access-Control-Request-Method").empty();
    if (!preflight) {
      if (admitted) {
        c.Append("Vary", "Origin");
        c.Set("Access-Control-Allow-Origin", origin);
        if (o.allow_credentials) c.Set("Access-Control-Allow-Credentials", "true");
        if (!o.expose_headers.empty()) c.Set("Access-Control-Expose-Headers", o.expose_headers);
      }
      return c.Next();
    }
    if (!admitted) return c.Next();
    c.Append("Vary", "Origin");
    c.Append("Vary", "Access-Control-Request-Method");
    c.Append("Vary", "Access-Control-Request-Headers");
    c.Set("Access-Control-Allow-Origin", origin);
    c.Set("Access-Control-Allow-Methods", o.allow_methods);
    if (o.allow_credentials) c.Set("Access-Control-Allow-Credentials", "true");
    if (!o.allow_headers.empty()) {
      c.Set("Access-Control-Allow-Headers", o.allow_headers);
    } else if (std::string_view req = c.Get("Access-Control-Request-Headers"); !req.empty()) {
      // No fixed list is configured, so the headers the browser asked for are granted.
      c.Set("Access-Control-Allow-Headers", req);
    }
    if (o.max_age > 0) c.Set("Access-Control-Max-Age", std::to_string(o.max_age));
    // An admitted preflight ends here; later filters and the routes do not see it.
    return c.Status(204).Send("");
  });
}

}  // namespace nq::http
