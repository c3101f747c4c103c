// `nqdb update` against a release host of our own: refusals in their order,
// the prompt, the swap (the old executable kept byte for byte), and the
// version box serve prints after its banner.
#include "e2e_backend.h"
#include "release_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nq::e2e {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparing executables. A file that cannot be opened gives
// an empty string and no error.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A copy of the build's executable recording another version: the version
// lives in a section of its own.
void CopyWithVersion(const fs::path& to, const std::string& version) {
  fs::copy_file(NQDB_BINARY, to, fs::copy_options::overwrite_existing);
  const fs::path sec = to.string() + ".ver";
  std::string bytes = version;
  // The section's content is written as exactly 64 bytes: "v0.223.0" is 8 characters followed by
  // 56 NULs. A text longer than 64 would be cut.
  bytes.resize(64, '\0');
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // objcopy reads the file.
  std::ofstream(sec, std::ios::binary) << bytes;
  ShellOut("objcopy --update-section .nqversion=" + sec.string() + " " + to.string());
  fs::remove(sec);
}

struct UpdateRun {
  int code;
  std::string out, err;
};

// The stamped executables are made once for the suite and only read afterwards. Each test has its
// own release host and a directory named after the test, holding a fresh v0.222.0 as `nqdb`, so a
// swap in one test cannot reach another.
class UpdateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs that go on at the same time out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("nq-update-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    CopyWithVersion(*dir_ / "v0.223.0", "v0.223.0");
    CopyWithVersion(*dir_ / "v0.222.0", "v0.222.0");
    // The recorded text is just "dev"; the tests below expect this executable to call itself
    // v0.222.0-dev.
    CopyWithVersion(*dir_ / "v0.222.0-dev", "dev");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(host_.ready());
    work_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    fs::copy_file(*dir_ / "v0.222.0", work_ / "nqdb", fs::copy_options::overwrite_existing);
  }

  // Runs `<work>/nqdb update …` with `input` on its standard input.
  UpdateRun Update(const std::vector<std::string>& args, const std::string& input = "",
             const fs::path& binary = {}) const {
    // printf passes the input through unchanged, and an empty input means end of file at the
    // prompt. The input sits in single quotes, so it must not contain one itself.
    std::string cmd = "cd '" + work_.string() + "' && printf '%s' '" + input + "' | '" +
                      (binary.empty() ? (work_ / "nqdb").string() : binary.string()) + "' update";
    for (const auto& a : args) cmd += " '" + a + "'";
    // Both streams of the update go to files, so the shell's own output is just the number from
    // echo. In a pipeline `$?` is the status of the last command, here the update and not printf.
    cmd += " > out.txt 2> err.txt; echo $?";
    UpdateRun r;
    r.code = std::stoi(ShellOut(cmd));
    r.out = ReadAll(work_ / "out.txt");
    r.err = ReadAll(work_ / "err.txt");
    return r;
  }
  nlohmann::json Publish(nlohmann::json wanted) const {
    // Only missing keys are filled in, so a caller can break one thing at a time: giving just an
    // old binary still announces v0.223.0. A bare `{}` arrives as JSON null, on which contains()
    // is false and the first assignment makes an object.
    if (!wanted.contains("binary")) wanted["binary"] = (*dir_ / "v0.223.0").string();
    if (!wanted.contains("version")) wanted["version"] = "v0.223.0";
    return host_.Release(wanted);
  }
  std::vector<std::string> Args(const nlohmann::json& rel, std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"--update-manifest-url", rel["url"].get<std::string>(), "--release-pubkey",
                                  rel["public_key"].get<std::string>()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  bool Fetched(const std::string& prefix) const {
    for (const auto& p : host_.Requests())
      if (p.get<std::string>().rfind(prefix, 0) == 0) return true;
    return false;
  }

  static fs::path* dir_;
  ReleaseServer host_;
  fs::path work_;
};

fs::path* UpdateE2E::dir_ = nullptr;

TEST_F(UpdateE2E, RefusesInOrderAndReplacesNothing) {
  nlohmann::json rel = Publish({});
  const std::string url = rel["url"], key = rel["public_key"];
  // Rows whose args are empty or begin with --yes or --timeout get the address and key of their
  // release put in front. Other rows pass their args as they stand, which is how a row can leave
  // out the address or the key.
  struct Case {
    const char* what;
    nlohmann::json wanted;  // null: the release above
    std::vector<std::string> args;
    std::string input;
    const char* err;
    bool downloads;
  } cases[] = {
      {"no manifest address", nullptr, {"--release-pubkey", key}, "",
       "update refused: no release manifest address: pass --update-manifest-url", false},
      {"no key", nullptr, {"--update-manifest-url", url}, "",
       "update refused: no --release-pubkey configured and no build-time default baked in.\n", false},
      {"a key of the wrong size", nullptr, {"--update-manifest-url", url, "--release-pubkey", "AAAA"}, "",
       "verify manifest signature: expected ed25519 public key (32 bytes)", false},
      {"a tampered manifest", {{"tamper_manifest", true}}, {}, "",
       "verify manifest signature: manifest signature does not verify against the configured public key", false},
      {"the answer no", nullptr, {}, "n\n", "update cancelled by user", false},
      {"a tampered archive", {{"tamper_archive", true}}, {"--yes"}, "",
       "downloaded artifact failed SHA-256 check: artifact sha256 mismatch: got ", true},
      {"a wrong digest", {{"wrong_digest", true}}, {"--yes"}, "",
       "downloaded artifact failed SHA-256 check: artifact sha256 mismatch: got ", true},
      {"no artifact for this platform", {{"platform", "windows-amd64"}}, {"--yes"}, "",
       "manifest does not carry an artifact for linux-amd64: no artifact in manifest for this platform: linux-amd64",
       false},
      {"an archive whose executable is another version", {{"binary", (*dir_ / "v0.222.0").string()}}, {"--yes"}, "",
       "swap binary: the downloaded binary reports \"nqdb v0.222.0\", not \"nqdb v0.223.0\"; nothing was replaced",
       true},
      {"no time at all", nullptr, {"--timeout", "0"}, "", "fetch manifest: http: ", false},
  };
  // Read once for the whole table, since no row may change the executable: each is compared with
  // these same bytes.
  const std::string before = ReadAll(work_ / "nqdb");
  bool good = true;  // whether the host serves the good release
  for (const auto& c : cases) {
    // A row without its own release needs the good one, which has to be published again if the row
    // before replaced it. The first three rows use the initial release; "the answer no" follows
    // the tampered manifest and so publishes afresh.
    if (c.wanted.is_null() && !good) rel = Publish({});
    nlohmann::json r = c.wanted.is_null() ? rel : Publish(c.wanted);
    good = c.wanted.is_null();
    std::vector<std::string> args = c.args;
    if (args.empty() || args[0] == "--yes" || args[0] == "--timeout") args = Args(r, c.args);
    (void)host_.Control("requests");
    UpdateRun out = Update(args, c.input);
    EXPECT_EQ(out.code, 1) << c.what << ": " << out.out << out.err;
    EXPECT_NE(out.err.find(c.err), std::string::npos) << c.what << ": " << out.err;
    EXPECT_EQ(ReadAll(work_ / "nqdb"), before) << c.what;
    // A refusal must leave neither a staged new executable nor a set-aside old one, even when it
    // comes after the download.
    EXPECT_FALSE(fs::exists(work_ / "nqdb.new")) << c.what;
    EXPECT_FALSE(fs::exists(work_ / "nqdb.old")) << c.what;
  }
}

TEST_F(UpdateE2E, DevelopmentBuildsAndCurrentVersionsInstallNothing) {
  auto rel = Publish({});
  // The development executable is run from the shared directory in place of the `nqdb` in the work
  // directory.
  UpdateRun dev = Update(Args(rel), "", *dir_ / "v0.222.0-dev");
  EXPECT_EQ(dev.code, 1);
  EXPECT_NE(dev.err.find("update refused: this is a development build (v0.222.0-dev).\nDev builds track HEAD; pull "
                         "from git instead"),
            std::string::npos)
      << dev.err;
  // An equal and an older release get the same answer, so an update never goes backwards from
  // v0.222.0 to v0.221.9. Unlike a refusal this exits with 0, and it ends before the prompt.
  for (const char* v : {"v0.222.0", "v0.221.9"}) {
    auto same = Publish({{"version", v}, {"binary", (*dir_ / "v0.222.0").string()}});
    UpdateRun r = Update(Args(same));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Already on the latest version (v0.222.0).\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Proceed?"), std::string::npos);
  }
}

TEST_F(UpdateE2E, SwapsKeepingTheOldExecutable) {
  const std::string old_bytes = ReadAll(work_ / "nqdb");
  for (const char* format : {"tar.xz", "zip"}) {
    // The first round leaves v0.223.0 in place, so without a fresh copy the second would find
    // itself on the latest version and swap nothing.
    fs::copy_file(*dir_ / "v0.222.0", work_ / "nqdb", fs::copy_options::overwrite_existing);
    auto rel = Publish({{"format", format}, {"first_entry_dir", std::string(format) == "zip"}});
    // A closed standard input proceeds, as does a bare Enter.
    UpdateRun r = Update(Args(rel), std::string(format) == "zip" ? "\n" : "");
    ASSERT_EQ(r.code, 0) << format << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("  From:      v0.222.0\n  To:        v0.223.0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Proceed? [Y/n]: "), std::string::npos);
    EXPECT_NE(r.out.find("Update to v0.223.0 staged successfully.\n"), std::string::npos) << r.out;
    EXPECT_EQ(ShellOut("'" + (work_ / "nqdb").string() + "' version"), "nqdb v0.223.0") << format;
    // In the second round an nqdb.old from the first is already there, so the swap also has to
    // cope with an existing one.
    EXPECT_EQ(ReadAll(work_ / "nqdb.old"), old_bytes) << format;
    EXPECT_EQ(fs::status(work_ / "nqdb").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(work_ / "nqdb.new"));
  }
  // The next serve removes the old executable once it listens.
  uint16_t port = FreePort();
  // Started from the swapped executable in its own directory, with nqdb.old still beside it from
  // the last round.
  NqdbProcess serve({"serve", "--port", std::to_string(port), "--metrics-port", "0", "--no-update-check"}, {},
                    work_.string(), (work_ / "nqdb").string());
  ASSERT_TRUE(serve.WaitReady(port)) << serve.Stderr();
  // Polled, because the port can answer a moment before the old file is gone.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(work_ / "nqdb.old"); }));
  serve.Stop(SIGTERM);
}

TEST_F(UpdateE2E, SignaturesAgreeWithTheHostBothWays) {
  // The host signs (above, every release); here our signing program signs and the host verifies.
  const fs::path key = work_ / "release.key";
  std::string pub = ShellOut(std::string("'") + NQ_RELEASE_SIGN + "' keygen '" + key.string() + "'");
  // The public key is 32 bytes, which base64 writes as 11 groups of 4 characters, padding
  // included: 44.
  ASSERT_EQ(pub.size(), 44u) << pub;
  // Masked to the permission bits and compared whole, so the private key file must be readable and
  // writable by its owner and by nobody else.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(work_ / "a.tar.xz") << "archive";
  // The version holds characters that the shell would act on, hence the quotes, and that some JSON
  // writers escape; the time has a fraction and an offset. Both sides must still agree on the
  // bytes that are signed. The artifact argument is platform=address=file.
  std::string manifest = ShellOut(std::string("'") + NQ_RELEASE_SIGN + "' sign '" + key.string() +
                                  "' 'v9.0.0<&>' --released-at 2026-01-02T03:04:05.5+02:00 linux-amd64=https://r.test/a=" +
                                  (work_ / "a.tar.xz").string());
  // With exceptions turned off, bad JSON gives a discarded value, so the next check can print what
  // the program really wrote.
  auto m = nlohmann::json::parse(manifest, nullptr, false);
  ASSERT_FALSE(m.is_discarded()) << manifest;
  auto verdict = host_.Control("verify", {{"manifest", m}, {"public_key", pub}});
  EXPECT_EQ(verdict.value("ok", false), true) << verdict.dump();
  std::ofstream(work_ / "m.json") << manifest;
  EXPECT_EQ(ShellOut(std::string("'") + NQ_RELEASE_SIGN + "' verify '" + pub + "' '" + (work_ / "m.json").string() + "'"),
            "ok v9.0.0<&>");
}

// The box after the ready banner, in each of its cases.
std::string Box(const fs::path& dir, const fs::path& binary, std::vector<std::string> extra) {
  uint16_t port = FreePort();
  std::vector<std::string> args = {"serve", "--port", std::to_string(port), "--metrics-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  fs::create_directories(dir);
  NqdbProcess p(args, {}, dir.string(), binary.string());
  EXPECT_TRUE(p.WaitReady(port)) << p.Stderr();
  std::string out;
  // The box ends with a border and an empty line; the check waits at most 3 s.
  EXPECT_TRUE(Eventually([&] {
    out = p.Stdout();
    // The border is searched for from the version line onwards, so an earlier border in the banner
    // cannot end the wait too soon.
    size_t v = out.find("  Version  ");
    return v != std::string::npos && out.find(std::string(63, '=') + "\n\n", v) != std::string::npos;
  })) << out;
  p.Stop(SIGTERM);
  size_t v = out.find("  Version  ");
  // Returns the text from the version line up to the closing border, without the border. If the
  // box never came, the whole output is returned, so the failed comparison shows it.
  return v == std::string::npos ? out : out.substr(v, out.find(std::string(63, '='), v) - v);
}

TEST_F(UpdateE2E, VersionBox) {
  const fs::path binary = *dir_ / "v0.222.0";
  const std::string pointer = host_.URL() + "/version";
  // The suffix is dropped before comparing and printing: v0.223.0-dev is offered as v0.223.0, and
  // v0.222.0-rc1 below counts as the version already running.
  host_.Pointer("v0.223.0-dev");
  EXPECT_EQ(Box(work_ / "a", binary, {"--update-check-url", pointer}),
            "  Version  v0.222.0  -->  v0.223.0 available\n\n  Update with:  .\\nqdb update\n");
  host_.Pointer("v0.222.0-rc1");
  EXPECT_EQ(Box(work_ / "b", binary, {"--update-check-url", pointer}), "  Version  v0.222.0  (latest)\n");
  // The host now answers later than the 3 s the check waits, so the box reports a server it could
  // not reach and serve still starts.
  host_.Pointer("v0.223.0", 5000);
  EXPECT_EQ(Box(work_ / "c", binary, {"--update-check-url", pointer}),
            "  Version  v0.222.0  (could not reach update server)\n");
  // The address is given here too, so this shows that --no-update-check wins over it.
  EXPECT_EQ(Box(work_ / "d", binary, {"--update-check-url", pointer, "--no-update-check"}),
            "  Version  v0.222.0  (update check disabled \xe2\x80\x94 --no-update-check)\n");
  EXPECT_EQ(Box(work_ / "e", binary, {}),
            "  Version  v0.222.0  (update check not configured \xe2\x80\x94 --update-check-url)\n");
  // A development build makes no check even with an address configured, and its line says so.
  EXPECT_EQ(Box(work_ / "f", *dir_ / "v0.222.0-dev", {"--update-check-url", pointer}),
            "  Version  v0.222.0-dev  (development build, not checking for updates)\n");
}

}  // namespace
}  // namespace nq::e2e
