// A bounded cache of values under keys, least recently used first out: each
// entry has a size the caller gives, and a new entry evicts the least
// recently used ones, one at a time, until the whole fits the bound. Hits,
// misses and evictions are counted for /metrics. Safe for concurrent use
// (one mutex; a lookup moves its entry to the front).
#pragma once

#include <atomic>
#include "core/mutex.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace nq {

struct LruCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  size_t entries = 0;
  size_t bytes = 0;
  size_t max_bytes = 0;
};

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(size_t max_bytes) : max_bytes_(max_bytes) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value under `key` when `fresh(value)` holds; an entry that is not
  // fresh is dropped and counts as a miss.
  template <class Fresh>
  std::optional<V> Find(const K& key, Fresh fresh) {
    nq::MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      ++misses_;
      return std::nullopt;
    }
    if (!fresh(it->second->value)) {
      Drop(it);
      ++misses_;
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    ++hits_;
    return it->second->value;
  }
  std::optional<V> Find(const K& key) {
    return Find(key, [](const V&) { return true; });
  }

  // Keeps `value` under `key` (replacing what was there), evicting the least
  // recently used entries until it fits; nothing when it alone is over the
  // bound.
  void Put(const K& key, V value, size_t size) {
    nq::MutexLock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) Drop(it);
    if (size > max_bytes_) return;
    while (!order_.empty() && bytes_ + size > max_bytes_) {
      Drop(index_.find(order_.back().key));
      ++evictions_;
    }
    order_.push_front(Entry{key, std::move(value), size});
    index_.emplace(key, order_.begin());
    bytes_ += size;
  }

  void Clear() {
    nq::MutexLock lock(mu_);
    order_.clear();
    index_.clear();
    bytes_ = 0;
  }

  LruCacheStats Stats() const {
    nq::MutexLock lock(mu_);
    return {hits_, misses_, evictions_, index_.size(), bytes_, max_bytes_};
  }

 private:
  struct Entry {
    K key;
    V value;
    size_t size;
  };
  using Order = std::list<Entry>;
  using Index = std::unordered_map<K, typename Order::iterator, Hash>;

  void Drop(typename Index::iterator it) REQUIRES(mu_) {
    bytes_ -= it->second->size;
    order_.erase(it->second);
    index_.erase(it);
  }

  const size_t max_bytes_;
  mutable nq::Mutex mu_;
  Order order_ GUARDED_BY(mu_);  // most recently used first
  Index index_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t hits_ GUARDED_BY(mu_) = 0;
  uint64_t misses_ GUARDED_BY(mu_) = 0;
  uint64_t evictions_ GUARDED_BY(mu_) = 0;
};

}  // namespace nq
