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
      // The pages use none of these browser features; only the security-key
      // sign-in (WebAuthn) is allowed, and for this origin alone.
      {"Permissions-Policy",
       "accelerometer=(), autoplay=(), camera=(), display-capture=(), encrypted-media=(), "
       "fullscreen=(), geolocation=(), gyroscope=(), hid=(), idle-detection=(), magnetometer=(), microphone=(), "
       "midi=(), payment=(), picture-in-picture=(), publickey-credentials-create=(self), "
       "publickey-credentials-get=(self), screen-wake-lock=(), serial=(), usb=(), xr-spatial-tracking=()"},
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
