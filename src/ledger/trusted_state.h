// The client's trusted state: per ledger server and database, the size of the
// last tree the client verified and its root, kept in one owner-only file per
// pair in the state directory so that checks reach across restarts.
//
// The file holds two fixed slots of 64 bytes (magic, sequence number, size,
// root, checksum); a save overwrites the older slot in place, so a torn write
// leaves the other slot, an older but still valid state. Saves are not
// flushed to disk: after a crash the state may lag, which only makes the next
// check start from an earlier tree.
#pragma once

#include "core/error.h"
#include "ledger/merkle.h"

#include <cstdint>
#include <memory>
#include <string>

namespace nq::ledger {

struct Trusted {
  uint64_t tx = 0;  // 0: nothing trusted yet
  Hash root{};
};

// The file of `server_id` (32 hex digits) and `database` (a valid name).
std::string TrustedStatePath(const std::string& dir, const std::string& server_id, const std::string& database);

class TrustedFile {
 public:
  // Nothing trusted when the file is new or empty; an error when it cannot be
  // read or no slot is intact (a damaged file is never taken for an empty one).
  static Result<std::unique_ptr<TrustedFile>> Open(const std::string& path);
  ~TrustedFile();
  TrustedFile(const TrustedFile&) = delete;
  TrustedFile& operator=(const TrustedFile&) = delete;

  const Trusted& current() const { return current_; }
  Error Save(const Trusted& t);

 private:
  TrustedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  uint64_t seq_ = 0;
  Trusted current_;
};

// The state in `path` (opened and closed again).
Result<Trusted> LoadTrusted(const std::string& path);

}  // namespace nq::ledger
