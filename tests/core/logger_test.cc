#include "core/durationtext.h"
#include "core/errorlog.h"
#include "core/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace nq {
namespace {

// Installs a process logger that writes into a vector of lines.
struct Captured {
  ~Captured() { (void)logger::Init(logger::Options{false, "", [](std::string_view) {}}); }
  std::mutex mu;
  std::vector<std::string> lines;
  void Install(bool test, std::optional<std::string> level) {
    logger::Options o;
    o.test = test;
    o.log_level = std::move(level);
    o.out = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    ASSERT_TRUE(logger::Init(o).ok());
  }
  nlohmann::json Json(size_t i) { return nlohmann::json::parse(lines.at(i)); }
};

TEST(Logger, JsonEntryKeysOrderAndRedaction) {
  Captured cap;
  cap.Install(false, "");
  logger::WithRequestID("rid-1").Info(
      "hello", {logger::String("password", "hunter2"), logger::String("Password", "kept"),
                logger::String("my_token", "kept"), logger::Int("token", 42), logger::Int("n", 7),
                logger::Duration("took", std::chrono::milliseconds(1500)), logger::Bool("ok", true)});
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string& line = cap.lines[0];
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.rfind("{\"level\":\"info\",\"timestamp\":\"", 0), 0u) << line;
  // Logger fields come before the entry's own.
  EXPECT_NE(line.find("\"message\":\"hello\",\"service\":\"nq-backend\",\"request_id\":\"rid-1\",\"password\""),
            std::string::npos)
      << line;
  auto j = cap.Json(0);
  EXPECT_EQ(j["password"], "[REDACTED]");
  EXPECT_EQ(j["token"], "[REDACTED]");
  EXPECT_EQ(j["Password"], "kept");
  EXPECT_EQ(j["my_token"], "kept");
  EXPECT_EQ(j["n"], 7);
  EXPECT_EQ(j["took"], 1.5);
  EXPECT_EQ(j["ok"], true);
  EXPECT_NE(j["caller"].get<std::string>().find("core/logger_test.cc:"), std::string::npos);
  // Redaction also applies to fields added with With.
  logger::L().With({logger::String("secret", "s")}).Info("x");
  EXPECT_EQ(cap.Json(1)["secret"], "[REDACTED]");
}

TEST(Logger, LevelsFromTestFlagAndLogLevel) {
  struct Case {
    bool test;
    const char* env;
    logger::Level want;
  } cases[] = {
      {false, "", logger::Level::kInfo},      {true, "", logger::Level::kDebug},
      {false, "WARN", logger::Level::kWarn},  {true, "error", logger::Level::kError},
      {false, "verbose", logger::Level::kInfo}, {true, "verbose", logger::Level::kDebug},
      {false, "Fatal", logger::Level::kFatal},
  };
  for (const auto& c : cases) {
    Captured cap;
    cap.Install(c.test, c.env);
    EXPECT_EQ(logger::GetLevel(), c.want) << c.env;
  }
}

TEST(Logger, ConsoleFormUnderTest) {
  Captured cap;
  cap.Install(true, "");
  logger::L().Debug("dbg", {logger::Duration("latency", std::chrono::nanoseconds(1500))});
  ASSERT_EQ(cap.lines.size(), 1u);
  std::vector<std::string> parts;
  std::stringstream ss(cap.lines[0]);
  for (std::string p; std::getline(ss, p, '\t');) parts.push_back(p);
  ASSERT_EQ(parts.size(), 5u) << cap.lines[0];
  EXPECT_EQ(parts[1], "DEBUG");
  EXPECT_EQ(parts[3], "dbg");
  EXPECT_EQ(parts[4], "{\"service\":\"nq-backend\",\"latency\":\"1.5µs\"}\n");
}

TEST(Logger, ErrorsReachRingAndFileEvenAboveFatalLevel) {
  auto dir = std::filesystem::temp_directory_path() / ("nq-errlog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "errors.log").string();
  ASSERT_TRUE(errorlog::Init(path, 0).ok());
  EXPECT_EQ(errorlog::Process()->ring()->capacity(), 256);
  Captured cap;
  cap.Install(false, "fatal");
  logger::L().Warn("dropped");
  logger::L().Error("boom", {logger::String("api_key", "k")});
  ASSERT_EQ(cap.lines.size(), 1u);  // the warning is filtered, the error is not
  auto entries = errorlog::Process()->ring()->Since(Time());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "error");
  auto msg = nlohmann::json::parse(entries[0].message);
  EXPECT_EQ(msg["message"], "boom");
  EXPECT_EQ(msg["api_key"], "[REDACTED]");
  EXPECT_EQ(msg["service"], "nq-backend");
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  std::vector<std::string> cols;
  std::stringstream ss(line);
  for (std::string p; std::getline(ss, p, '\t');) cols.push_back(p);
  ASSERT_EQ(cols.size(), 4u) << line;
  EXPECT_EQ(cols[0].back(), 'Z');  // UTC
  EXPECT_EQ(cols[1], "error");
  EXPECT_EQ(cols[2], entries[0].message);
  EXPECT_EQ(cols[3], entries[0].caller);
  std::filesystem::remove_all(dir);
}

TEST(ErrorLog, RingEvictsOldestAndSinceIsInclusive) {
  errorlog::Ring ring(256);
  Time base = Time::FromUnix(1700000000);
  for (int i = 0; i < 257; ++i) ring.Append(base.Add(i), "error", "m" + std::to_string(i), "");
  auto all = ring.Since(Time());
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.front().message, "m1");
  EXPECT_EQ(all.back().message, "m256");
  auto tail = ring.Since(base.Add(255));
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].message, "m255");
  EXPECT_EQ(all[0].ToJson(),
            "{\"timestamp\":\"2023-11-14T22:13:20.000000001Z\",\"level\":\"error\",\"message\":\"m1\"}");
}

TEST(ErrorLog, OpenFailuresAndEmptyPath) {
  auto none = errorlog::OpenFileSink("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), nullptr);
  auto bad = errorlog::OpenFileSink("/nonexistent-dir/x/errors.log");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "open error log \"/nonexistent-dir/x/errors.log\": open /nonexistent-dir/x/errors.log: No such file or directory");
  auto before = errorlog::Process();
  EXPECT_FALSE(errorlog::Init("/nonexistent-dir/x/errors.log", 256).ok());
  EXPECT_EQ(errorlog::Process(), before);
}

TEST(DurationText, Forms) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {{0, "0s"},          {850, "850ns"},           {1500, "1.5µs"},
               {12345000, "12.345ms"}, {2500000000, "2.5s"}, {90000000000, "1m30s"},
               {7200500000000, "2h0m0.5s"}, {-1500000, "-1.5ms"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.ns), c.text);
  // Every written form reads back to its nanoseconds.
  for (const auto& c : cases) EXPECT_EQ(ParseDurationText(c.text), c.ns) << c.text;
}

TEST(DurationText, Reading) {
  struct Case {
    const char* text;
    std::optional<int64_t> ns;
  } cases[] = {{"1.5s", 1500000000},      {"850.9ms", 850900000}, {"2m0s", 120000000000},  {"0.3s", 300000000},
               {"1h0m3.5s", 3603500000000}, {"+5us", 5000},        {"5\u00b5s", 5000},       {"5\u03bcs", 5000},
               {"0", 0},                   {".5s", 500000000},     {"", std::nullopt},      {"0s5", std::nullopt},
               {"1.5", std::nullopt},      {"s", std::nullopt},    {"1d", std::nullopt},    {"-", std::nullopt},
               {"3000000h", std::nullopt}, {"fast", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseDurationText(c.text), c.ns) << c.text;
}

}  // namespace
}  // namespace nq
