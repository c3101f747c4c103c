#include "core/heap.h"

#include <malloc.h>

// mimalloc, where the binary links it (the server does; tests and sanitizer
// builds keep the C library's allocator): its entry points are weak here, and
// null without it.
#if __has_include(<mimalloc.h>)
#include <mimalloc.h>
#pragma weak mi_collect
#pragma weak mi_option_get
#pragma weak mi_option_set
#define NQ_HAVE_MIMALLOC 1
#endif

namespace nq::heap {

namespace {

void SetDelay([[maybe_unused]] long ms) {
#ifdef NQ_HAVE_MIMALLOC
  if (mi_option_set) mi_option_set(mi_option_decommit_delay, ms);
#endif
}

}  // namespace

void TrimHeap() {
#ifdef NQ_HAVE_MIMALLOC
  if (mi_collect) {
    mi_collect(true);
    return;
  }
#endif
  malloc_trim(0);
}

PromptReturns::PromptReturns() {
#ifdef NQ_HAVE_MIMALLOC
  if (mi_option_get) delay_ = mi_option_get(mi_option_decommit_delay);
#endif
}

void PromptReturns::Begin() {
  nq::MutexLock lock(mu_);
  if (running_++ == 0) SetDelay(0);
}

void PromptReturns::End() {
  // The pages this work freed go back while the delay is still 0.
  TrimHeap();
  nq::MutexLock lock(mu_);
  if (--running_ == 0) SetDelay(delay_);
}

PromptReturns::Scope::Scope(PromptReturns* owner) : owner_(owner) {
  if (owner_) owner_->Begin();
}

PromptReturns::Scope::~Scope() {
  if (!live_) return;
  if (owner_) {
    owner_->End();
  } else {
    TrimHeap();
  }
}

PromptReturns::Scope HeavyWork(PromptReturns* owner) { return PromptReturns::Scope(owner); }

}  // namespace nq::heap
