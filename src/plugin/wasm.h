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
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "plugin/plugin.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nq::plugin {

inline constexpr uint32_t kDefaultWasmMemoryPages = 1024;  // 64 MiB
inline constexpr size_t kWasmOutputLimit = size_t{16} << 20;  // each of stdout and stderr
// The first argument that puts the program into its wasm-run mode (one run),
// or into the launcher that forks one run per request.
inline constexpr const char* kWasmRunMode = "__nq-wasm-run";
inline constexpr const char* kWasmLauncherMode = "__nq-wasm-launcher";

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

// A started run: a child of this process (waited for) or of the launcher
// (signalled through its pidfd; its exit status is not ours to read).
struct WasmChild {
  int pid = -1;
  int pidfd = -1;
  void Kill() const;
  // The exit status; -1 when it cannot be known.
  int Wait();
};

// One long-lived process of the program that forks a fresh, single-threaded
// child per call, so a call pays a fork of a small process instead of
// starting the program again. Started on first use, and again when it died.
class WasmLauncher {
 public:
  explicit WasmLauncher(std::string exe = {}) : exe_(std::move(exe)) {}
  ~WasmLauncher();
  WasmLauncher(const WasmLauncher&) = delete;
  WasmLauncher& operator=(const WasmLauncher&) = delete;
  // A child whose descriptors 0 to 4 are `fds`, under the memory limit.
  Error Launch(const int fds[5], uint32_t limit_pages, WasmChild& out) EXCLUDES(mu_);

 private:
  Error StartLocked() REQUIRES(mu_);
  void StopLocked() REQUIRES(mu_);
  Error Ask(const int fds[5], uint32_t limit_pages, WasmChild& out) REQUIRES(mu_);

  const std::string exe_;
  Mutex mu_;
  int sock_ GUARDED_BY(mu_) = -1;
  int pid_ GUARDED_BY(mu_) = -1;
};

// How calls are run: the program that has the wasm-run mode (empty: this
// process's own executable), the cache (none: every load compiles) and the
// launcher (none: each call starts the program).
struct WasmRuntime {
  std::string exe;
  WasmCompileCache* cache = nullptr;
  WasmLauncher* launcher = nullptr;
};

// Loads `module` under `opts` (Timeout, MemoryLimitPages, memory_report; the
// host is not used). Fails with "empty wasm module" or "compiling wasm: ...".
Result<std::unique_ptr<Plugin>> LoadWasm(std::string module, Options opts, const WasmRuntime& rt);

// The wasm-run mode: `argv` is {program, kWasmRunMode, limit pages}; the
// module on descriptor 4, the outcome written to descriptor 3. Or the
// launcher: {program, kWasmLauncherMode}, its requests on descriptor 3.
// Answers the process's exit code.
int RunWasmChild(int argc, char** argv);

// Runs the wasm-run mode when `argv` asks for it (the first thing main does).
inline bool IsWasmRunMode(int argc, char** argv) {
  return argc >= 2 && (std::string(argv[1]) == kWasmRunMode || std::string(argv[1]) == kWasmLauncherMode);
}

// Text cut to its first 300 bytes, followed by "…" when it was longer.
std::string TruncateForError(const std::string& s);

}  // namespace nq::plugin
