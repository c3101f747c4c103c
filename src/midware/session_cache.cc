#include "midware/session_cache.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace nq::midware {
namespace {

struct Entry {
  CachedUser usr;
  std::chrono::steady_clock::time_point expires;
};

struct Cache {
  std::shared_mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
};

Cache& TheCache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

CachedUser CacheGet(std::string_view stored_id) {
  Cache& c = TheCache();
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(c.mu);
    auto it = c.entries.find(stored_id);
    if (it == c.entries.end()) return nullptr;
    if (it->second.expires > now) return it->second.usr;
  }
  std::unique_lock lock(c.mu);
  auto it = c.entries.find(stored_id);
  // Another request may have stored a fresh entry between the two locks.
  if (it != c.entries.end() && it->second.expires <= now) c.entries.erase(it);
  return nullptr;
}

void CacheSet(std::string_view stored_id, CachedUser u) {
  Cache& c = TheCache();
  std::unique_lock lock(c.mu);
  c.entries[std::string(stored_id)] = Entry{std::move(u), std::chrono::steady_clock::now() + kSessionCacheTTL};
}

void CacheDelete(std::string_view stored_id) {
  Cache& c = TheCache();
  std::unique_lock lock(c.mu);
  auto it = c.entries.find(stored_id);
  if (it != c.entries.end()) c.entries.erase(it);
}

void InvalidateSession(std::string_view stored_id) { CacheDelete(stored_id); }

void ClearSessionCache() {
  Cache& c = TheCache();
  std::map<std::string, Entry, std::less<>> old;
  {
    std::unique_lock lock(c.mu);
    old.swap(c.entries);
  }
}

}  // namespace nq::midware
