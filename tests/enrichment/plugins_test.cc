// The pure parts of tenant plug-ins: the memory report's thresholds, the
// module decoding limits and name folding.
#include "core/kvlog.h"
#include "enrichment/wasm_source.h"
#include "plugin/manage/manage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nq::enrichment {
namespace {

TEST(ReportWasmMemory, WarnsFromEightyPercent) {
  std::vector<std::string> lines;
  kvlog::SetWriter([&](std::string_view l) { lines.emplace_back(l); });
  const uint64_t limit = uint64_t{64} << 20;
  ReportWasmMemory("mod", limit * 79 / 100, limit);
  ReportWasmMemory("mod", 0, 0);
  EXPECT_TRUE(lines.empty());
  ReportWasmMemory("mod", limit * 80 / 100 + 1, limit);
  ReportWasmMemory("mod", limit, limit);
  kvlog::SetWriter({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(msg="wasm plugin high memory" plugin=mod pct=80 used_mib=51 limit_mib=64)"),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("pct=100 used_mib=64 limit_mib=64"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace nq::enrichment

namespace nq::pluginsvc {
namespace {

std::string Base64Of(size_t n) {
  // n bytes of zeros: every 3 bytes are "AAAA".
  std::string s(n / 3 * 4, 'A');
  if (n % 3 == 1) s += "AA==";
  if (n % 3 == 2) s += "AAA=";
  return s;
}

TEST(DecodeModule, LimitsAndForms) {
  auto at = DecodeModule(Base64Of(kMaxModuleBytes));
  ASSERT_TRUE(at.ok()) << at.error().Message();
  EXPECT_EQ(at.value().size(), kMaxModuleBytes);
  EXPECT_EQ(DecodeModule(Base64Of(kMaxModuleBytes + 1)).error().Message(), "module too large (33554433 bytes; max 33554432)");
  struct Case {
    std::string in, want;  // decoded text, or "error: " and its text
  } cases[] = {
      {" aGVs\nbG8= \n", "hello"},
      {"aGk=", "hi"},
      {"", "error: a compiled .wasm module is required"},
      {"aGk", "error: module is not valid base64: illegal base64 data at input byte 3"},
      {"aG=k", "error: module is not valid base64: illegal base64 data at input byte 3"},
      {"aGk=aGk=", "error: module is not valid base64: illegal base64 data at input byte 4"},
      {"a-k=", "error: module is not valid base64: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = DecodeModule(c.in);
    EXPECT_EQ(r.ok() ? r.value() : "error: " + r.error().Message(), c.want) << c.in;
  }
}

TEST(PluginNames, FoldLikeUnicode) {
  EXPECT_EQ(ReservedName("VirusTotal"), "virustotal");
  EXPECT_EQ(ReservedName("\u212Aeep"), "");                // Kelvin sign
  EXPECT_EQ(ReservedName("SHODAN"), "shodan");
  EXPECT_EQ(ReservedName("\u017Fhodan"), "shodan");         // long s
  EXPECT_EQ(ReservedName("ip_api"), "");
  EXPECT_EQ(FoldName("ÄÖÜ Σ ΔЖ"), FoldName("äöü σ δж"));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace nq::pluginsvc
