// The standard output of a shell command, trailing newlines dropped.
#pragma once

#include <cstdio>
#include <string>

namespace nq::testsupport {

inline std::string ShellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace nq::testsupport
