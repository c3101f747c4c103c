// update: replaces this executable with the newest signed release for this
// platform. Nothing is replaced before the manifest's signature, its version,
// the archive's digest and the new executable's own version have been
// checked; the old executable stays beside it as <path>.old until a new
// serve listens.
#include "cmd/commands.h"
#include "cmd/version.h"
#include "core/base64.h"
#include "core/http_client.h"
#include "core/strings.h"
#include "release/archive.h"
#include "release/manifest.h"
#include "release/updatecheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace nq::cmd {
namespace {

// The manifest is held whole in memory before its signature can be checked, so its size is bounded
// up front: 1 << 20 is 1048576 bytes.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif
// RunUpdate passes kOS and kArch together to pick the artifact from the manifest; on x86-64 the
// pair is "linux" and "amd64".
constexpr const char* kOS = "linux";

// A flag that the command does not define reads as empty, the same as one left empty, so callers
// have a single case to test.
std::string FlagString(cli::Command& cmd, const char* name) {
  auto f = cmd.Flags().Lookup(name);
  return f ? f->str : std::string();
}

// Gets one body that must come with status 200. The time left on ctx becomes the request's
// timeout, so the manifest and the archive draw on one deadline: if 5 of 60 seconds are gone when
// the archive is asked for, it gets about 55.
Result<std::string> Fetch(const Context& ctx, const std::string& url, bool json, size_t cap) {
  net::ClientOptions co;
  co.timeout = std::chrono::milliseconds(0);
  net::HttpClient client(co);
  net::Request req;
  req.url = url;
  if (json) req.headers = {{"Accept", "application/json"}};
  req.max_response_bytes = cap;
  req.cut_at_cap = true;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    // The cast drops fractions, so 0.4 ms left becomes 0 and is reported as expired instead of
    // being passed on as a timeout of zero.
    if (left.count() <= 0) return Errorf("http: {}", "context deadline exceeded");
    req.timeout = left;
  }
  auto resp = client.Do(ctx, req);
  if (!resp.ok()) return Errorf("http: {}", resp.error().Message());
  if (resp->status != 200) return Errorf("unexpected status {} from {}", resp->status, url);
  return std::move(resp->body);
}

// Runs `path version` and gives what it printed (at most 4 KiB, 10 s).
Result<std::string> VersionOf(const std::string& path) {
  int fds[2];
  // Both ends close on exec. The copy that dup2 puts on descriptor 1 does not carry the flag, so
  // the new program keeps just its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 2);
    ::execl(path.c_str(), path.c_str(), "version", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The monotonic clock keeps the 10 seconds independent of changes to the system time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // The descriptor is non-blocking, so a child that prints nothing cannot hold the loop in read
  // past the deadline; between empty reads it sleeps 10 ms.
  while (out.size() < 4096 && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Zero means that no write end is open any more. The parent had to close its own fds[1] before
    // the loop, or this end would never be seen.
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) break;
    ::usleep(10000);
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  // The kill comes before the wait, which would otherwise last as long as a child that keeps
  // running. The status is not looked at: a failed exec exits with 127 and prints nothing, and
  // RunUpdate rejects the empty text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A rename is an entry in the directory, which the fsync of the file itself does not cover;
// syncing the directory makes the new name survive a crash.
Error FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", dir, std::strerror(errno));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Errorf("fsync {}: {}", dir, std::strerror(errno));
  return Error();
}

}  // namespace

// A flag of nothing but white space counts as not given. Otherwise the pointer is rewritten:
// "H/api/v1/version?x" becomes "H/api/v1/release/manifest?x", and "H//" loses its slashes and
// becomes "H/api/v1/release/manifest". With neither, the result is empty and RunUpdate refuses.
std::string ResolveManifestURL(std::string_view flag, std::string_view pointer) {
  if (!strings::Trim(flag).empty()) return std::string(flag);
  std::string p(pointer);
  if (p.empty()) return {};
  if (size_t at = p.find("/api/v1/version"); at != std::string::npos) {
    return p.replace(at, std::strlen("/api/v1/version"), "/api/v1/release/manifest");
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/api/v1/release/manifest";
}

// Stages the bytes beside the target, so the final rename stays within one directory and can
// replace the name in one step. Up to and including that rename, a failure leaves `path` as it
// was; an error from the directory sync comes after `path` already names the new file.
Error AtomicSwap(const std::string& path, std::string_view bytes) {
  const std::string staged = path + ".new", old = path + ".old";
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Errorf("create staging file: open {}: {}", staged, std::strerror(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // An interrupted write is repeated from the same offset, and a short one only moves the offset
    // on, so the loop ends with all bytes written or with an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error number is saved first because close and unlink may overwrite it.
      int err = errno;
      ::close(fd);
      ::unlink(staged.c_str());
      return Errorf("create staging file: write {}: {}", staged, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask (0755 under 077 gives 0700) and ignored for a file
  // that exists, so it is set again here. The sync must precede the rename, or a crash could leave
  // `path` naming a file whose contents never reached the disk.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(staged.c_str());
    return Errorf("create staging file: {}: {}", staged, std::strerror(err));
  }
  ::close(fd);
  // P stays in place throughout: the old one keeps a second name first,
  // then the new one replaces P in one rename.
  ::unlink(old.c_str());
  // link fails when the new name exists, hence the unlink of an earlier .old just before. Both
  // names then share one file, so the rename below takes only the name `path` from it.
  if (::link(path.c_str(), old.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    return Errorf("keep the running binary as {}: {}", old, std::strerror(err));
  }
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    return Errorf("move {} over {}: {}", staged, path, std::strerror(err));
  }
  // A bare file name has an empty parent path, which stands for the working directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  return FsyncDir(dir.empty() ? "." : dir);
}

// Success also covers the case that there is nothing newer; declining the prompt is an error.
// Refusals that need no network come first, and the archive is fetched only after the signature,
// the version and the prompt.
Error RunUpdate(cli::Command& cmd) {
  const std::string& version = VersionString();
  // Plain "dev" is tested separately because ResolveVersion returns it, without a "-dev" suffix,
  // when there is no built-in text.
  if (release::IsDevVersion(version) || version == "dev") {
    return Errorf("update refused: this is a development build ({}).\nDev builds track HEAD; pull from git instead",
                  version);
  }
  // No release host is built in: the version pointer of serve has no
  // default, so the manifest's address comes from the flag.
  const std::string url = ResolveManifestURL(FlagString(cmd, "update-manifest-url"), "");
  if (url.empty()) {
    return NewError(
        "update refused: no release manifest address: pass --update-manifest-url (this build has none built in)");
  }
  std::cout << "Fetching manifest from " << url << " ...\n";
  std::cout.flush();
  auto timeout_flag = cmd.Flags().Lookup("timeout");
  const int64_t timeout_s = timeout_flag ? timeout_flag->num : 60;
  // Negative seconds count as 0. The clock also runs while the prompt waits for an answer, so a
  // late answer leaves less time for the download.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(std::max<int64_t>(timeout_s, 0)));
  // The destructor cancels the context on every return path below.
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  auto body = Fetch(ctx, url, true, kMaxManifestBytes);
  if (!body.ok()) return Wrap(body.error(), "fetch manifest: ");
  auto manifest = release::ParseManifest(*body);
  if (!manifest.ok()) return Wrap(manifest.error(), "fetch manifest: ");

  const std::string pub = std::string(strings::Trim(FlagString(cmd, "release-pubkey")));
  if (pub.empty()) {
    return NewError(
        "update refused: no --release-pubkey configured and no build-time default baked in.\nPass the release public "
        "key (standard base64 of its 32 bytes) with --release-pubkey");
  }
  auto key = base64::Decode(pub, true);
  if (!key.ok()) return Wrap(key.error(), "decode --release-pubkey as base64: ");
  // Verify works on the parsed manifest, so parsing has to come first; its version and artifacts
  // are not used until this has passed.
  if (Error e = release::Verify(*manifest, *key)) return Wrap(e, "verify manifest signature: ");
  const std::string& next = manifest->signed_payload.version;
  // Anything but "older than the manifest" stops here, so an older manifest cannot downgrade:
  // running v0.5.0 with v0.4.0 offered returns at this point.
  if (release::CompareVersions(version, next) != -1) {
    std::cout << "Already on the latest version (" << version << ").\n";
    std::cout.flush();
    return Error();
  }
  auto art = release::ArtifactFor(*manifest, kOS, kArch);
  if (!art.ok()) return Wrap(art.error(), fmt::format("manifest does not carry an artifact for {}-{}: ", kOS, kArch));
  std::cout << fmt::format("\n  From:      {}\n  To:        {}\n  Download:  {}\n  SHA-256:   {}\n  Size:      {} bytes\n\n",
                           version, next, art->url, art->sha256, art->size_bytes);
  auto yes = cmd.Flags().Lookup("yes");
  if (!(yes && yes->boolean)) {
    std::cout << "Proceed? [Y/n]: ";
    std::cout.flush();
    char buf[8];
    ssize_t n = ::read(0, buf, sizeof buf);
    // Only the first letter counts: "Yes\n" becomes "yes". Enter alone, end of input and a failed
    // read all give an empty answer, which takes the default and goes on.
    std::string answer = strings::Lower(strings::Trim(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    if (!answer.empty() && answer[0] != 'y') return NewError("update cancelled by user");
  }
  auto archive = Fetch(ctx, art->url, false, release::kMaxBinaryBytes);
  if (!archive.ok()) return Wrap(archive.error(), "download artifact: ");
  // The digest is that of the archive as downloaded, so it is compared before anything is
  // unpacked.
  if (Error e = release::VerifyArtifactSHA256(*archive, *art)) {
    return Wrap(e, "downloaded artifact failed SHA-256 check: ");
  }
  auto binary = release::ExtractBinary(art->url, *archive);
  if (!binary.ok()) return Wrap(binary.error(), "extract binary from archive: ");
  std::error_code ec;
  // Resolving the link gives the real file, so when the program was started through a symbolic
  // link, the file behind it is replaced and not the link.
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return Errorf("locate this binary on disk: {}", ec.message());
  const std::string path = self.string();

  // The new executable must say it is the version the manifest names before
  // it takes the old one's place.
  const std::string check = path + ".new";
  {
    // This trial copy has to be closed before VersionOf runs it, as Linux refuses to execute a
    // file that is open for writing. It is removed after the run, and AtomicSwap writes the name
    // afresh from the same bytes in memory.
    int fd = ::open(check.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return Errorf("swap binary: create staging file: {}", std::strerror(errno));
    bool ok = ::write(fd, binary->data(), binary->size()) == static_cast<ssize_t>(binary->size());
    ::close(fd);
    if (!ok) {
      ::unlink(check.c_str());
      return Errorf("swap binary: create staging file: {}", std::strerror(errno));
    }
  }
  auto said = VersionOf(check);
  ::unlink(check.c_str());
  const std::string want = "nqdb " + next;
  // The whole trimmed output must match: for v0.222.0 exactly "nqdb v0.222.0", with no further
  // line.
  if (!said.ok() || std::string(strings::Trim(*said)) != want) {
    return Errorf("swap binary: the downloaded binary reports {}, not {}; nothing was replaced",
                  Quote(said.ok() ? std::string(strings::Trim(*said)) : said.error().Message()), Quote(want));
  }
  if (Error e = AtomicSwap(path, *binary)) return Wrap(e, "swap binary: ");
  std::cout << "Update to " << next << " staged successfully.\n";
  std::cout << path << " is now the " << next << " binary; the previous one stays as " << path
            << ".old until a new serve listens.\n";
  std::cout << "(Running servers keep using the old version until they restart.)\n";
  std::cout.flush();
  return Error();
}

}  // namespace nq::cmd
