// The line log's forms and the key-value log's line, in a zone far from UTC:
// every stamp is the local time, so lines of both loggers agree with each other.
#include "core/kvlog.h"
#include "core/linelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace nq {
namespace {

// Sets TZ for the test (UTC+14 all year: no date or hour agrees with UTC) and
// captures what the loggers write.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "XYZ-14", 1);
    tzset();
    linelog::SetWriter([this](std::string_view l) { err_.emplace_back(l); });
    linelog::SetStdoutWriter([this](std::string_view l) { out_.emplace_back(l); });
    kvlog::SetWriter([this](std::string_view l) { err_.emplace_back(l); });
    before_ = std::time(nullptr);
  }
  void TearDown() override {
    linelog::SetWriter(nullptr);
    linelog::SetStdoutWriter(nullptr);
    kvlog::SetWriter(nullptr);
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The seconds since the epoch of a wall-clock text in UTC+14, or -1.
  static time_t FromLocal(const std::string& text, const char* form) {
    std::tm tm{};
    if (!strptime(text.c_str(), form, &tm)) return -1;
    return timegm(&tm) - 14 * 3600;
  }
  // The stamp lies between the test's start and now.
  void ExpectNow(time_t t) const {
    EXPECT_GE(t, before_);
    EXPECT_LE(t, std::time(nullptr));
  }

  std::optional<std::string> old_tz_;
  std::vector<std::string> err_, out_;
  time_t before_ = 0;
};

TEST_F(LocalZone, LineLogFormsAndTheirStamps) {
  const linelog::Level was = linelog::GetLevel();
  linelog::SetLevel(linelog::Level::kError);  // the unlevelled forms write whatever the level
  linelog::Print("[tlpwhite] sync tick: ingested=1 skipped_invalid_sig=2");
  linelog::Bare("[cluster] auto-owner bootstrap for cluster c failed: boom");
  linelog::BareStdout("[consortium] RecordGenesis failed: boom\n");
  linelog::Info("[-] dropped below the level");
  linelog::SetLevel(linelog::Level::kDebug);
  linelog::Warn("[!] worker: {}", "slow");
  linelog::SetLevel(was);

  ASSERT_EQ(err_.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err_[0], m,
                               std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) \[tlpwhite\] sync tick: ingested=1 )"
                                          R"(skipped_invalid_sig=2\n)")))
      << err_[0];
  ExpectNow(FromLocal(m[1], "%Y/%m/%d %H:%M:%S"));
  EXPECT_EQ(err_[1], "[cluster] auto-owner bootstrap for cluster c failed: boom\n");
  ASSERT_TRUE(std::regex_match(
      err_[2], m, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)\.\d{6} linelog_test\.cc:\d+: \[WARN\] \[!\] worker: slow\n)")))
      << err_[2];
  ExpectNow(FromLocal(m[1], "%Y/%m/%d %H:%M:%S"));
  EXPECT_THAT(out_, ::testing::ElementsAre("[consortium] RecordGenesis failed: boom\n"));
}

TEST_F(LocalZone, KeyValueLineCarriesTheLocalOffset) {
  kvlog::Warn("blob store: open failed", {{"dir", "./blobs"}, {"err", "no such dir"}, {"n", ""}});
  kvlog::Debug("below info: dropped");
  ASSERT_EQ(err_.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err_[0], m,
                               std::regex(R"(time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}\+14:00 level=WARN )"
                                          R"(msg="blob store: open failed" dir=./blobs err="no such dir" n=""\n)")))
      << err_[0];
  ExpectNow(FromLocal(m[1], "%Y-%m-%dT%H:%M:%S"));
}

}  // namespace
}  // namespace nq
