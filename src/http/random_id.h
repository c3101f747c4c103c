// Random version-4 UUIDs for per-request identifiers (request ids, CSRF tokens).
// Same bytes as Uuid::New (the system's secure generator), drawn in blocks into
// a per-thread buffer so that a request does not pay a generator call each.
#pragma once

#include "core/uuid.h"

namespace nq::http {

Uuid NewRequestUuid();

}  // namespace nq::http
