// A TLS listener whose certificate is chosen per handshake by the caller: the
// App serves with a server SSL_CTX that the caller configured (certificate
// selection callbacks, ALPN). Used for certificates obtained at run time.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace nq::http {

class App;

// Binds a TLS listener on `host`:`port` (host empty: every interface, IPv4 and
// IPv6) that serves with `ctx`. The App takes its own reference to `ctx`.
Error BindTLSWithContext(App& app, std::string_view host, uint16_t port, SSL_CTX* ctx);

}  // namespace nq::http
