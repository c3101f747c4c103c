// The main of a benchmark program whose databases come from
// OpenBenchDatabase: runs the benchmarks the command line asks for, then
// drops what the program made under `name`.
#pragma once

#include "support/bench_db.h"

#include <benchmark/benchmark.h>

#include <string>

namespace nq::benchsql {

inline int RunThenDrop(int argc, char** argv, const std::string& name) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DropBenchDatabases(name);
  return 0;
}

}  // namespace nq::benchsql
