// The key file swap of a rotation (the new key on disk before anything else
// hears of it, the old one archived under a UTC name and never overwritten,
// the key path never empty) and the sealed backup's key derivation checked
// against Debian's argon2 command.
#include "core/strings.h"
#include "federation/backup.h"
#include "federation/crypto.h"
#include "federation/keyfiles.h"
#include "federation/rotation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nq {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class KeySwap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("swap-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    key_ = (dir_ / "identity.pem").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  static keyrotation::KeyEncoder Encoder(const std::string& text) {
    return [text] { return nq::Result<std::string>(text); };
  }
  fs::path dir_;
  std::string key_;
  // 2026-03-04 05:06:07.5 at +02:00, i.e. 03:06:07 UTC.
  const Time instant_ = Time::FromUnix(1772593567, 500000000, 7200);
};

TEST_F(KeySwap, ArchivesTheOldFileUnderItsUTCNameAndPutsTheNewOneInPlace) {
  std::ofstream(key_) << "old key";
  auto staged = keyrotation::stagePrivateKeyFile(key_, instant_, Encoder("new key"));
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  EXPECT_EQ(staged->archive_path, key_ + ".revoked-20260304-030607");
  // Staged: the new key is on disk beside the old one, which is untouched.
  EXPECT_EQ(Read(key_), "old key");
  EXPECT_EQ(Read(staged->temp_path), "new key");
  EXPECT_EQ(Mode(staged->temp_path), 0600);
  EXPECT_TRUE(fs::path(staged->temp_path).filename().string().starts_with("identity.pem.new-"));

  auto archived = keyrotation::swapPrivateKeyFile(*staged);
  ASSERT_TRUE(archived.ok()) << archived.error().Message();
  EXPECT_EQ(*archived, key_ + ".revoked-20260304-030607");
  EXPECT_EQ(Read(key_), "new key");
  EXPECT_EQ(Mode(key_), 0600);
  EXPECT_EQ(Read(*archived), "old key");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"identity.pem", "identity.pem.revoked-20260304-030607"}));
}

TEST_F(KeySwap, WithoutAnOldFileNothingIsArchived) {
  auto staged = keyrotation::stagePrivateKeyFile(key_, instant_, Encoder("new key"));
  ASSERT_TRUE(staged.ok());
  auto archived = keyrotation::swapPrivateKeyFile(*staged);
  ASSERT_TRUE(archived.ok()) << archived.error().Message();
  EXPECT_EQ(*archived, "");
  EXPECT_EQ(Read(key_), "new key");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"identity.pem"}));
}

TEST_F(KeySwap, ATakenArchiveNameIsRefusedBeforeAnythingIsWritten) {
  std::ofstream(key_) << "current key";
  std::ofstream(key_ + ".revoked-20260304-030607") << "key of the earlier rotation";
  auto staged = keyrotation::stagePrivateKeyFile(key_, instant_, Encoder("new key"));
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(staged.error().Is(keyrotation::ErrRotatedTooRecently()));
  EXPECT_EQ(staged.error().Message(), "a key of this type was rotated less than a second ago; try again");
  EXPECT_EQ(Read(key_ + ".revoked-20260304-030607"), "key of the earlier rotation");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"identity.pem", "identity.pem.revoked-20260304-030607"}));

  // A name taken between staging and swapping is refused too, and the key
  // path keeps the current key.
  fs::remove(key_ + ".revoked-20260304-030607");
  staged = keyrotation::stagePrivateKeyFile(key_, instant_, Encoder("new key"));
  ASSERT_TRUE(staged.ok());
  std::ofstream(staged->archive_path) << "raced";
  auto archived = keyrotation::swapPrivateKeyFile(*staged);
  ASSERT_FALSE(archived.ok());
  EXPECT_EQ(Read(key_), "current key");
  EXPECT_EQ(Read(staged->archive_path), "raced");
  EXPECT_EQ(Read(staged->temp_path), "new key") << "the new key stays where it is";
}

TEST_F(KeySwap, RefusalsOfTheInputs) {
  auto empty = keyrotation::stagePrivateKeyFile("", instant_, Encoder("x"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "keyrotation: key path is empty");
  auto bad = keyrotation::stagePrivateKeyFile(key_, instant_, [] { return nq::Result<std::string>(NewError("boom")); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "encode key PEM: boom");
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(KeySwap, TheSwappedFilesLoadAsKeys) {
  auto old_key = identity::EnsureKeypair(key_);
  ASSERT_TRUE(old_key.ok());
  auto fresh = fedcrypto::Ed25519Key::Generate();
  ASSERT_TRUE(fresh.ok());
  const fedcrypto::Ed25519Key* k = fresh->get();
  auto staged = keyrotation::stagePrivateKeyFile(key_, instant_, [k] { return keyrotation::encodeSigningPEM(k); });
  ASSERT_TRUE(staged.ok());
  ASSERT_TRUE(keyrotation::swapPrivateKeyFile(*staged).ok());
  auto loaded = identity::EnsureKeypair(key_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)->Public(), (*fresh)->Public());
  auto archived = identity::EnsureKeypair(staged->archive_path);
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ((*archived)->Public(), (*old_key)->Public());
}

// ---- sealed backup ----

std::string ShellOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SealedBackup, TheKeyIsArgon2idWithThreePasses64MiBAndTwoLanes) {
  // Debian's argon2 command: -m is log2 of the KiB.
  const std::string salt = "sixteen-byte-slt";
  auto key = keys::DeriveBackupKey("correct horse battery", salt);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(strings::Hex(*key), ShellOut("printf '%s' 'correct horse battery' | argon2 " + salt + " -id -t 3 -m 16 -p 2 -l 32 -r"));
}

TEST(SealedBackup, RefusalsAndFreshSaltAndNonce) {
  struct Case {
    std::string id, enc, pass, error;
  } cases[] = {
      {"a", "b", "", "passphrase must not be empty"},
      {"", "b", "pass", "both signing and encryption private keys required"},
      {"a", "", "pass", "both signing and encryption private keys required"},
  };
  for (const auto& c : cases) {
    auto r = keys::SealBackup(c.id, c.enc, c.pass);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto a = keys::SealBackup("id", "enc", "a passphrase"), b = keys::SealBackup("id", "enc", "a passphrase");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->salt.size(), 24u);
  EXPECT_EQ(a->nonce.size(), 16u);
  EXPECT_EQ(a->Marshal().substr(0, 34), "{\n  \"version\": 1,\n  \"algorithm\": \"");
  auto missing = identity::ExportSealedBackup("/nonexistent/identity.pem", "/nonexistent/encryption.pem", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "passphrase required");
}

}  // namespace
}  // namespace nq
