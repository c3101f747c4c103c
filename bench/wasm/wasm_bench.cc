// The WebAssembly host beside Debian's wasm-interp (a process per iteration,
// `--run-all-exports`) on the same modules, timed on the wall clock:
//  - scan/host, scan/wasm-interp: a module without imports scanning 1 MiB of
//    JSON in its memory; the rate is bytes scanned per second;
//  - call/host, call/wasm-interp: the smallest command, a fresh instance and
//    one call, the host's child process included.
// The host runs each call in a child of this program, forked by the
// launcher as in serve, and also started straight from the program
// (call/host-spawn). A module without imports writes no answer: the host's
// call ends in "plugin output is not a JSON object", after the whole run.
#include "plugin/wasm.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace nq;

std::string Module(const char* name) {
  std::ifstream f(std::string(NQ_WASM_BENCH_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Host(benchmark::State& state, const char* name, plugin::WasmLauncher* launcher, int64_t bytes) {
  plugin::WasmCompileCache cache;
  plugin::WasmRuntime rt{"", &cache, launcher};
  auto p = plugin::LoadWasm(Module(name), plugin::Options{}, rt);
  if (!p.ok()) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = p.value()->Invoke(Context::Background(), "request", plugin::Value::object());
    if (r.ok() || !r.error().Message().starts_with("plugin output is not a JSON object: unexpected end")) {
      state.SkipWithError(r.ok() ? "an answer from a module that writes none" : r.error().Message().c_str());
      return;
    }
  }
  if (bytes) state.SetBytesProcessed(state.iterations() * bytes);
}

void Interp(benchmark::State& state, const char* name, int64_t bytes) {
  const std::string cmd = std::string(NQ_WASM_INTERP) + " --run-all-exports " + NQ_WASM_BENCH_DIR + "/" + name + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("wasm-interp failed");
      return;
    }
  }
  if (bytes) state.SetBytesProcessed(state.iterations() * bytes);
}

constexpr int64_t kMiB = 1 << 20;

void BM_ScanHost(benchmark::State& state) {
  plugin::WasmLauncher launcher;
  Host(state, "scan.wasm", &launcher, kMiB);
}
void BM_ScanInterp(benchmark::State& state) { Interp(state, "scan.wasm", kMiB); }
void BM_CallHost(benchmark::State& state) {
  plugin::WasmLauncher launcher;
  Host(state, "tiny.wasm", &launcher, 0);
}
void BM_CallHostSpawn(benchmark::State& state) { Host(state, "tiny.wasm", nullptr, 0); }
void BM_CallInterp(benchmark::State& state) { Interp(state, "tiny.wasm", 0); }

BENCHMARK(BM_ScanHost)->Name("scan/host")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanInterp)->Name("scan/wasm-interp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CallHost)->Name("call/host")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CallHostSpawn)->Name("call/host-spawn")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CallInterp)->Name("call/wasm-interp")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// The program is also the host's runner.
int main(int argc, char** argv) {
  if (plugin::IsWasmRunMode(argc, argv)) return plugin::RunWasmChild(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
