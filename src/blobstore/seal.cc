/*
 * Encrypts blobs with OpenSSL's EVP interface and packs samples into a password ZIP with libzip.
 * Encrypt lays out nonce, ciphertext and tag in one preallocated string, and Decrypt walks the
 * same offsets back, releasing the plaintext after the tag has matched. PasswordZip is independent
 * of the two: it builds the archive in a libzip memory buffer and copies it out once the archive
 * is closed. The functions share no state and report failures as errors with a prefix for the step
 * that failed.
 */
#include "blobstore/seal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zip.h>

#include <memory>

namespace nq::blobstore {

namespace {

Error OpenSSLError() {
  // An empty OpenSSL queue yields 0, which leaves the default text in buf.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return NewError(buf);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

unsigned char* U(std::string& s, size_t at = 0) { return reinterpret_cast<unsigned char*>(s.data() + at); }
const unsigned char* U(std::string_view s, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data() + at);
}

}  // namespace

Result<Sealed> Encrypt(std::string_view plaintext) {
  Sealed out;
  out.key.resize(kKeyBytes);
  if (RAND_bytes(U(out.key), static_cast<int>(kKeyBytes)) != 1) {
    return Wrap(OpenSSLError(), "blobstore: random key: ");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The first init picks only the cipher; key and nonce follow in a second call. GCM's default
  // nonce length is 12 bytes, equal to kNonceBytes, so no length has to be set.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return Wrap(OpenSSLError(), "blobstore: gcm: ");
  }
  // A 100-byte plaintext gives 128 bytes: nonce at 0, ciphertext at 12, tag at 112. An empty one
  // gives 28 and skips the loop below.
  out.blob.resize(kNonceBytes + plaintext.size() + kTagBytes);
  if (RAND_bytes(U(out.blob), static_cast<int>(kNonceBytes)) != 1) {
    return Wrap(OpenSSLError(), "blobstore: random nonce: ");
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(out.key), U(out.blob)) != 1) {
    return Wrap(OpenSSLError(), "blobstore: aes cipher: ");
  }
  // EVP lengths are ints: seal in steps below 1 GiB.
  size_t done = 0;
  while (done < plaintext.size()) {
    const size_t step = std::min<size_t>(plaintext.size() - done, size_t{1} << 30);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), U(out.blob, kNonceBytes + done), &len, U(plaintext, done),
                          static_cast<int>(step)) != 1) {
      return Wrap(OpenSSLError(), "blobstore: gcm: ");
    }
    done += static_cast<size_t>(len);
  }
  int len = 0;
  // The tag exists only after the final call, which itself adds no bytes in GCM mode.
  if (EVP_EncryptFinal_ex(ctx.get(), U(out.blob, kNonceBytes + done), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          U(out.blob, kNonceBytes + plaintext.size())) != 1) {
    return Wrap(OpenSSLError(), "blobstore: gcm: ");
  }
  return out;
}

Result<std::string> Decrypt(std::string_view blob, std::string_view key) {
  if (key.size() != kKeyBytes) return Errorf("blobstore: key must be {} bytes, got {}", kKeyBytes, key.size());
  if (blob.size() < kNonceBytes) return NewError("blobstore: blob shorter than nonce");
  // From 12 to 27 bytes there is no room for a tag, so the blob counts as unauthentic. The check
  // also keeps the subtraction for n from wrapping below zero.
  if (blob.size() < kNonceBytes + kTagBytes) {
    return Wrap(NewError("message authentication failed"), "blobstore: decrypt/authenticate: ");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return Wrap(OpenSSLError(), "blobstore: gcm: ");
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(blob)) != 1) {
    return Wrap(OpenSSLError(), "blobstore: aes cipher: ");
  }
  const size_t n = blob.size() - kNonceBytes - kTagBytes;
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const size_t step = std::min<size_t>(n - done, size_t{1} << 30);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), U(out, done), &len, U(blob, kNonceBytes + done), static_cast<int>(step)) != 1) {
      return Wrap(OpenSSLError(), "blobstore: decrypt/authenticate: ");
    }
    done += static_cast<size_t>(len);
  }
  // OpenSSL takes the tag through a non-const pointer, hence the copy. It must be set before the
  // final call, which does the comparison.
  std::string tag(blob.substr(kNonceBytes + n));
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out, done), &len) != 1) {
    // Nothing of the plaintext leaves on a failed authentication.
    return Wrap(NewError("message authentication failed"), "blobstore: decrypt/authenticate: ");
  }
  return out;
}

namespace {

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

Error ZipError(zip_error_t* e) { return NewError(zip_error_strerror(e)); }

}  // namespace

Result<std::string> PasswordZip(std::string_view entry_name, std::string_view bytes, std::string_view password) {
  // libzip wants NUL-terminated names and passwords, which a string_view does not promise.
  const std::string name = entry_name.empty() ? "sample.bin" : std::string(entry_name);
  const std::string pass = password.empty() ? std::string(kSampleZipPassword) : std::string(password);
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!buffer) return Wrap(ZipError(&err), "blobstore: zip encrypt header: ");
  zip_source_keep(buffer.get());  // outlives the archive, which frees its own reference
  zip_t* z = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err);
  if (!z) {
    Error e = Wrap(ZipError(&err), "blobstore: zip encrypt header: ");
    zip_error_fini(&err);
    return e;
  }
  // The entry refers to the caller's bytes without copying them, so they must stay valid until
  // zip_close has read them.
  zip_source_t* data = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
  zip_int64_t index = data ? zip_file_add(z, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
  if (index < 0) {
    // zip_file_add takes over the source only on success.
    if (data) zip_source_free(data);
    Error e = Wrap(NewError(zip_strerror(z)), "blobstore: zip encrypt header: ");
    zip_discard(z);
    return e;
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_encryption(z, i, ZIP_EM_TRAD_PKWARE, pass.c_str()) != 0) {
    Error e = Wrap(NewError(zip_strerror(z)), "blobstore: zip encrypt header: ");
    zip_discard(z);
    return e;
  }
  // Writing happens at close, which also writes the central directory.
  if (zip_close(z) != 0) {
    Error e = Wrap(NewError(zip_strerror(z)), "blobstore: zip close: ");
    // A failed close leaves the archive open, so it still has to be discarded.
    zip_discard(z);
    return e;
  }
  if (zip_source_open(buffer.get()) != 0) return Wrap(ZipError(zip_source_error(buffer.get())), "blobstore: zip write: ");
  std::string out;
  // The size comes from seeking to the end; a short read clears the result.
  if (zip_source_seek(buffer.get(), 0, SEEK_END) == 0) {
    const zip_int64_t size = zip_source_tell(buffer.get());
    if (size > 0 && zip_source_seek(buffer.get(), 0, SEEK_SET) == 0) {
      out.resize(static_cast<size_t>(size));
      if (zip_source_read(buffer.get(), out.data(), out.size()) != size) out.clear();
    }
  }
  zip_source_close(buffer.get());
  // Even an archive with an empty entry has headers, so an empty string here means that reading
  // failed.
  if (out.empty()) return Wrap(ZipError(zip_source_error(buffer.get())), "blobstore: zip write: ");
  return out;
}

}  // namespace nq::blobstore
