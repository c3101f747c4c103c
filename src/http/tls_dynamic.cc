/*
 * Wraps the caller's SSL_CTX for the listener, first adding a reference because the asio context
 * frees one when destroyed.
 */
#include "http/tls_dynamic.h"

#include "http/app_impl.h"

#include <boost/asio/ssl/context.hpp>

namespace nq::http {

Error BindTLSWithContext(App& app, std::string_view host, uint16_t port, SSL_CTX* ctx) {
  if (ctx == nullptr) return NewError("tls: no SSL context");
  SSL_CTX_up_ref(ctx);
  return BindTLSListener(app, host, port, std::make_shared<boost::asio::ssl::context>(ctx));
}

}  // namespace nq::http
