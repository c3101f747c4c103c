// EncryptZip of 64 MiB (half random, half repetitive, so Deflate has work of
// both kinds) beside 7-Zip writing an AES-256 ZIP of the same file at its
// fastest level on one thread; medians of three runs, and the growth of the
// resident set the writer leaves (peak minus before), against the file size.
#include "bounty/artifact.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/dev/shm";
  constexpr size_t kSize = size_t{64} << 20;
  std::string data(kSize, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < kSize / 2; i += 8) {
    const uint64_t r = rng();
    std::memcpy(&data[i], &r, 8);
  }
  for (size_t i = kSize / 2; i < kSize; ++i) data[i] = "indicator 10.0.0.1 beacon\n"[i % 26];
  const std::string in = dir + "/input.bin", out = dir + "/seven.zip";
  std::ofstream(in, std::ios::binary) << data;

  const long before = PeakKiB();
  std::vector<double> ours, seven;
  size_t archive = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto z = nq::bountyartifact::EncryptZip("input.bin", data);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!z.ok()) {
      std::fprintf(stderr, "EncryptZip: %s\n", z.error().Message().c_str());
      return 1;
    }
    archive = z->archive.size();
  }
  const long grown = PeakKiB() - before;
  for (int i = 0; i < 3; ++i) {
    std::remove(out.c_str());
    const std::string cmd = "7zz a -tzip -mem=AES256 -mx=1 -mmt=1 -pbench '" + out + "' '" + in + "' >/dev/null";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      return 1;
    }
    seven.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("EncryptZip 64 MiB: %.3f s (%.1f MiB/s), archive %zu bytes, resident growth %ld KiB (file %zu KiB)\n",
              Median(ours), mib / Median(ours), archive, grown, kSize / 1024);
  std::printf("7zz a -tzip -mem=AES256 -mx=1 -mmt=1: %.3f s (%.1f MiB/s)\n", Median(seven), mib / Median(seven));
  std::printf("rate ratio (ours / 7-Zip): %.2f\n", Median(seven) / Median(ours));
  return 0;
}
