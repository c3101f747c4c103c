#include "http/random_id.h"

#include <array>
#include <cstring>

namespace nq::http {

Uuid NewRequestUuid() {
  constexpr std::size_t kBlock = 4096;
  thread_local std::array<uint8_t, kBlock> pool;
  thread_local std::size_t used = kBlock;
  if (used + 16 > kBlock) {
    SecureRandom(pool.data(), pool.size());
    used = 0;
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), pool.data() + used, b.size());
  std::memset(pool.data() + used, 0, b.size());  // handed out once
  used += b.size();
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return Uuid(b);
}

}  // namespace nq::http
