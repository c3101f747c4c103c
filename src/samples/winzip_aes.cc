/*
 * Reads the first entry of a WinZip AES archive straight from the bytes in memory. FirstRecord
 * finds the end record, follows it to the first central directory record and collects sizes,
 * offset and AES parameters; FirstEntryAes returns just those parameters. ReadFirstAesEntry goes
 * on to the local header, derives the keys, checks password verifier and authentication code, and
 * only then decrypts with CounterMode and, for deflated content, runs Inflate. Offsets and lengths
 * come from the archive, so each is compared with the bytes present before it is used.
 */
#include "samples/winzip_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace nq::samplepull {
namespace {

constexpr uint16_t kAesExtra = 0x9901;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kMethodAes = 99;
constexpr size_t kVerifierBytes = 2;
// HMAC-SHA1 gives 20 bytes; the format stores the first 10.
constexpr size_t kMacBytes = 10;
constexpr int kKdfRounds = 1000;

// Little-endian reads without a bounds check: the caller must have made sure that the bytes exist.
// The unsigned casts stop a byte such as 0x80 from being sign-extended into the upper bits.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }
uint64_t U64(std::string_view b, size_t at) { return U32(b, at) | static_cast<uint64_t>(U32(b, at + 4)) << 32; }

// The first central directory record, as far as this reader needs it.
struct Record {
  uint64_t compressed = 0;
  uint64_t local_offset = 0;
  AesEntry aes;
};

// Gives nullopt for a broken structure and also for a sound archive whose first entry is not AES.
std::optional<Record> FirstRecord(std::string_view z) {
  // The end record is in the last 22 bytes plus at most a 65535-byte comment.
  if (z.size() < 22) return std::nullopt;
  size_t eocd = std::string_view::npos;
  // Searches backwards, so the end record nearest the end wins. Starting 22 bytes before the end
  // keeps the later read at eocd + 16 inside the archive.
  for (size_t at = z.size() - 22, stop = z.size() > 22 + 65535 ? z.size() - 22 - 65535 : 0;; --at) {
    if (z.compare(at, 4, "PK\x05\x06") == 0) {
      eocd = at;
      break;
    }
    if (at == stop) break;
  }
  if (eocd == std::string_view::npos) return std::nullopt;
  uint64_t cd = U32(z, eocd + 16);
  // All ones means that the offset did not fit in 32 bits. The 20-byte ZIP64 locator right before
  // the end record then leads to the ZIP64 end record, which holds the 64-bit offset.
  if (cd == 0xFFFFFFFFu && eocd >= 20 && z.compare(eocd - 20, 4, "PK\x06\x07") == 0) {
    const uint64_t end64 = U64(z, eocd - 20 + 8);
    // Written as a subtraction after the size check, since end64 + 56 could wrap around for a huge
    // offset.
    if (z.size() < 56 || end64 > z.size() - 56 || z.compare(end64, 4, "PK\x06\x06") != 0) return std::nullopt;
    cd = U64(z, end64 + 48);
  }
  if (cd > z.size() || z.size() - cd < 46 || z.compare(cd, 4, "PK\x01\x02") != 0) return std::nullopt;
  if (U16(z, cd + 10) != kMethodAes) return std::nullopt;
  Record r;
  r.compressed = U32(z, cd + 20);
  const uint64_t uncompressed32 = U32(z, cd + 24);
  r.local_offset = U32(z, cd + 42);
  const size_t name = U16(z, cd + 28), extra = U16(z, cd + 30);
  if (z.size() - cd - 46 < name + extra) return std::nullopt;
  std::string_view ex = z.substr(cd + 46 + name, extra);
  bool found = false;
  // Walks the extra fields, each an id, a size and a body. A size that runs past the area rejects
  // the whole record.
  for (size_t at = 0; at + 4 <= ex.size();) {
    const uint16_t id = U16(ex, at), size = U16(ex, at + 2);
    if (ex.size() - at - 4 < size) return std::nullopt;
    std::string_view body = ex.substr(at + 4, size);
    if (id == kAesExtra && size >= 7 && body.compare(2, 2, "AE") == 0) {
      r.aes.vendor_version = U16(body, 0);
      r.aes.strength = static_cast<unsigned char>(body[4]);
      r.aes.method = U16(body, 5);
      found = true;
    } else if (id == kZip64Extra) {
      // Present in order for each of the fields that hold all ones.
      size_t f = 0;
      // Takes the next 8 bytes only for a field that holds all ones. With uncompressed size and
      // offset all ones but not the compressed size, the first value is read at 0 and the offset
      // at 8.
      auto next = [&](uint64_t& v) {
        if (v != 0xFFFFFFFFu) return true;
        if (body.size() < f + 8) return false;
        v = U64(body, f);
        f += 8;
        return true;
      };
      // Its value is not used, but it comes first in the body and must be consumed for the
      // following fields to line up.
      uint64_t uncompressed = uncompressed32;
      if (!next(uncompressed) || !next(r.compressed) || !next(r.local_offset)) return std::nullopt;
    }
    at += 4 + size;
  }
  if (!found) return std::nullopt;
  return r;
}

// WinZip's counter mode: AES of a little-endian block counter that starts at
// one, XORed onto the bytes.
bool CounterMode(const unsigned char* key, size_t key_len, std::string& bytes) {
  const EVP_CIPHER* cipher = key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  unsigned char counter[16] = {}, stream[16];
  for (size_t at = 0; at < bytes.size(); at += 16) {
    // Adds one with carry from the lowest byte up, before use: the first block is 01 00 ..., the
    // 256th is 00 01 00 ....
    for (unsigned char& c : counter) {
      if (++c != 0) break;
    }
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), stream, &n, counter, sizeof counter) != 1 || n != 16) return false;
    for (size_t i = 0; i < 16 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>(bytes[at + i] ^ stream[i]);
  }
  return true;
}

// Raw deflate, keeping at most `keep` bytes of output.
bool Inflate(std::string_view in, size_t keep, std::string& out) {
  z_stream zs{};
  // Negative window bits tell zlib to expect raw deflate without a header or checksum, as ZIP
  // stores it.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < keep) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, std::min(sizeof buf - zs.avail_out, keep - out.size()));
    // A full buffer may hide more pending output, so running out of input counts as truncation
    // only when room was left.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&zs);
  // Stopping at the cap is a success too: the caller learns from the length that the entry is too
  // large.
  return rc == Z_STREAM_END || out.size() >= keep;
}

}  // namespace

std::optional<AesEntry> FirstEntryAes(std::string_view archive) {
  auto r = FirstRecord(archive);
  if (!r) return std::nullopt;
  return r->aes;
}

AesRead ReadFirstAesEntry(std::string_view z, std::string_view password, size_t max_bytes) {
  AesRead out;
  // Clears the bytes so that a failure midway through inflating hands out no partial content.
  auto fail = [&out](std::string cause, bool at_open = false) {
    out.error = std::move(cause);
    out.at_open = at_open;
    out.bytes.clear();
    return out;
  };
  auto r = FirstRecord(z);
  if (!r) return fail("Not a zip archive", true);
  if (r->aes.strength < 1 || r->aes.strength > 3) return fail("Encryption method not supported", true);
  // Strength 1, 2, 3 gives keys of 16, 24, 32 bytes and salts of 8, 12, 16.
  const size_t key_len = 8 + 8 * static_cast<size_t>(r->aes.strength);
  const size_t salt_len = key_len / 2;
  const uint64_t lh = r->local_offset;
  if (lh > z.size() || z.size() - lh < 30 || z.compare(lh, 4, "PK\x03\x04") != 0) return fail("Not a zip archive", true);
  // Name and extra lengths are read from the local header, as they may differ from those in the
  // central record.
  const uint64_t data = lh + 30 + U16(z, lh + 26) + U16(z, lh + 28);
  if (data > z.size() || z.size() - data < r->compressed || r->compressed < salt_len + kVerifierBytes + kMacBytes) {
    return fail("Premature end of file", true);
  }
  std::string_view stored = z.substr(data, r->compressed);
  std::string_view salt = stored.substr(0, salt_len);
  std::string_view verifier = stored.substr(salt_len, kVerifierBytes);
  // What remains between salt and verifier in front and the code at the end: 128 stored bytes at
  // strength 3 leave 128 - 16 - 2 - 10 = 100.
  std::string_view sealed = stored.substr(salt_len + kVerifierBytes, stored.size() - salt_len - kVerifierBytes - kMacBytes);
  std::string_view mac = stored.substr(stored.size() - kMacBytes);

  // The AES key, then the authentication key, then the password verifier.
  unsigned char keys[2 * 32 + kVerifierBytes];
  // Two keys and the verifier: 34 bytes at strength 1 and 66 at strength 3, which is the size of
  // the buffer.
  const size_t derived = 2 * key_len + kVerifierBytes;
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             kKdfRounds, static_cast<int>(derived), keys) != 1) {
    return fail("Internal error", true);
  }
  // Two bytes let about one wrong password in 65536 through; the authentication code below then
  // refuses it, without at_open set.
  if (CRYPTO_memcmp(keys + 2 * key_len, verifier.data(), kVerifierBytes) != 0) {
    return fail("Wrong password provided", true);
  }
  unsigned char code[EVP_MAX_MD_SIZE];
  unsigned int code_len = 0;
  if (!HMAC(EVP_sha1(), keys + key_len, static_cast<int>(key_len), reinterpret_cast<const unsigned char*>(sealed.data()),
            sealed.size(), code, &code_len) ||
      code_len < kMacBytes) {
    return fail("Internal error");
  }
  if (CRYPTO_memcmp(code, mac.data(), kMacBytes) != 0) return fail("authentication code mismatch");

  std::string plain(sealed);
  if (!CounterMode(keys, key_len, plain)) return fail("Internal error");
  OPENSSL_cleanse(keys, sizeof keys);
  const size_t keep = max_bytes + 1;
  if (r->aes.method == 0) {
    if (plain.size() > keep) plain.resize(keep);
    out.bytes = std::move(plain);
  } else if (r->aes.method == 8) {
    if (!Inflate(plain, keep, out.bytes)) return fail("Zlib error");
  } else {
    return fail("Compression method not supported");
  }
  return out;
}

}  // namespace nq::samplepull
