// What `update` does with a downloaded release, timed: the manifest's
// signature and the archive's digest (VerifyArtifactSHA256), and taking the
// executable out of a .tar.xz. run.sh sets beside them sha256sum and xz -dc
// on the same files.
//   release_bench ARCHIVE.tar.xz DIGEST
#include "core/ed25519.h"
#include "release/archive.h"
#include "release/manifest.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string archive = ss.str();
  nq::release::Manifest m;
  m.signed_payload.version = "v1.0.0";
  m.signed_payload.artifacts.emplace();
  (*m.signed_payload.artifacts)["linux-amd64"] = {"https://r.test/a.tar.xz", argv[2], static_cast<int64_t>(archive.size())};
  auto key = nq::ed25519::PrivateKey::FromSeed(std::string(32, '\x01'));
  const std::string priv(reinterpret_cast<const char*>((*key)->bytes().data()), 64);
  if (nq::release::Sign(m, priv, "bench")) return 1;
  auto best = [](auto fn) {
    double b = 1e30;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      fn();
      b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
  };
  bool ok = true;
  double verify = best([&] {
    ok = ok && !nq::release::Verify(m, priv.substr(32)) &&
         !nq::release::VerifyArtifactSHA256(archive, (*m.signed_payload.artifacts)["linux-amd64"]);
  });
  size_t out = 0;
  double extract = best([&] {
    auto bin = nq::release::ExtractTarXz(archive);
    ok = ok && bin.ok();
    out = bin.ok() ? bin->size() : 0;
  });
  std::printf("%zu %zu %.6f %.6f %s\n", archive.size(), out, verify, extract, ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
