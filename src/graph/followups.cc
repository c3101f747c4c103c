/*
 * Keeps node follow-ups in a first-in, first-out queue under one mutex and passes each to the
 * handlers from Drain. Offer adds an entry and wakes the worker that Start registered. Logging,
 * waking and handlers all run with the mutex released, so a handler may itself call Offer.
 */
#include "graph/followups.h"

#include "core/linelog.h"
#include "core/scheduler.h"

#include <exception>

namespace nq::graph {

struct FollowupQueue::Wake {
  std::shared_ptr<scheduler::Scheduler::Handle> handle;
};

FollowupQueue::FollowupQueue(size_t capacity, std::chrono::steady_clock::duration warn_every)
    : capacity_(capacity), warn_every_(warn_every) {}

FollowupQueue::~FollowupQueue() = default;

void FollowupQueue::AddHandler(FollowupHandler h) {
  nq::MutexLock lk(mu_);
  handlers_.push_back(std::move(h));
}

bool FollowupQueue::Offer(NodeFollowup f) {
  std::shared_ptr<Wake> wake;
  {
    nq::MutexLock lk(mu_);
    if (q_.size() >= capacity_) {
      ++dropped_;
      ++dropped_since_warn_;
      const auto now = std::chrono::steady_clock::now();
      // The first drop warns at once. With a 30 second interval, 200 more drops stay silent, and
      // the next one after the interval reports 201.
      if (!warned_ || now - last_warn_ >= warn_every_) {
        const uint64_t n = dropped_since_warn_, total = dropped_;
        warned_ = true;
        last_warn_ = now;
        dropped_since_warn_ = 0;
        lk.Unlock();
        linelog::Warn("[graph] follow-up queue full ({} queued): dropped {} since last warning, {} in all", capacity_,
                      n, total);
      }
      return false;
    }
    q_.push_back(f);
    wake = wake_;
  }
  // Before Start there is no handle, and entries simply wait for the worker's first run.
  if (wake && wake->handle) wake->handle->Trigger();
  return true;
}

size_t FollowupQueue::Drain(const Context& ctx) {
  size_t handled = 0;
  while (!ctx.Done()) {
    NodeFollowup f;
    std::vector<FollowupHandler> hs;
    {
      nq::MutexLock lk(mu_);
      if (q_.empty()) break;
      f = q_.front();
      q_.pop_front();
      // Copied so that AddHandler can run meanwhile; a new handler sees the next follow-up taken.
      hs = handlers_;
    }
    for (const auto& h : hs) {
      try {
        h(ctx, f);
      } catch (const std::exception& e) {
        linelog::Warn("[graph] follow-up for node {} failed: {}", f.node.String(), e.what());
      }
    }
    ++handled;
  }
  return handled;
}

void FollowupQueue::Start(scheduler::Scheduler& s) {
  scheduler::Worker w;
  w.name = "graph follow-ups";
  w.period = std::chrono::seconds(5);
  w.first = std::chrono::seconds(0);
  auto handle = s.Add(w, [this](const Context& ctx) { Drain(ctx); });
  auto wake = std::make_shared<Wake>();
  wake->handle = std::move(handle);
  nq::MutexLock lk(mu_);
  wake_ = std::move(wake);
}

uint64_t FollowupQueue::Dropped() const {
  nq::MutexLock lk(mu_);
  return dropped_;
}

size_t FollowupQueue::Pending() const {
  nq::MutexLock lk(mu_);
  return q_.size();
}

}  // namespace nq::graph
