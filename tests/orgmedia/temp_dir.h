/*
 * Gives each test its own directory: SetUp creates it and keeps its path in dir_, and TearDown
 * deletes it with everything inside. List shows what a directory holds, in an order fit for
 * comparing.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nq::orgmedia::testing {

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nq-orgmedia.XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl must be writable and holds the real path
    // only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The names in `dir`, sorted.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

}  // namespace nq::orgmedia::testing
