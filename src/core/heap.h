// The process's allocator: handing freed memory back to the system.
#pragma once

namespace nq::heap {

// Returns the allocator's free pages of the calling thread to the system.
void TrimHeap();
// Has the allocator return freed pages to the system at once instead of
// after a delay; set once at start-up.
void ReturnFreedMemoryPromptly();

}  // namespace nq::heap
