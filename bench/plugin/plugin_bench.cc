// The Lua host beside Debian's lua5.1 (run as a process on the same file):
//  - cpu/host and cpu/lua5.1: one CPU-bound enrich() (table and string work
//    in a loop), the host's time including its fresh interpreter per call;
//  - virustotal/host and virustotal/lua5.1: one call of the built-in
//    virustotal script with a canned answer: the host's fresh sandbox, parse
//    and run beside lua5.1 starting, parsing and running it.
#include "plugin/bundled.h"
#include "plugin/fetcher.h"
#include "plugin/plugin.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace nq;

const char* kCpu = R"LUA(
function enrich(input)
  local t, acc = {}, 0
  for i = 1, 300000 do
    t[#t + 1] = (i * 7) % 1000
    if #t > 64 then table.remove(t, 1) end
    acc = (acc + t[#t] * 3) % 1000003
  end
  local parts = {}
  for i = 1, 20000 do parts[#parts + 1] = string.format("%d:%s", i, string.rep("x", i % 7)) end
  local s = table.concat(parts, ",")
  return {summary = tostring(acc) .. "/" .. #s}
end
)LUA";

const char* kVtAnswer =
    R"({"data":{"attributes":{"last_analysis_stats":{"malicious":2,"suspicious":1,"harmless":60,"undetected":7},)"
    R"("reputation":-12,"tags":["scanner","tor"],"as_owner":"Test Owner","country":"TL"}}})";

class CannedFetcher : public plugin::HTTPFetcher {
 public:
  Result<plugin::HTTPResponse> Fetch(const plugin::HTTPRequest&) const override {
    return plugin::HTTPResponse{200, kVtAnswer};
  }
};

std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = "/tmp/nq_plugin_bench_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path) << text;
  return path;
}

void RunLua51(benchmark::State& state, const std::string& path) {
  const std::string cmd = "lua5.1 " + path + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("lua5.1 failed");
      return;
    }
  }
}

void RunHost(benchmark::State& state, const std::string& code, const plugin::Host* host, const plugin::Value& args) {
  plugin::Options o;
  o.host = host;
  auto p = plugin::LoadLua(code, o).value();  // unique_ptr
  for (auto _ : state) {
    auto r = p->Invoke(Context::Background(), "enrich", args);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_CpuHost(benchmark::State& state) { RunHost(state, kCpu, nullptr, plugin::EnrichInput{"x", "ip"}.ToMap()); }
void BM_CpuLua51(benchmark::State& state) {
  static const std::string path = WriteFile("cpu.lua", std::string(kCpu) + "\nprint(enrich({}).summary)\n");
  RunLua51(state, path);
}

std::string VirusTotal() {
  for (const auto& p : plugin::bundled::Enrichment()) {
    if (p.name == "virustotal") return p.source;
  }
  return "";
}

void BM_VirusTotalHost(benchmark::State& state) {
  CannedFetcher f;
  plugin::Host h;
  h.fetch = &f;
  RunHost(state, VirusTotal(), &h, plugin::EnrichInput{"192.0.2.1", "ip"}.ToMap());
}

// lua5.1 has neither http_fetch nor json: the prelude gives a canned fetch
// and a decoder that hands back the decoded answer ready-made (less work
// than the host, which parses the JSON).
void BM_VirusTotalLua51(benchmark::State& state) {
  static const std::string path = WriteFile(
      "vt.lua",
      "json = {decode = function(s) return {data = {attributes = {last_analysis_stats = {malicious = 2, suspicious = 1, "
      "harmless = 60, undetected = 7}, reputation = -12, tags = {'scanner', 'tor'}, as_owner = 'Test Owner', country = "
      "'TL'}}} end}\n"
      "function http_fetch(r) return {status = 200, body = ''} end\n" +
          VirusTotal() + "\nprint(enrich({value = '192.0.2.1', kind = 'ip'}).summary)\n");
  RunLua51(state, path);
}

BENCHMARK(BM_CpuHost)->Name("cpu/host")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuLua51)->Name("cpu/lua5.1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VirusTotalHost)->Name("virustotal/host")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VirusTotalLua51)->Name("virustotal/lua5.1")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
