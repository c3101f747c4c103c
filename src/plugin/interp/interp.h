// The WebAssembly interpreter's side of the host, kept apart from the rest of
// the program: Debian's wabt headers build only as C++17, so these files are
// a library of their own and this header names nothing of wabt or of nq.
#pragma once

#include <cstdint>
#include <string>

namespace nq::plugin::interp {

struct ModuleFacts {
  std::string error;               // empty: the module is valid
  uint64_t min_memory_pages = 0;   // the largest declared minimum
  bool has_memory = false;
};

// Reads and validates `module` as the interpreter would run it.
ModuleFacts Check(const std::string& module);

// The runner's body: the module on descriptor 4, the request on standard
// input, the outcome lines on descriptor 3 (see runner.cc). Answers the
// process's exit code.
int RunChild(uint32_t limit_pages);

}  // namespace nq::plugin::interp
