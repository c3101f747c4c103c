// Lexing and parsing throughput (bytes per second) for the query shapes that
// the routes and watch lists send, and for one large generated text. Lexing is
// measured alone so the parser's share shows as the difference.
#include <benchmark/benchmark.h>

#include <string>

#include "nqql/lexer.h"
#include "nqql/parse.h"

namespace {

const std::string kFilter = R"(hbi.value = "44d88612fea8a8f36de82e1278abb02f" or hbi.hash_type = "md5")";
const std::string kHops =
    R"(let c = cluster:apt.name ~= "Fancy"; c < +attributed_to [confidence >= 0.7, after "2025-01-01"] < hbi >> +nbi.value ~= "example" and .indicator_type = "domain" order by value desc limit 50)";
const std::string kMutation =
    R"(mutation tag { hbi.value = "x" hbi.tlp = "amber" hbi.+label.sector = "finance" hbi > +resolves_to [confidence = 0.9] > nbi.value = "1.2.3.4" })";

std::string large() {
  std::string s = "hbi.value = \"seed\"";
  for (int i = 0; i < 5000; ++i) s += " or hbi.value = \"v" + std::to_string(i) + "\"";
  s += "; nbi >> +cluster.name = \"x\" order by value limit 10";
  return s;
}

void lexOnly(benchmark::State& st, const std::string& text) {
  for (auto _ : st) {
    nq::nqql::Lexer lx(text);
    lx.tokenize();
    benchmark::DoNotOptimize(lx.Tokens().data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

void parse(benchmark::State& st, const std::string& text) {
  for (auto _ : st) {
    auto doc = nq::nqql::Parse(text);
    if (!doc.ok()) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

const std::string kLarge = large();

BENCHMARK_CAPTURE(lexOnly, filter, kFilter);
BENCHMARK_CAPTURE(parse, filter, kFilter);
BENCHMARK_CAPTURE(lexOnly, hops, kHops);
BENCHMARK_CAPTURE(parse, hops, kHops);
BENCHMARK_CAPTURE(lexOnly, mutation, kMutation);
BENCHMARK_CAPTURE(parse, mutation, kMutation);
BENCHMARK_CAPTURE(lexOnly, large, kLarge);
BENCHMARK_CAPTURE(parse, large, kLarge);

}  // namespace

BENCHMARK_MAIN();
