/*
 * Keeps users in a map by stored session id and, beside it, an index from user id to those session
 * ids, so one user's entries are found without a scan. Lookups share the lock; changes take it
 * exclusively. A counter of marks ties reads to writes: a caller takes CacheGeneration, reads the
 * user, then stores it with that number, and the entry is stale if the counter has moved.
 */
#include "midware/session_cache.h"
#include "core/mutex.h"

#include "accounts/apikeys/apikey.h"
#include "core/uuid.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

namespace nq::midware {
namespace {

struct Entry {
  CachedUser usr;
  std::chrono::steady_clock::time_point expires;
  bool stale = false;
};

// The entries, and the ids of each user's entries, changed together under the
// write lock.
struct Maps {
  std::map<std::string, Entry, std::less<>> entries;
  std::unordered_map<Uuid, std::set<std::string, std::less<>>> by_user;

  // Clears the index first, because that needs the id and user held by the entry the last line
  // destroys. Empty sets go too, so users without entries leave nothing behind.
  void Erase(std::map<std::string, Entry, std::less<>>::iterator it) {
    if (it->second.usr) {
      auto u = by_user.find(it->second.usr->ID);
      if (u != by_user.end()) {
        u->second.erase(it->first);
        if (u->second.empty()) by_user.erase(u);
      }
    }
    entries.erase(it);
  }
};

struct Cache {
  nq::SharedMutex mu;
  Maps maps GUARDED_BY(mu);
  uint64_t marks GUARDED_BY(mu) = 0;
};

Cache& TheCache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

uint64_t CacheGeneration() {
  Cache& c = TheCache();
  nq::ReaderLock lock(c.mu);
  return c.marks;
}

// A live hit needs only the shared lock. Removing an expired entry needs the exclusive one, and
// the search is repeated because the iterator may not survive the gap between the locks.
CacheHit CacheGet(std::string_view stored_id) {
  Cache& c = TheCache();
  const auto now = std::chrono::steady_clock::now();
  {
    nq::ReaderLock lock(c.mu);
    auto it = c.maps.entries.find(stored_id);
    if (it == c.maps.entries.end()) return {};
    if (it->second.expires > now) return {it->second.usr, it->second.stale};
  }
  nq::WriterLock lock(c.mu);
  auto it = c.maps.entries.find(stored_id);
  // Another request may have stored a fresh entry between the two locks.
  if (it != c.maps.entries.end() && it->second.expires <= now) c.maps.Erase(it);
  return {};
}

void CacheSet(std::string_view stored_id, CachedUser u, uint64_t generation) {
  Cache& c = TheCache();
  nq::WriterLock lock(c.mu);
  auto it = c.maps.entries.find(stored_id);
  // The old entry may belong to another user; Erase also takes the id out of that user's set.
  if (it != c.maps.entries.end()) c.maps.Erase(it);
  if (u) c.maps.by_user[u->ID].emplace(stored_id);
  // If the count was 7 before the read and a mark has made it 8, the user is stored as stale.
  c.maps.entries.emplace(std::string(stored_id), Entry{std::move(u), std::chrono::steady_clock::now() + kSessionCacheTTL,
                                                       generation != c.marks});
}

void CacheRefresh(std::string_view stored_id, CachedUser u, uint64_t generation) {
  Cache& c = TheCache();
  nq::WriterLock lock(c.mu);
  auto it = c.maps.entries.find(stored_id);
  // The index is not touched here, which is right only while the user id stays the same.
  if (it == c.maps.entries.end() || !u || !it->second.usr || it->second.usr->ID != u->ID) return;
  it->second.usr = std::move(u);
  it->second.stale = generation != c.marks;
}

void CacheDelete(std::string_view stored_id) {
  Cache& c = TheCache();
  nq::WriterLock lock(c.mu);
  auto it = c.maps.entries.find(stored_id);
  if (it != c.maps.entries.end()) c.maps.Erase(it);
}

void InvalidateSession(std::string_view stored_id) { CacheDelete(stored_id); }

void InvalidateUserSessions(const Uuid& user_id) {
  Cache& c = TheCache();
  nq::WriterLock lock(c.mu);
  // Counted even when the user has no entry, since a read under way may be about to store one.
  ++c.marks;
  auto u = c.maps.by_user.find(user_id);
  if (u == c.maps.by_user.end()) return;
  // Erases directly, as Erase would change the set being walked.
  for (const std::string& id : u->second) c.maps.entries.erase(id);
  c.maps.by_user.erase(u);
}

void MarkUserStale(const Uuid& user_id) {
  Cache& c = TheCache();
  nq::WriterLock lock(c.mu);
  ++c.marks;
  auto u = c.maps.by_user.find(user_id);
  if (u == c.maps.by_user.end()) return;
  for (const std::string& id : u->second) {
    auto it = c.maps.entries.find(id);
    if (it != c.maps.entries.end()) it->second.stale = true;
  }
}

void MarkTenantStale(const Uuid& tenant_id) {
  Cache& c = TheCache();
  nq::WriterLock lock(c.mu);
  ++c.marks;
  for (auto& [id, e] : c.maps.entries) {
    if (e.usr && e.usr->Edges.Tenant && e.usr->Edges.Tenant->ID == tenant_id) e.stale = true;
  }
}

void MarkAllStale() {
  Cache& c = TheCache();
  nq::WriterLock lock(c.mu);
  ++c.marks;
  for (auto& [id, e] : c.maps.entries) e.stale = true;
}

void ClearSessionCache() {
  Cache& c = TheCache();
  Maps old;
  {
    nq::WriterLock lock(c.mu);
    // Swapping lets the old users be destroyed after the lock is released. The count goes on
    // rather than restarting, so reads begun earlier are still stored as stale.
    std::swap(old, c.maps);
    ++c.marks;
  }
  // Users changed: a key's creator may have been disabled too.
  accounts::apikey::ForgetKeyStates();
}

}  // namespace nq::midware
