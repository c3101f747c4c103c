// The wasm-run mode: one instance of one module, run as a WASI command, in a
// process of its own. The module comes on descriptor 4, the request on
// standard input; the outcome goes to descriptor 3 as lines:
//   M <bytes>                the memory's size (after instantiation, then at the end)
//   R <kind> <code> <text>   ok, exit, trap, instantiate, nostart or compile
#include "plugin/interp/interp.h"
#include "plugin/interp/wasi.h"

#include <wabt/binary-reader.h>
#include <wabt/error.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace nq::plugin::interp {
namespace {

namespace wi = wabt::interp;

void WriteAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t w = ::write(fd, s.data() + at, s.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    at += static_cast<size_t>(w);
  }
}

void Report(const std::string& kind, int code, std::string text) {
  for (char& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  WriteAll(3, "R " + kind + " " + std::to_string(code) + " " + text + "\n");
}

void ReportMemory(uint64_t bytes) { WriteAll(3, "M " + std::to_string(bytes) + "\n"); }

#if !defined(__SANITIZE_ADDRESS__)
// The address space in use now (VmSize), in bytes.
uint64_t AddressSpace() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}
#endif

void LimitAddressSpace(uint64_t memory_limit) {
#if defined(__SANITIZE_ADDRESS__)
  (void)memory_limit;  // the sanitizer's shadow memory needs the whole space
#else
  // Room for what is mapped now, the module's memory twice (a grow copies
  // it), and the interpreter's own work.
  const uint64_t limit = AddressSpace() + 2 * memory_limit + (uint64_t{256} << 20);
  rlimit rl{limit, limit};
  (void)::setrlimit(RLIMIT_AS, &rl);
#endif
}

int Run(uint32_t limit_pages) {
  struct stat st;
  if (::fstat(4, &st) != 0) {
    Report("compile", 0, "no module");
    return 2;
  }
  std::string module(static_cast<size_t>(st.st_size), '\0');
  size_t at = 0;
  while (at < module.size()) {
    ssize_t r = ::pread(4, module.data() + at, module.size() - at, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    at += static_cast<size_t>(r);
  }
  ::close(4);
  module.resize(at);

  wabt::Errors errors;
  wi::ModuleDesc desc;
  wabt::Features features;
  wabt::ReadBinaryOptions ro(features, nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("module.wasm", module.data(), module.size(), ro, &errors, &desc))) {
    Report("compile", 0, errors.empty() ? "invalid module" : errors.front().message);
    return 0;
  }
  // A declared maximum is clamped to the limit, so memory.grow past it
  // answers -1; a minimum above it never gets here (the load refuses it).
  for (auto& m : desc.memories) {
    if (m.type.limits.initial > limit_pages) {
      Report("compile", 0, "memory minimum exceeds the limit");
      return 0;
    }
    if (!m.type.limits.has_max || m.type.limits.max > limit_pages) {
      m.type.limits.has_max = true;
      m.type.limits.max = limit_pages;
    }
  }

  wi::Store store(features);
  WasiState wasi(store);
  wi::Module::Ptr mod = wi::Module::New(store, std::move(desc));
  wi::RefVec imports;
  for (const auto& it : mod->import_types()) {
    wi::Ref ref = wasi.Import(it);
    if (ref == wi::Ref::Null) {
      Report("instantiate", 0,
             "import " + it.module + "." + it.name + " is not provided (only wasi_snapshot_preview1 is importable)");
      return 0;
    }
    imports.push_back(ref);
  }
  wi::Trap::Ptr trap;
  wi::Instance::Ptr inst = wi::Instance::Instantiate(store, mod.ref(), imports, &trap);
  if (!inst) {
    Report("instantiate", 0, trap ? trap->message() : "instantiation failed");
    return 0;
  }
  wi::Memory::Ptr memory;
  wi::Func::Ptr start;
  const auto& exports = mod->export_types();
  for (size_t i = 0; i < exports.size(); ++i) {
    const wi::Ref ref = inst->exports()[i];
    if (exports[i].type->kind == wabt::ExternalKind::Memory && !memory) {
      memory = store.UnsafeGet<wi::Memory>(ref);
      if (exports[i].name == "memory") wasi.SetMemory(memory);
    }
    if (exports[i].type->kind == wabt::ExternalKind::Func && exports[i].name == "_start") {
      start = store.UnsafeGet<wi::Func>(ref);
    }
  }
  if (memory && !wasi.HasMemory()) wasi.SetMemory(memory);
  if (!memory && !inst->memories().empty()) {
    memory = store.UnsafeGet<wi::Memory>(inst->memories()[0]);
    wasi.SetMemory(memory);
  }
  if (memory) ReportMemory(memory->ByteSize());
  if (!start) {
    Report("nostart", 0, "");
    return 0;
  }
  wi::Values params, results;
  wi::Thread thread(store);
  trap.reset();
  wabt::Result r = wabt::Result::Error;
  try {
    r = start->Call(thread, params, results, &trap);
  } catch (const std::bad_alloc&) {
    if (memory) ReportMemory(memory->ByteSize());
    Report("trap", 0, "out of memory");
    return 0;
  }
  if (memory) ReportMemory(memory->ByteSize());
  if (wasi.Exited()) {
    Report("exit", wasi.ExitCode(), "");
  } else if (wabt::Failed(r)) {
    Report("trap", 0, trap ? trap->message() : "the call failed");
  } else {
    Report("ok", 0, "");
  }
  return 0;
}

}  // namespace

ModuleFacts Check(const std::string& module) {
  ModuleFacts f;
  wabt::Errors errors;
  wi::ModuleDesc desc;
  wabt::Features features;
  wabt::ReadBinaryOptions ro(features, nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("module.wasm", module.data(), module.size(), ro, &errors, &desc))) {
    f.error = errors.empty() ? "invalid module" : errors.front().message;
    if (!errors.empty() && errors.front().loc.offset != wabt::kInvalidOffset) {
      f.error += " (at byte " + std::to_string(errors.front().loc.offset) + ")";
    }
    return f;
  }
  for (const auto& m : desc.memories) {
    f.has_memory = true;
    if (m.type.limits.initial > f.min_memory_pages) f.min_memory_pages = m.type.limits.initial;
  }
  return f;
}

int RunChild(uint32_t limit) {
  // Ends with the thread that started it, so no run outlives its caller.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  LimitAddressSpace(uint64_t{limit} * 65536);
  try {
    return Run(limit);
  } catch (const std::bad_alloc&) {
    Report("trap", 0, "out of memory");
  } catch (const std::exception& e) {
    Report("trap", 0, std::string("interpreter fault: ") + e.what());
  }
  return 0;
}

}  // namespace nq::plugin::interp
