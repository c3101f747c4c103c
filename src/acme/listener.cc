/*
 * Joins a certificate manager to two listeners: the TLS side asks it for a certificate during the
 * handshake, and the plain HTTP side asks it for challenge answers. Both callbacks hold the
 * manager weakly, so the Listener decides how long it lives.
 */
#include "acme/listener.h"

#include "acme/http_challenge.h"
#include "core/linelog.h"
#include "http/app.h"
#include "http/tls_dynamic.h"

#include <openssl/ssl.h>

namespace nq::acme {

// Empty pieces are kept and spaces are not trimmed: "a,,b" gives "a", "" and "b", and empty input
// gives one empty name.
std::vector<std::string> SplitHosts(std::string_view tls_hosts) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = tls_hosts.find(',', start);
    out.emplace_back(tls_hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

Listener::~Listener() {
  // The checks matter because a failed setup destroys a Listener whose plain_ was never made.
  if (manager_) manager_->Stop();
  if (plain_) plain_->Shutdown(std::chrono::seconds(1));
}

Result<std::unique_ptr<Listener>> ListenACME(http::App& app, ListenerOptions opts) {
  opts.manager.hosts = SplitHosts(opts.tls_hosts);
  auto manager = Manager::Create(opts.manager);
  if (!manager.ok()) return manager.error();
  std::unique_ptr<Listener> l(new Listener());
  l->manager_ = *manager;

  std::weak_ptr<Manager> weak = l->manager_;
  // The source may be called after the Listener is gone; the lock then fails and the handshake
  // gets an error instead of a dangling manager.
  CertificateSource source = [weak](const ClientHello& hello) -> Result<std::shared_ptr<const CertifiedKey>> {
    auto m = weak.lock();
    if (!m) return NewError("acme: the certificate manager has stopped");
    return m->GetCertificate(hello);
  };
  auto ctx = NewSelectingContext(PermissiveSNIGetCertificate(std::move(source), l->manager_->hosts()));
  if (!ctx.ok()) return ctx.error();
  Error err = http::BindTLSWithContext(app, opts.bind_host, opts.https_port, *ctx);
  // Released before err is examined, so both outcomes drop this reference.
  SSL_CTX_free(*ctx);
  if (err) return err;

  http::AppOptions po;
  po.io_threads = 1;
  po.worker_threads = 2;
  l->plain_ = std::make_unique<http::App>(po);
  l->plain_->Use(HttpChallengeHandler([weak](std::string_view token) -> std::optional<std::string> {
    auto m = weak.lock();
    return m ? m->HttpChallenge(token) : std::nullopt;
  }));
  // Failure here only warns, as the TLS listener is already bound; http_port_ is then left unset
  // by this function.
  if (Error e = l->plain_->Bind(opts.bind_host, opts.http_port)) {
    linelog::Warn("[!] acme: no HTTP listener for challenges and redirects: {}", e.Message());
    l->plain_.reset();
  } else if (Error e = l->plain_->Start()) {
    linelog::Warn("[!] acme: no HTTP listener for challenges and redirects: {}", e.Message());
    l->plain_.reset();
  } else {
    l->http_port_ = l->plain_->Port();
  }
  // Started last, when the listeners that answer challenges have been set up.
  l->manager_->Start();
  return l;
}

}  // namespace nq::acme
