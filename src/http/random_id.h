// Random version-4 UUIDs for per-request identifiers (request ids, CSRF tokens).
// Bytes of the kernel's secure generator (getrandom(2)), drawn in blocks into
// a per-thread buffer so that a request does not pay a generator call each.
#pragma once

#include "core/uuid.h"

#include <cstddef>
#include <cstdint>

namespace nq::http {

Uuid NewRequestUuid();

// n bytes from the same per-thread block, each byte handed out once.
void RequestRandom(uint8_t* out, std::size_t n);

}  // namespace nq::http
