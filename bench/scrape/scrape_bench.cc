// Extract over texts of the route's largest size (500,000 bytes). Compare
// each case with "report", an ordinary text of the same size.
#include "detections/scrape/scrape.h"

#include "texts.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using scrapetexts::kNames;
using scrapetexts::Text;

void BM_Extract(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  int64_t entities = 0;
  for (auto _ : state) {
    nq::scrape::Result r = nq::scrape::Extract(text);
    entities = r.stats.total;
    benchmark::DoNotOptimize(r);
  }
  state.counters["entities"] = static_cast<double>(entities);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Extract)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
