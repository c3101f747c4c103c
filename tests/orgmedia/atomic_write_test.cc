/*
 * Checks WriteFileAtomically on both outcomes: a finished replacement, and failures while creating
 * the temporary file and while renaming it. Both tests also list the directory, where a leftover
 * temporary file would show up.
 */
#include "accounts/orgmedia/atomic_write.h"
#include "temp_dir.h"
#include "test_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace nq::orgmedia {
namespace {

using ::testing::MatchesRegex;
using namespace testing;

using AtomicWriteTest = TempDirTest;

TEST_F(AtomicWriteTest, ReplacesTheFileAndLeavesNothingElse) {
  const std::string target = dir_ + "/logo.png";
  ASSERT_TRUE(std::ofstream(target) << "old content that is longer");
  // The returned Error is true when a step failed, so ASSERT_FALSE means success here.
  ASSERT_FALSE(WriteFileAtomically(target, "new"));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(List(dir_), std::vector<std::string>{"logo.png"});
}

TEST_F(AtomicWriteTest, FailuresNameTheStepAndRemoveTheTemporaryFile) {
  Error missing = WriteFileAtomically(dir_ + "/absent/logo.png", "x");
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing.Message(),
              MatchesRegex("create tmp: open .*/absent/\\.logo-[0-9]+\\.tmp: No such file or directory"));

  // A non-empty directory in the way of the rename.
  const std::string target = dir_ + "/logo.jpg";
  // A regular file cannot be renamed over a directory, so this attempt gets past the temporary
  // file and fails at the rename.
  std::filesystem::create_directories(target + "/inner");
  Error blocked = WriteFileAtomically(target, "x");
  ASSERT_TRUE(blocked);
  EXPECT_THAT(blocked.Message(), ::testing::StartsWith("rename to " + target + ": rename "));
  EXPECT_EQ(List(dir_), std::vector<std::string>{"logo.jpg"});
}

}  // namespace
}  // namespace nq::orgmedia
