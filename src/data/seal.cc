// Sealed fields: AES-256-GCM under the installation's sealing key. The stored
// text is "nqs1:" followed by the standard Base64 of nonce (12 bytes),
// ciphertext and tag (16 bytes); a value without the prefix was written
// without sealing and is read as it stands.
#include "core/mutex.h"
#include "data/builders.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace nq::data::seal {

namespace {

constexpr std::string_view kPrefix = "nqs1:";

// A local static is built on first use, so other static initialisers may already seal or open
// text.
nq::SharedMutex& KeyMu() {
  static nq::SharedMutex mu;
  return mu;
}
// Hands out a reference, so the lock must be held for as long as the result is used; readers copy
// the bytes instead.
std::vector<uint8_t>& Key() REQUIRES_SHARED(KeyMu()) {
  static std::vector<uint8_t> k;
  return k;
}

std::string B64Encode(const std::vector<uint8_t>& in) {
  // Four characters for each started group of three bytes: 28 bytes give 4 * (30 / 3) = 40.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

Result<std::vector<uint8_t>> B64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return NewError("invalid base64 length");
  std::vector<uint8_t> out(in.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return NewError("invalid base64");
  // EVP_DecodeBlock counts padding as zero bytes. 40 characters ending in "==" decode to 30, and
  // taking off 2 leaves the 28 real ones.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(n - pad);
  return out;
}

}  // namespace

// Stores a key of whatever length; one that is not 32 bytes leaves HasKey false and makes sealing
// fail.
void SetKey(const std::vector<uint8_t>& key32) {
  nq::WriterLock l(KeyMu());
  Key() = key32;
}

bool HasKey() {
  nq::ReaderLock l(KeyMu());
  return Key().size() == 32;
}

bool IsSealed(std::string_view stored) { return stored.substr(0, kPrefix.size()) == kPrefix; }

// Each call draws a new nonce, so equal texts seal to different strings and stored values cannot
// be compared for equality. A 5-byte text takes 12 + 5 + 16 = 33 bytes, 44 Base64 characters and
// 49 with the prefix.
Result<std::string> SealText(const std::string& plain) {
  std::vector<uint8_t> key;
  {
    nq::ReaderLock l(KeyMu());
    // Copied so that the cipher runs without the lock and a concurrent SetKey cannot change the
    // key halfway.
    key = Key();
  }
  if (key.size() != 32) return NewError("sealing key is not configured");
  std::vector<uint8_t> buf(12 + plain.size() + 16);
  // GCM loses its protection if a nonce repeats under one key.
  if (RAND_bytes(buf.data(), 12) != 1) return NewError("random source failed");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), buf.data()) == 1 &&
            EVP_EncryptUpdate(ctx, buf.data() + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, buf.data() + 12 + total, &len) == 1;
  total += len;
  // The tag exists only after the final step and goes right behind the ciphertext.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + 12 + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return NewError("sealing failed");
  buf.resize(12 + total + 16);
  return std::string(kPrefix) + B64Encode(buf);
}

Result<std::string> OpenText(const std::string& stored) {
  // Comes before the key check, so unsealed values stay readable with no key configured.
  if (!IsSealed(stored)) return stored;
  auto raw = B64Decode(std::string_view(stored).substr(kPrefix.size()));
  if (!raw.ok()) return Wrap(raw.error(), "malformed sealed value: ");
  // Nonce and tag alone make 28 bytes, which is a sealed empty string.
  if (raw->size() < 28) return NewError("malformed sealed value: too short");
  std::vector<uint8_t> key;
  {
    nq::ReaderLock l(KeyMu());
    key = Key();
  }
  if (key.size() != 32) return NewError("sealing key is not configured");
  size_t ct_len = raw->size() - 28;
  std::string out(ct_len, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), raw->data()) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, raw->data() + 12,
                              static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, raw->data() + 12 + ct_len) == 1;
  int fin = 0;
  // The tag is checked here; until this succeeds the bytes in out are unverified and must not be
  // returned.
  ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return NewError("sealed value cannot be opened (wrong key or corrupted)");
  return out;
}

// Returns the key without installing it; SetKey does that.
Result<std::vector<uint8_t>> LoadOrCreateKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // Mode 0640, for example, leaves 040 under the mask and is refused.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
      ::close(fd);
      return Errorf("sealing key file {} must not be readable by group or others (mode 0600)", path);
    }
    // One byte more than a key, so that a longer file reads as 33 and is rejected.
    std::vector<uint8_t> key(33);
    ssize_t n = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (n != 32) return Errorf("sealing key file {} must hold exactly 32 bytes", path);
    key.resize(32);
    return key;
  }
  // Only a missing file leads to a new key; after another failure, a fresh key could not open
  // values sealed under the existing one.
  if (errno != ENOENT) return Errorf("open sealing key file {}: {}", path, std::strerror(errno));
  std::vector<uint8_t> key(32);
  if (RAND_bytes(key.data(), 32) != 1) return NewError("random source failed");
  // With O_EXCL, a file created by another process in the meantime gives an error and is not
  // overwritten.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create sealing key file {}: {}", path, std::strerror(errno));
  bool ok = ::write(fd, key.data(), key.size()) == 32 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return Errorf("write sealing key file {}", path);
  }
  return key;
}

}  // namespace nq::data::seal
