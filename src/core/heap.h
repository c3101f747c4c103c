// The process's allocator: handing freed memory back to the system.
//
// mimalloc (which the server links) returns the pages a thread frees after a
// delay, and only once that thread allocates again; that suits ordinary
// answers, whose pages are soon used again, and spares them the system calls
// and page faults of handing every page back. Heavy work (a heavy query, an
// import) frees far more than the next answers need, on a worker that may
// then stay idle: while any runs, freed pages go back at once, and each
// hands back what its thread holds when it ends.
#pragma once

#include "core/mutex.h"

#include <cstddef>

namespace nq::heap {

// Returns the allocator's free pages of the calling thread to the system.
void TrimHeap();

// The allocator's delay while heavy work runs; one per process, made by serve.
class PromptReturns {
 public:
  PromptReturns();  // keeps the allocator's own delay
  PromptReturns(const PromptReturns&) = delete;
  PromptReturns& operator=(const PromptReturns&) = delete;

  // One piece of heavy work, from its start to its end on the thread that
  // ran it.
  class Scope {
   public:
    explicit Scope(PromptReturns* owner);
    Scope(Scope&& o) noexcept : owner_(o.owner_), live_(o.live_) { o.live_ = false; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    // Hands the calling thread's free pages back; the last scope to end puts
    // the allocator's delay back.
    ~Scope();

   private:
    PromptReturns* owner_;
    bool live_ = true;  // false once moved from
  };

 private:
  void Begin();
  void End();

  nq::Mutex mu_;
  size_t running_ GUARDED_BY(mu_) = 0;
  long delay_ = 0;
};

// A scope of `owner`; with none (a server without one, tests) it hands the
// calling thread's free pages back when it ends, and changes no delay.
PromptReturns::Scope HeavyWork(PromptReturns* owner);

}  // namespace nq::heap
