/*
 * Keeps the last trusted transaction and root in a small file of two checksummed slots. Save
 * writes them in turn under a rising sequence number, and Open takes the valid slot with the
 * highest one. A write that is cut short thus spoils one slot and leaves the earlier state
 * readable in the other.
 */
#include "ledger/trusted_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nq::ledger {
namespace {

constexpr size_t kSlot = 64;
constexpr char kMagic[4] = {'N', 'Q', 'L', 'T'};

// Highest byte first, whatever the machine's byte order: 258 is stored as six zero bytes, then 1
// and 2.
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// magic(4) seq(8) tx(8) root(32) checksum(8) padding(4)
void Encode(uint8_t* slot, uint64_t seq, const Trusted& t) {
  std::memset(slot, 0, kSlot);
  std::memcpy(slot, kMagic, 4);
  Put64(slot + 4, seq);
  Put64(slot + 12, t.tx);
  std::memcpy(slot + 20, t.root.data(), 32);
  // Covers the 52 bytes of magic, sequence, tx and root (4 + 8 + 8 + 32); only the first 8 bytes
  // of the hash are kept.
  Hash sum = Sha256(std::string_view(reinterpret_cast<const char*>(slot), 52));
  std::memcpy(slot + 52, sum.data(), 8);
}

bool Decode(const uint8_t* slot, uint64_t& seq, Trusted& t) {
  if (std::memcmp(slot, kMagic, 4) != 0) return false;
  Hash sum = Sha256(std::string_view(reinterpret_cast<const char*>(slot), 52));
  if (std::memcmp(slot + 52, sum.data(), 8) != 0) return false;
  seq = Get64(slot + 4);
  t.tx = Get64(slot + 12);
  std::memcpy(t.root.data(), slot + 20, 32);
  return true;
}

}  // namespace

std::string TrustedStatePath(const std::string& dir, const std::string& server_id, const std::string& database) {
  return (dir.empty() ? std::string(".") : dir) + "/.ledger-trust-" + server_id + "-" + database;
}

Result<std::unique_ptr<TrustedFile>> TrustedFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open trusted state {}: {}", path, std::strerror(errno));
  std::unique_ptr<TrustedFile> f(new TrustedFile(path, fd));
  uint8_t buf[2 * kSlot];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) return Errorf("read trusted state {}: {}", path, std::strerror(errno));
  // An empty file is a fresh start and keeps the default state.
  if (n == 0) return f;
  bool any = false;
  for (size_t i = 0; i < 2; ++i) {
    if (static_cast<size_t>(n) < (i + 1) * kSlot) break;
    uint64_t seq = 0;
    Trusted t;
    if (Decode(buf + i * kSlot, seq, t) && (!any || seq > f->seq_)) {
      any = true;
      f->seq_ = seq;
      f->current_ = t;
    }
  }
  // Data without a valid slot is an error, not a fresh start, which would silently forget the
  // trusted root.
  if (!any) return Errorf("trusted state {} is malformed", path);
  return f;
}

TrustedFile::~TrustedFile() { ::close(fd_); }

Error TrustedFile::Save(const Trusted& t) {
  uint8_t slot[kSlot];
  const uint64_t seq = seq_ + 1;
  Encode(slot, seq, t);
  // Odd numbers go to offset 64, even ones to 0, so the slot holding the current state is not
  // overwritten.
  const off_t at = static_cast<off_t>((seq % 2) * kSlot);
  if (::pwrite(fd_, slot, kSlot, at) != static_cast<ssize_t>(kSlot)) {
    return Errorf("write trusted state {}: {}", path_, std::strerror(errno));
  }
  // Updated only after a full write; a retry after a failure reuses the same number and slot.
  seq_ = seq;
  current_ = t;
  return Error();
}

Result<Trusted> LoadTrusted(const std::string& path) {
  auto f = TrustedFile::Open(path);
  if (!f.ok()) return f.error();
  return (*f)->current();
}

}  // namespace nq::ledger
