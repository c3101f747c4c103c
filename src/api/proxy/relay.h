// Writing an upstream answer back to the caller, shared by both proxies.
#pragma once

#include "core/http_client.h"
#include "http/app.h"

namespace nq::proxy {

// The upstream headers that our server does not write itself, each value in
// turn replacing the last (Set-Cookie, whose values are separate cookies,
// added one by one unless `drop_cookies`).
void CopyHeaders(http::Ctx& c, const net::Response& upstream, bool drop_cookies);

}  // namespace nq::proxy
