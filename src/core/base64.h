// Standard base64 (RFC 4648, "+/" and "=" padding), the one implementation
// the server's signed and sealed texts go through.
#pragma once

#include "core/error.h"

#include <string>
#include <string_view>

namespace nq::base64 {

std::string Encode(std::string_view bytes);

// Padded input only: a symbol outside the alphabet, one after the padding, or
// a length that is not a multiple of four is refused with "illegal base64
// data at input byte <n>" (the offending byte, or the length). Line breaks
// are skipped when `skip_line_breaks` (key files and wrapped texts), and
// refused otherwise.
Result<std::string> Decode(std::string_view text, bool skip_line_breaks = false);

}  // namespace nq::base64
