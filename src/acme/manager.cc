/*
 * Keeps certificates for the configured hosts in memory and obtains new ones from the CA on a
 * worker thread. The worker takes each due host through Obtain and Issue: order, authorize,
 * finalize, download, cache, install. Handshakes and HTTP requests only read the three maps under
 * mu_, which is never held across a call to the CA. An issuance holds issue_mu_ and takes mu_
 * inside it for short updates, while run_mu_ covers stopping and cancelling. Create comes before
 * Start, and Stop is final.
 */
#include "acme/manager.h"

#include "acme/client.h"
#include "core/linelog.h"
#include "core/time.h"

#include <algorithm>

namespace nq::acme {

namespace {

// The CA refused our answer to a challenge; another challenge type may pass.
class ValidationFailed : public ErrorBase {
 public:
  explicit ValidationFailed(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// Authorize has a branch for http-01 and treats everything else as tls-alpn-01, so a type admitted
// here needs its own branch there.
bool Supported(const std::string& type) { return type == "http-01" || type == "tls-alpn-01"; }

}  // namespace

// opts_ is declared before cache_, so it is already filled when cache_ reads the directory from
// it; the parameter has been moved from by then.
Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)), cache_(opts_.cache_dir) {}

Manager::~Manager() { Stop(); }

Result<std::shared_ptr<Manager>> Manager::Create(ManagerOptions opts) {
  if (opts.hosts.empty()) return NewError("acme: no host names");
  for (const auto& h : opts.hosts) {
    if (!IsValidHostName(h)) return Errorf("acme: invalid host name {}", Quote(h));
  }
  if (opts.directory_url.rfind("https://", 0) != 0) {
    return Errorf("acme: the directory URL must use https: {}", Quote(opts.directory_url));
  }
  if (opts.challenge_types.empty()) return NewError("acme: no challenge types");
  for (const auto& t : opts.challenge_types) {
    if (!Supported(t)) return Errorf("acme: unsupported challenge type {}", Quote(t));
  }
  if (opts.cache_dir.empty()) return NewError("acme: no cache directory");
  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  for (const auto& h : m->opts_.hosts) {
    // An unreadable entry is logged and one that does not cover the host is skipped. Either way
    // the host has no certificate in memory, so Due reports it on the worker's first pass.
    auto cached = m->cache_.Load(h);
    if (!cached.ok()) {
      linelog::Warn("[!] acme: ignoring the cached certificate of {}: {}", h, cached.error().Message());
    } else if (*cached && (*cached)->Covers(h)) {
      m->Install(h, std::make_shared<const CertifiedKey>(std::move(**cached)));
    }
  }
  return m;
}

void Manager::Start() {
  nq::MutexLock lk(run_mu_);
  // A second call does nothing, and since stopping_ is never reset, a stopped manager cannot be
  // started again.
  if (worker_.joinable() || stopping_) return;
  worker_ = std::thread([this] { Run(); });
}

void Manager::Stop() {
  {
    nq::MutexLock lk(run_mu_);
    stopping_ = true;
    // Cancels the issuance in flight so that the join below need not wait for issue_timeout. The
    // lock ends before the join because Run needs run_mu_ to see stopping_.
    if (cancel_) cancel_();
  }
  run_cv_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool Manager::Admitted(const std::string& host) const {
  return std::find(opts_.hosts.begin(), opts_.hosts.end(), host) != opts_.hosts.end();
}

std::shared_ptr<const CertifiedKey> Manager::Current(const std::string& host) const {
  nq::ReaderLock lk(mu_);
  auto it = certs_.find(host);
  return it == certs_.end() ? nullptr : it->second;
}

bool Manager::Due(const std::string& host, std::chrono::system_clock::time_point now) const {
  auto ck = Current(host);
  // With renew_before at 30 days, a certificate with 29 days left is due and one with exactly 30
  // is not.
  return !ck || ck->Remaining(now) < opts_.renew_before;
}

void Manager::Install(const std::string& host, std::shared_ptr<const CertifiedKey> ck) {
  nq::WriterLock lk(mu_);
  certs_[host] = std::move(ck);
}

void Manager::Run() {
  std::map<std::string, int> failures;
  std::map<std::string, std::chrono::steady_clock::time_point> retry_at;
  for (;;) {
    // Waits are paced by the steady clock, so setting the system time does not shift them; expiry
    // is a calendar date and is checked against the system clock.
    auto now = std::chrono::steady_clock::now();
    auto wake = now + opts_.check_interval;
    for (const auto& host : opts_.hosts) {
      if (auto it = retry_at.find(host); it != retry_at.end() && it->second > now) {
        wake = std::min(wake, it->second);
        continue;
      }
      if (!Due(host, std::chrono::system_clock::now())) continue;
      auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.issue_timeout);
      {
        // stopping_ is tested and cancel_ published under one lock: an earlier Stop is seen here,
        // a later one finds the function to call.
        nq::MutexLock lk(run_mu_);
        if (stopping_) return;
        cancel_ = cancel;
      }
      Error err = Obtain(ctx, host);
      {
        nq::MutexLock lk(run_mu_);
        cancel_ = nullptr;
        if (stopping_) return;
      }
      if (!err) {
        failures.erase(host);
        retry_at.erase(host);
        continue;
      }
      int n = ++failures[host];
      // The delay doubles with each failure in a row: from one minute it reaches 512 at the tenth,
      // and the eleventh's 1024 is cut to a check_interval of 720. Limiting the shift to 20 keeps
      // a long run of failures from overflowing the product.
      auto backoff = opts_.retry_after_failure * (1LL << std::min(n - 1, 20));
      if (backoff > opts_.check_interval) backoff = opts_.check_interval;
      retry_at[host] = std::chrono::steady_clock::now() + backoff;
      wake = std::min(wake, retry_at[host]);
      linelog::Warn("[!] acme: certificate for {}: {}", host, err.Message());
    }
    nq::MutexLock lk(run_mu_);
    // The predicate is tested before sleeping, so a Stop that notified earlier is not missed; a
    // timeout starts the next pass.
    if (run_cv_.wait_until(lk.native(), wake, [this]() REQUIRES(run_mu_) { return stopping_; })) return;
  }
}

Error Manager::Obtain(const Context& ctx, const std::string& host) {
  if (!Admitted(host)) return Errorf("acme: host {} not configured", Quote(host));
  nq::MutexLock lk(issue_mu_);
  return Issue(ctx, host);
}

Error Manager::Issue(const Context& ctx, const std::string& host) {
  if (!client_) {
    auto key = cache_.AccountKey();
    if (!key.ok()) return key.error();
    ClientOptions co;
    co.directory_url = opts_.directory_url;
    co.extra_ca_file = opts_.extra_ca_file;
    co.request_timeout = opts_.request_timeout;
    co.poll_interval = opts_.poll_interval;
    client_ = std::make_unique<Client>(std::move(co), std::move(*key));
  }
  std::vector<std::string> tried;
  Error last_failure;
  Result<Order> order = NewError("acme: no order");
  // Each round places a new order because a failed authorization cannot be reused. With both types
  // configured, a refused tls-alpn-01 leaves one entry in tried and the next order uses http-01; a
  // refusal there makes it two and ends the attempt.
  for (;;) {
    order = client_->NewOrder(ctx, {host});
    if (!order.ok()) return order.error();
    Error failed;
    for (const auto& url : order->authorizations) {
      if ((failed = Authorize(ctx, *client_, url, host, tried))) break;
    }
    if (!failed) break;
    // Only a refused challenge earns another round. If a later round fails otherwise, for instance
    // because no untried type is offered, the CA's earlier refusal is returned.
    if (!failed.As<ValidationFailed>()) return last_failure ? last_failure : failed;
    last_failure = failed;
    if (tried.size() >= opts_.challenge_types.size()) return failed;
  }

  auto key = EcKey::Generate();
  if (!key.ok()) return key.error();
  auto csr = MakeCsr(*key, {host});
  if (!csr.ok()) return csr.error();
  auto done = client_->Finalize(ctx, *order, *csr);
  if (!done.ok()) return done.error();
  auto pem = client_->FetchCertificate(ctx, done->certificate);
  if (!pem.ok()) return pem.error();
  std::string key_pem = key->Pem();
  auto ck = ParseCertifiedKey(*pem, key_pem);
  if (!ck.ok()) return ck.error();
  if (!ck->Covers(host)) return Errorf("acme: the issued certificate does not name {}", host);
  // Cached before it is served, so a certificate in use is also on disk; one
  // that cannot be cached is still served.
  Error stored = cache_.Store(host, *pem, key_pem);
  auto not_after = ck->not_after;
  Install(host, std::make_shared<const CertifiedKey>(std::move(*ck)));
  Time until = Time::FromUnix(std::chrono::system_clock::to_time_t(not_after));
  linelog::Info("[+] acme: certificate for {} obtained, valid until {}", host, until.RFC3339());
  return stored;
}

Error Manager::Authorize(const Context& ctx, Client& client, const std::string& authz_url, const std::string& host,
                         std::vector<std::string>& tried) {
  auto authz = client.GetAuthorization(ctx, authz_url);
  if (!authz.ok()) return authz.error();
  if (authz->status == "valid") return Error();
  if (authz->status != "pending") return Errorf("acme: authorization for {} is {}", host, authz->status);

  const Challenge* pick = nullptr;
  for (const auto& type : opts_.challenge_types) {
    if (std::find(tried.begin(), tried.end(), type) != tried.end()) continue;
    auto it = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                           [&](const Challenge& c) { return c.type == type; });
    if (it != authz->challenges.end()) {
      pick = &*it;
      break;
    }
  }
  if (pick == nullptr) return Errorf("acme: the CA offers no usable challenge for {}", host);

  // The answer must be in its map before Accept, since the CA may check at once. HttpChallenge
  // looks it up by token, GetCertificate by host name.
  std::string key_auth = client.KeyAuthorization(pick->token);
  if (pick->type == "http-01") {
    nq::WriterLock lk(mu_);
    http_challenges_[pick->token] = key_auth;
  } else {
    auto cert = MakeTlsAlpnCertificate(host, key_auth);
    if (!cert.ok()) return cert.error();
    nq::WriterLock lk(mu_);
    alpn_challenges_[host] = std::make_shared<const CertifiedKey>(std::move(*cert));
  }
  // Withdraws the answer on every return below, errors included. It locks mu_ itself, so mu_ must
  // not be held at those returns. The challenge it points to lives in authz, which is declared
  // earlier and so outlives it.
  struct Cleanup {
    Manager* m;
    const Challenge* ch;
    const std::string& host;
    ~Cleanup() {
      nq::WriterLock lk(m->mu_);
      if (ch->type == "http-01") {
        m->http_challenges_.erase(ch->token);
      } else {
        m->alpn_challenges_.erase(host);
      }
    }
  } cleanup{this, pick, host};

  if (Error e = client.Accept(ctx, *pick)) return e;
  auto final_state = client.WaitAuthorization(ctx, authz_url);
  if (!final_state.ok()) return final_state.error();
  if (final_state->status == "valid") return Error();
  tried.push_back(pick->type);
  std::string detail;
  for (const auto& c : final_state->challenges) {
    if (c.type == pick->type && !c.error.empty()) detail = c.error;
  }
  return Error(std::make_shared<ValidationFailed>(fmt::format("acme: {} challenge for {} failed: {}", pick->type,
                                                              host, detail.empty() ? final_state->status : detail)));
}

Result<std::shared_ptr<const CertifiedKey>> Manager::GetCertificate(const ClientHello& hello) {
  nq::ReaderLock lk(mu_);
  // A challenge handshake never falls back to the host's ordinary certificate, which could not
  // prove the challenge.
  if (hello.acme_tls_alpn) {
    auto it = alpn_challenges_.find(hello.server_name);
    if (it == alpn_challenges_.end()) return Errorf("acme: no TLS-ALPN-01 challenge for {}", Quote(hello.server_name));
    return it->second;
  }
  if (!Admitted(hello.server_name)) return Errorf("acme: host {} not configured", Quote(hello.server_name));
  auto it = certs_.find(hello.server_name);
  if (it == certs_.end()) return Errorf("acme: no certificate for {} yet", Quote(hello.server_name));
  return it->second;
}

std::optional<std::string> Manager::HttpChallenge(std::string_view token) const {
  nq::ReaderLock lk(mu_);
  auto it = http_challenges_.find(token);
  if (it == http_challenges_.end()) return std::nullopt;
  return it->second;
}

}  // namespace nq::acme
