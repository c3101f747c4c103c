// Envelopes of 1 KiB sealed, opened, and both; a broker request signed
// (request text, SHA-256 of a 1 KiB body, Ed25519). bench/federation/run.sh
// sets these beside `openssl speed` of the primitives.
#include "federation/brokerauth.h"
#include "federation/crypto.h"
#include "federation/envelope.h"

#include <benchmark/benchmark.h>

namespace nq {
namespace {

const std::string kPayload(1024, 'p');

void BM_Seal1KiB(benchmark::State& state) {
  auto me = fedcrypto::X25519Key::Generate().value();
  for (auto _ : state) benchmark::DoNotOptimize(relay::EncryptPayload(me->Public(), kPayload).value());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seal1KiB)->UseRealTime();

void BM_Open1KiB(benchmark::State& state) {
  auto me = fedcrypto::X25519Key::Generate().value();
  const std::string sealed = relay::EncryptPayload(me->Public(), kPayload).value();
  for (auto _ : state) benchmark::DoNotOptimize(relay::DecryptPayload(*me, sealed).value());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Open1KiB)->UseRealTime();

void BM_SealAndOpen1KiB(benchmark::State& state) {
  auto me = fedcrypto::X25519Key::Generate().value();
  for (auto _ : state) {
    std::string sealed = relay::EncryptPayload(me->Public(), kPayload).value();
    benchmark::DoNotOptimize(relay::DecryptPayload(*me, sealed).value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealAndOpen1KiB)->UseRealTime();

// The ephemeral key pair every seal makes: a second scalar multiplication
// beside the exchange, which `openssl speed ecdhx25519` does not count.
void BM_EphemeralKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fedcrypto::X25519Key::Generate().value());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EphemeralKey)->UseRealTime();

void BM_SignBrokerRequest(benchmark::State& state) {
  auto key = fedcrypto::Ed25519Key::Generate().value();
  const brokerauth::Auth auth{key, "5d0f3a0e-6c51-4c53-9c55-2b7f2d1d0a11"};
  for (auto _ : state) {
    net::Request r;
    r.method = "POST";
    r.url = "https://broker.test/relay/send";
    r.body = kPayload;
    benchmark::DoNotOptimize(auth.Apply(r, r.body));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignBrokerRequest)->UseRealTime();

}  // namespace
}  // namespace nq

BENCHMARK_MAIN();
