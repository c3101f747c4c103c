// The executable inside a release archive, made by tar and Python's zipfile.
#include "release/archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nq::release {
namespace {

namespace fs = std::filesystem;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nq-archive-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "pkg" / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Sh(const std::string& cmd) {
    std::string full = "cd '" + dir_.string() + "' && " + cmd + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd << ": " << out;
    return out;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& bytes) { std::ofstream(dir_ / name, std::ios::binary) << bytes; }

  fs::path dir_;
};

TEST_F(ArchiveTest, FirstRegularFileOfEitherFormat) {
  Write("pkg/sub/nqdb", "the executable");
  Sh("tar --no-recursion -cJf a.tar.xz pkg/sub pkg/sub/nqdb");  // a directory first, then the file
  EXPECT_EQ(*ExtractBinary("https://h/r/a.tar.xz/", Read("a.tar.xz")), "the executable");
  Sh("python3 -c \"import zipfile; z=zipfile.ZipFile('a.zip','w'); z.writestr('d/',''); z.writestr('d/nqdb','zipped')\"");
  EXPECT_EQ(*ExtractBinary("https://h/r/A.ZIP", Read("a.zip")), "zipped");
  Sh("python3 -c \"import zipfile; z=zipfile.ZipFile('dirs.zip','w'); z.writestr('d/',''); z.writestr('e/','')\"");
  EXPECT_EQ(ExtractBinary("x.zip", Read("dirs.zip")).error().Message(), "zip contained no regular files");
  Sh("tar --no-recursion -cJf dirs.tar.xz pkg pkg/sub");
  EXPECT_EQ(ExtractBinary("x.tar.xz", Read("dirs.tar.xz")).error().Message(), "tar.xz contained no regular files");
  EXPECT_EQ(ExtractBinary("https://h/a.tar.xz?sig=1", Read("a.tar.xz")).error().Message(),
            "unsupported archive format for \"a.tar.xz?sig=1\" (want .tar.xz or .zip)");
  EXPECT_EQ(ExtractBinary("a.tar.xz", "not xz").error().Message().rfind("xz reader: ", 0), 0u);
  EXPECT_EQ(ExtractBinary("a.zip", "not zip").error().Message().rfind("zip reader: ", 0), 0u);
}

TEST_F(ArchiveTest, SizeCap) {
  Sh("truncate -s 268435456 pkg/exact && truncate -s 268435457 pkg/over");
  Sh("XZ_OPT=-0 tar -cJf exact.tar.xz pkg/exact && XZ_OPT=-0 tar -cJf over.tar.xz pkg/over");
  auto exact = ExtractBinary("exact.tar.xz", Read("exact.tar.xz"));
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->size(), kMaxBinaryBytes);
  EXPECT_EQ(ExtractBinary("over.tar.xz", Read("over.tar.xz")).error().Message(),
            "extracted pkg/over exceeds 268435456 byte cap");
}

}  // namespace
}  // namespace nq::release
