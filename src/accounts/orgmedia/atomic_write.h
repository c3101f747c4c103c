// Replacing a file so that a reader sees either the old content or the whole
// new one: a fresh temporary file beside the target, written, flushed to disk,
// closed and renamed over it.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::orgmedia {

// The temporary file is named ".logo-<random decimal>.tmp", created
// exclusively with mode 0600 (which the replaced file keeps). On failure it is
// removed; a removal that fails too is named in the error.
Error WriteFileAtomically(const std::string& target, std::string_view data);

// mkdir -p: every missing directory of `path` with `mode` (less the umask).
// The error is the system's text for the first directory that fails.
Error MakeDirs(const std::string& path, unsigned mode);

}  // namespace nq::orgmedia
