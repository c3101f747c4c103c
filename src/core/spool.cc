/*
 * Buffers appended bytes in a string until they outgrow the threshold, then in an unnamed file
 * addressed by explicit offsets. One store is in use at a time: a negative fd_ means memory,
 * otherwise mem_ is empty. Views of memory borrow mem_, so the spool must outlive them unchanged,
 * while mapped views own their mapping and outlast the descriptor.
 */
#include "core/spool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace nq {
namespace {

Error SysError(const char* what) {
  return NewError(ErrorKind::kInternal, std::string(what) + ": " + std::strerror(errno));
}

// A file of our own under the temporary directory, with no name left behind.
int OpenUnlinkedFile() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Reached when O_TMPFILE is refused, as some file systems do; the open descriptor keeps the
  // unlinked file alive.
  std::string path = dir + "/nqdb-spool.XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

size_t PageSize() {
  static const size_t n = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return n;
}

}  // namespace

SpoolView& SpoolView::operator=(SpoolView&& o) noexcept {
  if (this != &o) {
    if (map_) ::munmap(map_, map_size_);
    map_ = std::exchange(o.map_, nullptr);
    map_size_ = std::exchange(o.map_size_, 0);
    bytes_ = std::exchange(o.bytes_, {});
  }
  return *this;
}

SpoolView::~SpoolView() {
  if (map_) ::munmap(map_, map_size_);
}

void SpoolView::Release(const char* upto) {
  if (!map_) return;
  auto* base = static_cast<char*>(map_);
  if (upto < base || upto > base + map_size_) return;
  // Rounds down so that a partly read page stays: with 4096-byte pages, 10000 bytes consumed drop
  // 8192.
  size_t n = static_cast<size_t>(upto - base) / PageSize() * PageSize();
  if (n > 0) (void)::madvise(base, n, MADV_DONTNEED);
}

Spool& Spool::operator=(Spool&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    threshold_ = o.threshold_;
    mem_ = std::move(o.mem_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

Spool Spool::Holding(std::string bytes) {
  Spool s(bytes.size());
  s.size_ = bytes.size();
  s.mem_ = std::move(bytes);
  return s;
}

Error Spool::Append(std::string_view bytes) {
  if (bytes.empty()) return Error();
  if (fd_ < 0 && mem_.size() + bytes.size() <= threshold_) {
    mem_.append(bytes);
    size_ += bytes.size();
    return Error();
  }
  if (fd_ < 0) {
    fd_ = OpenUnlinkedFile();
    if (fd_ < 0) return SysError("spool file");
    std::string held = std::move(mem_);
    mem_ = std::string();
    // The nested Append counts these bytes again, so size_ first falls to 0: with threshold 10, 8
    // held and 5 arriving, the 8 go to offset 0 and the 5 to offset 8.
    size_ -= held.size();
    if (Error e = Append(held)) return e;
  }
  while (!bytes.empty()) {
    // pwrite leaves the descriptor's own position at 0, so whoever gets it from TakeFile reads
    // from the start.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SysError("spool write");
    size_ += static_cast<size_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

std::string Spool::TakeMemory() {
  size_ = 0;
  return std::exchange(mem_, std::string());
}

// The caller then owns the descriptor and must close it; -1 when the spool was in memory.
int Spool::TakeFile() {
  size_ = 0;
  return std::exchange(fd_, -1);
}

Result<size_t> Spool::ReadAt(size_t offset, char* out, size_t n) const {
  if (offset >= size_) return size_t{0};
  n = std::min(n, size_ - offset);
  if (fd_ < 0) {
    std::memcpy(out, mem_.data() + offset, n);
    return n;
  }
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SysError("spool read");
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<SpoolView> Spool::View(size_t offset, size_t len) const {
  SpoolView v;
  offset = std::min(offset, size_);
  len = std::min(len, size_ - offset);
  // mmap refuses a zero length, so empty views of a file end here too; mem_ is then empty, and
  // clamping the offset keeps substr from throwing.
  if (fd_ < 0 || len == 0) {
    v.bytes_ = std::string_view(mem_).substr(std::min(offset, mem_.size()), len);
    return v;
  }
  // mmap needs a page-aligned offset: with 4096-byte pages, offset 5000 and len 100 map 1004 bytes
  // from 4096, and the view starts 904 in.
  const size_t start = offset / PageSize() * PageSize();
  const size_t map_size = offset - start + len;
  void* m = ::mmap(nullptr, map_size, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (m == MAP_FAILED) return SysError("spool map");
  (void)::madvise(m, map_size, MADV_SEQUENTIAL);
  v.map_ = m;
  v.map_size_ = map_size;
  v.bytes_ = std::string_view(static_cast<const char*>(m) + (offset - start), len);
  return v;
}

}  // namespace nq
