/*
 * Runs the HTTP server from binding sockets to an orderly stop. Listeners may be bound before or
 * after Start, which compiles the routes, creates the worker pool and starts one thread per I/O
 * context; accepted connections are spread over those contexts as sessions. `mu` guards the
 * session table and the connection counts, while `shutdown_mu` keeps Start and Shutdown from
 * overlapping. Serve blocks until Shutdown has drained the sessions, joined the threads and set
 * `stopped`.
 */
#include "http/app.h"

#include "core/cpus.h"
#include "core/mutex.h"
#include "http/app_impl.h"
#include "http/session.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>

#include <sys/resource.h>

#include <algorithm>

namespace nq::http {

namespace {

// One worker per usable CPU (at least 8; threads beyond the usable CPUs only
// take turns on them, and each turn is a context switch): handlers are short database work,
// and a second worker per I/O thread's group mostly slept and had to be woken
// for each request its busy neighbour could not take.
int DefaultWorkers() {
  // So 4 usable CPUs give 8 workers, 16 give 16 and 128 give 64.
  return static_cast<int>(std::clamp(UsableCpus(), 8u, 64u));
}

int DefaultIoThreads() {
  return static_cast<int>(std::clamp(UsableCpus(), 2u, 32u));
}

bool IsLoopback(const std::string& ip) {
  boost::system::error_code ec;
  // Text that does not parse is not loopback. That includes the empty string ClientAddress returns
  // on failure, so such connections stay under the per-client limit.
  auto a = boost::asio::ip::make_address(ip, ec);
  return !ec && a.is_loopback();
}

// Connections the process can hold: raises the soft descriptor limit to the
// hard one and leaves a quarter of it (at least 256) for files, databases and
// outgoing connections. At most 10,000.
std::size_t DefaultMaxConnections() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
    rlimit raised = rl;
    // When the hard limit is infinite the soft one is raised to 65536 at least, not to infinity.
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 65536) : rl.rlim_max;
    // If the system refuses the raise, `rl` keeps the old limit and the sum below works with that.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  std::size_t fds = rl.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<std::size_t>(rl.rlim_cur);
  std::size_t reserve = std::max<std::size_t>(256, fds / 4);
  // With 300 descriptors the reserve of 256 would leave only 44, so half of them, 150, are used
  // instead. With 1024 the reserve is 256 and 768 remain; with 65536 the remaining 49152 are cut
  // to 10000.
  if (fds <= reserve + 64) return std::max<std::size_t>(fds / 2, 16);
  return std::min<std::size_t>(fds - reserve, 10000);
}

// System messages as Go spells them: "address already in use".
std::string LowerFirst(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error ListenFailure(std::string_view net_name, std::string_view host, uint16_t port, std::string_view op,
                    const boost::system::error_code& ec) {
  std::string msg = fmt::format("listen {} {}:{}: {}: {}", net_name, host, port, op, LowerFirst(ec.message()));
  // The flag lets a caller tell a port already in use from other failures without reading the
  // message.
  return Error(std::make_shared<ListenError>(std::move(msg), ec == boost::asio::error::address_in_use));
}

std::string ClientAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  // The peer may already have gone by the time the socket is asked.
  if (ec) return "";
  auto a = ep.address();
  // A dual-stack listener reports IPv4 peers as mapped IPv6 addresses. Unwrapping them gives a
  // client the same key in the per-client count whichever listener it came through.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

App::Impl::Impl(App* a, AppOptions o) : app(a), opts(std::move(o)) {
  // The server's context descends from the caller's, so cancelling either one reaches the handlers
  // that use it; Shutdown calls cancel_all for sessions that miss the deadline.
  auto [ctx, cancel] = WithCancel(opts.base_context);
  base_ctx = std::move(ctx);
  cancel_all = std::move(cancel);
}

bool App::Impl::Register(const std::shared_ptr<SessionBase>& s) {
  nq::MutexLock lk(mu);
  // Shutdown sets this flag under the same lock before it lists the sessions, so a session is
  // either in that list or refused here. Testing it outside the lock would let one slip between
  // the two.
  if (shutting_down.load()) return false;
  auto it = per_client.find(s->client);
  // A limit of zero or less turns the per-client check off, and loopback clients are exempt unless
  // limit_loopback_clients is set.
  if (opts.max_connections_per_client > 0 && it != per_client.end() &&
      it->second >= opts.max_connections_per_client && (opts.limit_loopback_clients || !IsLoopback(s->client))) {
    // At the limit, a new connection takes the place of the same client's oldest quiet one; if
    // none is quiet, the newcomer is refused.
    auto victim = OldestQuiet(&s->client);
    if (!victim) return false;
    EvictLocked(victim);
  }
  // `live` is compared and not the size of `sessions`, since evicted sessions stay in that table
  // until they unregister.
  if (live >= max_connections) {
    auto victim = OldestQuiet(nullptr);
    if (!victim) return false;
    EvictLocked(victim);
  }
  // The entry is looked up afresh because an eviction above may have erased it and left `it`
  // dangling: with a limit of 1, evicting the only connection brings the count to 0 and removes
  // the entry.
  ++per_client[s->client];
  ++live;
  // Adding at the end keeps the oldest session first, and the stored position lets Unregister
  // remove it without a search.
  s->pos_ = by_age.insert(by_age.end(), s.get());
  sessions.emplace(s.get(), s);
  return true;
}

std::shared_ptr<SessionBase> App::Impl::OldestQuiet(const std::string* client) {
  for (SessionBase* c : by_age) {
    // A session being evicted has already given its slot back, so choosing it again would free
    // nothing and count it down twice.
    if (c->evicting_ || !c->quiet.load(std::memory_order_relaxed)) continue;
    if (client && c->client != *client) continue;
    auto it = sessions.find(c);
    if (it == sessions.end()) continue;
    // The table holds weak pointers; a session whose last owner is gone but which is still listed
    // is skipped.
    if (auto sp = it->second.lock()) return sp;
  }
  return nullptr;
}

// The slot is given back at once, before the connection has really closed, so that Register can
// hand it to the newcomer. The caller must hold `mu`.
void App::Impl::EvictLocked(const std::shared_ptr<SessionBase>& s) {
  s->evicting_ = true;
  --live;
  if (auto it = per_client.find(s->client); it != per_client.end() && --it->second == 0) per_client.erase(it);
  s->NotifyForceClose();
}

void App::Impl::Unregister(SessionBase* s) {
  nq::MutexLock lk(mu);
  // A session that Register refused, or that has already unregistered, is not in the table and has
  // nothing to undo.
  if (sessions.erase(s) == 0) return;
  by_age.erase(s->pos_);
  // For an evicted session EvictLocked has already lowered both counts.
  if (!s->evicting_) {
    --live;
    if (auto it = per_client.find(s->client); it != per_client.end() && --it->second == 0) per_client.erase(it);
  }
  // Shutdown waits on this condition for the table to become empty.
  if (sessions.empty()) cv.notify_all();
}

bool App::Impl::ReserveBody(std::size_t n) {
  // The cap is never below the limit for a single body, so one body of that size fits when nothing
  // else is reserved.
  const std::size_t cap = std::max(opts.body_memory_limit, opts.body_limit);
  std::size_t cur = body_bytes.load(std::memory_order_relaxed);
  do {
    // Comparing with the remaining room avoids an overflow in cur + n, and the min keeps the
    // subtraction from wrapping below zero. With a cap of 100 and 70 in use, a request for 40
    // exceeds the remaining 30 and is refused.
    if (n > cap - std::min(cur, cap)) return false;
  } while (!body_bytes.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

// The amount must equal what a successful ReserveBody took, or the shared total drifts.
void App::Impl::ReleaseBody(std::size_t n) { body_bytes.fetch_sub(n, std::memory_order_relaxed); }

namespace {

// `pattern` against `path`, segment by segment; ":name" takes any one segment.
bool PathMatches(std::string_view pattern, std::string_view path) {
  if (pattern.find(':') == std::string_view::npos) return pattern == path;
  for (;;) {
    const size_t pe = pattern.find('/'), te = path.find('/');
    const std::string_view ps = pattern.substr(0, pe), ts = path.substr(0, te);
    // A parameter needs a non-empty segment, so "/a/:id" matches "/a/7" but not "/a/".
    if (ps.starts_with(':') ? ts.empty() : ps != ts) return false;
    // Both sides must run out together: "/a/:id" against "/a/7/b" ends here with only the pattern
    // finished, and the answer is false.
    if (pe == std::string_view::npos || te == std::string_view::npos) return pe == te;
    pattern.remove_prefix(pe + 1);
    path.remove_prefix(te + 1);
  }
}

}  // namespace

const App::Impl::LargeBody* App::Impl::FindLargeBody(std::string_view method, std::string_view target) const {
  // The query is cut off and trailing slashes are dropped, as AcceptLargeBody does with the
  // slashes of the registered path, so that both sides compare in the same form.
  std::string_view path = target.substr(0, target.find('?'));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The first match in order of registration wins, so a specific path has to be registered before
  // a pattern that also covers it. An empty method stands for any method.
  for (const LargeBody& b : large_bodies) {
    if ((b.method.empty() || b.method == method) && PathMatches(b.path, path)) return &b;
  }
  return nullptr;
}

// Connections are dealt out in turn; the extra one counts the main context. With three further
// contexts the indexes run 0, 1, 2, 3, 0.
std::size_t App::Impl::NextIo() { return next_io.fetch_add(1, std::memory_order_relaxed) % (more_io.size() + 1); }

void App::Impl::Accept(Listener& l) {
  // The context is chosen before the connection arrives because the accepted socket is tied to the
  // executor given to async_accept.
  const std::size_t io_index = NextIo();
  l.acceptor.async_accept(IoAt(io_index).get_executor(), [this, &l, io_index](boost::system::error_code ec,
                                                                              tcp::socket s) {
    if (ec) {
      // Returning without another Accept ends the loop for this listener.
      if (shutting_down.load() || ec == net::error::operation_aborted || !l.acceptor.is_open()) return;
      // Out of descriptors and the like: try again shortly instead of spinning.
      auto t = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
      // The handler holds the timer, which would otherwise be destroyed on return and cancel the
      // wait.
      t->async_wait([this, &l, t](boost::system::error_code) { Accept(l); });
      return;
    }
    boost::system::error_code ignored;
    // Small answers should not wait to be merged with later data; a failure is ignored since the
    // connection works without the option.
    s.set_option(tcp::no_delay(true), ignored);
    // The address has to be read before the socket is moved into the session.
    std::string ip = ClientAddress(s);
    if (l.tls) {
      using TlsStream = net::ssl::stream<tcp::socket>;
      std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(s), *l.tls), std::move(ip), io_index)->Start();
    } else {
      std::make_shared<Session<tcp::socket>>(*this, std::move(s), std::move(ip), io_index)->Start();
    }
    // One accept is outstanding per listener, and the next starts only after this connection has
    // been handed over.
    Accept(l);
  });
}

// Runs the handlers and turns each way they can fail, a returned Error or an exception, into an
// answer, so that no exception from them or from the error handler reaches the calling thread.
void App::Impl::RunChain(Ctx::Exchange& x) {
  Ctx c(&x);
  Error err;
  try {
    err = c.Next();
  } catch (const ErrorException& e) {
    err = e.error();
  } catch (const std::exception& e) {
    err = NewError(e.what());
  } catch (...) {
    err = NewError("unknown exception");
  }
  if (!err) return;
  try {
    app->HandleError(c, err);
  } catch (...) {
    // The error handler itself threw, so a plain answer is written straight into the exchange
    // without running more application code.
    x.status = 500;
    x.res_headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    x.body_kind = BodyKind::kString;
    x.body = "Internal Server Error";
  }
}

App::App(AppOptions opts) : Router(this, ""), impl_(std::make_unique<Impl>(this, std::move(opts))) {}

App::~App() {
  // A zero deadline gives open sessions no time to finish. The threads must be joined before the
  // Impl they use is destroyed.
  if (impl_->started.load()) Shutdown(std::chrono::milliseconds(0));
}

const AppOptions& App::options() const { return impl_->opts; }

void App::HandleError(Ctx& c, const Error& err) {
  Ctx::Exchange& x = *c.exchange();
  if (x.stream) {  // an error answer replaces a stream that was about to start
    x.stream->Finish();
    x.stream.reset();
  }
  // A configured handler replaces RenderError entirely.
  if (impl_->opts.error_handler) return impl_->opts.error_handler(c, err);
  RenderError(c, err);
}

// Opens an IPv4 listener. Before Start it only queues connections in the system's backlog; on a
// running server it accepts at once.
Error App::Bind(std::string_view host, uint16_t port) {
  boost::system::error_code ec;
  net::ip::address_v4 addr = net::ip::address_v4::any();
  std::string shown(host.empty() ? "0.0.0.0" : host);
  if (!host.empty()) {
    addr = net::ip::make_address_v4(std::string(host), ec);
    if (ec) {  // a host name: its first IPv4 address
      tcp::resolver resolver(impl_->io);
      auto found = resolver.resolve(tcp::v4(), std::string(host), "", ec);
      if (ec || found.empty()) return ListenFailure("tcp4", shown, port, "lookup", ec);
      addr = found.begin()->endpoint().address().to_v4();
    }
  }
  auto l = std::make_unique<Impl::Listener>(impl_->io);
  tcp::endpoint ep(addr, port);
  l->acceptor.open(ep.protocol(), ec);
  if (ec) return ListenFailure("tcp4", shown, port, "socket", ec);
  // Allows a restarted server to bind while old connections on the port are still in TIME_WAIT. A
  // failure here is overwritten by the result of bind.
  l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  l->acceptor.bind(ep, ec);
  if (ec) return ListenFailure("tcp4", shown, port, "bind", ec);
  l->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure("tcp4", shown, port, "listen", ec);
  // The port is read back because a request for port 0 lets the system choose one. With several
  // listeners, Port() reports the latest.
  impl_->port = l->acceptor.local_endpoint().port();
  impl_->listeners.push_back(std::move(l));
  if (impl_->started.load()) impl_->Accept(*impl_->listeners.back());
  return Error();
}

Error App::BindTLS(std::string_view host, uint16_t port, const std::string& cert_file,
                   const std::string& key_file) {
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  boost::system::error_code ec;
  // With these versions switched off, TLS 1.2 and later remain.
  tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1,
                   ec);
  tls->use_certificate_chain_file(cert_file, ec);
  if (ec) return Errorf("tls: certificate {}: {}", cert_file, ec.message());
  tls->use_private_key_file(key_file, net::ssl::context::pem, ec);
  if (ec) return Errorf("tls: key {}: {}", key_file, ec.message());
  SSL_CTX_set_alpn_select_cb(
      tls->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        // ALPN lists put a length byte before each name; 8 is the length of "http/1.1". The array
        // is static because the selected pointer may lead into it after the callback returns.
        static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kProto, sizeof kProto, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          // Without a common protocol the handshake goes on without ALPN instead of failing.
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return BindTLSListener(*this, host, port, std::move(tls));
}

Error BindTLSListener(App& app, std::string_view host, uint16_t port, std::shared_ptr<net::ssl::context> tls) {
  App::Impl& m = app.impl();
  boost::system::error_code ec;
  std::string shown(host.empty() ? "" : host);
  auto l = std::make_unique<App::Impl::Listener>(m.io);
  tcp::endpoint ep;
  // With no host, one IPv6 socket serves both families. Otherwise the host must be a literal
  // address, since names are not looked up here as they are in Bind.
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto addr = net::ip::make_address(std::string(host), ec);
    if (ec) return ListenFailure("tcp", shown, port, "address", ec);
    ep = tcp::endpoint(addr, port);
  }
  l->acceptor.open(ep.protocol(), ec);
  if (ec) return ListenFailure("tcp", shown, port, "socket", ec);
  // This must be set before bind; it is what lets the IPv6 socket take IPv4 peers as well.
  if (ep.protocol() == tcp::v6()) l->acceptor.set_option(net::ip::v6_only(false), ec);
  l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  l->acceptor.bind(ep, ec);
  if (ec) return ListenFailure("tcp", shown, port, "bind", ec);
  l->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure("tcp", shown, port, "listen", ec);
  // A listener with a context set is how Accept knows to create TLS sessions.
  l->tls = std::move(tls);
  m.port = l->acceptor.local_endpoint().port();
  m.listeners.push_back(std::move(l));
  if (m.started.load()) m.Accept(*m.listeners.back());
  return Error();
}

uint16_t App::Port() const { return impl_->port; }

Error App::Compile() {
  // The table is compiled once, but the route checks run on each call, and the first one to fail
  // stops Start before any thread exists.
  if (!impl_->routes.compiled()) impl_->routes.Compile();
  if (impl_->route_checks.empty()) return Error();
  std::vector<RouteInfo> list = Routes();
  for (const RouteCheck& check : impl_->route_checks) {
    if (Error e = check(list)) return e;
  }
  return Error();
}

void App::AddRouteCheck(RouteCheck check) { impl_->route_checks.push_back(std::move(check)); }

std::vector<RouteInfo> App::Routes() {
  const RouteTable& t = impl_->routes;
  std::vector<RouteInfo> out;
  // A route registered with several handlers is one route whose first
  // handlers (its own guards) run in front of the last one: they are listed
  // after the middleware chain, not as routes of their own.
  std::vector<RouteInfo::Step> own;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const RouteEntry& e = t.at(i);
    if (e.middleware) continue;
    if (i + 1 < t.size()) {
      const RouteEntry& next = t.at(i + 1);
      // Neighbouring entries with the same method and route belong together. For a route
      // registered with a guard and a handler, the guard is put in `own` and the loop moves on;
      // the handler then yields the single route, with the guard at the end of its chain.
      if (!next.middleware && next.method == e.method && next.route == e.route) {
        own.push_back({e.name, e.pattern, false});
        continue;
      }
    }
    RouteInfo r;
    r.method = e.method;
    r.route = e.route;
    r.pattern = e.pattern;
    for (const ChainStep& step : t.ChainOf(i)) {
      const RouteEntry& mw = t.at(step.entry);
      r.chain.push_back({mw.name, mw.pattern, step.path_dependent});
    }
    r.chain.insert(r.chain.end(), own.begin(), own.end());
    // The collected guards belong to the route just built and must not carry over to the next.
    own.clear();
    out.push_back(std::move(r));
  }
  return out;
}

std::string FormatRouteTable(const std::vector<RouteInfo>& routes) {
  std::string out;
  for (const RouteInfo& r : routes) {
    // A line reads like "GET /x <- auth, limit~", where the tilde marks a step that depends on the
    // path.
    out += r.method.empty() ? "ALL" : r.method;
    out += ' ';
    out += r.route;
    out += " <-";
    const char* sep = " ";
    for (const RouteInfo::Step& s : r.chain) {
      out += sep;
      out += s.name.empty() ? "unnamed" : s.name;
      if (s.path_dependent) out += '~';
      sep = ", ";
    }
    out += '\n';
  }
  return out;
}

void App::AcceptLargeBody(std::string_view method, std::string_view path, std::size_t limit, BodyStore store,
                          BodyLimit scope) {
  std::string p = Join(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  impl_->large_bodies.push_back({std::string(method), std::move(p), limit, store, scope});
  // A limit of its own can exceed the general one, so the overall maximum is raised to cover it.
  if (scope == BodyLimit::kOwn) impl_->max_body_limit = std::max(impl_->max_body_limit, limit);
}

Error App::Start() {
  // A quick way out for repeated calls; the exchange under the lock below decides which caller
  // really starts the server.
  if (impl_->started.load()) return Error();
  if (Error e = Compile()) return e;
  Impl& m = *impl_;
  // A shutdown that begins while the threads are being started (a signal right
  // after the listeners opened) waits for them, and a start after it does nothing.
  nq::MutexLock serial(m.shutdown_mu);
  if (m.shutting_down.load()) return Error();
  if (m.started.exchange(true)) return Error();
  m.max_connections = m.opts.max_connections > 0 ? m.opts.max_connections : DefaultMaxConnections();
  int workers = m.opts.worker_threads > 0 ? m.opts.worker_threads : DefaultWorkers();
  int n = m.opts.io_threads > 0 ? m.opts.io_threads : DefaultIoThreads();
  m.pool = std::make_unique<WorkerPool>(static_cast<std::size_t>(workers), static_cast<std::size_t>(n));
  // Counting from 1 leaves the first thread to the main context, so n threads run n contexts, one
  // each.
  for (int i = 1; i < n; ++i) m.more_io.push_back(std::make_unique<net::io_context>(1));
  // Without a guard, run() would return as soon as its context had nothing to do, and the thread
  // would end.
  m.work.push_back(net::make_work_guard(m.io));
  for (auto& io : m.more_io) m.work.push_back(net::make_work_guard(*io));
  // The further contexts must all exist by now, because Accept picks among them by their number.
  for (auto& l : m.listeners) m.Accept(*l);
  m.io_threads.emplace_back([&m] { m.io.run(); });
  for (auto& io : m.more_io) m.io_threads.emplace_back([c = io.get()] { c->run(); });
  return Error();
}

Error App::Serve() {
  if (Error e = Start()) return e;
  nq::MutexLock lk(impl_->mu);
  // The condition is tested before waiting, so a Shutdown that has already finished does not leave
  // this call hanging.
  impl_->cv.wait(lk.native(), [&]() REQUIRES(impl_->mu) { return impl_->stopped; });
  return Error();
}

Error App::Listen(std::string_view host, uint16_t port) {
  if (Error e = Bind(host, port)) return e;
  return Serve();
}

bool App::ShuttingDown() const { return impl_->shutting_down.load(); }

// Asks sessions to finish, waits up to the deadline, forces the rest to close, then stops the
// threads. It must not be called from a worker or I/O thread, because it waits for those to end.
void App::Shutdown(std::chrono::milliseconds deadline) {
  Impl& m = *impl_;
  nq::MutexLock serial(m.shutdown_mu);
  {
    nq::MutexLock lk(m.mu);
    // A second caller waits on shutdown_mu until the first is done and then returns here.
    if (m.stopped) return;
  }
  // The largest duration means no deadline; adding it to the current time would overflow.
  auto until = deadline == std::chrono::milliseconds::max()
                   ? std::chrono::steady_clock::time_point::max()
                   : std::chrono::steady_clock::now() + deadline;

  // Sessions are collected under the lock but notified after it is released, so that one that
  // unregisters in response does not meet a held `mu`.
  std::vector<std::shared_ptr<SessionBase>> open;
  {
    nq::MutexLock lk(m.mu);
    m.shutting_down.store(true);
    for (auto& [_, w] : m.sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  if (m.started.load()) {
    // While the server runs, the acceptors are in use on the main context's thread, so the close
    // is posted there.
    net::post(m.io, [&m] {
      for (auto& l : m.listeners) {
        boost::system::error_code ec;
        l->acceptor.close(ec);
      }
    });
  } else {
    for (auto& l : m.listeners) {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    }
  }
  for (auto& s : open) s->NotifyShutdown();
  // The list is used again below, where anything in it means that a session missed the deadline.
  open.clear();

  auto drained = [&]() REQUIRES(m.mu) { return m.sessions.empty(); };
  {
    nq::MutexLock lk(m.mu);
    if (until == std::chrono::steady_clock::time_point::max()) {
      m.cv.wait(lk.native(), drained);
    } else if (!m.cv.wait_until(lk.native(), until, drained)) {
      for (auto& [_, w] : m.sessions) {
        if (auto s = w.lock()) open.push_back(std::move(s));
      }
    }
  }
  if (!open.empty()) {
    // Cancelling first lets running handlers see the end through their contexts. The wait after
    // the forced close has no deadline.
    m.cancel_all();
    for (auto& s : open) s->NotifyForceClose();
    open.clear();
    nq::MutexLock lk(m.mu);
    m.cv.wait(lk.native(), drained);
  }

  if (m.started.load()) {
    // Handlers still running were cancelled through their contexts; the pool waits for them.
    m.pool->Join();
    m.work.clear();
    m.io.stop();
    for (auto& io : m.more_io) io->stop();
    // Listeners and contexts may be touched from here only once these threads have ended.
    for (auto& t : m.io_threads) t.join();
    m.io_threads.clear();
    // The close posted above may not have run before the stop: a listening
    // socket must not outlive Shutdown, or the next server on the port fails.
    for (auto& l : m.listeners) {
      boost::system::error_code ec;
      l->acceptor.close(ec);
    }
  }
  {
    nq::MutexLock lk(m.mu);
    // Set last, so that Serve returns only after the threads are joined and the listeners closed.
    m.stopped = true;
  }
  m.cv.notify_all();
}

}  // namespace nq::http
