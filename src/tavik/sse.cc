/*
 * Fans messages out in memory from publishers to per-subscriber bounded queues, and turns run
 * events into JSON for a channel derived from the run id. Publishing delivers only to the queues
 * registered at that moment, and a full queue loses the message instead of slowing the publisher.
 * A subscription ends through its unsubscribe function, the periodic sweep or the bus's closing,
 * and each way removes it from the map before closing its queue. The shared State may be
 * referenced weakly by closures that outlive the bus.
 */
#include "tavik/sse.h"

#include "core/json.h"

#include <map>
#include <set>
#include <vector>

namespace nq::tavik::sse {

// Blocks until there is a message or the queue is closed. Messages queued before the close are
// still handed out; nullopt means closed and drained.
std::optional<Message> Queue::Receive() {
  MutexLock lk(mu_);
  cv_.wait(lk.native(), [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

// Here nullopt may also mean that the wait ran out, so a caller has to ask Closed() to tell the
// two apart.
std::optional<Message> Queue::ReceiveFor(std::chrono::milliseconds wait) {
  MutexLock lk(mu_);
  cv_.wait_for(lk.native(), wait, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<Message> Queue::TryReceive() {
  MutexLock lk(mu_);
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void Queue::OnReady(std::function<void()> fn) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(fn));
  bool now = false;
  {
    MutexLock lk(mu_);
    on_ready_ = shared;
    // Fires at once if messages or a close came before registration; otherwise that wake-up would
    // be lost.
    now = closed_ || !items_.empty();
  }
  if (now && *shared) (*shared)();
}

bool Queue::Closed() const {
  MutexLock lk(mu_);
  return closed_;
}

size_t Queue::Pending() const {
  MutexLock lk(mu_);
  return items_.size();
}

bool Queue::Offer(const Message& m) {
  std::shared_ptr<const std::function<void()>> ready;
  {
    MutexLock lk(mu_);
    // When full, the new message is dropped and the older ones stay.
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(m);
    // The copied pointer keeps the callback alive if OnReady replaces it meanwhile. It is called
    // after the queue's lock is released, so it may read from this queue.
    ready = on_ready_;
  }
  cv_.notify_one();
  if (ready && *ready) (*ready)();
  return true;
}

void Queue::Close() {
  std::shared_ptr<const std::function<void()>> ready;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    ready = on_ready_;
  }
  // Every waiting receiver must see the close, while one new message needs to wake only one.
  cv_.notify_all();
  if (ready && *ready) (*ready)();
}

namespace {

struct Sub {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  Context ctx = Context::Background();
  std::string channel;
  bool done = false;  // guarded by State::mu
};

}  // namespace

// Held by shared_ptr so that the watcher and unsubscribe functions can keep weak references to it.
struct MemoryBus::State {
  mutable SharedMutex mu;
  std::map<std::string, std::set<std::shared_ptr<Sub>>, std::less<>> channels GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  // Ends one subscription at most once: out of the map under the lock, then
  // its queue closed, so no publisher offers to a closed queue.
  void End(const std::shared_ptr<Sub>& sub) EXCLUDES(mu) {
    {
      WriterLock lk(mu);
      if (sub->done) return;
      sub->done = true;
      auto it = channels.find(sub->channel);
      if (it != channels.end()) {
        it->second.erase(sub);
        // Dropping empty channels keeps the map from growing with each run that was ever watched.
        if (it->second.empty()) channels.erase(it);
      }
    }
    sub->queue->Close();
  }

  // The watcher's pass: ends the subscriptions whose context has ended.
  void Sweep() EXCLUDES(mu) {
    // Collected first and ended afterwards, because End takes the writer lock and changes the sets
    // being walked here.
    std::vector<std::shared_ptr<Sub>> ended;
    {
      ReaderLock lk(mu);
      for (const auto& [_, subs] : channels) {
        for (const auto& s : subs) {
          if (s->ctx.Done()) ended.push_back(s);
        }
      }
    }
    for (const auto& s : ended) End(s);
  }
};

MemoryBus::~MemoryBus() { (void)Close(); }

Error MemoryBus::Close() {
  std::vector<std::shared_ptr<Sub>> all;
  {
    WriterLock lk(st_->mu);
    if (st_->closed) return Error();
    st_->closed = true;
    for (auto& [_, subs] : st_->channels) {
      for (const auto& s : subs) {
        // Makes a later unsubscribe or sweep of this subscription return without doing anything.
        s->done = true;
        all.push_back(s);
      }
    }
    st_->channels.clear();
  }
  for (const auto& s : all) s->queue->Close();
  return Error();
}

Error MemoryBus::Publish(const Context&, std::string_view channel, std::string message) {
  auto msg = std::make_shared<const std::string>(std::move(message));
  // Held while offering, so no queue is closed midway. Ready callbacks run under it too, so they
  // must not subscribe to or unsubscribe from this bus.
  ReaderLock lk(st_->mu);
  if (st_->closed) return NewError(ErrorKind::kUnavailable, "sse: bus closed");
  auto it = st_->channels.find(channel);
  // Having no subscribers is success; nothing is kept for later ones.
  if (it == st_->channels.end()) return Error();
  for (const auto& s : it->second) s->queue->Offer(msg);
  return Error();
}

Result<Subscription> MemoryBus::Subscribe(const Context& ctx, std::string_view channel) {
  auto sub = std::make_shared<Sub>();
  sub->ctx = ctx;
  sub->channel = std::string(channel);
  {
    WriterLock lk(st_->mu);
    if (st_->closed) return NewError(ErrorKind::kUnavailable, "sse: bus closed");
    st_->channels[sub->channel].insert(sub);
  }
  std::weak_ptr<State> weak = st_;
  Subscription out;
  out.queue = sub->queue;
  // Can be called repeatedly, and does nothing once the bus's state is gone.
  out.unsubscribe = [weak, sub]() {
    if (auto st = weak.lock()) st->End(sub);
  };
  return out;
}

size_t MemoryBus::Subscribers(std::string_view channel) const {
  ReaderLock lk(st_->mu);
  auto it = st_->channels.find(channel);
  return it == st_->channels.end() ? 0 : it->second.size();
}

size_t MemoryBus::Channels() const {
  ReaderLock lk(st_->mu);
  return st_->channels.size();
}

// Without a watcher, an ended context does not end its subscription; with one, that happens at the
// next sweep.
std::shared_ptr<MemoryBus> New(scheduler::Scheduler* watcher, std::chrono::milliseconds period) {
  auto st = std::make_shared<MemoryBus::State>();
  if (watcher != nullptr) {
    std::weak_ptr<MemoryBus::State> weak = st;
    watcher->Add(scheduler::Worker{.name = "tavik-sse-watch", .period = period}, [weak](const Context&) {
      if (auto s = weak.lock()) s->Sweep();
    });
  }
  return std::make_shared<MemoryBus>(std::move(st));
}

std::string RunChannel(std::string_view run_id) { return "runs:" + std::string(run_id); }

// Assembled by hand so the payload goes in byte for byte. Kind "step", run "r1", index 2 and
// payload [1] give {"kind":"step","run_id":"r1","step_idx":2,"payload":[1]}; index 0 is left out.
Result<std::string> Event::Marshal() const {
  std::string out = "{\"kind\":";
  AppendJsonStringAsIs(out, kind);
  out += ",\"run_id\":";
  AppendJsonStringAsIs(out, run_id);
  if (step_idx != 0) out += ",\"step_idx\":" + std::to_string(step_idx);
  if (!payload.empty()) {
    // A malformed payload would break the whole surrounding object, so it is refused first.
    if (!nlohmann::json::accept(payload)) return NewError("json: the payload is not one JSON value");
    out += ",\"payload\":";
    out += payload;
  }
  out += '}';
  return out;
}

Error PublishEvent(const Context& ctx, Bus& bus, const Event& ev) {
  auto text = ev.Marshal();
  if (!text) return Wrap(text.error(), "sse: marshal event: ");
  return bus.Publish(ctx, RunChannel(ev.run_id), std::move(*text));
}

}  // namespace nq::tavik::sse
