/*
 * Wraps OpenSSL for the federation code: Ed25519 signatures, X25519 key agreement, SHA-256,
 * AES-256-GCM and random bytes. Key objects are built once from 32 raw bytes, together with a
 * prepared context that each operation copies rather than changes. Failures become Error values
 * whose text comes from OpenSSL's per-thread error queue, so code that swallows a failure also
 * clears the queue, or a later error would report the stale entry.
 */
#include "federation/crypto.h"

#include "core/base64.h"

#include "core/strings.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace nq::fedcrypto {
namespace {

// One deleter for the four handle types; the pointer's type picks the matching free function.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

// Fetched once: an implicit fetch per call looks the algorithm up in the
// provider store under a lock.
const EVP_CIPHER* Aes256Gcm() {
  // A function-local static: the first caller fetches, concurrent callers wait for it, and the
  // handle is kept until the process ends.
  static const EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
const EVP_MD* Sha256MD() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A raw 32-byte key of `type` (EVP_PKEY_X25519, EVP_PKEY_ED25519), private
// or public. EVP_PKEY_new_raw_*_key looks the key type up in the provider
// store on every call, under its lock; a context made from a key already of
// that type reuses that key's implementation instead.
EVP_PKEY* RawKey(int type, bool is_private, const unsigned char* raw, size_t n) {
  // The two static keys serve only as templates for their type and are never freed. The bytes of
  // the key returned come from raw.
  static EVP_PKEY* const x25519 = [] {
    static constexpr unsigned char kBase[32] = {9};  // the curve's base point
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, kBase, sizeof kBase);
  }();
  static EVP_PKEY* const ed25519 = [] {
    static constexpr unsigned char kZero[32] = {};
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kZero, sizeof kZero);
  }();
  // Any other type has no template and goes straight to the general constructors below.
  EVP_PKEY* like = type == EVP_PKEY_X25519 ? x25519 : type == EVP_PKEY_ED25519 ? ed25519 : nullptr;
  if (like != nullptr) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, like, nullptr));
    // With only the private bytes given, the provider computes the public half, which PublicOf
    // reads later.
    const char* field = is_private ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY;
    // The parameter struct takes a non-const pointer, but the import only reads from it.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(field, const_cast<unsigned char*>(raw), n),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* out = nullptr;
    if (ctx && n == 32 && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &out, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1) {
      return out;
    }
    // The general constructor gets a second try. Without clearing, its own failure would be hidden
    // behind the older entries, since OpenSSLError reports the earliest one.
    ERR_clear_error();
  }
  return is_private ? EVP_PKEY_new_raw_private_key(type, nullptr, raw, n)
                    : EVP_PKEY_new_raw_public_key(type, nullptr, raw, n);
}

Error PublicOf(EVP_PKEY* k, Bytes32& out) {
  size_t n = out.size();
  // n goes in as the room available and comes back as the length written; anything but 32 bytes is
  // refused.
  if (EVP_PKEY_get_raw_public_key(k, out.data(), &n) != 1 || n != out.size()) {
    return NewError("read public key: " + OpenSSLError());
  }
  return {};
}

}  // namespace

Error RandomBytes(void* out, size_t n);

namespace {

// A key made by `make` from 32 fresh random bytes, wiped afterwards.
template <class Make>
auto FromRandom32(Make make) -> decltype(make(std::string_view())) {
  // make sees a view of this stack buffer, which is wiped before the result is returned, so it
  // must copy what it keeps.
  unsigned char raw[32];
  if (Error e = RandomBytes(raw, sizeof raw)) return e;
  auto k = make({reinterpret_cast<const char*>(raw), sizeof raw});
  OPENSSL_cleanse(raw, sizeof raw);
  return k;
}

}  // namespace

std::string OpenSSLError() {
  // Takes the earliest entry, usually the root cause, and drops the rest. A second call for the
  // same failure therefore finds an empty queue and answers "unknown error".
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string_view View(const Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Error RandomBytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    return NewError("random source: " + OpenSSLError());
  }
  return {};
}

// ---- Ed25519 ----

Result<std::shared_ptr<const Ed25519Key>> Ed25519Key::Adopt(EVP_PKEY* pkey) {
  std::shared_ptr<Ed25519Key> k(new Ed25519Key());
  // Ownership passes to k before the first check, so the destructor frees pkey on each error
  // return. The caller must not free it, even after a failure.
  k->pkey_ = pkey;
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return NewError("not an Ed25519 key");
  if (Error e = PublicOf(pkey, k->pub_)) return e;
  k->signer_ = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one here.
  if (!k->signer_ || EVP_DigestSignInit(k->signer_, nullptr, nullptr, nullptr, pkey) != 1) {
    return NewError("ed25519: " + OpenSSLError());
  }
  return std::shared_ptr<const Ed25519Key>(std::move(k));
}

Result<std::shared_ptr<const Ed25519Key>> Ed25519Key::Generate() { return FromRandom32(FromSeed); }

Result<std::shared_ptr<const Ed25519Key>> Ed25519Key::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Errorf("ed25519: bad private key length: {}", seed.size());
  // RawKey's result is checked for null before Adopt, which reads the key's type at once.
  EVP_PKEY* p = RawKey(EVP_PKEY_ED25519, true, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!p) return NewError("ed25519: " + OpenSSLError());
  return Adopt(p);
}

Ed25519Key::~Ed25519Key() {
  // Both calls accept null, so a key that Adopt gave up on halfway is released here too.
  EVP_MD_CTX_free(signer_);
  EVP_PKEY_free(pkey_);
}

std::string Ed25519Key::Seed() const {
  std::string out(32, '\0');
  size_t n = out.size();
  // A failure gives an empty string, never 32 zero bytes that would pass for a seed.
  if (EVP_PKEY_get_raw_private_key(pkey_, reinterpret_cast<unsigned char*>(out.data()), &n) != 1) out.clear();
  return out;
}

std::string Ed25519Key::Bytes64() const {
  // The seed comes first and the public key after it, 32 + 32 = 64 bytes.
  std::string out = Seed();
  out.append(View(pub_));
  return out;
}

Result<std::string> Ed25519Key::Sign(std::string_view msg) const {
  // A copy of the prepared context: setting one up from the key fetches the
  // signature implementation from the provider store each time.
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // An Ed25519 signature is always 64 bytes. n carries the room in and the length out, and a
  // different length counts as a failure.
  std::string sig(64, '\0');
  size_t n = sig.size();
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), signer_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      n != 64) {
    return NewError("ed25519 sign: " + OpenSSLError());
  }
  return sig;
}

bool VerifyEd25519(std::string_view pub, std::string_view msg, std::string_view sig) {
  // The lengths are checked before OpenSSL sees the pointers. A public key it cannot load leaves k
  // null and also ends in false.
  if (pub.size() != 32 || sig.size() != 64) return false;
  Owned<EVP_PKEY> k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(pub.data()), pub.size()));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  bool ok = k && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // A signature that does not match leaves entries in the queue, although for the caller it is an
  // ordinary answer and not an error.
  ERR_clear_error();
  return ok;
}

// ---- X25519 ----

Result<std::shared_ptr<const X25519Key>> X25519Key::Generate() { return FromRandom32(FromRaw); }

// The new key is stored in k at once, so the returns after it free it through the destructor. The
// public half is read and the deriver prepared before the key is shared as const.
Result<std::shared_ptr<const X25519Key>> X25519Key::FromRaw(std::string_view raw) {
  if (raw.size() != 32) return Errorf("bad private key length: {}", raw.size());
  std::shared_ptr<X25519Key> k(new X25519Key());
  k->pkey_ = RawKey(EVP_PKEY_X25519, true, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!k->pkey_) return NewError(OpenSSLError());
  if (Error e = PublicOf(k->pkey_, k->pub_)) return e;
  if (Error e = k->Prepare()) return e;
  return std::shared_ptr<const X25519Key>(std::move(k));
}

Error X25519Key::Prepare() {
  // Initialised without a peer, which differs with each derivation; Derive sets it on its copy.
  deriver_ = EVP_PKEY_CTX_new(pkey_, nullptr);
  if (!deriver_ || EVP_PKEY_derive_init(deriver_) != 1) return NewError("X25519: " + OpenSSLError());
  return {};
}

X25519Key::~X25519Key() {
  EVP_PKEY_CTX_free(deriver_);
  EVP_PKEY_free(pkey_);
}

std::string X25519Key::Raw() const {
  std::string out(32, '\0');
  size_t n = out.size();
  if (EVP_PKEY_get_raw_private_key(pkey_, reinterpret_cast<unsigned char*>(out.data()), &n) != 1) out.clear();
  return out;
}

Result<Bytes32> X25519Key::Derive(const Bytes32& peer_public) const {
  Owned<EVP_PKEY> peer(RawKey(EVP_PKEY_X25519, false, peer_public.data(), peer_public.size()));
  if (!peer) return NewError("bad public key: " + OpenSSLError());
  // A copy of the prepared context, as in Ed25519Key::Sign.
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_dup(deriver_));
  Bytes32 out{};
  size_t n = out.size();
  // Setting the peer changes the context, so it must be the copy: deriver_ stays without a peer
  // for the next call.
  if (!ctx || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    return NewError("X25519: " + OpenSSLError());
  }
  // ORs all 32 bytes together, so any stays 0 only if each byte is 0; a single 0x04 among zeros
  // gives 4. A low order peer point yields such a secret whatever the private key, so it is
  // refused. The loop does not stop at the first non-zero byte.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (any == 0) return NewError("X25519: bad input point: low order point");
  return out;
}

// ---- hashing, GCM, base64 ----

Bytes32 Sha256(std::initializer_list<std::string_view> parts) {
  // The parts are hashed as one run of bytes with no mark between them: {"ab", "c"} and {"abc"}
  // give the same hash. Callers for whom the boundaries matter must put them into the data.
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Bytes32 out{};
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx.get(), Sha256MD(), nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Bytes32 h = Sha256({data});
  return strings::Hex(h.data(), h.size());
}

Result<std::string> GcmSeal(const Bytes32& key, std::string_view nonce, std::string_view plain) {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // GCM keeps the length, and the tag follows the ciphertext: 5 plain bytes give 21, the tag
  // starting at offset 5. A nonce must not be used twice with the same key.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0;
  // The init call is given no nonce length and reads the 12 bytes GCM defaults to, so the size has
  // to be checked first.
  if (!ctx || nonce.size() != 12 ||
      EVP_EncryptInit_ex2(ctx.get(), Aes256Gcm(), key.data(), reinterpret_cast<const unsigned char*>(nonce.data()),
                          nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1) {
    return NewError(OpenSSLError());
  }
  return out;
}

Result<std::string> GcmOpen(const Bytes32& key, std::string_view nonce, std::string_view sealed) {
  // Also keeps the subtraction below from wrapping around. Exactly 16 bytes is allowed and opens
  // to an empty plaintext; 29 bytes open to 13.
  if (sealed.size() < 16 || nonce.size() != 12) return NewError("cipher: message authentication failed");
  const size_t len = sealed.size() - 16;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  std::string out(len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0;
  unsigned char tag[16];
  // Copied out because the control call takes a non-const pointer.
  std::memcpy(tag, sealed.data() + len, 16);
  // The tag must be set before the final call, which is the step that compares it. The update has
  // by then already written plaintext to out, so nothing in it may be used until ok is true.
  bool ok = ctx &&
            EVP_DecryptInit_ex2(ctx.get(), Aes256Gcm(), key.data(),
                                reinterpret_cast<const unsigned char*>(nonce.data()), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), o + n, &fin) == 1;
  ERR_clear_error();
  if (!ok) {
    // Clears plaintext that failed authentication. A wrong key, a changed byte and a short input
    // all give the same text.
    OPENSSL_cleanse(out.data(), out.size());
    return NewError("cipher: message authentication failed");
  }
  return out;
}

std::string Base64(std::string_view bytes) { return base64::Encode(bytes); }

Result<std::string> Unbase64(std::string_view text) { return base64::Decode(text); }

}  // namespace nq::fedcrypto
