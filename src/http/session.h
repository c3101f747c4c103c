// One client connection: reads requests with time limits, hands each to the
// worker pool (or runs it at once when its handlers never block), writes the
// answer (or drains an event stream), keeps the connection alive between
// requests. Every step runs on the connection's I/O thread, except that a
// worker may write an ordinary answer itself (see WriteFromWorker).
#pragma once

#include "http/app_impl.h"
#include "http/event_stream.h"
#include "http/spool_body.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <variant>

namespace nq::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
  // Pipelined bytes beyond this wait unread until the current answer is written.
  static constexpr std::size_t kReadChunk = 4096;

 public:
  // `group`: the I/O thread the connection lives on, whose workers take its requests.
  Session(App::Impl& app, Stream stream, std::string ip, std::size_t group)
      : SessionBase(std::move(ip)), app_(app), stream_(std::move(stream)), timer_(stream_.get_executor()),
        group_(group) {}

  ~Session() override {
    app_.Unregister(this);
    ReleaseBodyBytes();
  }

  void Start() {
    if (!app_.Register(this->shared_from_this())) {
      CloseSocket();
      return;
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void NotifyShutdown() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->OnShutdown(); });
  }
  void NotifyForceClose() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  enum class State { kHandshake, kIdle, kHeader, kBody, kHandling, kWriting, kStreaming, kClosed };

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  void Begin() {
    if constexpr (kTls) {
      state_ = State::kHandshake;
      Arm(app_.opts.header_timeout);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                self->Disarm();
                                if (ec) return self->Close();
                                self->StartIdle();
                              });
    } else {
      StartIdle();
    }
  }

  // ---- timer ----
  void Arm(std::chrono::milliseconds d) {
    uint64_t gen = ++timer_gen_;
    armed_ = true;
    timer_.expires_after(d);
    timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timer_gen_) self->Close();
    });
  }
  void Disarm() {
    ++timer_gen_;
    if (!armed_) return;
    armed_ = false;
    timer_.cancel();
  }

  // ---- reading ----
  void StartIdle() {
    if (state_ == State::kClosed) return;
    if (shutdown_) return Close();
    state_ = State::kIdle;
    quiet.store(true, std::memory_order_relaxed);
    if (buf_.size() > 0) return ReadHeader();
    Arm(answered_ ? app_.opts.idle_timeout : app_.opts.first_request_timeout);
    StartReader();
  }

  // A plain read while no request is being parsed: the first byte of the next
  // request when idle, the client going away while a request is handled or a
  // stream is open.
  void StartReader() {
    if (reader_active_ || state_ == State::kClosed) return;
    reader_active_ = true;
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->OnReader(ec, n);
                            });
  }

  void OnReader(beast::error_code ec, std::size_t n) {
    reader_active_ = false;
    if (state_ == State::kClosed) return;
    // The next request (or the client leaving) after an answer its worker wrote.
    if (state_ == State::kHandling) TakeBackWritten();
    if (ec) {
      peer_gone_ = true;
      if (cancel_) cancel_();
      switch (state_) {
        case State::kIdle:
          return Close();
        case State::kStreaming:
          return EndStream();
        default:
          return;  // the answer in progress notices peer_gone_
      }
    }
    if (state_ == State::kStreaming) return StartReader();  // the client has nothing to say
    buf_.commit(n);
    if (state_ == State::kIdle) {
      Disarm();
      ReadHeader();
    }
    // Otherwise a pipelined request waits in buf_ for the answer to be written.
  }

  void ReadHeader() {
    state_ = State::kHeader;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(app_.opts.header_limit));
    parser_->body_limit(app_.MaxBodyLimit());
    // A request already buffered whole (the usual case on a kept-alive
    // connection) is parsed at once: no timer and no asynchronous step.
    beast::error_code ec;
    while (buf_.size() > 0 && !parser_->is_header_done()) {
      std::size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == beast::http::error::need_more) ec = {};
      if (ec || n == 0) break;
    }
    if (ec || parser_->is_header_done()) return OnHeader(ec);
    Arm(app_.opts.header_timeout);
    beast::http::async_read_header(stream_, buf_, *parser_,
                                   [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->OnHeader(ec);
                                   });
  }

  static bool IsParseError(const beast::error_code& ec) {
    return ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category() &&
           ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
  }

  void OnHeader(beast::error_code ec) {
    Disarm();
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == beast::http::error::header_limit) return WriteRefusal(431);
      if (ec == beast::http::error::body_limit) return WriteRefusal(413);
      if (IsParseError(ec)) return WriteRefusal(400);
      return Close();
    }
    quiet.store(false, std::memory_order_relaxed);
    auto& req = parser_->get();
    if (!TransferEncodingSupported(req)) return WriteRefusal(400);
    const auto cl = parser_->content_length();
    if (cl && *cl > app_.MaxBodyLimit()) return WriteRefusal(413);
    if (req.target().empty() || req.target()[0] != '/') return WriteRefusal(400);
    if (parser_->is_done()) return OnRequest();
    // A body over the ordinary limit is refused before it is read, unless its
    // route takes large bodies: then the route's handler reads it, if it wants.
    const std::size_t limit = std::min(app_.opts.route_body_limit, app_.opts.body_limit);
    expect_continue_ = beast::iequals(req[beast::http::field::expect], "100-continue");
    if (!cl || *cl > limit) {
      const App::Impl::LargeBody* large = app_.FindLargeBody(req.method_string(), req.target());
      if (large && large->Effective(app_.opts.body_limit) > limit) {
        large_limit_ = large->Effective(app_.opts.body_limit);
        large_spool_ = large->store == BodyStore::kSpool;
        return OnRequest();
      }
      if (cl) return WriteRefusal(413);
    }
    parser_->body_limit(limit);
    if (!ReserveBodyBytes(cl ? *cl : limit)) return WriteRefusal(503);
    ReadBody([](Session& self, beast::error_code ec) { self.OnBody(ec); });
  }

  // Only "chunked" on its own: another coding, or a list, would be taken for a
  // body of no length and its bytes read as the next request.
  static bool TransferEncodingSupported(const beast::http::request_header<>& req) {
    int seen = 0;
    for (const auto& f : req) {
      if (f.name() != beast::http::field::transfer_encoding) continue;
      std::string_view v = f.value();
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (++seen > 1 || !beast::iequals(v, "chunked")) return false;
    }
    return true;
  }

  bool ReserveBodyBytes(std::size_t n) {
    ReleaseBodyBytes();
    if (!app_.ReserveBody(n)) return false;
    body_reserved_ = n;
    return true;
  }
  void ReleaseBodyBytes() {
    if (body_reserved_ == 0) return;
    app_.ReleaseBody(body_reserved_);
    body_reserved_ = 0;
  }

  // Reads the body (after "100 Continue" when the client waits for it), then `done`.
  template <class Done>
  void ReadBody(Done done) {
    state_ = State::kBody;
    auto read = [self = this->shared_from_this(), done] {
      self->Arm(self->app_.opts.body_timeout);
      auto then = [self, done](beast::error_code ec, std::size_t) {
        self->Disarm();
        done(*self, ec);
      };
      if (self->spool_parser_) return beast::http::async_read(self->stream_, self->buf_, *self->spool_parser_, then);
      beast::http::async_read(self->stream_, self->buf_, *self->parser_, then);
    };
    if (!expect_continue_) return read();
    expect_continue_ = false;
    Arm(app_.opts.write_timeout);
    net::async_write(stream_, net::buffer(kContinue),
                     [self = this->shared_from_this(), read](beast::error_code ec, std::size_t) {
                       self->Disarm();
                       if (ec || self->state_ == State::kClosed) {
                         // A large body's reader is still waiting to hear of the end.
                         return self->large_done_ ? self->FinishLargeBody(ec ? ec : net::error::operation_aborted)
                                                  : self->Close();
                       }
                       read();
                     });
  }

  void OnBody(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      if (ec == beast::http::error::body_limit) return WriteRefusal(413);
      if (IsParseError(ec)) return WriteRefusal(400);
      return Close();
    }
    OnRequest();
  }

  // ---- large bodies, read on a handler's request (Ctx::ReceiveBody) ----
  // Runs on the worker thread: asks the I/O thread to read the body, waits.
  Error ReceiveLargeBody() {
    std::promise<Error> done;
    auto got = done.get_future();
    net::post(stream_.get_executor(), [self = this->shared_from_this(), &done] { self->StartLargeBody(&done); });
    return got.get();
  }

  void StartLargeBody(std::promise<Error>* done) {
    if (state_ == State::kClosed) {
      done->set_value(NewHttpError(400, "connection closed"));
      return;
    }
    large_done_ = done;
    const auto cl = parser_->content_length();
    if (cl && *cl > large_limit_) return FinishLargeBody(beast::http::error::body_limit);
    // A spooled body counts in full too: the budget then bounds the disk that
    // bodies being received take.
    if (!ReserveBodyBytes(cl ? *cl : large_limit_)) {
      return FinishLargeBody(beast::error_code(net::error::no_buffer_space));
    }
    if (large_spool_) {
      spool_parser_.emplace(std::move(*parser_));
      parser_.reset();
      spool_parser_->body_limit(large_limit_);
    } else {
      parser_->body_limit(large_limit_);
    }
    ReadBody([](Session& self, beast::error_code ec) { self.FinishLargeBody(ec); });
  }

  void FinishLargeBody(beast::error_code ec) {
    std::promise<Error>* done = std::exchange(large_done_, nullptr);
    if (!done) return;
    large_limit_ = 0;
    large_spool_ = false;
    if (state_ != State::kClosed) state_ = State::kHandling;
    Error err;
    if (!ec && spool_parser_) {
      x_->spool.emplace(std::move(spool_parser_->get().body()));
      spool_parser_.reset();
    } else if (!ec) {
      x_->req.body() = std::move(parser_->get().body());
      parser_.reset();
    } else {
      refused_ = true;  // what is left of the body is not read: close after the answer
      keep_alive_ = false;
      if (ec == beast::http::error::body_limit) {
        err = NewHttpError(413, std::string(StatusText(413)));
      } else if (ec == net::error::no_buffer_space) {
        err = NewHttpError(503, std::string(StatusText(503)));
      } else {
        err = NewHttpError(400, IsParseError(ec) ? "malformed request body" : "request body not received");
      }
    }
    done->set_value(std::move(err));
  }

  // ---- handling ----
  void OnRequest() {
    quiet.store(false, std::memory_order_relaxed);
    x_ = std::make_unique<Ctx::Exchange>();
    x_->app = app_.app;
    x_->routes = &app_.routes;
    const bool large = large_limit_ > 0;
    if (large) {
      // The header now, the body when a handler asks for it.
      beast::http::request_header<> head = parser_->get().base();
      x_->req = beast::http::request<beast::http::string_body>(std::move(head));
      x_->receive_body = [self = this->shared_from_this()] { return self->ReceiveLargeBody(); };
    } else {
      x_->req = parser_->release();
      parser_.reset();
    }
    x_->ip = client;
    x_->tls = kTls;
    x_->Prepare();
    keep_alive_ = x_->req.keep_alive();
    auto [ctx, cancel] = WithCancel(app_.base_ctx);
    x_->ctx = std::move(ctx);
    cancel_ = std::move(cancel);
    state_ = State::kHandling;
    if (!large && app_.routes.RunsInline(x_->plan, x_->method, x_->match_path)) {
      // Only non-blocking handlers: no hand-off to the pool and back.
      app_.RunChain(*x_);
      return OnHandled();
    }
    if (buf_.size() == 0 && !large) StartReader();
    // On plain TCP with nothing buffered, the worker may write the answer itself:
    // the reader waiting for the next request takes the connection back.
    const bool direct = !kTls && !large && reader_active_ && buf_.size() == 0;
    if (direct) {
      handoff_.store(kRunning, std::memory_order_relaxed);
      ArmHandoff();
    }
    app_.pool->Post(group_, [self = this->shared_from_this(), x = x_.get(), direct] {
      self->app_.RunChain(*x);
      if (direct && self->WriteFromWorker(*x)) return;
      net::post(self->stream_.get_executor(), [self] { self->OnHandled(); });
    });
  }

  // ---- answers written by the worker ----
  // The hand-back to the I/O thread after a handler (a post that wakes it) costs
  // about as much as the request itself when the handler is quick. So a worker
  // writes an ordinary answer straight to the socket (a non-blocking send; what
  // does not fit goes back to the I/O thread), and the connection stays with the
  // worker's result until the I/O thread next hears of it: the next request, the
  // client leaving, the idle timer, a shutdown or a forced close. `handoff_` says
  // who has the connection; the I/O thread claims it with an exchange, the worker
  // moves it on with compare-and-swap, so each side knows whether the other is
  // still at it.
  enum Handoff : int {
    kNoHandoff,  // the I/O thread's alone (TLS, large bodies, pipelined requests)
    kRunning,    // a worker runs the chain
    kWriting,    // a worker writes the answer on the socket
    kDone,       // the answer is written; the I/O thread takes the connection back
    kClaimed,    // the I/O thread wants it back: the worker hands it back by a post
  };

  // On the worker. True when the answer was written here or its remainder handed
  // to the I/O thread; false when the I/O thread is to write it (OnHandled).
  bool WriteFromWorker(Ctx::Exchange& x) {
    if constexpr (kTls) {
      return false;
    } else {
      if (!keep_alive_ || x.stream || x.body_kind == BodyKind::kFile || x.req.method() == beast::http::verb::head ||
          StatusHasNoBody(x.status) || x.hold_until != std::chrono::steady_clock::time_point{} ||
          app_.shutting_down.load()) {
        return false;
      }
      int expected = kRunning;
      if (!handoff_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return false;
      // The body is read and handled: its share of the budget is free again now,
      // not when the I/O thread next hears of the connection.
      ReleaseBodyBytes();
      // The head is written out; the body goes to the socket from where it
      // lies, beside the head in one send, so a large answer is not copied.
      thread_local std::string head;
      head.clear();
      std::string_view body;
      if (x.body_kind == BodyKind::kString) {
        beast::http::response<beast::http::string_body> res;
        PrepareFrom(res, x);
        res.body() = std::move(x.body);
        res.prepare_payload();
        SerializeHeader(res, head);
        x.body = std::move(res.body());
        body = x.body;
      } else {
        beast::http::response<beast::http::span_body<const char>> res;
        PrepareFrom(res, x);
        res.body() = beast::span<const char>(x.static_body.data(), x.static_body.size());
        res.prepare_payload();
        SerializeHeader(res, head);
        body = std::string_view(x.static_body.data(), x.static_body.size());
      }
      const std::size_t total = head.size() + body.size();
      std::size_t sent = 0;
      int err = 0;
      while (sent < total) {
        iovec iov[2];
        int parts = 0;
        if (sent < head.size()) iov[parts++] = {head.data() + sent, head.size() - sent};
        const std::size_t from = sent > head.size() ? sent - head.size() : 0;
        if (from < body.size()) iov[parts++] = {const_cast<char*>(body.data()) + from, body.size() - from};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(parts);
        ssize_t n = ::sendmsg(Lowest().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
          break;
        }
      }
      if (sent == total) {
        answered_at_ = std::chrono::steady_clock::now();
        quiet.store(true, std::memory_order_relaxed);
        expected = kWriting;
        if (handoff_.compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) return true;
      } else if (err == 0) {
        // The socket is full: the I/O thread writes the rest.
        if (sent < head.size()) {
          direct_tail_.assign(head, sent);
          direct_tail_.append(body);
        } else {
          direct_tail_.assign(body.substr(sent - head.size()));
        }
      }
      if (head.capacity() > (64u << 10)) std::string().swap(head);
      const beast::error_code ec = err ? beast::error_code(err, beast::system_category()) : beast::error_code();
      net::post(stream_.get_executor(), [self = this->shared_from_this(), ec] { self->OnWorkerWrote(ec); });
      return true;
    }
  }

  // The message's status line and fields alone.
  template <class Msg>
  static void SerializeHeader(Msg& msg, std::string& out) {
    beast::http::serializer<false, typename Msg::body_type> sr(msg);
    sr.split(true);
    beast::error_code ec;
    while (!ec && !sr.is_header_done()) {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        std::size_t n = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
  }

  // On the I/O thread, after a worker wrote the answer or part of it but could
  // not leave the connection waiting (the I/O thread claimed it meanwhile, the
  // socket was full, or the send failed).
  void OnWorkerWrote(beast::error_code ec) {
    handoff_.store(kNoHandoff, std::memory_order_relaxed);
    if (close_pending_) {
      close_pending_ = false;
      direct_tail_.clear();
      return Close();
    }
    if (state_ == State::kClosed) return;
    if (!ec && !direct_tail_.empty()) {
      state_ = State::kWriting;
      Arm(app_.opts.write_timeout);
      net::async_write(stream_, net::buffer(direct_tail_),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         self->direct_tail_.clear();
                         self->OnWritten(ec);
                       });
      return;
    }
    OnWritten(ec);
  }

  // The idle limit runs from the hand-off: a worker that wrote the answer leaves
  // no timer behind, and a client that then stays silent is closed after the
  // idle time from the answer on, as after any other answer.
  void ArmHandoff() {
    uint64_t gen = ++timer_gen_;
    armed_ = true;
    timer_.expires_after(app_.opts.idle_timeout);
    timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_ || self->state_ != State::kHandling) return;
      self->armed_ = false;
      if (!self->TakeBackWritten()) return;  // still with the worker: it hands back by a post
      const auto end = self->answered_at_ + self->app_.opts.idle_timeout;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return self->Close();
      self->Arm(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1));
    });
  }

  // On the I/O thread while a request is handed off: claims the connection back.
  // True when the worker had written the answer: the connection is idle again.
  // Otherwise the worker hands it back itself (OnHandled or OnWorkerWrote).
  bool TakeBackWritten() { return Claim() == kDone; }

  // Claims a handed-off connection and returns what the worker was at; after
  // kDone the connection is taken back (idle). kNoHandoff: nothing handed off.
  int Claim() {
    if (handoff_.load(std::memory_order_relaxed) == kNoHandoff) return kNoHandoff;
    const int prev = handoff_.exchange(kClaimed, std::memory_order_acq_rel);
    if (prev != kDone) return prev;
    handoff_.store(kNoHandoff, std::memory_order_relaxed);
    Disarm();
    x_.reset();
    cancel_ = nullptr;
    answered_ = true;
    ReleaseBodyBytes();
    state_ = State::kIdle;
    return kDone;
  }

  void OnHandled() {
    handoff_.store(kNoHandoff, std::memory_order_relaxed);
    if (large_limit_ > 0 || parser_ || spool_parser_) {
      // A large body its route never asked for stays unread: close after the answer.
      large_limit_ = 0;
      large_spool_ = false;
      parser_.reset();
      spool_parser_.reset();
      refused_ = true;
      keep_alive_ = false;
    }
    if (state_ == State::kClosed) {
      if (x_->stream) x_->stream->Finish();  // never started: its owner must still hear of the end
      return;
    }
    // A client that went away (or only half-closed) still gets the answer tried.
    if (shutdown_ || peer_gone_ || app_.shutting_down.load()) keep_alive_ = false;
    if (x_->stream) {
      if (peer_gone_) {
        x_->stream->Finish();
        return Close();
      }
      if (x_->req.method() != beast::http::verb::head) return StartStream();
      // HEAD of a stream: its headers, with no body and no length.
      x_->stream->Finish();
      x_->stream.reset();
      stream_head_ = true;
    }
    if (x_->hold_until > std::chrono::steady_clock::now()) return HoldAnswer();
    WriteAnswer();
  }

  // Waits on the connection's timer until the handler's floor has passed; a
  // close meanwhile (shutdown, time-out) bumps the generation and drops it.
  void HoldAnswer() {
    uint64_t gen = ++timer_gen_;
    armed_ = true;
    timer_.expires_at(x_->hold_until);
    timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code) {
      if (gen != self->timer_gen_ || self->state_ == State::kClosed) return;
      self->armed_ = false;
      self->WriteAnswer();
    });
  }

  template <class Body>
  void Prepare(beast::http::response<Body>& res) {
    PrepareFrom(res, *x_);
  }
  template <class Body>
  void PrepareFrom(beast::http::response<Body>& res, Ctx::Exchange& x) {
    static_cast<beast::http::fields&>(res) = std::move(x.res_headers);
    res.result(static_cast<unsigned>(x.status));
    res.version(11);
    res.keep_alive(keep_alive_);
  }

  static bool StatusHasNoBody(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

  void WriteAnswer() {
    state_ = State::kWriting;
    Arm(app_.opts.write_timeout);
    const bool head = x_->req.method() == beast::http::verb::head;
    const bool no_body = StatusHasNoBody(x_->status);
    if (head || no_body) {
      std::size_t size = 0;
      switch (x_->body_kind) {
        case BodyKind::kString: size = x_->body.size(); break;
        case BodyKind::kStatic: size = x_->static_body.size(); break;
        case BodyKind::kFile: size = x_->file.is_open() ? x_->file.size() : 0; break;
      }
      auto& res = res_.template emplace<beast::http::response<beast::http::empty_body>>();
      Prepare(res);
      if (!no_body && !stream_head_) res.content_length(size);
      return Write(res);
    }
    switch (x_->body_kind) {
      case BodyKind::kString: {
        auto& res = res_.template emplace<beast::http::response<beast::http::string_body>>();
        Prepare(res);
        res.body() = std::move(x_->body);
        res.prepare_payload();
        return Write(res);
      }
      case BodyKind::kStatic: {
        auto& res = res_.template emplace<beast::http::response<beast::http::span_body<const char>>>();
        Prepare(res);
        res.body() = beast::span<const char>(x_->static_body.data(), x_->static_body.size());
        res.prepare_payload();
        return Write(res);
      }
      case BodyKind::kFile: {
        auto& res = res_.template emplace<beast::http::response<beast::http::file_body>>();
        Prepare(res);
        res.body() = std::move(x_->file);
        res.prepare_payload();
        return Write(res);
      }
    }
  }

  template <class Msg>
  void Write(Msg& msg) {
    beast::http::async_write(stream_, msg,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnWritten(ec);
                             });
  }

  void OnWritten(beast::error_code ec) {
    Disarm();
    res_.template emplace<std::monostate>();
    x_.reset();
    cancel_ = nullptr;
    stream_head_ = false;
    answered_ = true;
    ReleaseBodyBytes();
    if (state_ == State::kClosed) return;
    if (!ec && refused_) return LingerClose();
    if (ec || !keep_alive_ || peer_gone_) return Close();
    if (reader_active_) {  // nothing buffered; the reader waits for the next request
      state_ = State::kIdle;
      quiet.store(true, std::memory_order_relaxed);
      if (shutdown_) return Close();
      Arm(app_.opts.idle_timeout);
      return;
    }
    StartIdle();
  }

  // A refusal of a request that was not (fully) read: the connection closes after it.
  void WriteRefusal(int status) {
    parser_.reset();
    spool_parser_.reset();
    keep_alive_ = false;
    refused_ = true;
    state_ = State::kWriting;
    auto& res = res_.template emplace<beast::http::response<beast::http::string_body>>();
    res.result(static_cast<unsigned>(status));
    res.version(11);
    res.keep_alive(false);
    res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(StatusText(status));
    res.prepare_payload();
    Arm(app_.opts.write_timeout);
    Write(res);
  }

  // After a refusal the client may still be sending the request it was refused
  // for; closing with its bytes unread would reset the connection before it reads
  // the answer. Stop sending, discard what arrives for a moment, then close.
  void LingerClose() {
    state_ = State::kWriting;
    beast::error_code ignored;
    Lowest().shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLinger);
    Drain();
  }
  void Drain() {
    buf_.clear();
    Lowest().async_read_some(buf_.prepare(16384),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec || self->state_ == State::kClosed) return self->Close();
                               self->Drain();
                             });
  }

  // ---- event streams ----
  void StartStream() {
    state_ = State::kStreaming;
    es_ = x_->stream;
    auto& res = res_.template emplace<beast::http::response<beast::http::empty_body>>();
    Prepare(res);
    res.keep_alive(true);
    res.chunked(true);
    x_.reset();
    serializer_.emplace(res);
    Arm(app_.opts.write_timeout);
    beast::http::async_write_header(stream_, *serializer_,
                                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                      self->Disarm();
                                      if (ec) return self->EndStream();
                                      self->header_written_ = true;
                                      self->Pump();
                                    });
    std::weak_ptr<Session> weak = this->shared_from_this();
    es_->Attach(stream_.get_executor(), [weak] {
      if (auto self = weak.lock()) self->Pump();
    });
    StartReader();
    if (shutdown_) es_->Close();
  }

  void Pump() {
    if (state_ != State::kStreaming || chunk_writing_ || !header_written_) return;
    if (auto chunk = es_->PopChunk()) {
      chunk_ = std::move(*chunk);
      chunk_writing_ = true;
      Arm(app_.opts.write_timeout);
      net::async_write(stream_, beast::http::make_chunk(net::buffer(chunk_)),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         self->Disarm();
                         self->chunk_writing_ = false;
                         self->es_->ChunkDone();
                         if (ec) return self->EndStream();
                         self->Pump();
                       });
      return;
    }
    if (es_->CloseRequested()) {
      chunk_writing_ = true;
      Arm(app_.opts.write_timeout);
      net::async_write(stream_, beast::http::make_chunk_last(),
                       [self = this->shared_from_this()](beast::error_code, std::size_t) {
                         self->EndStream();
                       });
    }
  }

  void EndStream() {
    if (es_) es_->Finish();
    Close();
  }

  // ---- shutdown and closing ----
  void OnShutdown() {
    shutdown_ = true;
    if (state_ == State::kHandling && handoff_.load(std::memory_order_relaxed) != kNoHandoff) {
      // keep_alive_ is the worker's to read until it hands the connection back.
      if (TakeBackWritten()) return Close();
      return;  // the worker hands it back; the answer then closes the connection
    }
    keep_alive_ = false;
    switch (state_) {
      case State::kIdle:
      case State::kHandshake:
        return Close();
      case State::kStreaming:
        if (es_) es_->Close();
        return;
      default:
        return;  // the request in flight finishes, then the connection closes
    }
  }

  void CloseSocket() {
    beast::error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close(ec);
  }

  void Close() {
    if (state_ == State::kClosed) return;
    if (state_ == State::kHandling) {
      // A worker still running the chain will not write once this claims the
      // connection; one already writing owns the socket until it posts back.
      if (Claim() == kWriting) {
        close_pending_ = true;
        return;
      }
      if (state_ == State::kClosed) return;
    }
    state_ = State::kClosed;
    Disarm();
    if (large_done_) FinishLargeBody(net::error::operation_aborted);
    ReleaseBodyBytes();
    if (cancel_) cancel_();
    if (es_) es_->Finish();
    CloseSocket();
    app_.Unregister(this);
  }

  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  static constexpr std::chrono::milliseconds kLinger{2000};

  App::Impl& app_;
  Stream stream_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool armed_ = false;
  std::size_t group_;
  beast::flat_buffer buf_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  std::optional<beast::http::request_parser<SpoolBody>> spool_parser_;  // a large body being spooled
  State state_ = State::kIdle;
  bool reader_active_ = false;
  bool peer_gone_ = false;
  bool keep_alive_ = true;
  bool shutdown_ = false;
  bool refused_ = false;
  bool answered_ = false;      // a request has been answered: idle_timeout from now on
  bool expect_continue_ = false;
  bool stream_head_ = false;   // the answer is the headers of an event stream (HEAD)
  std::size_t body_reserved_ = 0;  // held in App::Impl::body_bytes
  std::size_t large_limit_ = 0;    // a large body waits unread, up to this
  bool large_spool_ = false;       // ... and goes to a spool when read
  std::promise<Error>* large_done_ = nullptr;  // the handler waiting for it
  std::unique_ptr<Ctx::Exchange> x_;
  std::function<void()> cancel_;
  std::variant<std::monostate, beast::http::response<beast::http::string_body>,
               beast::http::response<beast::http::span_body<const char>>,
               beast::http::response<beast::http::file_body>,
               beast::http::response<beast::http::empty_body>>
      res_;
  std::optional<beast::http::response_serializer<beast::http::empty_body>> serializer_;
  std::shared_ptr<EventStreamImpl> es_;
  bool header_written_ = false;
  std::atomic<int> handoff_{kNoHandoff};  // Handoff: who has a handed-off request
  bool close_pending_ = false;            // Close waits for the worker writing the answer
  std::chrono::steady_clock::time_point answered_at_;  // when the worker wrote the answer
  std::string direct_tail_;               // what the worker's send left to write
  bool chunk_writing_ = false;
  std::string chunk_;
};

}  // namespace nq::http
