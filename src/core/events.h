// The per-tenant event hub: services publish an event for one tenant, and every
// open subscription of that tenant is offered it. Delivery is best effort:
// publishing never waits, and a subscription whose buffer is full misses the
// event. Events are not stored; a subscription sees only what is published
// after it was made.
#pragma once

#include "core/mutex.h"
#include "core/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nq::events {

struct Event {
  std::string Type;
  // A JSON object shared by every subscriber; null when the event has no data.
  std::shared_ptr<const nlohmann::json> Data;
};

// One subscriber's channel: a buffer of kBuffer events filled by publishers and
// emptied by its one reader.
class Subscription {
 public:
  static constexpr std::size_t kBuffer = 8;

  // The oldest buffered event, or nothing.
  std::optional<Event> TryReceive();
  bool Closed() const;
  // Runs `fn` after each event that enters the buffer and once when the
  // subscription closes, on the publishing (or unsubscribing) thread, while the
  // hub is locked: it must be short, must not block and must not unsubscribe.
  // Runs it at once when events already wait or the subscription has closed.
  void OnReady(std::function<void()> fn);

 private:
  friend class Hub;
  bool Offer(const Event& e);  // never waits; false when full or closed
  void Close();

  mutable nq::Mutex mu_;
  std::deque<Event> buf_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<std::function<void()>> ready_ GUARDED_BY(mu_);
};

class Hub {
 public:
  using Unsubscribe = std::function<void()>;

  // A new subscription for `tenant` and the function that removes and closes
  // it (safe to call more than once; never from an OnReady callback).
  std::pair<std::shared_ptr<Subscription>, Unsubscribe> Subscribe(const Uuid& tenant);

  // Offers the event to each subscription of `tenant` without waiting. `data`
  // is a JSON object, or null for an event without data; every subscriber
  // shares the one copy.
  void Publish(std::string_view type, nlohmann::json data, const Uuid& tenant);

  // Open subscriptions of `tenant`.
  std::size_t Subscribers(const Uuid& tenant) const;

 private:
  mutable nq::SharedMutex mu_;
  std::unordered_map<Uuid, std::vector<std::shared_ptr<Subscription>>> clients_ GUARDED_BY(mu_);
};

// Publish on a hub that may be absent (then nothing happens).
void Publish(Hub* hub, std::string_view type, nlohmann::json data, const Uuid& tenant);

}  // namespace nq::events
