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

const std::string& VersionString() {
  static const std::string v = ResolveVersion(NQ_VERSION, NQ_VERSION_TEXT);
  return v;
}

bool IsDevBuild(std::string_view v) {
  if (v.size() < 4) return false;
  std::string tail(v.substr(v.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == "-dev";
}

}  // namespace nq::cmd
