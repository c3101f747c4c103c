/*
 * Wraps POSIX file calls and turns errno into Error values. WriteFileAtomically carries the data
 * through a temporary file, and its failure paths after the open go through RemoveTmp. It does not
 * create the target's directory; MakeDirs is the separate step for that and must come first where
 * the directory may be missing.
 */
#include "accounts/orgmedia/atomic_write.h"

#include "core/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nq::orgmedia {

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The temporary file goes in this directory because rename cannot cross file systems. "logo.png"
// gives ".", "/logo.png" gives "/", "/srv/a/logo.png" gives "/srv/a".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint32_t RandomNumber() {
  uint32_t v = 0;
  SecureRandom(&v, sizeof v);
  return v;
}

// Removes the temporary file; a file already gone is no failure.
Error RemoveTmp(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return SysError("remove", path, errno);
}

// "<nil>" for no error, as the messages print it.
std::string Text(const Error& e) { return e ? e.Message() : "<nil>"; }

// One write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
// other 6. Empty data skips the loop and is still synced.
Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Must precede the rename, or a crash could leave the target's name on content that had not
  // reached the disk.
  if (::fsync(fd) != 0) return SysError("sync", path, errno);
  return Error();
}

}  // namespace

Error WriteFileAtomically(const std::string& target, std::string_view data) {
  const std::string dir = DirOf(target);
  std::string tmp;
  int fd = -1;
  // Only a name collision is retried, with a new number; any other open error ends the loop at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = dir + "/.logo-" + std::to_string(RandomNumber()) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Wrap(SysError("open", tmp, errno), "create tmp: ");

  // werr already holds its errno text, which the close and unlink below may overwrite.
  if (Error werr = WriteAll(fd, tmp, data)) {
    Error cerr = ::close(fd) == 0 ? Error() : SysError("close", tmp, errno);
    Error rerr = RemoveTmp(tmp);
    if (cerr || rerr) return WrapWithText(werr, fmt::format("write tmp (close={} rm={}): {}", Text(cerr), Text(rerr), werr.Message()));
    return Wrap(werr, "write tmp: ");
  }
  if (::close(fd) != 0) {
    Error cerr = SysError("close", tmp, errno);
    if (Error rerr = RemoveTmp(tmp)) return WrapWithText(cerr, fmt::format("close tmp (rm={}): {}", rerr.Message(), cerr.Message()));
    return Wrap(cerr, "close tmp: ");
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error nerr = Errorf("rename {} {}: {}", tmp, target, std::strerror(errno));
    if (Error rerr = RemoveTmp(tmp)) {
      return WrapWithText(nerr, fmt::format("rename to {} (rm={}): {}", target, rerr.Message(), nerr.Message()));
    }
    return WrapWithText(nerr, fmt::format("rename to {}: {}", target, nerr.Message()));
  }
  return Error();
}

// Tries each prefix in turn: "/srv/a" skips the empty one before the first slash, then makes
// "/srv" and "/srv/a".
Error MakeDirs(const std::string& path, unsigned mode) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string cur = path.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return NewError(std::strerror(errno));
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
  // directory. An empty path fails here too.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewError(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return NewError(std::strerror(ENOTDIR));
  return Error();
}

}  // namespace nq::orgmedia
