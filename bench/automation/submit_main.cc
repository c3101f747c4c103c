// Submits one sample file to a sandbox's submit endpoint through the built-in
// "cape" script and the guarded fetcher, as the submit action does, a number
// of times one after another, and prints the seconds it took.
//
//   submit_bench <endpoint> <sample file> <count>
#include "automation/submit.h"
#include "core/address_guard.h"
#include "plugin/bundled.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  using namespace nq;
  if (argc != 4) {
    std::fprintf(stderr, "usage: submit_bench <endpoint> <sample file> <count>\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int count = std::atoi(argv[3]);

  automation::ResolvedSubmitter cape;
  for (const auto& p : plugin::bundled::Enrichment()) {
    if (p.name == "cape") cape.source = plugin::bundled::WithServiceURL(p, "");
  }
  cape.name = "cape";
  cape.secret = "ck";
  cape.endpoint = argv[1];
  enrichment::SourceSettings settings;
  settings.policy.allow = net::ParseCidrList("127.0.0.1/32").value();
  const std::string sha(64, 'a');
  const plugin::SubmitInput input{"", "hash", sha, "sample.bin"};

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto answer = automation::SubmitViaPlugin(Context::Background(), cape, "sample.bin", sha, bytes, input, settings);
    if (!answer.ok() || answer->status != 200) {
      std::fprintf(stderr, "submission %d: %s\n", i,
                   answer.ok() ? ("HTTP " + std::to_string(answer->status)).c_str() : answer.error().Message().c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  return 0;
}
