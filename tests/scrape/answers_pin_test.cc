// The extractor's whole answer (entities, contexts, counters, as JSON) over a
// varied corpus, pinned by a digest per text: any change to what Extract
// answers shows here, whatever path inside it (short lines, the long lines
// whose snippets come from the suffix index, defanged spellings, values that
// stand earlier in the line inside a longer token) produced it.
#include "detections/scrape/scrape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace nq::scrape {
namespace {

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Fragments that make indicators, near-misses of them and the spellings the
// snippet search tries: defanged forms, letter case, a value inside a longer
// token before its own place, bytes that are not ASCII.
const std::vector<std::string>& Fragments() {
  static const std::vector<std::string> parts = {
      "1.2.3.4",          "11.2.3.45",   "10.0.0.0/8",    "192.168.1.0/24", "8.8.8.8",      "[.]",
      " dot ",            " at ",        "[at]",          "(.)",            "hxxps://",     "hxxp[://]",
      "http://",          "https://",    "://",           "www.",           "evil",         "EVIL",
      "Evil",             "example",     ".com",          ".COM",           ".io",          ".org",
      ".net",             "@",           "user",          "mail",           "T1059",        ".001",
      "CVE-2023-1234",    "cve-2023-99", "/path?q=1",     "/p.php",         std::string(32, 'a'),
      std::string(40, 'b'), std::string(64, 'F'), std::string(128, 'c'), "0123456789abcdef", "\r",
      " ",                " ",           " ",             "\"",             "é",            "\xff",
      "-",                "(",           ")",             "[",              "]",            "..",
      "a.b.c.d.e.f.g.h.co", "x",         "42",            "localhost",      "example.com",  "\t"};
  return parts;
}

// A text of `lines` lines of up to `per_line` fragments each, from `seed`;
// with `numbered`, fragments carry a counter so that values differ.
std::string Corpus(uint32_t seed, int lines, int per_line, bool numbered) {
  std::mt19937 rng(seed);
  const auto& parts = Fragments();
  std::string text;
  for (int l = 0; l < lines; ++l) {
    const uint32_t n = rng() % static_cast<uint32_t>(per_line + 1);
    for (uint32_t i = 0; i < n; ++i) {
      text += parts[rng() % parts.size()];
      if (numbered && rng() % 3 == 0) text += std::to_string(rng() % 5000);
    }
    if (l + 1 < lines) text += '\n';
  }
  return text;
}

struct Pinned {
  const char* name;
  std::string text;
  uint64_t digest;
};

std::vector<Pinned> PinnedTexts() {
  std::vector<Pinned> out = {
      {"short lines", Corpus(1, 400, 30, false), 0},
      {"short numbered lines", Corpus(2, 400, 40, true), 0},
      {"one long line", Corpus(3, 1, 6000, true), 0},
      {"a few long lines", Corpus(4, 6, 2500, true), 0},
      {"long and short lines", Corpus(5, 40, 800, true), 0},
  };
  // Long lines of distinct values of one kind, each written as found or
  // defanged, some upper-cased: the snippets of such lines come from the
  // line's suffix index once plain searches grow costly.
  std::string domains, urls, addresses, mixed;
  for (int i = 0; i < 4000; ++i) {
    domains += "h" + std::to_string(i) + (i % 3 ? ".example.org " : "[.]Example[.]ORG ");
    urls += (i % 4 ? "http://x.io/" : "hxxps://x[.]io/") + std::to_string(i) + " ";
    addresses += std::to_string(1 + i % 250) + "." + std::to_string(i / 250 % 250) + (i % 5 ? ".9.7 " : "[.]9[.]7 ");
    mixed += "1" + std::to_string(i) + ".2.3.45 " + std::to_string(i) + ".2.3.4 a" + std::to_string(i) +
             "@Mail.example.org ";
  }
  out.push_back({"one line of distinct domains", domains, 0});
  out.push_back({"one line of distinct urls", urls, 0});
  out.push_back({"one line of distinct addresses", addresses, 0});
  out.push_back({"values inside longer tokens before their place", mixed, 0});
  const uint64_t digests[] = {0x11e282361b975e8b, 0xd7310080e3d059ab, 0x8556787f32c38e23,
                             0x41f3bb704813d822, 0xf66a3c343d3bba9d, 0xcccfd11cc03d8338,
                             0x8ac45ba8f2726245, 0x93a49180c396e009, 0x9be255dd1ef40d9a};
  for (size_t i = 0; i < out.size(); ++i) out[i].digest = digests[i];
  return out;
}

TEST(Extract, AnswersOverAVariedCorpusArePinned) {
  for (const Pinned& p : PinnedTexts()) {
    const std::string answer = ToJson(Extract(p.text));
    char got[32];
    std::snprintf(got, sizeof got, "0x%016llx", static_cast<unsigned long long>(Fnv1a(answer)));
    EXPECT_EQ(Fnv1a(answer), p.digest) << p.name << ": digest " << got << ", answer begins "
                                       << answer.substr(0, 2000);
  }
}

}  // namespace
}  // namespace nq::scrape
