// The WebAssembly host over modules built from the .wat fixtures and the C
// module: what each kind of run answers, the deadline (also inside
// poll_oneoff), memory limits and reports, the output cap, and the cache.
#include "plugin/wasm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace nq::plugin {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(NQ_WASM_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Call {
  Result<Value> answer = Value();
  std::vector<std::pair<uint64_t, uint64_t>> reports;
};

Call RunFixture(const std::string& fixture, Options o = {}, const std::string& op = "request",
               WasmLauncher* launcher = nullptr) {
  Call c;
  o.memory_report = [&c](uint64_t size, uint64_t limit) { c.reports.emplace_back(size, limit); };
  WasmRuntime rt;
  rt.launcher = launcher;
  auto p = LoadWasm(Fixture(fixture), o, rt);
  if (!p.ok()) {
    c.answer = p.error();
    return c;
  }
  c.answer = p.value()->Invoke(Context::Background(), op, Value{{"value", "8.8.8.8"}, {"kind", "ip"}});
  p.value()->Close();
  return c;
}

std::string Text(const Result<Value>& r) { return r.ok() ? r.value().dump() : "error: " + r.error().Message(); }

TEST(WasmHost, Runs) {
  Options quick;
  quick.timeout = std::chrono::seconds(1);
  Options small;
  small.memory_limit_pages = 10;
  struct Case {
    std::string fixture;
    Options opts;
    std::string want;  // the answer, or "error: " and the error's text
  } cases[] = {
      {"object", {}, R"({"malicious":true,"summary":"hi"})"},
      {"exit0", {}, R"({"summary":"bye"})"},
      {"null", {}, "{}"},
      {"array", {}, "error: plugin output is not a JSON object: cannot read a JSON array as an object (stdout: [])"},
      {"empty", {}, "error: plugin output is not a JSON object: unexpected end of JSON input (stdout: )"},
      {"exit1", {}, "error: wasm run failed: module exited with code 1 (stderr: " + std::string(300, 'e') + "…)"},
      {"trap", {}, "error: wasm run failed: unreachable executed (stderr: )"},
      {"loop", quick, "error: wasm run failed: context deadline exceeded (stderr: )"},
      {"sleep", quick, "error: wasm run failed: context deadline exceeded (stderr: )"},
      {"nostart", {}, "error: wasm module has no _start export (not a WASI command)"},
      {"foreign", {},
       "error: instantiating wasm: import env.lookup is not provided (only wasi_snapshot_preview1 is importable)"},
      {"bigmin", {}, "error: compiling wasm: memory minimum of 2000 pages exceeds the limit of 1024 pages"},
      {"grow", small, R"({"grow":"refused"})"},
      {"flood", {}, "error: wasm run failed: output limit exceeded (stderr: )"},
      {"enrich_c", {}, "{}"},  // "request" for an address that is not http: no request
  };
  // Each run started by the program, and forked by the launcher.
  WasmLauncher launcher;
  for (const auto& c : cases) {
    EXPECT_EQ(Text(RunFixture(c.fixture, c.opts).answer), c.want) << c.fixture;
    EXPECT_EQ(Text(RunFixture(c.fixture, c.opts, "request", &launcher).answer), c.want) << c.fixture << " (launcher)";
  }
  EXPECT_EQ(LoadWasm("", {}, {}).error().Message(), "empty wasm module");
  EXPECT_TRUE(LoadWasm("not wasm", {}, {}).error().Message().starts_with("compiling wasm: ")) << "garbage";
}

TEST(WasmHost, CModuleFindsNoFileSystem) {
  // wasi-libc scans the pre-opened directories at start; there are none, so
  // nothing can be opened.
  EXPECT_EQ(Text(RunFixture("enrich_c", {}, "scan").answer), R"({"opened":false})");
  EXPECT_EQ(Text(RunFixture("enrich_c", {}, "bogus").answer), "error: wasm run failed: module exited with code 1 (stderr: unknown op bogus\n)");
}

TEST(WasmHost, ReportsMemoryAfterEveryRun) {
  Options ten;
  ten.memory_limit_pages = 10;
  Call eight = RunFixture("mem8", ten);
  ASSERT_TRUE(eight.answer.ok()) << Text(eight.answer);
  EXPECT_EQ(eight.reports, (std::vector<std::pair<uint64_t, uint64_t>>{{8 * 65536, 10 * 65536}}));
  Options eight_pages;
  eight_pages.memory_limit_pages = 8;
  EXPECT_EQ(RunFixture("mem8", eight_pages).reports, (std::vector<std::pair<uint64_t, uint64_t>>{{8 * 65536, 8 * 65536}}));
  // A failed run reports too, with the default limit of 64 MiB.
  Call failed = RunFixture("exit1");
  EXPECT_FALSE(failed.answer.ok());
  EXPECT_EQ(failed.reports, (std::vector<std::pair<uint64_t, uint64_t>>{{65536, 67108864}}));
}

TEST(WasmHost, CallsShareNothingAndCompileOnce) {
  WasmCompileCache cache;
  WasmRuntime rt{"", &cache};
  const std::string m = Fixture("object");
  for (int i = 0; i < 3; ++i) {
    auto p = LoadWasm(m, {}, rt);
    ASSERT_TRUE(p.ok());
    // Two calls of one loaded module at once.
    std::vector<std::thread> ts;
    std::vector<std::string> got(2);
    for (int k = 0; k < 2; ++k) {
      ts.emplace_back([&, k] { got[k] = Text(p.value()->Invoke(Context::Background(), "request", Value::object())); });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(got, std::vector<std::string>(2, R"({"malicious":true,"summary":"hi"})"));
  }
  EXPECT_EQ(cache.Stats().misses, 1u);
  EXPECT_EQ(cache.Stats().hits, 2u);
}

TEST(WasmHost, LauncherStartsAgainAfterItDied) {
  WasmLauncher launcher;
  const std::string want = R"({"malicious":true,"summary":"hi"})";
  EXPECT_EQ(Text(RunFixture("object", {}, "request", &launcher).answer), want);
  // The launcher is this thread's only child between calls.
  std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  int pid = 0;
  ASSERT_TRUE(children >> pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(Text(RunFixture("object", {}, "request", &launcher).answer), want);
}

TEST(WasmHost, CancelledCallEnds) {
  auto p = LoadWasm(Fixture("loop"), {}, {});
  ASSERT_TRUE(p.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] { cancel(); });
  auto r = p.value()->Invoke(ctx, "request", Value::object());
  t.join();
  EXPECT_EQ(Text(r), "error: wasm run failed: context canceled (stderr: )");
}

// The host's stop (the server's shutdown) ends a run in progress at once,
// far before its deadline, and fails a run started afterwards.
TEST(WasmHost, TheHostsStopEndsARun) {
  WasmLauncher launcher;
  for (WasmLauncher* l : {static_cast<WasmLauncher*>(nullptr), &launcher}) {
    RunStop stop;
    Options o;
    o.timeout = std::chrono::minutes(10);
    o.stop = &stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.Stop();
    });
    const std::string want = "error: wasm run failed: " + std::string(kStoppedText) + " (stderr: )";
    EXPECT_EQ(Text(RunFixture("loop", o, "request", l).answer), want);
    stopper.join();
    EXPECT_EQ(Text(RunFixture("object", o, "request", l).answer), want);
  }
}

}  // namespace
}  // namespace nq::plugin
