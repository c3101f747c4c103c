// An uploaded report with its declared content coding undone: gzip, deflate
// (zlib or raw) and Brotli are decoded as a stream from the received spool
// into a new one, which stops one byte past the cap, so a compression bomb
// is never inflated further than that.
#pragma once

#include "core/error.h"
#include "core/spool.h"

#include <string_view>

namespace nq::inventory {

struct Decoded {
  Spool decoded;
  const Spool* received = nullptr;  // the body itself when it was not coded
  bool over = false;  // more than `cap` bytes: what was kept is the first cap + 1
  const Spool& body() const { return received ? *received : decoded; }
};
// "identity" or empty: the body as it is (over when it is larger than the cap).
// An unknown coding is an error of kind invalid input.
Result<Decoded> DecodeUpload(const Spool& received, std::string_view content_encoding, size_t cap);

}  // namespace nq::inventory
