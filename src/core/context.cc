/*
 * Implements contexts as a chain of nodes linked from child to parent. Deriving allocates one node
 * and shares the rest; Err, Deadline and FindAny walk from the newest node towards the root, which
 * is how a parent's cancellation or deadline reaches its descendants.
 */
#include "core/context.h"

#include <mutex>

namespace nq {

namespace {
// Shared by the node and its cancel function, so that function stays usable after the context is
// gone and can set the flag although the node itself is const.
struct CancelState {
  std::atomic<int> reason{0};  // 0 live, 1 canceled, 2 deadline
};
}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;                 // set on cancellable nodes
  std::optional<Context::Clock::time_point> deadline;  // set on deadline nodes
};

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

const Error& Context::Canceled() {
  static const Error e = NewError("context canceled");
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

// No timer runs: a deadline takes effect when Err compares it with the clock. The clock is read
// once, so the whole chain is judged at the same instant.
Error Context::Err() const {
  auto now = Clock::now();
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->cancel) {
      int r = n->cancel->reason.load(std::memory_order_acquire);
      if (r == 1) return Canceled();
      if (r == 2) return DeadlineExceeded();
    }
    if (n->deadline && now >= *n->deadline) return DeadlineExceeded();
  }
  return Error();
}

// The earliest deadline wins: a child given ten seconds under a parent with two reports the
// parent's.
std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

Context Context::WithAny(const void* key, std::any v) const {
  auto n = std::make_shared<Node>();
  n->parent = n_;
  n->key = key;
  n->value = std::move(v);
  return Context(std::move(n));
}

// The result points into a node, so it is valid only while some context keeps that node alive.
const std::any* Context::FindAny(const void* key) const {
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.n_;
  auto st = std::make_shared<CancelState>();
  n->cancel = st;
  return {Context(std::move(n)), [st] {
            int expected = 0;
            // Only the change from 0 to 1 succeeds, so repeated calls do nothing.
            st->reason.compare_exchange_strong(expected, 1);
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point d) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.n_;
  auto st = std::make_shared<CancelState>();
  n->cancel = st;
  n->deadline = d;
  return {Context(std::move(n)), [st] {
            int expected = 0;
            st->reason.compare_exchange_strong(expected, 1);
          }};
}

// A zero or negative timeout gives a context that has already ended.
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace nq
