// Call context: cancellation, an optional deadline and request-scoped values,
// handed down every call chain that may block (database, outside services).
// Contexts are immutable; deriving one never changes its parent.
#pragma once

#include "core/error.h"

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nq {

// A typed key for a context value. Keys compare by address: declare them as
// `inline const ContextKey<T> kMyKey{"name"};`.
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // The error that ended this context: "context canceled" or
  // "context deadline exceeded"; empty while it is live.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;

  // A child that carries `value` under `key`.
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAny(&key, std::any(std::move(value)));
  }
  // The value under `key` from this context or the nearest ancestor, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* a = FindAny(&key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // The process-wide errors of ended contexts (compare with Error::Is).
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  Context WithAny(const void* key, std::any v) const;
  const std::any* FindAny(const void* key) const;

  std::shared_ptr<const Node> n_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point d);
};

// A child context and the function that cancels it (safe to call many times).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      std::chrono::nanoseconds timeout);

}  // namespace nq
