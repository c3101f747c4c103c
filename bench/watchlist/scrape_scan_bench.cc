// Extract over 500,000-byte texts (the ordinary report and the slow texts of
// bench/scrape/) beside a plain scan: the same eleven RE2 patterns run over
// the same lines, every match found and counted, with no refanging, no
// acceptance and no snippets. run.sh prints Extract's time over the scan's;
// the goal is at most 2 for the report and 3 for the others.
#include "../scrape/texts.h"
#include "detections/scrape/scrape.h"

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using scrapetexts::kNames;
using scrapetexts::Text;

constexpr int kTexts = 8;

void BM_Extract(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    nq::scrape::Result r = nq::scrape::Extract(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Extract)->DenseRange(0, kTexts - 1)->Unit(benchmark::kMillisecond);

void BM_PlainScan(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  RE2::Options opt;
  opt.set_log_errors(false);
  std::vector<std::unique_ptr<RE2>> res;
  std::vector<bool> lower;
  for (const auto& p : nq::scrape::PatternSources()) {
    res.push_back(std::make_unique<RE2>(std::string(p.expr), opt));
    lower.push_back(p.lower_line);
  }
  int64_t found = 0;
  std::string lowered;
  for (auto _ : state) {
    found = 0;
    for (size_t at = 0; at <= text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const re2::StringPiece line(text.data() + at, end - at);
      lowered.assign(line.data(), line.size());
      for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      for (size_t i = 0; i < res.size(); ++i) {
        const re2::StringPiece all = lower[i] ? re2::StringPiece(lowered) : line;
        re2::StringPiece m;
        for (size_t pos = 0; pos < all.size() && res[i]->Match(all, pos, all.size(), RE2::UNANCHORED, &m, 1);) {
          ++found;
          pos = static_cast<size_t>(m.data() - all.data()) + (m.empty() ? 1 : m.size());
        }
      }
      at = end + 1;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainScan)->DenseRange(0, kTexts - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
