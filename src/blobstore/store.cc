/*
 * Implements the memory and directory back ends and the errors they share. The memory store is one
 * map behind a mutex. The directory store turns a key into a path through SanitiseKey and PathOf,
 * which each of its operations uses, so an object is found again only while that mapping stays the
 * same. Put makes the shard directories on demand and Delete tries to remove them again; no index
 * is kept, the file system itself is the record of what exists.
 */
#include "blobstore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>

namespace nq::blobstore {

namespace {

Error Errno(int err) { return NewError(std::strerror(err)); }

// Creates `dir` and its missing parents with mode 0700; an existing directory
// keeps its mode.
Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Errno(ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  // For "/a/b/c" this makes "/a" and then "/a/b". The recursion ends at an existing directory, at
  // the root slash or at a name without a slash.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirs(dir.substr(0, slash))) return e;
  }
  // EEXIST is accepted because another caller may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno(errno);
  return Error();
}

// "abcd" gives the shards "ab" and "cd"; "abc" gives "ab" and "_", as two characters from offset 2
// would need four in all.
std::string Shard(const std::string& s, size_t from) { return s.size() < from + 2 ? "_" : s.substr(from, 2); }

}  // namespace

const Error& ErrNotFound() {
  static const Error e = NewError(ErrorKind::kNotFound, "blobstore: object not found");
  return e;
}

bool IsNotFound(const Error& e) { return e.Is(ErrNotFound()); }

Error NotFoundFor(std::string_view key) {
  return WrapWithText(ErrNotFound(), ErrNotFound().Message() + ": " + Quote(key));
}

// ---- memory ----

Error MemoryStore::Delete(const Context&, const std::string& key) const {
  MutexLock l(mu_);
  objects_.erase(key);
  return Error();
}

std::string MemoryStore::Describe() const { return "in-memory (non-durable \u2014 tests / unconfigured deployment)"; }

Result<bool> MemoryStore::Exists(const Context&, const std::string& key) const { return Has(key); }

bool MemoryStore::Has(const std::string& key) const {
  MutexLock l(mu_);
  return objects_.count(key) > 0;
}

Result<std::string> MemoryStore::Get(const Context&, const std::string& key) const {
  MutexLock l(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return NotFoundFor(key);
  return it->second;
}

Error MemoryStore::Put(const Context&, const std::string& key, std::string bytes) const {
  MutexLock l(mu_);
  objects_[key] = std::move(bytes);
  return Error();
}

// ---- directory ----

std::string SanitiseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    // Slashes and dots are dropped, so a key adds no path levels of its own: "bounty/1.zip"
    // becomes "bounty1zip" and lands in "bo/un/bounty1zip.enc" under the root.
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '_';
    if (keep) out += ch;
  }
  return out.empty() ? "_" : out;
}

std::string FSStore::PathOf(const std::string& key) const {
  const std::string k = SanitiseKey(key);
  return root_ + "/" + Shard(k, 0) + "/" + Shard(k, 2) + "/" + k + ".enc";
}

Result<std::unique_ptr<FSStore>> NewFSStore(const std::string& root) {
  if (root.empty()) return NewError("blobstore: empty fs root");
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (Error e = MakeDirs(r)) return Wrap(e, "blobstore: create root " + Quote(root) + ": ");
  return std::unique_ptr<FSStore>(new FSStore(std::move(r)));
}

std::string FSStore::Describe() const { return "Local filesystem (" + root_ + ")"; }

Error FSStore::Put(const Context&, const std::string& key, std::string bytes) const {
  const std::string path = PathOf(key);
  // The temporary file shares the target's directory because rename cannot cross file systems.
  const std::string dir = path.substr(0, path.find_last_of('/'));
  if (Error e = MakeDirs(dir)) return Wrap(e, "blobstore: mkdir shard: ");
  std::string tmp = dir + "/.put-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Wrap(Errno(errno), "blobstore: temp file: ");
  struct Cleanup {
    const std::string& name;
    ~Cleanup() { ::unlink(name.c_str()); }  // after the rename this finds nothing
  } cleanup{tmp};
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the write's error is saved first; a write of nothing is
      // reported as EIO.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Wrap(Errno(err), "blobstore: write: ");
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that the final name does not come to stand for data still missing
  // from the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Wrap(Errno(err), "blobstore: sync: ");
  }
  if (::close(fd) != 0) return Wrap(Errno(errno), "blobstore: close: ");
  // Replaces an older object in one step: a concurrent Get opens either the old file or the new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Wrap(Errno(errno), "blobstore: rename into place: ");
  return Error();
}

Result<std::string> FSStore::Get(const Context&, const std::string& key) const {
  int fd = ::open(PathOf(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return NotFoundFor(key);
    return Wrap(Errno(errno), "blobstore: read: ");
  }
  // Read straight into a buffer of the file's size; a file that grew meanwhile
  // is read on to its end.
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    // A full buffer grows even when the file's size was right, since read needs room to report the
    // end: 100000 bytes go to 200000, then read gives 0. An empty file starts at 65536.
    if (have == out.size()) out.resize(std::max<size_t>(out.size() * 2, 1 << 16));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Wrap(Errno(err), "blobstore: read: ");
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  ::close(fd);
  return out;
}

Result<bool> FSStore::Exists(const Context&, const std::string& key) const {
  struct stat st {};
  if (::stat(PathOf(key).c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Wrap(Errno(errno), "blobstore: stat: ");
}

Error FSStore::Delete(const Context&, const std::string& key) const {
  const std::string path = PathOf(key);
  // A missing file or shard counts as deleted, so a repeated Delete succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Wrap(Errno(errno), "blobstore: delete: ");
  }
  // Only empty shard directories go; a failure leaves them.
  std::string second = path.substr(0, path.find_last_of('/'));
  (void)::rmdir(second.c_str());
  (void)::rmdir(second.substr(0, second.find_last_of('/')).c_str());
  return Error();
}

}  // namespace nq::blobstore
