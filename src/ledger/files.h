// Directories of the ledger's files: owner-only.
#pragma once

#include "core/error.h"

#include <string>

namespace nq::ledger {

// mkdir -p with mode 0700 for every directory it makes.
Error MakePrivateDirs(const std::string& path);

}  // namespace nq::ledger
