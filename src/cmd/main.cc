#include "cmd/commands.h"
#include "plugin/wasm.h"

#include <iostream>

int main(int argc, char** argv) {
  // A WebAssembly plug-in call runs in a child of this program (plugin/wasm.h).
  if (nq::plugin::IsWasmRunMode(argc, argv)) return nq::plugin::RunWasmChild(argc, argv);
  std::ios::sync_with_stdio(true);
  auto root = nq::cmd::BuildRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = nq::cli::Command::Execute(*root, args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
