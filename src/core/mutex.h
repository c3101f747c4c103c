// The mutexes and scoped locks of nqdb: std::mutex and std::shared_mutex with
// clang's thread-safety annotations (libstdc++'s own carry none), so that the
// clang check (scripts/check-thread-safety.sh) sees every lock taken and
// released. Code under src/ uses these instead of the std types.
//
//   nq::Mutex mu_;
//   int hits_ GUARDED_BY(mu_) = 0;
//   void Hit() EXCLUDES(mu_) { nq::MutexLock lk(mu_); ++hits_; }
//
// A condition variable waits on lk.native(); its predicate, a lambda, is
// checked on its own, so it says REQUIRES(mu_) itself.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace nq {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this mutex where it cannot see it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope; Unlock and Lock release and take it again inside
// the scope. native() is the lock that a std::condition_variable waits on.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void Unlock() RELEASE() { lk_.unlock(); }
  void Lock() ACQUIRE() { lk_.lock(); }
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : lk_(mu) {}
  ~WriterLock() RELEASE() {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  void Unlock() RELEASE() { lk_.unlock(); }
  void Lock() ACQUIRE() { lk_.lock(); }

 private:
  std::unique_lock<SharedMutex> lk_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : lk_(mu) {}
  ~ReaderLock() RELEASE() {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  void Unlock() RELEASE() { lk_.unlock(); }
  void Lock() ACQUIRE_SHARED() { lk_.lock(); }

 private:
  std::shared_lock<SharedMutex> lk_;
};

}  // namespace nq
