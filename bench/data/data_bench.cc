// The data layer against hand-written prepared statements, on each backend:
//   <backend>/create/{data,raw}       one GraphNode with a type, properties and its tenant
//   <backend>/bulk_10k/{data,raw,raw_each}
//                                     10,000 nodes; data: CreateBulk, raw: the same
//                                     multi-row INSERT statements, raw_each: one
//                                     prepared single-row INSERT per node; each in
//                                     one transaction
//   <backend>/get/{data,raw}          one node by id, every column decoded
//   <backend>/latest50/{data,raw}     type_name = ? AND org = ? ORDER BY created_at
//                                     DESC LIMIT 50 over 10,000 nodes
// bench/data/run.sh runs it on every backend and prints data/raw per case.
#include "bench_databases.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace nq::bench {

namespace {

// Rows per CreateBulk (and per multi-row INSERT on the raw side). PostgreSQL
// takes at most 65535 parameters in one statement: 10,000 rows of eleven
// columns do not fit, so the bulk goes as ten statements in one transaction.
size_t BulkChunk() {
  const char* v = std::getenv("NQ_BENCH_BULK_CHUNK");
  return v && *v ? static_cast<size_t>(std::atol(v)) : 1000;
}

// Creates: the same number on both sides, from an empty table each run.
int64_t CreateIterations(const std::string& backend) { return backend == "sqlite_wal" ? 1000 : 4000; }

void BM_Create(benchmark::State& state, std::string backend, bool data) {
  BackendDbs& b = Backend(backend);
  auto inputs = MakeInputs(1024, b.orgs, 7);
  if (data) {
    DataClearNodes(b.data_write);
  } else {
    b.raw_write->ClearNodes();
  }
  size_t i = 0;
  for (auto _ : state) {
    const NodeInput& in = inputs[i++ % inputs.size()];
    if (data) {
      DataCreate(b.data_write, in);
    } else {
      benchmark::DoNotOptimize(b.raw_write->Create(in));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

enum class BulkKind { Data, Raw, RawEach };

void BM_Bulk(benchmark::State& state, std::string backend, BulkKind kind) {
  BackendDbs& b = Backend(backend);
  auto inputs = MakeInputs(kBulkRows, b.orgs, 11);
  size_t chunk = BulkChunk();
  for (auto _ : state) {
    state.PauseTiming();
    if (kind == BulkKind::Data) {
      DataClearNodes(b.data_write);
    } else {
      b.raw_write->ClearNodes();
    }
    state.ResumeTiming();
    switch (kind) {
      case BulkKind::Data: DataCreateBulk(b.data_write, inputs, chunk); break;
      case BulkKind::Raw: b.raw_write->CreateChunked(inputs, chunk); break;
      case BulkKind::RawEach: b.raw_write->CreateEach(inputs); break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBulkRows));
}

void BM_Get(benchmark::State& state, std::string backend, bool data) {
  BackendDbs& b = Backend(backend);
  const auto& ids = data ? b.data_ids : b.raw_ids;
  size_t i = 0;
  for (auto _ : state) {
    Uuid id = ids[i++ % ids.size()];
    if (data) {
      DataGet(b.data_read, id);
    } else {
      benchmark::DoNotOptimize(b.raw_read->Get(id));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Latest(benchmark::State& state, std::string backend, bool data) {
  BackendDbs& b = Backend(backend);
  const auto& types = TypeNames();
  // Every (type, tenant) pair holds 500 of the 10,000 nodes.
  size_t want = static_cast<size_t>(kLatestLimit);
  size_t got = data ? DataLatest(b.data_read, types[0], b.orgs[0], kLatestLimit)
                    : b.raw_read->Latest(types[0], b.orgs[0], kLatestLimit).size();
  if (got != want) Fail("latest: " + std::to_string(got) + " rows, want " + std::to_string(want));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& type = types[i % types.size()];
    Uuid org = b.orgs[(i / types.size()) % b.orgs.size()];
    ++i;
    if (data) {
      benchmark::DoNotOptimize(DataLatest(b.data_read, type, org, kLatestLimit));
    } else {
      benchmark::DoNotOptimize(b.raw_read->Latest(type, org, kLatestLimit));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  for (const std::string& be : BackendNames()) {
    for (bool data : {true, false}) {
      std::string impl = data ? "data" : "raw";
      benchmark::RegisterBenchmark((be + "/create/" + impl).c_str(), BM_Create, be, data)
          ->Iterations(CreateIterations(be))
          ->Unit(benchmark::kMicrosecond);
    }
    for (auto [kind, impl] : {std::pair{BulkKind::Data, "data"}, std::pair{BulkKind::Raw, "raw"},
                              std::pair{BulkKind::RawEach, "raw_each"}}) {
      benchmark::RegisterBenchmark((be + "/bulk_10k/" + impl).c_str(), BM_Bulk, be, kind)
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
    for (bool data : {true, false}) {
      std::string impl = data ? "data" : "raw";
      benchmark::RegisterBenchmark((be + "/get/" + impl).c_str(), BM_Get, be, data)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((be + "/latest50/" + impl).c_str(), BM_Latest, be, data)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

}  // namespace nq::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nq::bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  nq::bench::CloseBackends();
  return 0;
}
