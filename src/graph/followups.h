// What a node creation hands on to other features once the node is stored:
// automatic enrichment and the watch-list matchers. The hand-off is a bounded
// queue drained by one background worker, so a request never waits for them:
// when the queue is full the follow-up is dropped, counted, and a warning is
// logged at most once per interval. The consumers register handlers; the
// list is empty until those features are part of the build.
#pragma once

#include "core/mutex.h"
#include "core/context.h"
#include "core/uuid.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nq::scheduler {
class Scheduler;
}

namespace nq::graph {

struct NodeFollowup {
  enum class Kind {
    kCreated,  // any node creation: automatic enrichment
    kMatch,    // a node created through the API: the watch-list matchers
  };
  Kind kind = Kind::kCreated;
  Uuid tenant;
  Uuid actor;  // nil for kMatch
  Uuid node;
};

using FollowupHandler = std::function<void(const Context&, const NodeFollowup&)>;

class FollowupQueue {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  explicit FollowupQueue(size_t capacity = kDefaultCapacity,
                         std::chrono::steady_clock::duration warn_every = std::chrono::seconds(30));
  ~FollowupQueue();
  FollowupQueue(const FollowupQueue&) = delete;
  FollowupQueue& operator=(const FollowupQueue&) = delete;

  // Handlers run in registration order on the worker for every follow-up.
  void AddHandler(FollowupHandler h);

  // Queues a follow-up without blocking; false (and counted) when full.
  bool Offer(NodeFollowup f);

  // Runs the handlers over what is queued, until the queue is empty or the
  // context is cancelled; answers how many were handled. A handler that
  // throws is logged and the next follow-up goes on.
  size_t Drain(const Context& ctx);

  // Drains on a scheduler worker, woken by each Offer.
  void Start(scheduler::Scheduler& s);

  uint64_t Dropped() const;
  size_t Pending() const;

 private:
  struct Wake;
  const size_t capacity_;
  const std::chrono::steady_clock::duration warn_every_;
  mutable nq::Mutex mu_;
  std::deque<NodeFollowup> q_ GUARDED_BY(mu_);
  std::vector<FollowupHandler> handlers_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_since_warn_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point last_warn_ GUARDED_BY(mu_){};
  bool warned_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Wake> wake_ GUARDED_BY(mu_);
};

// Offers to `q` when there is one; the stores take the queue as optional.
inline void OfferFollowup(FollowupQueue* q, NodeFollowup::Kind kind, const Uuid& tenant, const Uuid& actor,
                          const Uuid& node) {
  if (q) q->Offer(NodeFollowup{kind, tenant, actor, node});
}

}  // namespace nq::graph
