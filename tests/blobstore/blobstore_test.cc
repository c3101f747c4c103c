// The three back ends behind one suite (the S3 one against a real s3rver on
// loopback), the directory layout and its failure paths, sealing, and the
// sample archive as outside tools read it.
#include "blobstore/open.h"
#include "blobstore/seal.h"
#include "blobstore/store.h"
#include "blobstore/s3rver_process.h"
#include "support/shell_out.h"
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace nq::blobstore {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in place and makes the directory with mode 0700. The result is empty if
// that fails, and the caller has to remove the directory.
std::string ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nq-blobs-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? std::string(tmpl) : std::string();
}

// Permission bits only; -1 when the path cannot be read, which equals no real mode, so a missing
// file fails the comparison.
int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

const Context& Ctx() {
  static const Context c = Context::Background();
  return c;
}

// One back end under test, made fresh for each case.
class StoreSuite : public ::testing::TestWithParam<std::string> {
 protected:
  // One server process serves the whole suite. The cases stay apart because each takes a bucket of
  // its own in SetUp.
  static void SetUpTestSuite() { s3_ = new testsupport::S3rverProcess(); }
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }
  void SetUp() override {
    if (GetParam() == "memory") store_ = std::make_unique<MemoryStore>();
    if (GetParam() == "directory") {
      // The store's root is a child of the scratch directory, so TearDown removes the root's
      // parent to clear both.
      root_ = ScratchDir() + "/blobs";
      auto s = NewFSStore(root_);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      store_ = std::move(*s);
    }
    if (GetParam() == "s3") {
      ASSERT_TRUE(s3_ && s3_->ready()) << "s3rver did not start (is tests/s3rver installed? scripts/setup.sh)";
      // The counter goes up before use, so no case sees objects of an earlier one, and during a
      // case it still holds the number of the current bucket, which Describes relies on.
      MinIOStore::Config c{s3_->Endpoint(), testsupport::S3rverProcess::kAccessKey,
                           testsupport::S3rverProcess::kSecretKey, "suite-" + std::to_string(++bucket_seq_), false};
      auto s = NewMinIOStore(Ctx(), http_, c);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      store_ = std::move(*s);
    }
  }
  void TearDown() override {
    std::error_code ec;
    // root_ is empty for the other back ends. The overload with an error code does not report a
    // failed clean-up by throwing.
    if (!root_.empty()) fs::remove_all(fs::path(root_).parent_path(), ec);
  }
  static inline testsupport::S3rverProcess* s3_ = nullptr;
  static inline int bucket_seq_ = 0;
  net::HttpClient http_;
  std::unique_ptr<Store> store_;
  std::string root_;
};

TEST_P(StoreSuite, PutGetReplaceExistsDelete) {
  std::string bytes(1 << 20, '\0');
  // The pattern repeats every 251 bytes. That is a prime, so it does not line up with blocks of a
  // power of two, and a lost or swapped block would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  // Besides a plain ID, these are keys that would climb out of a directory, hold non-ASCII bytes
  // or contain slashes. All must behave alike on every back end.
  for (const std::string key : {"3f2a9c1e-6b7d-4e21-9a0f-5c3b2d1e0f9a", "../../etc/passwd", "\xc3\xa9", "bounty/x/y.zip"}) {
    SCOPED_TRACE(key);
    auto before = store_->Exists(Ctx(), key);
    ASSERT_TRUE(before.ok()) << before.error().Message();
    EXPECT_FALSE(*before);
    ASSERT_FALSE(store_->Put(Ctx(), key, bytes)) << "put";
    // The fallback is the wrong answer on purpose, here false and after the delete true, so an
    // error from Exists fails the check as well.
    EXPECT_TRUE(store_->Exists(Ctx(), key).value_or(false));
    auto got = store_->Get(Ctx(), key);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, bytes);
    // The new value is far shorter than the old one, so a leftover tail of the first object would
    // show.
    ASSERT_FALSE(store_->Put(Ctx(), key, "second"));
    EXPECT_EQ(store_->Get(Ctx(), key).value_or(""), "second");
    EXPECT_FALSE(store_->Delete(Ctx(), key));
    EXPECT_FALSE(store_->Exists(Ctx(), key).value_or(true));
    EXPECT_FALSE(store_->Delete(Ctx(), key)) << "a key without an object is no error";
  }
}

TEST_P(StoreSuite, MissingKeyIsNotFoundNamingTheKey) {
  auto got = store_->Get(Ctx(), "no/such \"key\"");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsNotFound(got.error()));
  // The key is quoted and its inner quotes are escaped, so the message stays readable whatever the
  // key contains.
  EXPECT_EQ(got.error().Message(), R"(blobstore: object not found: "no/such \"key\"")");
  EXPECT_EQ(got.error().Kind(), ErrorKind::kNotFound);
}

TEST_P(StoreSuite, Describes) {
  const std::string d = store_->Describe();
  if (GetParam() == "memory") { EXPECT_EQ(d, "in-memory (non-durable \u2014 tests / unconfigured deployment)"); }
  if (GetParam() == "directory") { EXPECT_EQ(d, "Local filesystem (" + root_ + ")"); }
  if (GetParam() == "s3") { EXPECT_EQ(d, "MinIO/S3 (" + s3_->Endpoint() + ", bucket=suite-" + std::to_string(bucket_seq_) + ")"); }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreSuite, ::testing::Values("memory", "directory", "s3"),
                         [](const auto& info) { return info.param; });

// The root lies two missing levels deep, so opening the store has to create the parents too and
// their modes can be checked.
class DirectoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = ScratchDir();
    root_ = scratch_ + "/a/b/blobs";
    auto s = NewFSStore(root_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  std::string scratch_, root_;
  std::unique_ptr<FSStore> store_;
};

TEST_F(DirectoryStore, LayoutAndModes) {
  // Slashes, dots and non-ASCII bytes are dropped from the key, then its first two pairs of
  // characters name the directories: "../../etc/passwd" becomes "etcpasswd" and goes under et/cp.
  // A missing or incomplete pair becomes "_", as for "abc", and so does a key of which nothing is
  // left.
  struct Case {
    std::string key, file;
  };
  for (const Case& c : std::vector<Case>{{"3f2a9c1e-6b7d-4e21-9a0f-5c3b2d1e0f9a", "3f/2a/3f2a9c1e-6b7d-4e21-9a0f-5c3b2d1e0f9a.enc"},
                                         {"../../etc/passwd", "et/cp/etcpasswd.enc"},
                                         {"\xc3\xa9", "_/_/_.enc"},
                                         {"ab", "ab/_/ab.enc"},
                                         {"abc", "ab/_/abc.enc"}}) {
    SCOPED_TRACE(c.key);
    ASSERT_FALSE(store_->Put(Ctx(), c.key, "x"));
    const std::string path = root_ + "/" + c.file;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(store_->PathOf(c.key), path);
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_EQ(ModeOf(path.substr(0, path.rfind('/'))), 0700);
  }
  // Parents that the store had to create are as private as the root itself.
  for (const std::string& dir : {scratch_ + "/a", scratch_ + "/a/b", root_}) EXPECT_EQ(ModeOf(dir), 0700) << dir;
  // Keys that differ only in dropped characters are one object.
  ASSERT_FALSE(store_->Put(Ctx(), "bounty/x/y.zip", "one"));
  EXPECT_EQ(store_->Get(Ctx(), "bountyxyzip").value_or(""), "one");
  // Nothing leaves the root, and no temporary file stays behind.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    // rfind with position 0 tests whether the name starts with ".put-"; npos means it does not.
    EXPECT_EQ(e.path().filename().string().rfind(".put-", 0), std::string::npos) << e.path();
  }
  // Where the key "../../etc/passwd" would have led, taken as a path from scratch/a/b/blobs.
  EXPECT_FALSE(fs::exists(scratch_ + "/a/etc"));
}

TEST_F(DirectoryStore, ExistingRootKeepsItsModeAndEmptyRootIsRefused) {
  const std::string open = scratch_ + "/open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(NewFSStore(open).ok());
  // The store sets modes only on directories it creates and leaves an existing root as its owner
  // set it up.
  EXPECT_EQ(ModeOf(open), 0755);
  auto none = NewFSStore("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "blobstore: empty fs root");
  // A plain file where a parent directory is needed makes the creation fail. Only the start of the
  // message is compared, as the rest is the system's text.
  std::ofstream(scratch_ + "/file") << "x";
  auto blocked = NewFSStore(scratch_ + "/file/blobs");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().Message().rfind("blobstore: create root \"" + scratch_ + "/file/blobs\": ", 0), 0u)
      << blocked.error().Message();
}

TEST_F(DirectoryStore, DeletingTheLastObjectOfAShardRemovesItsDirectories) {
  // The two keys share the first level and differ in the second, ab/cd and ab/ce. The first delete
  // may therefore remove only cd; the second empties ab as well, and the clean-up has to stop at
  // the root.
  ASSERT_FALSE(store_->Put(Ctx(), "abcd-1", "1"));
  ASSERT_FALSE(store_->Put(Ctx(), "abce-2", "2"));
  ASSERT_FALSE(store_->Delete(Ctx(), "abcd-1"));
  EXPECT_FALSE(fs::exists(root_ + "/ab/cd"));
  EXPECT_TRUE(fs::exists(root_ + "/ab/ce")) << "a shard with an object stays";
  ASSERT_FALSE(store_->Delete(Ctx(), "abce-2"));
  EXPECT_FALSE(fs::exists(root_ + "/ab"));
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(DirectoryStore, AFailedPutLeavesTheOldObjectAndNoTemporaryFile) {
  ASSERT_FALSE(store_->Put(Ctx(), "kept-object", "old bytes"));
  // Writes past 4 KiB fail (EFBIG) for this process while the limit holds.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process. With the signal ignored, the write returns EFBIG and the
  // store can report it.
  auto* before = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error e = store_->Put(Ctx(), "kept-object", std::string(64 << 10, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are both restored before the result is checked, since a failing ASSERT
  // returns at once and would leave them in force for later tests.
  std::signal(SIGXFSZ, before);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "blobstore: write: File too large");
  EXPECT_EQ(store_->Get(Ctx(), "kept-object").value_or(""), "old bytes");
  for (const auto& f : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(f.path().filename().string().rfind(".put-", 0), std::string::npos) << f.path();
  }
  // A shard that cannot be made is its own failure.
  std::ofstream(root_ + "/zz") << "x";
  Error blocked = store_->Put(Ctx(), "zzzz", "x");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked.Message().rfind("blobstore: mkdir shard: ", 0), 0u) << blocked.Message();
}

TEST(MinIOStoreOpen, MakesTheBucketOnceAndRefusesAnUnknownKey) {
  testsupport::S3rverProcess s3;
  ASSERT_TRUE(s3.ready());
  net::HttpClient http;
  MinIOStore::Config c{s3.Endpoint(), testsupport::S3rverProcess::kAccessKey, testsupport::S3rverProcess::kSecretKey,
                       "made-at-start", false};
  ASSERT_TRUE(NewMinIOStore(Ctx(), http, c).ok());
  // The server keeps each bucket as a directory, so this shows that opening the store created it.
  EXPECT_TRUE(fs::exists(s3.dir() + "/made-at-start"));
  // Now the bucket is already there, and opening must accept that instead of failing on a second
  // creation.
  auto again = NewMinIOStore(Ctx(), http, c);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  c.access_key = "NOBODY";
  auto refused = NewMinIOStore(Ctx(), http, c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "blobstore: bucket check: status 403");
  // Nothing is expected to listen on port 1, so the connection itself fails. The text after the
  // prefix depends on the system and is not compared.
  c.endpoint = "127.0.0.1:1";
  auto down = NewMinIOStore(Ctx(), http, c);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message().rfind("blobstore: bucket check: ", 0), 0u);
}

TEST(OpenStore, ChoosesByDeploymentAndFlags) {
  net::HttpClient http;
  const std::string dir = ScratchDir();
  struct Case {
    Choice c;
    std::string describes;
  };
  // A local deployment uses the directory even with the flag off, while a hosted one needs the
  // flag: without it, a directory name alone leads to the memory store.
  Choice local{"local", dir + "/l", false, {}};
  Choice hosted_dir{"hosted", dir + "/h", true, {}};
  Choice hosted_none{"hosted", "./blobs", false, {}};
  // /proc takes no new directories, and nothing should answer at the S3 address of the next
  // choice. In both cases Open falls back to the memory store and still returns a usable one.
  Choice bad_dir{"local", "/proc/nope/blobs", true, {}};
  Choice bad_s3{"hosted", "", false, {"127.0.0.1:1", "a", "b", "nq-samples", false}};
  for (const Case& k : std::vector<Case>{{local, "Local filesystem (" + dir + "/l)"},
                                         {hosted_dir, "Local filesystem (" + dir + "/h)"},
                                         {hosted_none, MemoryStore().Describe()},
                                         {bad_dir, MemoryStore().Describe()},
                                         {bad_s3, MemoryStore().Describe()}}) {
    EXPECT_EQ(Open(k.c, http)->Describe(), k.describes) << k.c.deployment << " " << k.c.dir;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Seal, EdgeCases) {
  auto a = Encrypt("same plaintext");
  auto b = Encrypt("same plaintext");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both key and nonce are fresh on each call, so equal plaintexts do not give equal blobs.
  EXPECT_NE(a->blob, b->blob);
  EXPECT_NE(a->key, b->key);
  EXPECT_EQ(a->key.size(), 32u);
  // Nonce, ciphertext as long as the plaintext, and tag: 42 bytes.
  EXPECT_EQ(a->blob.size(), 12u + 14u + 16u);
  EXPECT_EQ(Decrypt(a->blob, a->key).value_or(""), "same plaintext");

  // One byte short of the nonce, so this has to be caught before the blob is split.
  auto short_blob = Decrypt(std::string(11, 'x'), a->key);
  ASSERT_FALSE(short_blob.ok());
  EXPECT_EQ(short_blob.error().Message(), "blobstore: blob shorter than nonce");
  auto short_key = Decrypt(a->blob, std::string(16, 'k'));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().Message(), "blobstore: key must be 32 bytes, got 16");

  auto empty = Encrypt("");
  ASSERT_TRUE(empty.ok());
  // Just the nonce and the tag, 12 + 16. Such a blob is valid and opens to an empty string, which
  // must not be mistaken for a failure.
  ASSERT_EQ(empty->blob.size(), 28u);
  auto opened = Decrypt(empty->blob, empty->key);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(*opened, "");

  // One flipped bit in each byte in turn covers the nonce, the ciphertext and the tag; a change in
  // any of them has to be refused.
  for (size_t i = 0; i < a->blob.size(); ++i) {
    std::string bad = a->blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = Decrypt(bad, a->key);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error().Message().rfind("blobstore: decrypt/authenticate: ", 0), 0u) << r.error().Message();
  }
}

TEST(PasswordZipArchive, OpensWithOutsideTools) {
  const std::string dir = ScratchDir();
  struct Case {
    std::string name, password, want_name;
  };
  // The first case gives neither name nor password. The outside tools use the same password for
  // both cases, so an empty one has to fall back to that default, and an empty name to
  // "sample.bin".
  for (const Case& c : std::vector<Case>{{"", "", "sample.bin"}, {"evil.exe", "quarbilo", "evil.exe"}}) {
    std::string payload(200000, 'A');
    // The length is given because the text contains a zero byte, at which the string would
    // otherwise end: 4 letters and 3 bytes.
    payload += std::string("tail\x00\x01\xff", 7);
    auto zip = PasswordZip(c.name, payload, c.password);
    ASSERT_TRUE(zip.ok()) << zip.error().Message();
    const std::string path = dir + "/s.zip", data = dir + "/payload";
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before the tools open it.
    std::ofstream(path, std::ios::binary) << *zip;
    std::ofstream(data, std::ios::binary) << payload;
    // One entry, Deflate (8), traditional encryption (flag bit 0), not AES (99).
    const std::string py = testsupport::ShellOut("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); i=z.infolist(); "
                               "print(len(i), i[0].filename, i[0].compress_type, i[0].flag_bits & 1, "
                               "z.read(i[0], pwd=b'quarbilo') == open(sys.argv[2],'rb').read())\" " +
                               path + " " + data + " 2>&1");
    EXPECT_EQ(py, "1 " + c.want_name + " 8 1 True");
    EXPECT_EQ(testsupport::ShellOut("unzip -P quarbilo -p " + path + " | cmp - " + data + " && echo same"), "same");
    // echo runs only when cmp finds a difference, so empty output would mean that the wrong
    // password had produced the payload.
    EXPECT_NE(testsupport::ShellOut("unzip -P wrong -p " + path + " 2>/dev/null | cmp -s - " + data + " || echo differs"), "") ;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace nq::blobstore
