// The WebAssembly plug-in host. A module is a WASI command: each call runs
// `_start` in a fresh instance that reads {"args": ..., "op": ...} on standard
// input and writes one JSON object on standard output.
//
// Loading checks and compiles the module once per distinct content (the
// compile cache, keyed by SHA-256 and bounded in bytes). Every call runs in a
// child process of the program itself (its hidden wasm-run mode) with the
// three standard streams on pipes, one more descriptor for the outcome and
// the memory size, and an address-space limit; the host kills it at the
// call's deadline or cancellation, so a trap, an interpreter fault or a
// hostile module ends that call only. The module sees WASI preview 1 and
// nothing else: no arguments, environment, pre-opened directories or sockets.
#pragma once

#include "core/error.h"
#include "core/lru_cache.h"
#include "plugin/plugin.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nq::plugin {

inline constexpr uint32_t kDefaultWasmMemoryPages = 1024;  // 64 MiB
inline constexpr size_t kWasmOutputLimit = size_t{16} << 20;  // each of stdout and stderr
// The first argument that puts the program into its wasm-run mode.
inline constexpr const char* kWasmRunMode = "__nq-wasm-run";

// What the checks of a module found, kept per content.
struct CompiledWasm {
  std::string sha256;
  uint64_t min_memory_pages = 0;  // the largest declared minimum
  bool has_memory = false;
};

class WasmCompileCache {
 public:
  explicit WasmCompileCache(size_t max_bytes = size_t{256} << 20) : cache_(max_bytes) {}
  // The checks of `module`, compiling it when its content is new.
  Result<std::shared_ptr<const CompiledWasm>> Compile(const std::string& module);
  LruCacheStats Stats() const { return cache_.Stats(); }

 private:
  LruCache<std::string, std::shared_ptr<const CompiledWasm>> cache_;
};

// How calls are run: the program that has the wasm-run mode (empty: this
// process's own executable) and the cache (none: every load compiles).
struct WasmRuntime {
  std::string exe;
  WasmCompileCache* cache = nullptr;
};

// Loads `module` under `opts` (Timeout, MemoryLimitPages, memory_report; the
// host is not used). Fails with "empty wasm module" or "compiling wasm: ...".
Result<std::unique_ptr<Plugin>> LoadWasm(std::string module, Options opts, const WasmRuntime& rt);

// The wasm-run mode: `argv` is {program, kWasmRunMode, limit pages}; the
// module on descriptor 4, the outcome written to descriptor 3. Answers the
// process's exit code.
int RunWasmChild(int argc, char** argv);

// Runs the wasm-run mode when `argv` asks for it (the first thing main does).
inline bool IsWasmRunMode(int argc, char** argv) {
  return argc >= 2 && std::string(argv[1]) == kWasmRunMode;
}

// Text cut to its first 300 bytes, followed by "…" when it was longer.
std::string TruncateForError(const std::string& s);

}  // namespace nq::plugin
