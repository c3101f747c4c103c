// The error-reporting client. Events are encoded as envelopes and sent from a
// background queue to the project's envelope endpoint named by the DSN; a
// full queue drops the event rather than slowing its caller. Flush waits, up
// to a time-out, until what was queued has been sent.
//
// The process-wide part (Init, Enabled, CloneHub, CaptureMessage, Flush) is
// inert until Init is given a DSN. Every report is made on a Hub: a copy of
// the process scope whose tags and contexts belong to one request or message.
#pragma once

#include "core/mutex.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sentry_http.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nq::sentry {

// What the envelope endpoint of a DSN needs.
struct Dsn {
  std::string envelope_url;  // scheme://host[:port][/prefix]/api/<project>/envelope/
  std::string public_key;
};
// Splits a DSN of the form scheme://key@host[:port][/prefix]/<project>.
Result<Dsn> ParseDsn(std::string_view dsn);

enum class Level { kDebug, kInfo, kWarning, kError, kFatal };
std::string_view LevelName(Level l);  // "debug", "info", "warning", "error", "fatal"
// "debug", "warning", "error" and "fatal" keep their level; any other name is info.
Level ToLevel(std::string_view name);

struct Event {
  Level level = Level::kError;
  std::string message;          // a message event
  std::string exception_type;   // an error event: the error's kind
  std::string exception_value;  //   and its text
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> contexts;  // name -> JSON object text
};

// Sends one encoded envelope; the default POSTs it with HttpPost and treats
// an answer other than 2xx as a failure.
using Transport = std::function<Error(const Context& ctx, const std::string& url, const HeaderList& headers,
                                      const std::string& body)>;

struct Options {
  std::string dsn;
  std::string environment;
  std::string release;
  double traces_sample_rate = 0.1;  // the server itself starts no traces
  std::size_t queue_size = 100;
  std::chrono::milliseconds send_timeout{10000};
  Transport transport;  // empty: HTTP
};

// The envelope of one event: header line, item header line, event payload.
std::string EncodeEnvelope(const Options& o, const Event& e, std::string_view event_id);
// The X-Sentry-Auth value the client sends.
std::string AuthHeader(const Options& o, std::string_view public_key);

class Client {
 public:
  // Fails with the DSN's error when it is refused.
  static Result<std::shared_ptr<Client>> New(Options o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the event and returns its id; "" when the queue was full (dropped).
  std::string Capture(const Event& e);
  // Waits up to `timeout` until every queued event has been sent (or failed);
  // true when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);
  // Stops the sender, abandoning a send in progress and what is still queued.
  void Close();

  const Options& options() const { return opts_; }
  // Events dropped by a full queue or a failed send.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  Client(Options o, Dsn d);
  void Run();

  Options opts_;
  Dsn dsn_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  nq::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::size_t busy_ GUARDED_BY(mu_) = 0;  // queued plus in flight
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread worker_;
};

class Hub {
 public:
  Hub() = default;  // no client: every capture is a no-op
  explicit Hub(std::shared_ptr<Client> c) : client_(std::move(c)) {}

  // Hubs are values: a copy is a clone whose scope changes stay its own.
  Hub Clone() const { return *this; }
  bool Enabled() const { return client_ != nullptr; }
  void SetTag(std::string key, std::string value) { tags_[std::move(key)] = std::move(value); }
  void SetContext(std::string name, std::string json_object) { contexts_[std::move(name)] = std::move(json_object); }
  void SetLevel(Level l) { level_ = l; }
  const std::map<std::string, std::string>& tags() const { return tags_; }

  // Reports an error (its kind and text); returns the event id or "".
  std::string CaptureError(const Error& e);
  // Reports a message at the scope's level (info unless set).
  std::string CaptureMessage(std::string_view message);

 private:
  std::string Capture(Event e, Level fallback);

  std::shared_ptr<Client> client_;
  std::optional<Level> level_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, std::string> contexts_;
};

// ---- the process client ----

// With an empty DSN nothing happens and nothing fails; otherwise starts the
// process client (replacing an earlier one) or returns the DSN's error.
Error Init(std::string_view dsn, std::string_view environment, std::string_view release);
Error Init(Options o);
// Whether a process client is configured.
bool Enabled();
// A clone of the process hub; without a client, one whose captures do nothing.
Hub CloneHub();
// Reports a message with a level name (see ToLevel) and tags on a clone of the
// process hub; nothing without a client.
void CaptureMessage(std::string_view level, std::string_view message,
                    const std::map<std::string, std::string>& tags = {});
// Waits up to `timeout` for queued reports; true when none is left (or no client).
bool Flush(std::chrono::milliseconds timeout);
// Stops and forgets the process client.
void Close();

}  // namespace nq::sentry
