/*
 * Builds the filter chain in registration order, with the web settings chosen by deployment
 * feeding both the CORS and the CSRF filter. In test mode the chain ends early with an open CORS
 * policy, so neither the security headers nor the CSRF filter are installed.
 */
#include "http/filters.h"

namespace nq::http {

WebSecurity WebSecurityConfig(std::string_view deployment, int port) {
  WebSecurity w;
  w.same_site = "Lax";
  if (deployment == "local") {
    w.secure = false;
    w.cors_origins = {"http://localhost:" + std::to_string(port), "http://127.0.0.1:" + std::to_string(port)};
  } else {
    w.secure = true;
  }
  return w;
}

void InstallMiddleware(App& app, const ChainOptions& opts) {
  constexpr std::string_view kExposed = "X-Total-Count, X-Result-Truncated";
  app.Use(Named("recover", Recover(opts.on_panic)));
  app.Use(Named("compress", Compress()));
  app.Use(Named("health?", HealthCheck()));
  if (opts.after_health) opts.after_health(app);

  if (opts.test_mode) {
    CorsOptions any;
    any.allow_all_origins = true;
    any.allow_credentials = true;
    any.expose_headers = std::string(kExposed);
    app.Use(Named("cors?", Cors(std::move(any))));
    return;
  }

  app.Use(Named("secheaders", SecurityHeaders()));
  WebSecurity w = WebSecurityConfig(opts.deployment, opts.port);
  // The list is empty outside a local deployment, so no general CORS filter is installed there.
  if (!w.cors_origins.empty()) {
    CorsOptions local;
    local.allow_origins = w.cors_origins;
    local.allow_credentials = true;
    local.expose_headers = std::string(kExposed);
    app.Use(Named("cors?", Cors(std::move(local))));
  }
  CorsOptions contact;
  contact.allow_origins = opts.contact_origins;
  contact.allow_methods = "POST, OPTIONS";
  contact.allow_headers = "Content-Type";
  app.Use("/api/v1/contact", Named("cors_contact?", Cors(std::move(contact))));

  CsrfOptions csrf;
  csrf.cookie_name = opts.csrf_cookie;
  csrf.same_site = w.same_site;
  csrf.secure = w.secure;
  csrf.key = opts.csrf_key;
  app.Use(Named("csrf?", Csrf(std::move(csrf))));
}

}  // namespace nq::http
