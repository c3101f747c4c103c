// The HTTP application layer over Boost.Beast/Asio.
//
// An App holds one ordered list of handlers. Middleware (Use) matches every path
// under its prefix ("/api" matches "/api", "/api/" and "/api/x", not "/apix"); a
// route (Get, Post, ...) matches a method and a pattern with `:name` parameters and
// an optional trailing `*` catch-all; a trailing slash on either side is ignored. A
// request runs the first matching handler; a handler passes the request on with
// ctx.Next() or ends the chain by answering and returning. A guard mounted with
// Use(prefix, guard) therefore covers exactly the routes registered AFTER it under
// that prefix. A handler that returns an error leaves the answer to the error
// handler: the status of an HttpError (else 500) and the error text as plain text.
// A GET route also answers HEAD.
//
// Sockets are served asynchronously by I/O threads (one I/O context each); handlers
// run on a worker pool and may block, except that a request whose every reachable
// handler is marked NonBlocking runs on its I/O thread. Each request's RequestContext() is cancelled when the client
// goes away or a shutdown passes its deadline. Request locals are values of that
// context, so database calls made with it see them.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "http/errors.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nq {
class Spool;
}  // namespace nq

namespace nq::http {

class App;
class Ctx;
class EventStream;

// Where a large request body is received (App::AcceptLargeBody).
enum class BodyStore { kMemory, kSpool };

// A route or middleware. An error it returns goes to the error handler.
using Handler = std::function<Error(Ctx&)>;

// For middleware marked NonBlocking: whether it ends a request (method, path
// without trailing slashes) itself instead of passing it on.
using AnswersFn = bool (*)(std::string_view method, std::string_view path);

// A handler that never blocks: no database, no disk, no waiting on others, only
// short CPU work. A request whose chain reaches only such handlers (middleware up
// to a marked route, or up to a marked middleware whose `answers` says it ends the
// request) runs on the I/O thread and skips the hand-off to the worker pool. A
// marked route must not pass its request on with Next.
struct NonBlockingHandler {
  Handler handler;
  AnswersFn answers = nullptr;
  Error operator()(Ctx& c) const { return handler(c); }
};
inline Handler NonBlocking(Handler h, AnswersFn answers = nullptr) {
  return NonBlockingHandler{std::move(h), answers};
}

// A middleware with a short name for the route table's dump ("auth", "csrf?");
// by convention a trailing "?" marks one that acts on only some of the requests
// it sees. Combines with NonBlocking in either order.
struct NamedHandler {
  std::string name;
  Handler handler;
  Error operator()(Ctx& c) const { return handler(c); }
};
inline Handler Named(std::string name, Handler h) { return NamedHandler{std::move(name), std::move(h)}; }

// An error that asks for a given HTTP status; its kind follows from the status.
class HttpError : public ErrorBase {
 public:
  HttpError(int status, std::string message) : status_(status), msg_(std::move(message)) {}
  int Status() const { return status_; }
  std::string Message() const override { return msg_; }
  const char* TypeName() const override { return "*http.Error"; }
  ErrorKind Kind() const override;

 private:
  int status_;
  std::string msg_;
};
Error NewHttpError(int status, std::string message);
// The status an error asks for: its outermost HttpError's at any depth of
// wrapping, else the status of its kind (see http/errors.h).
int StatusOf(const Error& e);
// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// A Set-Cookie header.
struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::string domain;  // empty: host-only
  std::optional<std::chrono::system_clock::time_point> expires;
  int max_age = 0;  // seconds; 0 sends none, negative sends Max-Age=0
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty
};
// The header value for `c` ("name=value; Path=/; ...").
std::string FormatSetCookie(const Cookie& c);

// One request and its answer, handed to every handler of the chain. Used by one
// thread at a time; not valid after the chain has returned.
class Ctx {
 public:
  struct Exchange;  // internal state
  explicit Ctx(Exchange* x) : x_(x) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // Runs the next matching handler; without one, a 404 (or 405) HttpError.
  Error Next();
  App& app() const;

  // ---- request ----
  std::string_view Method() const;
  std::string_view Path() const;         // as received, without the query
  std::string_view OriginalURL() const;  // path and query as received
  std::string_view Protocol() const;     // "http" or "https"
  bool Secure() const { return Protocol() == "https"; }
  std::string_view Hostname() const;     // the Host header
  const std::string& IP() const;         // the client's address
  std::string_view Get(std::string_view header) const;  // "" when absent
  std::string_view Body() const;
  // Query parameter (percent-decoded), `def` when absent.
  std::string Query(std::string_view key, std::string_view def = {}) const;
  const std::vector<std::pair<std::string, std::string>>& Queries() const;
  // Path parameter of the matched pattern (":id" → "id"; the catch-all is "*").
  std::string_view Param(std::string_view name) const;
  // Request cookie value, "" when absent.
  std::string_view Cookies(std::string_view name) const;
  // Pattern of the route or mount path of the middleware entered last ("/" for
  // root middleware); after the chain has run, the one that answered.
  const std::string& Route() const;

  // ---- locals and context ----
  const nq::Context& RequestContext() const;
  void SetRequestContext(nq::Context c);
  template <class T>
  void Locals(const ContextKey<T>& key, T value) {
    SetRequestContext(RequestContext().WithValue(key, std::move(value)));
  }
  template <class T>
  const T* Locals(const ContextKey<T>& key) const {
    return RequestContext().Value(key);
  }

  // ---- response ----
  Ctx& Status(int code);
  int StatusCode() const;  // 200 unless set
  void Set(std::string_view name, std::string_view value);  // replaces the header
  void AddHeader(std::string_view name, std::string_view value);  // another field line
  // Adds `value` to a comma-separated header such as Vary, once.
  void Append(std::string_view name, std::string_view value);
  void DelRespHeader(std::string_view name);
  std::string_view GetRespHeader(std::string_view name) const;
  void SetCookie(const Cookie& c);

  Error Send(std::string body);        // the body as is
  Error SendString(std::string body);  // text/plain; charset=utf-8 unless a type is set
  // A body that is not copied: it must outlive the server (embedded files).
  Error SendStatic(std::string_view body);
  // A file from disk, typed by its extension; 404 when it cannot be opened.
  Error SendFile(const std::string& path);
  // Sends the bytes of a spool as the body (from its file without reading
  // it into memory). The Content-Type is the caller's to set.
  Error SendSpool(Spool body);
  Error JSON(const nlohmann::json& v);  // application/json
  Error JSON(int status, const nlohmann::json& v);
  Error SendJSONText(std::string json_text);  // already encoded JSON
  // status and {"error": message}
  Error JSONError(int status, std::string_view message);
  Error SendStatus(int code);  // the status and its reason phrase as the body
  Error Redirect(std::string_view location, int status = 302);
  // Holds the answer back until `t` (a floor on how long the request takes,
  // so its timing tells nothing): the connection waits on a timer, no worker
  // thread is held. The latest call wins.
  void HoldAnswerUntil(std::chrono::steady_clock::time_point t);

  // The body as set so far (string or static); empty for files and streams.
  std::string_view ResponseBody() const;
  // Size of the answer's body: string, static or file.
  std::size_t ResponseSize() const;
  bool HasFileBody() const;

  // Reads the body of a request to a route registered with App::AcceptLargeBody
  // when it is larger than the ordinary limit: until then Body() is empty. Call
  // it once the caller is known to be allowed to send it. An HttpError 413 when
  // the body passes the route's limit, 503 when the server holds too many
  // bodies, 400 when it is malformed; the connection closes after the answer.
  // Nothing to do (no error) for every other request.
  Error ReceiveBody();
  // The body of a route that spools its large body (BodyStore::kSpool), once
  // ReceiveBody has read it; any other body (one under the ordinary limit)
  // is moved into a spool in memory on the first call, and Body() is empty
  // from then on.
  const Spool& SpooledBody();

  // Turns the answer into a server-sent event stream once the chain has returned:
  // status 200, Content-Type text/event-stream, the body written chunk by chunk
  // as the stream is flushed. The handle may be fed from any thread.
  std::shared_ptr<EventStream> StartEventStream();
  bool IsEventStream() const;

  Exchange* exchange() const { return x_; }

 private:
  Exchange* x_;
};

// An open server-sent event stream. Thread-safe; holds no thread of its own: the
// connection writes what is flushed asynchronously on the I/O threads.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Adds bytes to the unflushed buffer.
  virtual void Write(std::string_view data) = 0;
  // Hands the buffer to the connection. An error once the stream has ended.
  virtual Error Flush() = 0;
  // Write and Flush of one frame, unless `max_queued` flushed chunks still wait
  // for the socket (a slow reader): then the frame is dropped and false returned.
  virtual bool TrySend(std::string_view frame, std::size_t max_queued) = 0;
  // Flushed chunks not yet written to the socket.
  virtual std::size_t Queued() const = 0;
  virtual bool Closed() const = 0;
  // Ends the stream after what was flushed has been written.
  virtual void Close() = 0;
  // Runs `fn` once when the stream ends for any reason (client gone, write
  // failure, Close, server shutdown); at once when it has already ended.
  virtual void OnClose(std::function<void()> fn) = 0;
  // Runs `fn` every `period` while the stream is open (on an I/O thread; keep it short).
  virtual void Every(std::chrono::milliseconds period, std::function<void()> fn) = 0;
};

struct StaticOptions {
  std::string index = "index.html";  // served for a directory; empty: none
  std::string cache_control;         // sent when not empty
  // A missing or forbidden file passes the request on instead of answering 404.
  bool next_on_missing = true;
  // Files that others uploaded: every answer carries "Content-Security-Policy:
  // sandbox", and files of active types (HTML, SVG, XML, scripts) are sent as
  // attachments, never shown inline under the site's origin.
  bool untrusted = false;
};

// A view of the App under a path prefix; registration goes to the App's one list.
class Router {
 public:
  Router(App* app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}

  // Middleware on this router's prefix, or on prefix + `path`.
  Router& Use(Handler h);
  Router& Use(std::string_view path, Handler h);
  Router& Use(std::string_view path, std::initializer_list<Handler> hs);

  Router& Add(std::string_view method, std::string_view path, std::vector<Handler> hs);
  template <class... H>
  Router& Get(std::string_view path, H&&... hs) { return Add("GET", path, {Handler(std::forward<H>(hs))...}); }
  template <class... H>
  Router& Head(std::string_view path, H&&... hs) { return Add("HEAD", path, {Handler(std::forward<H>(hs))...}); }
  template <class... H>
  Router& Post(std::string_view path, H&&... hs) { return Add("POST", path, {Handler(std::forward<H>(hs))...}); }
  template <class... H>
  Router& Put(std::string_view path, H&&... hs) { return Add("PUT", path, {Handler(std::forward<H>(hs))...}); }
  template <class... H>
  Router& Patch(std::string_view path, H&&... hs) { return Add("PATCH", path, {Handler(std::forward<H>(hs))...}); }
  template <class... H>
  Router& Delete(std::string_view path, H&&... hs) { return Add("DELETE", path, {Handler(std::forward<H>(hs))...}); }
  template <class... H>
  Router& Options(std::string_view path, H&&... hs) { return Add("OPTIONS", path, {Handler(std::forward<H>(hs))...}); }
  // Every method.
  template <class... H>
  Router& All(std::string_view path, H&&... hs) { return Add("", path, {Handler(std::forward<H>(hs))...}); }

  // A sub-router at prefix + `prefix`; its handlers become middleware on that prefix.
  template <class... H>
  Router Group(std::string_view prefix, H&&... hs) { return MakeGroup(prefix, {Handler(std::forward<H>(hs))...}); }
  Router MakeGroup(std::string_view prefix, std::vector<Handler> hs);

  // Serves files below `root` at prefix + `path` (GET and HEAD); never outside `root`.
  Router& Static(std::string_view path, std::string root, StaticOptions opts = {});

  const std::string& prefix() const { return prefix_; }
  App& app() const { return *app_; }

 protected:
  std::string Join(std::string_view path) const;
  App* app_;
  std::string prefix_;
};

struct AppOptions {
  // The context every request's context is made from (cancelled at shutdown):
  // the values it carries reach every handler.
  nq::Context base_context = nq::Context::Background();
  // The ceiling for any request body, in bytes; a larger body is answered 413.
  std::size_t body_limit = 4u << 20;
  // The body of an ordinary request, in bytes (at most body_limit): a larger
  // one is answered 413 before it is read. Only a route registered with
  // App::AcceptLargeBody takes more, once its own handler asks for it.
  std::size_t route_body_limit = 1u << 20;
  // Bytes of request bodies being received at once over all connections; a
  // request whose body would pass it is answered 503. Never below body_limit.
  std::size_t body_memory_limit = 256u << 20;
  // Open connections in total and per client address. At either cap a new
  // connection closes the oldest one that has no request in progress, or is
  // closed itself when there is none. 0: a default (the total below the
  // process's descriptor limit).
  std::size_t max_connections = 0;
  // Loopback clients are exempt unless limit_loopback_clients: behind a
  // reverse proxy on the same host every client has the proxy's address.
  std::size_t max_connections_per_client = 1024;
  bool limit_loopback_clients = false;
  std::size_t header_limit = 32u << 10;  // bytes of the request line and headers; else 431
  // From the first byte of a request until its headers are complete (slow clients).
  std::chrono::milliseconds header_timeout{10000};
  // For the body once the headers are in.
  std::chrono::milliseconds body_timeout{120000};
  // A new connection that has not begun its first request by then is closed.
  std::chrono::milliseconds first_request_timeout{5000};
  // A kept-alive connection with no request in flight is closed after this.
  std::chrono::milliseconds idle_timeout{75000};
  // For writing one answer (not event streams, whose chunks each get this much).
  std::chrono::milliseconds write_timeout{120000};
  int io_threads = 0;      // 0: a default by CPU count
  int worker_threads = 0;  // 0: a default by CPU count
  // Answers an error that reached the end of the chain (see App::HandleError).
  std::function<void(Ctx&, const Error&)> error_handler;
};

// A listen failure; `address_in_use` tells the common case apart.
class ListenError : public ErrorBase {
 public:
  ListenError(std::string msg, bool in_use) : msg_(std::move(msg)), in_use_(in_use) {}
  std::string Message() const override { return msg_; }
  bool address_in_use() const { return in_use_; }
  const char* TypeName() const override { return "*net.OpError"; }

 private:
  std::string msg_;
  bool in_use_;
};

// One route of the compiled table: what runs before it, in order.
struct RouteInfo {
  struct Step {
    std::string name;             // given with Named; "" when unnamed
    std::string mount;            // the prefix it is mounted on
    bool path_dependent = false;  // covers only some paths of the route
  };
  std::string method;  // "" for every method
  std::string route;   // as registered
  std::string pattern;  // without a trailing slash
  std::vector<Step> chain;
};
// A start-up check over the compiled routes; an error stops the start.
using RouteCheck = std::function<Error(const std::vector<RouteInfo>&)>;

// The table as text, one line per route in registration order:
// "POST /api/v1/x/ <- recover, auth, audit". A middleware without a name shows
// as "unnamed", one covering only some paths of the route gets a trailing "~".
std::string FormatRouteTable(const std::vector<RouteInfo>& routes);

class App : public Router {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppOptions& options() const;

  // Answers `err` with the error handler (default: StatusOf(err) and its text as
  // text/plain). For middleware that settles errors itself (the access log).
  void HandleError(Ctx& c, const Error& err);

  // Opens a plain listener. `host` empty or "0.0.0.0": every IPv4 interface;
  // port 0 picks a free port (see Port()). Errors read like
  // "listen tcp4 127.0.0.1:8181: bind: address already in use" (a ListenError).
  Error Bind(std::string_view host, uint16_t port);
  // A TLS listener with a PEM certificate (chain) and key; host empty: every
  // interface, IPv4 and IPv6. ALPN offers "http/1.1".
  Error BindTLS(std::string_view host, uint16_t port, const std::string& cert_file,
                const std::string& key_file);
  // Lets requests of `method` (empty: any) to `path` (exact, trailing slashes
  // ignored, a ":name" segment standing for any one segment) send bodies up to `limit` bytes (at most AppOptions::body_limit)
  // instead of the ordinary route_body_limit. Such a body is left unread until
  // the route's handler calls Ctx::ReceiveBody, after its guards have run.
  // With BodyStore::kSpool the body is received into a Spool (memory up to
  // 1 MiB, then an unlinked temporary file), read with Ctx::SpooledBody.
  void AcceptLargeBody(std::string_view method, std::string_view path, std::size_t limit,
                       BodyStore store = BodyStore::kMemory);

  // The port of the most recently bound listener.
  uint16_t Port() const;

  // Compiles the route table and runs the route checks: the first check's
  // error, if any. Start compiles too; registering later compiles again.
  Error Compile();
  void AddRouteCheck(RouteCheck check);
  // The compiled routes in registration order.
  std::vector<RouteInfo> Routes();

  // Compiles, then starts the I/O threads and the worker pool and returns. A
  // failed route check starts nothing and is returned.
  Error Start();
  // Start, then wait until Shutdown has finished. Returns the first serving error.
  Error Serve();
  // Bind, then Serve.
  Error Listen(std::string_view host, uint16_t port);
  // Stops accepting, closes idle connections and event streams, lets requests in
  // flight finish and answer; after `deadline` cancels their contexts and closes
  // what is left. Returns once every connection is closed and the threads are
  // joined (handlers still running are waited for); a second call waits for the
  // first. Not to be called from a handler.
  void Shutdown(std::chrono::milliseconds deadline = std::chrono::milliseconds::max());
  bool ShuttingDown() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nq::http
