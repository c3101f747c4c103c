// The relay inbox poller: the receiving end of federation. One scheduler
// worker polls (fetch the primary tenant's inbox, hand each envelope in order
// and then the broker's report of missed shares up to the handler it is
// given, which is consortium work: consortium/ingest.h), every
// `broker-poll-interval` seconds and whenever it is triggered: by each
// "event: new-message" line of the broker's event stream and by the manual
// sync route. Passes of the worker never overlap, and triggers that arrive
// during a poll collapse into one more. A poll runs under a 30 s deadline
// that covers the fetch, the ingestion and every broker lookup it makes.
//
// Nothing is acknowledged to the broker: what it lists again is handed up
// again, which the replay record of ingestion makes harmless.
#pragma once

#include "core/context.h"
#include "core/cursor_poller.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/scheduler.h"
#include "federation/relay_client.h"
#include "federation/sender_keys.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nq::net {
class HttpClient;
}

namespace nq::federation {

class InstanceIdentity;

// What receives a poll's listing.
class InboxHandler {
 public:
  virtual ~InboxHandler() = default;
  // One envelope of the listing, in the order listed; `refreshes` is the
  // poll's. A failure is logged and the poll goes on.
  virtual Error Receive(const Context& ctx, const relay::Envelope& env, KeyRefreshes& refreshes) const = 0;
  // The broker's report of shares missed, by consortium id; never empty.
  virtual void Missed(const std::map<std::string, relay::MissedConsortium>& report) const = 0;
};

inline constexpr std::chrono::seconds kPollDeadline{30};
inline constexpr size_t kMaxStreamLine = 64 * 1024;

// The listener's wait after a failed connection: 1 s, doubling up to 30 s;
// a clean end of a stream resets it.
class Backoff {
 public:
  std::chrono::seconds Current() const { return cur_; }
  // The wait to take now; the next one doubles (at most 30 s).
  std::chrono::seconds Next();
  void Reset() { cur_ = std::chrono::seconds(1); }

 private:
  std::chrono::seconds cur_{1};
};

// Splits an event stream into lines (a line feed ends one, a carriage
// return before it is dropped) and calls `announce` for each line that is
// exactly "event: new-message". A line longer than 64 KiB is an error.
class StreamLines {
 public:
  explicit StreamLines(std::function<void()> announce) : announce_(std::move(announce)) {}
  Error Feed(std::string_view chunk);

 private:
  std::function<void()> announce_;
  std::string line_;
};

// The listener's loop until `ctx` ends: `stream` is one connection (nil error
// for a clean end), `sleep` waits (returning early when `ctx` ends).
void RunStreamListener(const Context& ctx, const std::function<Error()>& stream,
                       const std::function<void(std::chrono::seconds)>& sleep);

class InboxPoller {
 public:
  // `identity`: the primary tenant, its broker address and signing key.
  InboxPoller(const InstanceIdentity* identity, const net::HttpClient* http, const InboxHandler* handler)
      : identity_(identity), http_(http), handler_(handler) {}

  // Starts the poll worker on `sched`; the ticker (first poll one interval
  // after start) and the event-stream listener only with a broker address,
  // an interval above 0 and a complete identity. Without them a trigger
  // still polls. Call once.
  void Start(scheduler::Scheduler& sched, std::chrono::seconds interval) EXCLUDES(mu_);
  // Wakes the poll worker; nothing before Start.
  void Trigger() const EXCLUDES(mu_);

  // One poll (the worker's pass) and its lines.
  void Poll(const Context& ctx) const;
  // One event-stream connection, read to its end.
  Error StreamOnce(const Context& ctx) const;

 private:
  // The poll as a scheduler task (no worker set): a failed inbox fetch is its
  // failure; the envelopes offered are its report. There is no cursor: the
  // broker lists what it still holds.
  poller::PollTask<size_t> Task() const;
  Result<size_t> PollOnce(const Context& ctx) const;

  const InstanceIdentity* identity_;
  const net::HttpClient* http_;
  const InboxHandler* handler_;
  mutable Mutex mu_;
  std::shared_ptr<scheduler::Scheduler::Handle> poll_ GUARDED_BY(mu_);
};

}  // namespace nq::federation
