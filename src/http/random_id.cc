#include "http/random_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace nq::http {
namespace {

// A block straight from the kernel's generator: OpenSSL's shared generator
// takes a process-wide write lock on every call, which every I/O thread
// would queue on.
void FillFromKernel(uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      SecureRandom(out, n);
      return;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

void RequestRandom(uint8_t* out, std::size_t n) {
  constexpr std::size_t kBlock = 4096;
  thread_local std::array<uint8_t, kBlock> pool;
  thread_local std::size_t used = kBlock;
  if (n > kBlock) {
    SecureRandom(out, n);
    return;
  }
  if (used + n > kBlock) {
    FillFromKernel(pool.data(), pool.size());
    used = 0;
  }
  std::memcpy(out, pool.data() + used, n);
  std::memset(pool.data() + used, 0, n);  // handed out once
  used += n;
}

Uuid NewRequestUuid() {
  std::array<uint8_t, 16> b;
  RequestRandom(b.data(), b.size());
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return Uuid(b);
}

}  // namespace nq::http
