// WASI preview 1 for the wasm-run mode: all 46 functions of
// wasi_snapshot_preview1 with their exact signatures, so that commands built
// by any toolchain instantiate. What a command needs works (its three
// standard streams, clocks, random bytes, sleeping in poll_oneoff, exit);
// there are no arguments, no environment, no pre-opened directories and no
// sockets: the rest answers EBADF or ENOSYS.
#pragma once

#include <wabt/interp/interp.h>

#include <cstdint>
#include <vector>

namespace nq::plugin::interp {

class WasiState {
 public:
  explicit WasiState(wabt::interp::Store& store) : store_(store) {}
  // The host function for `it`, or Ref::Null when it is not one of ours.
  wabt::interp::Ref Import(const wabt::interp::ImportType& it);
  void SetMemory(wabt::interp::Memory::Ptr m) { memory_ = std::move(m); }
  bool HasMemory() const { return static_cast<bool>(memory_); }
  bool Exited() const { return exited_; }
  int ExitCode() const { return exit_code_; }

  // Used by the host functions.
  wabt::interp::Store& store() { return store_; }
  uint8_t* Span(uint64_t ptr, uint64_t len);  // none when outside the memory
  void Exit(int code) {
    exited_ = true;
    exit_code_ = code;
  }

 private:
  wabt::interp::Store& store_;
  wabt::interp::Memory::Ptr memory_;
  std::vector<wabt::interp::HostFunc::Ptr> funcs_;  // rooted while the instance lives
  bool exited_ = false;
  int exit_code_ = 0;
};

}  // namespace nq::plugin::interp
