// The client's trusted state: per ledger server and database, the size of the
// last tree the client verified and its root, kept in one owner-only file per
// pair in the state directory so that checks reach across restarts.
#pragma once

#include "core/error.h"
#include "ledger/merkle.h"

#include <cstdint>
#include <string>

namespace nq::ledger {

struct Trusted {
  uint64_t tx = 0;  // 0: nothing trusted yet
  Hash root{};
};

// The file of `server_id` (32 hex digits) and `database` (a valid name).
std::string TrustedStatePath(const std::string& dir, const std::string& server_id, const std::string& database);
// Nothing trusted when the file does not exist; an error when it cannot be
// read or is malformed (a damaged file is never taken for an empty state).
Result<Trusted> LoadTrusted(const std::string& path);
// Written to a temporary file, then renamed over the old one.
Error SaveTrusted(const std::string& path, const Trusted& t);

}  // namespace nq::ledger
