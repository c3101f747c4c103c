// The watch-list matcher: a node written on a tenant's behalf is tested
// against the active watch lists of every consortium in which that tenant is
// an active member, and each hit is stored as a BoloMatch addressed to the
// tenant. It runs as the handler of the graph's follow-up queue for nodes
// created through the API, a create mutation or a share received from a peer
// (one worker drains the queue, so no thread is started per node).
//
// Compiled expressions are kept by their text in a bounded cache; the stored
// text stays the only stored form. Nothing is de-duplicated: a node matched
// twice writes two rows. Warnings go to the key-value log.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/lru_cache.h"
#include "core/uuid.h"
#include "watchlist/expr.h"

#include <string>
#include <vector>

namespace nq::data {
class Client;
}
namespace nq::graph {
struct NodeFollowup;
}

namespace nq::watchlist {

struct MatchResult {
  Uuid bolo_id;
  std::string bolo_title;
};

class Matcher {
 public:
  static constexpr size_t kDefaultCacheBytes = 4u << 20;
  explicit Matcher(const data::Client& db, size_t cache_bytes = kDefaultCacheBytes);

  // Tests the node against the watch lists of the tenant's consortia and
  // stores the hits; nothing for a nil id. Fails when the node, the
  // memberships or the watch lists cannot be read.
  Result<std::vector<MatchResult>> RunMatchersForNode(const Context& ctx, const Uuid& node, const Uuid& tenant);

  // The follow-up handler: runs the matchers for a kMatch follow-up under a
  // context of its own (a stopping worker does not cut a run short) and logs
  // a failure; other kinds are passed over.
  void RunMatchersBackground(const graph::NodeFollowup& f);

  // The parsed form of a stored expression, from the cache when it is there.
  Result<Expression> Compiled(const std::string& text);

  LruCacheStats CacheStats() const { return cache_.Stats(); }

 private:
  const data::Client& db_;
  LruCache<std::string, Expression> cache_;
};

}  // namespace nq::watchlist
