// Bytes written once, front to back, and read back afterwards: held in memory
// up to a threshold, then in an unlinked temporary file, so a large upload
// costs disk rather than memory.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace nq {

// A read-only view of a stretch of a spool: the spool's own memory, or a map
// of its file. Pages of a map that the reader is done with can be handed back.
class SpoolView {
 public:
  SpoolView() = default;
  SpoolView(SpoolView&& o) noexcept { *this = std::move(o); }
  SpoolView& operator=(SpoolView&& o) noexcept;
  ~SpoolView();

  std::string_view bytes() const { return bytes_; }
  // Drops the mapped pages wholly before `upto` (a pointer into bytes()) from
  // the process; reading them again reads the file again. Nothing for memory.
  void Release(const char* upto);

 private:
  friend class Spool;
  void* map_ = nullptr;  // the mapping when mapped
  size_t map_size_ = 0;
  std::string_view bytes_;
};

class Spool {
 public:
  static constexpr size_t kMemoryThreshold = size_t{1} << 20;

  explicit Spool(size_t memory_threshold = kMemoryThreshold) : threshold_(memory_threshold) {}
  Spool(Spool&& o) noexcept { *this = std::move(o); }
  Spool& operator=(Spool&& o) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();
  // A spool of bytes already in memory, kept there whatever their size.
  static Spool Holding(std::string bytes);

  // Appends; past the threshold the bytes move to a temporary file under the
  // system's temporary directory, unlinked at once.
  Error Append(std::string_view bytes);
  size_t size() const { return size_; }
  bool in_file() const { return fd_ >= 0; }

  // Hands over the bytes: the memory when not in a file, else the file's
  // descriptor (read from its start); the spool is empty afterwards.
  std::string TakeMemory();
  int TakeFile();

  // Copies up to `n` bytes from `offset` into `out`; the count copied (0 at
  // the end).
  Result<size_t> ReadAt(size_t offset, char* out, size_t n) const;
  // The bytes [offset, offset + len), clipped to the spool, as one view.
  Result<SpoolView> View(size_t offset, size_t len) const;

 private:
  size_t threshold_ = kMemoryThreshold;
  std::string mem_;
  int fd_ = -1;
  size_t size_ = 0;
};

}  // namespace nq
