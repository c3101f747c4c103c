// Listening with certificates obtained by ACME for the hosts of --tls-hosts:
// TLS on port 443 of every interface, and plain HTTP on port 80 for HTTP-01
// challenges and redirects to HTTPS. The certificates and the account are
// cached in ./certs.
#include "cmd/serve_steps.h"

#include "acme/listener.h"

#include <memory>

namespace nq::cmd {

Error BindACME(http::App& app, const ServeOptions& o, AcmeSlot& slot) {
  acme::ListenerOptions opts;
  opts.tls_hosts = o.tls_hosts;
  auto l = acme::ListenACME(app, std::move(opts));
  if (!l.ok()) return l.error();
  slot.Set(std::move(l).value());
  return Error();
}

}  // namespace nq::cmd
