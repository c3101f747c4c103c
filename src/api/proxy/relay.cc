/*
 * Copies an upstream response's headers to the caller's answer, filtered by RelayedHeader; status
 * and body are left to the calling proxy.
 */
#include "api/proxy/relay.h"

#include "core/strings.h"
#include "proxy/proxy.h"

namespace nq::proxy {

void CopyHeaders(http::Ctx& c, const net::Response& upstream, bool drop_cookies) {
  for (const auto& [name, value] : upstream.headers) {
    if (!RelayedHeader(name)) continue;
    if (strings::EqualFold(name, "set-cookie")) {
      if (!drop_cookies) c.AddHeader(name, value);
      continue;
    }
    c.Set(name, value);
  }
}

}  // namespace nq::proxy
