// Encode-and-sign and re-encode-and-verify of one share event with 50
// properties (texts with characters the encoder escapes, numbers, a nested
// object), the work of a sender and of a receiver per event.
#include "consortium/event.h"

#include <benchmark/benchmark.h>

#include <string>

namespace nq::consortium {
namespace {

std::shared_ptr<const ed25519::PrivateKey> Key() {
  static const auto k = ed25519::PrivateKey::FromSeed(std::string(32, '\x2a')).value();
  return k;
}

SharePayload FiftyProperties() {
  SharePayload p;
  p.node_type_name = "hbi";
  p.node_id = Uuid::MustParse("0f0e0d0c-0b0a-4908-8706-050403020100");
  for (int i = 0; i < 50; ++i) {
    const std::string key = "prop_" + std::to_string((i * 37) % 50);  // not in sorted order
    switch (i % 5) {
      case 0: p.properties[key] = "value <" + std::to_string(i) + "> & more text of a usual length"; break;
      case 1: p.properties[key] = i * 1.25; break;
      case 2: p.properties[key] = i; break;
      case 3: p.properties[key] = {{"z", i}, {"a", "n\u00e9st\u2028ed"}}; break;
      default: p.properties[key] = "plain ascii value number " + std::to_string(i); break;
    }
  }
  p.labels = {{"source", "feed"}, {"kind", "c2"}};
  p.tlp = "amber";
  p.status = "active";
  return p;
}

// A new event as a sender builds one: fresh id and nonce, the time.
Event NewShareEvent(const SharePayload& p) {
  return NewEvent(kShare, ToJSON(p), Uuid::MustParse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
                  Uuid::MustParse("12345678-9abc-4def-8123-456789abcdef"))
      .value();
}

// The sender: the payload record written, the event built, encoded and
// signed, and the signed event's JSON (what is stored and sent).
void BM_EncodeAndSign(benchmark::State& state) {
  const SharePayload p = FiftyProperties();
  const auto key = Key();
  size_t bytes = 0;
  for (auto _ : state) {
    auto signed_event = Sign(NewShareEvent(p), *key);
    auto text = EncodeSignedEvent(signed_event.value());
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["event_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAndSign);

// The receiver: the signed event read from its text, re-encoded from the raw
// payload and its signature checked.
void BM_ReencodeAndVerify(benchmark::State& state) {
  const std::string text = EncodeSignedEvent(Sign(NewShareEvent(FiftyProperties()), *Key()).value()).value();
  for (auto _ : state) {
    auto s = DecodeSignedEvent(text);
    Error e = Verify(s.value());
    if (e) state.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReencodeAndVerify);

// The parts: the signature alone, and the canonical encoding alone.
void BM_SignatureOnly(benchmark::State& state) {
  const std::string msg(2500, 'x');
  const auto key = Key();
  for (auto _ : state) benchmark::DoNotOptimize(key->Sign(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignatureOnly);

void BM_VerifyOnly(benchmark::State& state) {
  const std::string msg(2500, 'x');
  const auto key = Key();
  const auto sig = key->Sign(msg).value();
  const auto pub = key->Public();
  const std::string_view p(reinterpret_cast<const char*>(pub.data()), 32), g(reinterpret_cast<const char*>(sig.data()), 64);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519::Verify(p, msg, g));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyOnly);

void BM_EncodeOnly(benchmark::State& state) {
  const SharePayload p = FiftyProperties();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeEvent(NewShareEvent(p)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeOnly);

void BM_DecodeOnly(benchmark::State& state) {
  const std::string text = EncodeSignedEvent(Sign(NewShareEvent(FiftyProperties()), *Key()).value()).value();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeSignedEvent(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

}  // namespace
}  // namespace nq::consortium

BENCHMARK_MAIN();
