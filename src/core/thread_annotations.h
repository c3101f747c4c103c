// Clang's thread-safety annotations. Under clang with -Wthread-safety the
// compiler checks that every field marked GUARDED_BY(mu) is touched only with
// mu held, that a function marked REQUIRES(mu) is called only with mu held,
// and that locks are taken and released in pairs. Under GCC the macros are
// empty. The mutexes and locks that carry them are in core/mutex.h.
#pragma once

#if defined(__clang__)
#define NQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NQ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NQ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NQ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NQ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NQ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NQ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NQ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NQ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NQ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NQ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) NQ_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) NQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NQ_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) NQ_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS NQ_THREAD_ANNOTATION(no_thread_safety_analysis)
