#include "cmd/version.h"

#include <algorithm>
#include <cctype>

#ifndef NQ_VERSION
#define NQ_VERSION "dev"
#endif
#ifndef NQ_VERSION_TEXT
#define NQ_VERSION_TEXT ""
#endif

namespace nq::cmd {

std::string ResolveVersion(std::string_view recorded, std::string_view builtin_text) {
  if (recorded != "dev") return std::string(recorded);
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!builtin_text.empty() && is_space(builtin_text.front())) builtin_text.remove_prefix(1);
  while (!builtin_text.empty() && is_space(builtin_text.back())) builtin_text.remove_suffix(1);
  if (builtin_text.empty()) return "dev";
  return "v" + std::string(builtin_text) + "-dev";
}

// The recorded version lives in a section of its own (.nqversion, 64 bytes,
// NUL-padded), so a copy of the executable can be given another version with
// `objcopy --update-section` (the release tests do).
extern "C" {
__attribute__((section(".nqversion"), used)) char nq_version_section[64] = NQ_VERSION;
}

const std::string& VersionString() {
  static const std::string v = [] {
    const volatile char* p = nq_version_section;
    std::string recorded;
    for (size_t i = 0; i < sizeof nq_version_section && p[i] != 0; ++i) recorded += p[i];
    return ResolveVersion(recorded, NQ_VERSION_TEXT);
  }();
  return v;
}

bool IsDevBuild(std::string_view v) {
  if (v.size() < 4) return false;
  std::string tail(v.substr(v.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == "-dev";
}

}  // namespace nq::cmd
