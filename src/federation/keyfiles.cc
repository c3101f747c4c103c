/*
 * Turns keys into PEM text and back, and keeps the private ones in files that are created once and
 * not overwritten. The Ensure functions share one path: probe the file, generate and write a key
 * when it is absent, otherwise load it. Creation is exclusive, so when two processes start
 * together the loser loads the winner's key and both end up with the same one. Ed25519 private
 * keys are stored as PKCS#8, X25519 ones as raw bytes under their own label.
 */
#include "federation/keyfiles.h"

#include "core/linelog.h"

#include "core/strings.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>

namespace nq::identity {
namespace {

using fedcrypto::OpenSSLError;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A PEM block as read: label and bytes (wiped when dropped).
struct PemBlock {
  std::string label;
  std::string bytes;
  // Declaring the destructor also suppresses the implicit move, so a block is copied into the
  // optional and each copy wipes its own bytes.
  ~PemBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The first PEM block of `text`, or none.
std::optional<PemBlock> FirstBlock(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On failure the error queue is emptied, so a later OpenSSL message does not show this one.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    (void)OpenSSLError();
    return std::nullopt;
  }
  PemBlock b;
  b.label = name;
  b.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The decoded bytes may be a private key, so this buffer is wiped as it is freed, unlike the
  // label and header.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return b;
}

std::string PemEncode(const char* label, std::string_view bytes) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), label, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  std::string out = BioText(bio.get());
  return out;
}

// As the result of CreateExclusive, kAbsent means the file was missing and this call made it;
// kPresent means a file is already there and nothing was written.
enum class FileState { kAbsent, kPresent };

// Whether the key file exists; an error when its status cannot be read.
Result<FileState> Probe(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return FileState::kPresent;
  if (errno == ENOENT) return FileState::kAbsent;
  return Errorf("stat {}: {}", path, std::strerror(errno));
}

// Creates `path` with `content`, mode 0600, never over an existing file;
// written, fsynced, and its directory entry fsynced. A file that appeared in
// the meantime answers EEXIST (kPresent): the caller then loads it.
Result<FileState> CreateExclusive(const std::string& path, const std::string& content) {
  // O_EXCL makes the existence check and the creation one step, closing the gap left after Probe,
  // and the mode is given here so the file is not open to others even briefly.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return FileState::kPresent;
    return Errorf("open {}: {}", path, std::strerror(errno));
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved because close and unlink may change it. The partial file is removed, since
      // the next start would otherwise find it present and try to load it.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Errorf("write {}: {}", path, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errorf("fsync {}: {}", path, std::strerror(err));
  }
  ::close(fd);
  // The file's own fsync does not cover its name in the directory, so that is synced separately.
  SyncParentDir(path);
  return FileState::kAbsent;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read {}: I/O error", path);
  return ss.str();
}

Result<std::shared_ptr<const Ed25519Key>> LoadEd25519(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return Wrap(text.error(), "read key file: ");
  auto block = FirstBlock(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!block) return Errorf("invalid PEM in key file {}", path);
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  // The label is not consulted here: the bytes must parse as PKCS#8, and the type check below
  // rejects other algorithms. The parser advances p, not the block.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->bytes.size()));
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return NewError("parse private key: " + OpenSSLError());
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return NewError("key file does not contain an Ed25519 private key");
  }
  return Ed25519Key::Adopt(key);
}

Result<std::shared_ptr<const X25519Key>> LoadX25519(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return Wrap(text.error(), "read encryption key file: ");
  auto block = FirstBlock(*text);
  OPENSSL_cleanse(text->data(), text->size());
  // The bytes are bare, with no algorithm identifier inside, so the label is what tells an X25519
  // private key from another block.
  if (!block || block->label != "X25519 PRIVATE KEY") return Errorf("invalid PEM in encryption key file {}", path);
  auto key = X25519Key::FromRaw(block->bytes);
  if (!key.ok()) return Wrap(key.error(), "parse X25519 private key: ");
  return key;
}

}  // namespace

Result<std::string> MarshalEd25519PrivatePEM(const Ed25519Key& key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted; the file's 0600 mode is what limits access.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.pkey(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return NewError("marshal private key: " + OpenSSLError());
  }
  return BioText(bio.get());
}

std::string MarshalX25519PrivatePEM(const X25519Key& key) {
  std::string raw = key.Raw();
  std::string out = PemEncode("X25519 PRIVATE KEY", raw);
  // Only the raw copy is wiped; the returned text still holds the key and is the caller's to wipe,
  // as EnsureKeyFile does.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

namespace {

// The texts that set the two key files' errors apart.
struct KeyFileTexts {
  const char* read;      // "read key file: "
  const char* generate;  // "generate Ed25519 keypair: "
  const char* write;     // "write key file: "
};

// Loads the key file at `path`, or creates it with a fresh key when it does
// not exist (and loads what another process made in the meantime).
template <class Key, class Marshal, class Load>
Result<std::shared_ptr<const Key>> EnsureKeyFile(const std::string& path, const KeyFileTexts& t, Marshal marshal,
                                                 Load load) {
  auto state = Probe(path);
  // A status error other than absence stops here, so an unreadable path never leads to a
  // replacement key.
  if (!state.ok()) return Wrap(state.error(), t.read);
  if (*state == FileState::kAbsent) {
    auto key = Key::Generate();
    if (!key.ok()) return Wrap(key.error(), t.generate);
    Result<std::string> pem = marshal(**key);
    if (!pem.ok()) return pem.error();
    auto made = CreateExclusive(path, *pem);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!made.ok()) return Wrap(made.error(), t.write);
    // If a file appeared since the probe, the fresh key is dropped and the file's key is loaded.
    if (*made == FileState::kAbsent) return *key;
  }
  return load(path);
}

}  // namespace

void SyncParentDir(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare name such as key.pem has an empty parent and means the current directory.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

Result<bool> WriteNewKeyFile(const std::string& path, const std::string& content) {
  auto made = CreateExclusive(path, content);
  if (!made.ok()) return made.error();
  // False means the path already existed and its content was left alone.
  return *made == FileState::kAbsent;
}

Result<std::string> ReadKeyFileBytes(const std::string& path) { return ReadFile(path); }

std::vector<std::shared_ptr<const Ed25519Key>> ReadArchivedSigningKeys(const std::string& key_path) {
  std::vector<std::shared_ptr<const Ed25519Key>> out;
  if (key_path.empty()) return out;
  const std::filesystem::path file(key_path);
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string prefix = file.filename().string() + ".revoked-";
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened sets ec and yields no entries, so the result is empty. For
  // id.pem, only names starting with id.pem.revoked- count.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && entry.is_regular_file(ec)) names.push_back(entry.path().string());
  }
  // The stamps sort as text: the newest last.
  std::sort(names.rbegin(), names.rend());
  // Sorting through reverse iterators leaves the names in descending order, so the newest archive
  // comes first in the result.
  for (const auto& path : names) {
    auto key = LoadEd25519(path);
    if (!key.ok()) {
      linelog::Warn("[!] archived signing key {}: {}", path, key.error().Message());
      continue;
    }
    out.push_back(*key);
  }
  return out;
}

Result<std::shared_ptr<const Ed25519Key>> EnsureKeypair(const std::string& path) {
  return EnsureKeyFile<Ed25519Key>(path, {"read key file: ", "generate Ed25519 keypair: ", "write key file: "},
                                   MarshalEd25519PrivatePEM, LoadEd25519);
}

Result<std::shared_ptr<const X25519Key>> EnsureEncryptionKeypair(const std::string& path) {
  return EnsureKeyFile<X25519Key>(
      path, {"read encryption key file: ", "generate X25519 keypair: ", "write encryption key file: "},
      [](const X25519Key& k) -> Result<std::string> { return MarshalX25519PrivatePEM(k); }, LoadX25519);
}

Result<std::string> EncodePubKeyPEM(std::string_view pub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  // OpenSSL gives null for a pub that is not 32 bytes long, so a wrong length ends as this error.
  if (!k) return NewError("marshal public key: " + OpenSSLError());
  BioPtr bio(BIO_new(BIO_s_mem()));
  int ok = PEM_write_bio_PUBKEY(bio.get(), k);
  EVP_PKEY_free(k);
  if (ok != 1) return NewError("marshal public key: " + OpenSSLError());
  return BioText(bio.get());
}

Result<std::string> DecodePubKeyPEM(std::string_view text) {
  auto block = FirstBlock(text);
  if (!block) return NewError("invalid PEM");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size()));
  if (!k) return NewError("parse public key: " + OpenSSLError());
  std::string raw(32, '\0');
  size_t n = raw.size();
  // The type is tested first because an X25519 key also has 32 raw bytes and would pass the length
  // test alone.
  bool ed = EVP_PKEY_get_id(k) == EVP_PKEY_ED25519 &&
            EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &n) == 1 && n == 32;
  EVP_PKEY_free(k);
  if (!ed) return NewError("PEM does not contain an Ed25519 public key");
  return raw;
}

std::string EncodeX25519PubKeyHex(std::string_view pub) { return strings::Hex(pub); }

}  // namespace nq::identity
