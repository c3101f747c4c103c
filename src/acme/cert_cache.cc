/*
 * Keeps PEM files in one directory and hands them back as parsed keys and certificates. Load and
 * Store refuse a host that IsValidHostName rejects before they build a file name from it, which
 * keeps slashes out of the path. Writes go through WriteFile, which fills a temporary file and
 * renames it; reads go through ReadFile, which keeps a missing file apart from a failed read.
 */
#include "acme/cert_cache.h"

#include "core/strings.h"
#include "core/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nq::acme {

namespace {

// Reads errno, so it has to run before clean-up calls such as close or unlink, which may change
// it.
Error SysError(const std::string& what) { return Errorf("acme cache: {}: {}", what, std::strerror(errno)); }

std::string RandomSuffix() {
  unsigned char raw[8];
  SecureRandom(raw, sizeof raw);
  return strings::Hex(raw, sizeof raw);
}

}  // namespace

bool IsValidHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  char prev = '.';
  for (char c : host) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (alnum || c == '-') {
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  // No dot follows the last label, so its end is checked here: "a." arrives with label = 0 and is
  // refused.
  return label > 0 && prev != '-';
}

Error CertCache::EnsureDir() const {
  if (::mkdir(dir_.c_str(), 0700) == 0) return Error();
  struct stat st {};
  // EEXIST also arises when a plain file has that name, hence the stat. An existing directory
  // keeps its mode.
  if (errno == EEXIST && ::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
  return SysError("create " + dir_);
}

Error CertCache::WriteFile(const std::string& name, const std::string& data, unsigned mode) const {
  if (Error e = EnsureDir()) return e;
  std::string tmp = Path("." + name + "." + RandomSuffix() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return SysError("create " + tmp);
  ::fchmod(fd, mode);  // the umask may have narrowed it, never widened
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SysError("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = SysError("write " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // The temporary file lies in the same directory, so the rename replaces the old file in one step
  // and a reader finds either the old content or the new. The data is synced first, so that a
  // crash after the rename does not leave the name on a partly written file.
  if (::rename(tmp.c_str(), Path(name).c_str()) != 0) {
    Error e = SysError("rename " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

Result<std::optional<std::string>> CertCache::ReadFile(const std::string& name) const {
  int fd = ::open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives nullopt. Another failure is an error, so AccountKey does not
    // replace a key that it merely could not open.
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("open " + Path(name));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = SysError("read " + Path(name));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<EcKey> CertCache::AccountKey() const {
  auto pem = ReadFile("account.key");
  if (!pem.ok()) return pem.error();
  if (*pem) return EcKey::FromPem(**pem);
  auto key = EcKey::Generate();
  if (!key.ok()) return key.error();
  // Saved before it is returned, so a key that could not be written is not handed out.
  if (Error e = WriteFile("account.key", key->Pem(), 0600)) return e;
  return key;
}

Result<std::optional<CertifiedKey>> CertCache::Load(const std::string& host) const {
  if (!IsValidHostName(host)) return Errorf("acme cache: invalid host name {}", Quote(host));
  auto chain = ReadFile(host + ".crt");
  if (!chain.ok()) return chain.error();
  auto key = ReadFile(host + ".key");
  if (!key.ok()) return key.error();
  // Half a pair counts as nothing cached, as after a first Store that ended between its two files.
  if (!*chain || !*key) return std::optional<CertifiedKey>();
  auto ck = ParseCertifiedKey(**chain, **key);
  if (!ck.ok()) return WrapWithText(ck.error(), "acme cache: " + host + ": " + ck.error().Message());
  return std::optional<CertifiedKey>(std::move(*ck));
}

Error CertCache::Store(const std::string& host, const std::string& chain_pem, const std::string& key_pem) const {
  if (!IsValidHostName(host)) return Errorf("acme cache: invalid host name {}", Quote(host));
  if (Error e = WriteFile(host + ".key", key_pem, 0600)) return e;
  return WriteFile(host + ".crt", chain_pem, 0644);
}

}  // namespace nq::acme
