// Many fresh ids at once, for writers of many rows.
#pragma once

#include "core/uuid.h"

#include <cstddef>
#include <vector>

namespace nq {

// `n` random (version 4) UUIDs from one draw of the secure random source.
std::vector<Uuid> NewUuids(size_t n);

}  // namespace nq
