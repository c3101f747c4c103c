// Puts and gets of 1 MiB and 100 MiB objects through the directory store and
// the S3 store, plain and sealed (Encrypt before the put, Decrypt after the
// get), each beside an outside tool doing the same on the same bytes in the
// same run: `dd conv=fsync` and `cat` in the same directory, `curl
// --aws-sigv4` PUT and GET against the same s3rver. Medians of the repetitions;
// one line per case on standard output.
#include "blobstore/s3rver_process.h"
#include "blobstore/seal.h"
#include "blobstore/store.h"
#include "core/http_client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using nq::Context;
namespace bs = nq::blobstore;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median seconds of `reps` runs of `fn`, each after an untimed `prep`.
double Time(int reps, const std::function<void()>& fn, const std::function<void()>& prep = [] {}) {
  std::vector<double> s;
  for (int i = 0; i < reps; ++i) {
    prep();
    auto t0 = Clock::now();
    fn();
    s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return Median(s);
}

void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void Check(const nq::Error& e) {
  if (e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    std::exit(1);
  }
}

std::string Get(const bs::Store& s, const std::string& key) {
  auto r = s.Get(Context::Background(), key);
  Check(r.ok() ? nq::Error() : r.error());
  return std::move(*r);
}

void Row(const char* what, size_t bytes, const char* ours_name, double ours, const char* tool_name, double tool) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  // ours / tool as throughput: above 100 % the store is the faster.
  std::printf("| %s | %zu MiB | %s %.1f MiB/s | %s %.1f MiB/s | %.0f %% |\n", what, bytes >> 20, ours_name, mib / ours,
              tool_name, mib / tool, 100.0 * tool / ours);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "build/bench-blobstore";
  std::filesystem::create_directories(dir);
  nq::testsupport::S3rverProcess s3;
  if (!s3.ready()) {
    std::fprintf(stderr, "s3rver did not start (scripts/setup.sh installs tests/s3rver)\n");
    return 1;
  }
  nq::net::HttpClient http;
  auto fs_store = bs::NewFSStore(dir + "/blobs");
  Check(fs_store.ok() ? nq::Error() : fs_store.error());
  auto s3_store = bs::NewMinIOStore(Context::Background(), http,
                                    {s3.Endpoint(), nq::testsupport::S3rverProcess::kAccessKey,
                                     nq::testsupport::S3rverProcess::kSecretKey, "bench", false});
  Check(s3_store.ok() ? nq::Error() : s3_store.error());
  const std::string curl = "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER "
                           "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
  const std::string url = "http://" + s3.Endpoint() + "/bench/";

  std::printf("| case | size | ours | tool | ours / tool |\n|---|---|---|---|---|\n");
  for (size_t size : {size_t{1} << 20, size_t{100} << 20}) {
    const int reps = size > (size_t{8} << 20) ? 5 : 21;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string src = dir + "/source.bin";
    std::ofstream(src, std::ios::binary) << bytes;
    auto sealed = bs::Encrypt(bytes);
    Check(sealed.ok() ? nq::Error() : sealed.error());
    const std::string sealed_src = dir + "/sealed.bin";
    std::ofstream(sealed_src, std::ios::binary) << sealed->blob;

    for (bool seal : {false, true}) {
      const std::string& file = seal ? sealed_src : src;
      const char* tag = seal ? "sealed" : "plain";
      // The tools move the bytes the store writes: the sealed blob when sealing.
      // Each put makes a new object, as the sample store's fresh keys do, and
      // each dd a new file; the old ones go untimed.
      int n = 0;
      std::string key;
      const auto next_file = [&] { Sh("rm -f " + dir + "/dd.out"); };
      const double dd = Time(reps, [&] { Sh("dd if=" + file + " of=" + dir + "/dd.out bs=1M conv=fsync status=none"); },
                             next_file);
      // The caller's buffer is handed over, as the sample store hands its
      // sealed blob; making the copy is not the store's work.
      std::string given;
      const auto fresh = [&] {
        if (!key.empty()) Check((*fs_store)->Delete(Context::Background(), key));
        key = "0000" + std::to_string(size) + "-" + std::to_string(++n);
        given = seal ? std::string() : bytes;
      };
      const double fs_put = Time(reps, [&] {
        std::string b = seal ? std::move(*bs::Encrypt(bytes)).blob : std::move(given);
        Check((*fs_store)->Put(Context::Background(), key, std::move(b)));
      }, fresh);
      Row((std::string("directory put, ") + tag).c_str(), size, "Put", fs_put, "dd conv=fsync", dd);
      const double cat = Time(reps, [&] { Sh("cat " + dir + "/dd.out > /dev/null"); });
      // The object read back is the one whose key is known here.
      Check((*fs_store)->Put(Context::Background(), "3f2a9c1e-6b7d-4e21-9a0f-5c3b2d1e0f9a", seal ? sealed->blob : bytes));
      const double fs_get_timed = Time(reps, [&] {
        std::string b = Get(**fs_store, "3f2a9c1e-6b7d-4e21-9a0f-5c3b2d1e0f9a");
        if (seal) Check(bs::Decrypt(b, sealed->key).ok() ? nq::Error() : nq::NewError("decrypt failed"));
      });
      Row((std::string("directory get, ") + tag).c_str(), size, "Get", fs_get_timed, "cat", cat);

      const double curl_put = Time(reps, [&] { Sh(curl + "-o /dev/null -T " + file + " " + url + "curl-object"); });
      const auto fresh_s3 = [&] { given = seal ? std::string() : bytes; };
      const double s3_put = Time(reps, [&] {
        std::string b = seal ? std::move(*bs::Encrypt(bytes)).blob : std::move(given);
        Check((*s3_store)->Put(Context::Background(), "3f2a9c1e-6b7d-4e21-9a0f-5c3b2d1e0f9a", std::move(b)));
      }, fresh_s3);
      Row((std::string("S3 put, ") + tag).c_str(), size, "Put", s3_put, "curl PUT", curl_put);
      Check((*s3_store)->Put(Context::Background(), "3f2a9c1e-6b7d-4e21-9a0f-5c3b2d1e0f9a", seal ? sealed->blob : bytes));
      const double curl_get = Time(reps, [&] { Sh(curl + "-o /dev/null " + url + "curl-object"); });
      const double s3_get = Time(reps, [&] {
        std::string b = Get(**s3_store, "3f2a9c1e-6b7d-4e21-9a0f-5c3b2d1e0f9a");
        if (seal) Check(bs::Decrypt(b, sealed->key).ok() ? nq::Error() : nq::NewError("decrypt failed"));
      });
      Row((std::string("S3 get, ") + tag).c_str(), size, "Get", s3_get, "curl GET", curl_get);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
