#include "core/heap.h"

#include <malloc.h>

// mimalloc, where the binary links it (the server does; tests and sanitizer
// builds keep the C library's allocator): its entry points are weak here, and
// null without it.
#if __has_include(<mimalloc.h>)
#include <mimalloc.h>
#pragma weak mi_collect
#pragma weak mi_option_set
#define NQ_HAVE_MIMALLOC 1
#endif

namespace nq::heap {

void ReturnFreedMemoryPromptly() {
#ifdef NQ_HAVE_MIMALLOC
  // Pages freed in a segment are otherwise handed back after the delay, and
  // only when their thread next allocates: a worker that goes idle after a
  // large query or import keeps them.
  if (mi_option_set) mi_option_set(mi_option_decommit_delay, 0);
#endif
}

void TrimHeap() {
#ifdef NQ_HAVE_MIMALLOC
  if (mi_collect) {
    mi_collect(true);
    return;
  }
#endif
  malloc_trim(0);
}

}  // namespace nq::heap
