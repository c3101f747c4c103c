// The plug-in tests' main: the executable doubles as the WebAssembly host's
// runner, as nqdb does.
#include "plugin/wasm.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (nq::plugin::IsWasmRunMode(argc, argv)) return nq::plugin::RunWasmChild(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
