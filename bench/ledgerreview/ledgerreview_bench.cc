// What the export and the review do per ledger entry, without the ledger
// itself (whose proof reads dominate an export against a real ledger server):
// the export's embedding of each stored event, the writing of the entries and
// their signature, for 10, 200 and 2,000 entries; and the review's reading of
// a ledger value as a signed event.
#include "consortium/canonical.h"
#include "consortium/event.h"
#include "core/services.h"
#include "federation/crypto.h"
#include "federation/instance.h"
#include "ledgerreview/export.h"
#include "ledgerreview/review.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace nq {
namespace {

// A stored share event with a dozen properties, as the ledger keeps it.
std::string StoredEvent(int i) {
  static const auto key = ed25519::PrivateKey::FromSeed(std::string(32, '\x2a')).value();
  consortium::SharePayload p;
  p.node_type_name = "ip";
  p.node_id = Uuid::New();
  for (int k = 0; k < 12; ++k) p.properties["prop_" + std::to_string(k)] = "value <" + std::to_string(i) + "> & text";
  p.tlp = "amber";
  auto e = consortium::NewEvent(consortium::kShare, consortium::ToJSON(p), Uuid::New(), Uuid::New()).value();
  return consortium::EncodeSignedEvent(consortium::Sign(e, *key).value()).value();
}

void BM_ExportEntries(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> stored;
  for (int i = 0; i < n; ++i) stored.push_back(StoredEvent(i));
  federation::InstanceIdentity identity;
  identity.SetSigningKey(fedcrypto::Ed25519Key::FromSeed(std::string(32, '\x07')).value());
  Services s;
  s.identity = &identity;
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<ledgerexport::Entry> entries;
    entries.reserve(stored.size());
    for (int i = 0; i < n; ++i) {
      ledgerexport::Entry e;
      e.ledger_tx_id = i + 1;
      e.key = "share:" + std::to_string(i);
      e.signed_event = consortium::canonical::CompactRaw(stored[static_cast<size_t>(i)]).value();
      e.ledger_proof_verified = true;
      entries.push_back(std::move(e));
    }
    auto sig = ledgerexport::signEntries(s, entries);
    benchmark::DoNotOptimize(sig);
    bytes = ledgerexport::EncodeEntries(entries).size();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["entries_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportEntries)->Arg(10)->Arg(200)->Arg(2000);

void BM_ReadSignedEvent(benchmark::State& state) {
  const std::string value = StoredEvent(1);
  for (auto _ : state) benchmark::DoNotOptimize(ledgerreview::IsSignedEvent(value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSignedEvent);

}  // namespace
}  // namespace nq
BENCHMARK_MAIN();
