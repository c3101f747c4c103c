/*
 * Fans events out to a tenant's subscriptions. Publish holds the hub's lock shared and offers the
 * event to each subscription, whose own lock guards its buffer. Locks are taken hub first, then
 * subscription, and callbacks run after the subscription's lock is released, so a callback may
 * call TryReceive.
 */
#include "core/events.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nq::events {

std::optional<Event> Subscription::TryReceive() {
  nq::MutexLock lk(mu_);
  // closed_ isn't consulted, so events buffered before closing can still be read.
  if (buf_.empty()) return std::nullopt;
  Event e = std::move(buf_.front());
  buf_.pop_front();
  return e;
}

bool Subscription::Closed() const {
  nq::MutexLock lk(mu_);
  return closed_;
}

void Subscription::OnReady(std::function<void()> fn) {
  auto cb = std::make_shared<std::function<void()>>(std::move(fn));
  bool now;
  {
    nq::MutexLock lk(mu_);
    ready_ = closed_ ? nullptr : cb;
    // Read under the same lock that stores the callback: an event is either already in the buffer
    // here, or its Offer finds the callback. None goes unannounced.
    now = closed_ || !buf_.empty();
  }
  if (now) (*cb)();
}

bool Subscription::Offer(const Event& e) {
  std::shared_ptr<std::function<void()>> cb;
  {
    nq::MutexLock lk(mu_);
    // With eight events waiting the ninth is dropped, until TryReceive makes room.
    if (closed_ || buf_.size() >= kBuffer) return false;
    buf_.push_back(e);
    cb = ready_;
  }
  if (cb) (*cb)();
  return true;
}

void Subscription::Close() {
  std::shared_ptr<std::function<void()>> cb;
  {
    nq::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    cb = std::move(ready_);
  }
  if (cb) (*cb)();
}

std::pair<std::shared_ptr<Subscription>, Hub::Unsubscribe> Hub::Subscribe(const Uuid& tenant) {
  auto sub = std::make_shared<Subscription>();
  {
    nq::WriterLock lk(mu_);
    clients_[tenant].push_back(sub);
  }
  // Weak, so the unsubscribe function doesn't keep the subscription alive. It does hold the hub's
  // address, so the hub must outlive its use.
  std::weak_ptr<Subscription> weak = sub;
  auto unsubscribe = [this, tenant, weak] {
    auto s = weak.lock();
    if (!s) return;
    nq::WriterLock lk(mu_);
    auto it = clients_.find(tenant);
    if (it != clients_.end()) {
      auto& v = it->second;
      v.erase(std::remove(v.begin(), v.end(), s), v.end());
    }
    // Closed under the write lock, so no publisher is offering to it.
    s->Close();
  };
  return {std::move(sub), std::move(unsubscribe)};
}

void Hub::Publish(std::string_view type, nlohmann::json data, const Uuid& tenant) {
  Event e{std::string(type), nullptr};
  // The JSON is moved into shared storage once; copying the event then copies only the pointer.
  if (!data.is_null()) e.Data = std::make_shared<const nlohmann::json>(std::move(data));
  nq::ReaderLock lk(mu_);
  auto it = clients_.find(tenant);
  if (it == clients_.end()) return;
  for (const auto& s : it->second) s->Offer(e);
}

std::size_t Hub::Subscribers(const Uuid& tenant) const {
  nq::ReaderLock lk(mu_);
  auto it = clients_.find(tenant);
  return it == clients_.end() ? 0 : it->second.size();
}

void Publish(Hub* hub, std::string_view type, nlohmann::json data, const Uuid& tenant) {
  if (hub) hub->Publish(type, std::move(data), tenant);
}

}  // namespace nq::events
