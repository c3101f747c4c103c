// Sealing an identity backup of two key files of the sizes the installation
// writes (a PKCS#8 Ed25519 block and an X25519 block).
#include "federation/backup.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string kIdentity =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIPacUzIPJAgCrWCKZI8PomCEwZ46urUWmiXPfl1xYyMs\n-----END PRIVATE KEY-----\n";
const std::string kEncryption =
    "-----BEGIN X25519 PRIVATE KEY-----\nilbobMkwQYZ+KCroOFNabB7wGK7OSbYXUkk9SpjiF1A=\n-----END X25519 PRIVATE KEY-----\n";

void BM_SealBackup(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = nq::keys::SealBackup(kIdentity, kEncryption, "correct horse battery");
    if (!sealed.ok()) state.SkipWithError(sealed.error().Message().c_str());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DeriveKey(benchmark::State& state) {
  const std::string salt = "sixteen-byte-slt";
  for (auto _ : state) {
    auto key = nq::keys::DeriveBackupKey("correct horse battery", salt);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
