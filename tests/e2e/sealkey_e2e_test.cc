// Where the sealing key comes from: a key file made at first start (beside the
// database by default, or where --seal-key-file says), or NQDB_SEAL_KEY.
#include "nqdb_process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace nq::e2e {
namespace {

namespace fs = std::filesystem;

TEST(SealKeyE2E, KeyFileMadeOnceWithOwnerOnlyMode) {
  struct Case {
    std::vector<std::string> extra;
    std::string file;  // relative to the scratch directory
  };
  for (const Case& c : {Case{{}, "nq.db.key"}, Case{{"--seal-key-file", "keys.bin"}, "keys.bin"}}) {
    uint16_t port = FreePort();
    std::vector<std::string> args{"serve", "--port", std::to_string(port), "--metrics-port", "0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    NqdbProcess first(args);
    ASSERT_TRUE(first.WaitReady(port)) << first.Stderr();
    EXPECT_EQ(first.Stop(SIGTERM), 0);
    fs::path key = fs::path(first.dir()) / c.file;
    ASSERT_TRUE(fs::exists(key)) << c.file;
    EXPECT_EQ(fs::file_size(key), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.file;
    auto written = fs::last_write_time(key);

    NqdbProcess again(args, {}, first.dir());
    ASSERT_TRUE(again.WaitReady(port)) << again.Stderr();
    EXPECT_EQ(again.Stop(SIGTERM), 0);
    EXPECT_EQ(fs::last_write_time(key), written);  // loaded, not replaced
  }
}

TEST(SealKeyE2E, KeyFromTheEnvironmentMustBe32Bytes) {
  uint16_t port = FreePort();
  std::vector<std::string> args{"serve", "--port", std::to_string(port), "--metrics-port", "0"};
  NqdbProcess bad(args, {{"NQDB_SEAL_KEY", "c2hvcnQ="}});
  EXPECT_NE(bad.Wait(), 0);
  EXPECT_NE((bad.Stdout() + bad.Stderr()).find("NQDB_SEAL_KEY must be 32 bytes in base64"), std::string::npos)
      << bad.Stderr();

  port = FreePort();
  args = {"serve", "--port", std::to_string(port), "--metrics-port", "0"};
  NqdbProcess good(args, {{"NQDB_SEAL_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}});
  ASSERT_TRUE(good.WaitReady(port)) << good.Stderr();
  EXPECT_EQ(good.Stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(fs::path(good.dir()) / "nq.db.key"));
}

}  // namespace
}  // namespace nq::e2e

namespace nq::e2e {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The database, its WAL files and the key are private to the owner; a database
// that holds sealed values is never given a new key when its key file is gone.
TEST(SealKeyE2E, LostKeyFileStopsTheStartInsteadOfMakingANewKey) {
  uint16_t port = FreePort();
  std::vector<std::string> args{"serve", "--port", std::to_string(port), "--metrics-port", "0"};
  NqdbProcess first(args);
  ASSERT_TRUE(first.WaitReady(port)) << first.Stderr();
  const fs::path dir = first.dir();
  for (const char* f : {"nq.db", "nq.db-wal", "nq.db-shm", "nq.db.key"}) {
    if (fs::exists(dir / f)) {
      EXPECT_EQ(ModeOf(dir / f), 0600u) << f;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "nq.db-wal"));
  EXPECT_EQ(first.Stop(SIGTERM), 0);
  EXPECT_NE(first.Stdout().find("Its sealing key ./nq.db.key goes in the same backup"), std::string::npos)
      << first.Stdout();

  // The first start sealed the platform configuration's attribution salt.
  fs::path key = dir / "nq.db.key";
  {
    std::ofstream seed(dir / "seed.json");
    seed << R"({"stripe_secret_key":"sk_test_123"})";
  }
  const fs::path saved = dir / "saved.key";
  fs::copy_file(key, saved);
  fs::remove(key);

  NqdbProcess refused(args, {}, dir);
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_NE(refused.Stderr().find("the sealing key file nq.db.key is missing, but the database holds values sealed "
                                  "with it. Restore the key file"),
            std::string::npos)
      << refused.Stderr();
  EXPECT_FALSE(fs::exists(key));
  NqdbProcess reseed({"seed-platform-config", "--from", (dir / "seed.json").string()}, {}, dir);
  EXPECT_EQ(reseed.Wait(), 1);
  EXPECT_NE(reseed.Stderr().find("nq.db.key is missing"), std::string::npos) << reseed.Stderr();
  EXPECT_FALSE(fs::exists(key));

  // Restored, the key opens the sealed values again.
  fs::copy_file(saved, key);
  NqdbProcess seeded({"seed-platform-config", "--from", (dir / "seed.json").string()}, {}, dir);
  EXPECT_EQ(seeded.Wait(), 0) << seeded.Stderr();
  NqdbProcess restored(args, {}, dir);
  ASSERT_TRUE(restored.WaitReady(port)) << restored.Stderr();
  EXPECT_EQ(restored.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace nq::e2e
