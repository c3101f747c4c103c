// The executable inside a release archive (.tar.xz or .zip): its first
// regular file, at most 256 MiB.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace nq::release {

inline constexpr size_t kMaxBinaryBytes = size_t{256} << 20;

Result<std::string> ExtractBinary(std::string_view url, std::string_view archive);
Result<std::string> ExtractTarXz(std::string_view archive);
Result<std::string> ExtractZip(std::string_view archive);

}  // namespace nq::release
