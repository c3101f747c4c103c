// What the Google Benchmark programs over both backends share: the backend
// argument and a main that drops the program's databases once the runs end.
#pragma once

#include "support/bench_db.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace nq::benchsql {

// Argument 0: SQLite; 1: PostgreSQL, when NQ_TEST_PG_DSN names a server.
inline void Backends(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->ArgName("pg")->Arg(0);
  if (std::getenv("NQ_TEST_PG_DSN")) b->Arg(1);
}
// The same, timed by the wall clock: for work that waits on other threads.
inline void BackendsRealTime(benchmark::internal::Benchmark* b) {
  Backends(b);
  b->UseRealTime();
}

inline int RunBenchmarksThenDrop(int argc, char** argv, const std::string& name) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DropBenchDatabases(name);
  return 0;
}

}  // namespace nq::benchsql
