// The App's running parts: the route table, the I/O contexts and their threads,
// the worker pool, the listeners and the registry of open connections.
#pragma once

#include "core/mutex.h"
#include "http/app.h"
#include "http/exchange.h"
#include "http/route_table.h"
#include "http/worker_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace nq::http {

// What the App needs from a connection, whatever its transport.
class SessionBase {
 public:
  explicit SessionBase(std::string client_ip) : client(std::move(client_ip)) {}
  virtual ~SessionBase() = default;
  // Both post to the connection's strand.
  virtual void NotifyShutdown() = 0;  // finish what is in flight, then close
  virtual void NotifyForceClose() = 0;

  const std::string client;  // the client's address
  // No request in progress (waiting for one): what a full server closes first.
  std::atomic<bool> quiet{true};

 private:
  friend struct App::Impl;
  // Guarded by App::Impl::mu.
  std::list<SessionBase*>::iterator pos_;
  bool evicting_ = false;
};

struct App::Impl {
  explicit Impl(App* a, AppOptions o);

  App* app;
  AppOptions opts;
  RouteTable routes;
  std::vector<RouteCheck> route_checks;

  nq::Mutex mu;  // guards sessions, by_age, per_client, live, stopped
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions GUARDED_BY(mu);
  // Connections oldest first, and the counts of those not being closed for room.
  std::list<SessionBase*> by_age GUARDED_BY(mu);
  std::unordered_map<std::string, std::size_t> per_client GUARDED_BY(mu);
  std::size_t live GUARDED_BY(mu) = 0;
  std::size_t max_connections = 0;  // settled by Start

  // Bytes reserved by request bodies being received, over all connections.
  std::atomic<std::size_t> body_bytes{0};
  bool ReserveBody(std::size_t n);
  void ReleaseBody(std::size_t n);

  // Routes that may take bodies above the ordinary limit (App::AcceptLargeBody).
  struct LargeBody {
    std::string method;  // empty: every method
    std::string path;    // without trailing slashes
    std::size_t limit;
    BodyStore store = BodyStore::kMemory;
    BodyLimit scope = BodyLimit::kWithinServerLimit;
    // The limit that holds for this route.
    std::size_t Effective(std::size_t server_limit) const {
      return scope == BodyLimit::kOwn ? limit : std::min(limit, server_limit);
    }
  };
  std::vector<LargeBody> large_bodies;
  // The largest body any route may take: the server's limit, or a route's own above it.
  std::size_t max_body_limit = 0;
  std::size_t MaxBodyLimit() const { return std::max(max_body_limit, opts.body_limit); }
  // The route's entry for a request whose body is over the ordinary one, or null.
  const LargeBody* FindLargeBody(std::string_view method, std::string_view target) const;
  bool stopped GUARDED_BY(mu) = false;
  nq::Mutex shutdown_mu;  // one Shutdown at a time


  // Declared after the registry: pending handlers own connections, which
  // unregister when destroyed. One I/O context per I/O thread: a connection
  // lives on one of them (round robin), so its steps never need a strand and
  // the threads share no scheduler queue. `io` holds the listeners. The other
  // contexts are declared first so that they outlive `io`: an accept still
  // pending when `io` is destroyed holds the socket it was to accept into,
  // which belongs to the context of the connection's I/O thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> more_io;  // the other I/O threads' contexts
  boost::asio::io_context io{1};
  std::atomic<std::size_t> next_io{0};
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::thread> io_threads;

  struct Listener {
    explicit Listener(boost::asio::io_context& io) : acceptor(io) {}
    boost::asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  uint16_t port = 0;

  // Cancelled when a shutdown passes its deadline; every request context derives from it.
  nq::Context base_ctx = nq::Context::Background();
  std::function<void()> cancel_all;

  std::atomic<bool> started{false};
  std::atomic<bool> shutting_down{false};

  // Adds an accepted connection; false (and nothing added) once shutting down,
  // or when the connection caps are reached and no quiet connection can make room.
  bool Register(const std::shared_ptr<SessionBase>& s);
  void Unregister(SessionBase* s);
  // The oldest quiet connection not yet being closed (of `client`, when given); locked.
  std::shared_ptr<SessionBase> OldestQuiet(const std::string* client) REQUIRES(mu);
  void EvictLocked(const std::shared_ptr<SessionBase>& s) REQUIRES(mu);

  void Accept(Listener& l);
  // The I/O thread (index; 0 is `io`) for the next accepted connection.
  std::size_t NextIo();
  boost::asio::io_context& IoAt(std::size_t i) { return i == 0 ? io : *more_io[i - 1]; }
  // Runs the chain of handlers for one request (on a worker thread, or on the
  // I/O thread when RouteTable::RunsInline says so).
  void RunChain(Ctx::Exchange& x);
};

// Binds a TLS listener serving with `tls` (host empty: every interface, IPv4 and IPv6).
Error BindTLSListener(App& app, std::string_view host, uint16_t port, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace nq::http
