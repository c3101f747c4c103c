// The run event bus: the live progress of skill runs, as JSON events on one
// channel per run ("runs:" + run id). Nothing is stored; a subscriber sees
// what is published while it is subscribed.
//
// The in-memory bus never blocks a publisher: each subscription has a queue of
// 256 messages, and a message that finds it full is dropped for that
// subscriber alone. A subscription holds no thread: one scheduler worker of
// the bus watches every subscriber's context and ends the subscriptions whose
// context has ended.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nq::tavik::sse {

using EventKind = std::string;
inline const EventKind kRunStarted = "run_started";
inline const EventKind kRetryStarted = "retry_started";
inline const EventKind kStepStarted = "step_started";
inline const EventKind kTokenDelta = "token_delta";
inline const EventKind kToolCall = "tool_call";
inline const EventKind kToolResult = "tool_result";
inline const EventKind kStepFinished = "step_finished";
inline const EventKind kVerifierFailed = "verifier_failed";
inline const EventKind kRunFinished = "run_finished";
inline const EventKind kRunFailed = "run_failed";

struct Event {
  EventKind kind;
  std::string run_id;
  int step_idx = 0;     // left out of the JSON when 0
  std::string payload;  // raw JSON; left out when empty

  // {"kind":..,"run_id":..[,"step_idx":n][,"payload":..]}; an error when the
  // payload is not one JSON value.
  Result<std::string> Marshal() const;
};

// A message as every subscriber receives it: shared, never copied.
using Message = std::shared_ptr<const std::string>;

// The receiving end of one subscription: at most 256 unread messages.
class Queue {
 public:
  static constexpr size_t kCapacity = 256;

  // Waits for the next message; nothing once the queue is closed and drained.
  std::optional<Message> Receive() EXCLUDES(mu_);
  // The same, giving up after `wait` (nothing then, the queue possibly open).
  std::optional<Message> ReceiveFor(std::chrono::milliseconds wait) EXCLUDES(mu_);
  // The next message without waiting; nothing when none is queued.
  std::optional<Message> TryReceive() EXCLUDES(mu_);
  bool Closed() const EXCLUDES(mu_);
  size_t Pending() const EXCLUDES(mu_);
  // Runs `fn` (on the offering or closing thread, without the queue's lock)
  // after each message is queued and once the queue closes; at once when
  // messages wait or the queue is closed already. Lets a reader that holds no
  // thread drain the queue as messages come.
  void OnReady(std::function<void()> fn) EXCLUDES(mu_);

  // The bus's side.
  bool Offer(const Message& m) EXCLUDES(mu_);
  void Close() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> on_ready_ GUARDED_BY(mu_);
};

struct Subscription {
  std::shared_ptr<Queue> queue;     // null on failure
  std::function<void()> unsubscribe;  // acts at most once
};

class Bus {
 public:
  virtual ~Bus() = default;
  virtual Error Close() = 0;
  virtual Error Publish(const Context& ctx, std::string_view channel, std::string message) = 0;
  virtual Result<Subscription> Subscribe(const Context& ctx, std::string_view channel) = 0;
};

class MemoryBus : public Bus {
 public:
  struct State;
  explicit MemoryBus(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~MemoryBus() override;
  Error Close() override;
  Error Publish(const Context& ctx, std::string_view channel, std::string message) override;
  Result<Subscription> Subscribe(const Context& ctx, std::string_view channel) override;
  // Subscriptions of `channel` now; 0 once the channel is gone.
  size_t Subscribers(std::string_view channel) const;
  size_t Channels() const;

 private:
  std::shared_ptr<State> st_;
};

// An empty in-memory bus. Subscribers' contexts are watched by one worker on
// `watcher` every `period`; without a scheduler they are not watched (the
// unsubscribe function and Close still end subscriptions).
std::shared_ptr<MemoryBus> New(scheduler::Scheduler* watcher = nullptr,
                               std::chrono::milliseconds period = std::chrono::milliseconds(200));

std::string RunChannel(std::string_view run_id);

// Encodes `ev` and publishes it on its run's channel.
Error PublishEvent(const Context& ctx, Bus& bus, const Event& ev);

}  // namespace nq::tavik::sse
