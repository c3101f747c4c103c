// Making a directory and its parents.
#pragma once

#include "core/error.h"

#include <sys/types.h>

#include <string>

namespace nq {

// mkdir -p: each directory it makes gets `mode`; an existing one is left as it
// is. Fails with "mkdir <dir>: <cause>", or "mkdir <path>: not a directory"
// when the path ends in something else.
Error MakeDirs(const std::string& path, mode_t mode);

}  // namespace nq
