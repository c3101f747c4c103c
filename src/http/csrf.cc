/*
 * Guards state-changing requests with a token that must arrive both in a cookie and in the
 * X-CSRF-Token header, and must carry a tag made with the server's key. Csrf drives this: safe
 * methods get a token issued or renewed, other methods must present one. The tag can be recomputed
 * from the token itself, so checking it needs no server-side record. CsrfTokenStore is a separate,
 * sharded table of expiring tokens.
 */
#include "core/uuid.h"
#include "core/mutex.h"
#include "http/errors.h"
#include "http/filters.h"
#include "http/random_id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nq::http {

namespace {

constexpr std::string_view kRefusal = "CSRF token mismatch or missing";

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much matched. The sizes are compared first because it reads a.size() bytes of both.
bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Over HTTPS the Referer must name this very scheme and host.
bool RefererMatches(const Ctx& c) {
  std::string_view ref = c.Get("Referer");
  std::size_t sep = ref.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = ref.substr(0, sep);
  std::string_view rest = ref.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return scheme == c.Protocol() && !host.empty() && host == c.Hostname();
}

}  // namespace

// Csrf compares paths as exact text, hence the entries with and without a trailing slash.
std::vector<std::string> CsrfOptions::DefaultCsrfExemptPaths() {
  return {"/api/v1/auth/token", "/api/v1/auth/token/", "/api/sentry",     "/api/event",
          "/api/v1/contact",    "/api/v1/contact/",    "/billing/webhook", "/sentry/webhook"};
}

namespace {
// Shards only when each still keeps a sizeable share of the bound.
constexpr std::size_t kShards = 64;
constexpr std::size_t kMinPerShard = 1024;
}  // namespace

CsrfTokenStore::CsrfTokenStore(std::chrono::seconds ttl, std::size_t max_tokens) : ttl_(ttl) {
  // Sharding starts at 64 * 1024 = 65536 tokens, which gives 64 shards of 1024; 65535 tokens stay
  // in a single shard.
  std::size_t n = max_tokens >= kShards * kMinPerShard ? kShards : 1;
  max_per_shard_ = max_tokens / n;
  for (std::size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
}

CsrfTokenStore::Shard& CsrfTokenStore::ShardOf(const std::string& token) {
  if (shards_.size() == 1) return *shards_[0];
  return *shards_[std::hash<std::string>{}(token) % shards_.size()];
}

// The caller holds s.mu. The queue has one entry per Touch, while the map holds each token's
// current expiry; an entry whose time differs from the map was superseded by a later Touch and is
// dropped without removing the token. Entries are queued in the order of touching, so the loop
// stops at the first current one that is neither expired nor over the bound.
void CsrfTokenStore::EvictLocked(Shard& s, Clock::time_point now) {
  while (!s.order.empty()) {
    auto& [when, token] = s.order.front();
    auto it = s.expiry.find(token);
    bool stale = it == s.expiry.end() || it->second != when;  // extended or gone since
    if (!stale && when > now && s.expiry.size() <= max_per_shard_) break;
    if (!stale) s.expiry.erase(it);
    s.order.pop_front();
  }
}

bool CsrfTokenStore::Valid(const std::string& token) {
  Shard& s = ShardOf(token);
  nq::MutexLock lk(s.mu);
  auto it = s.expiry.find(token);
  // Expired tokens stay in the map until a Touch or Size evicts them, so the time is checked here
  // too.
  return it != s.expiry.end() && it->second > Clock::now();
}

void CsrfTokenStore::Touch(const std::string& token) {
  Shard& s = ShardOf(token);
  nq::MutexLock lk(s.mu);
  auto now = Clock::now();
  auto until = now + ttl_;
  s.expiry[token] = until;
  s.order.emplace_back(until, token);
  EvictLocked(s, now);
}

std::size_t CsrfTokenStore::Size() {
  std::size_t n = 0;
  auto now = Clock::now();
  for (auto& s : shards_) {
    nq::MutexLock lk(s->mu);
    EvictLocked(*s, now);
    n += s->expiry.size();
  }
  return n;
}

// Derives a 32-byte key with HKDF-SHA256; the info text ties it to this use, so keys derived from
// the same secret under another label differ. An empty secret gives an empty key, for which Csrf
// generates a random one.
std::string CsrfKey(std::string_view secret) {
  if (secret.empty()) return {};
  static constexpr std::string_view kInfo = "nqdb csrf token key";
  unsigned char out[32];
  std::size_t len = sizeof out;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = pctx && EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, reinterpret_cast<const unsigned char*>(secret.data()),
                                       static_cast<int>(secret.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                                        static_cast<int>(kInfo.size())) > 0 &&
            EVP_PKEY_derive(pctx, out, &len) > 0;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) throw std::runtime_error("deriving the CSRF token key failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {

// The token's 16 bytes: 8 random ones (with the version nibble of a random
// UUID) and the first 8 bytes of their HMAC-SHA256 under the key (with the
// UUID variant bits), so the text is an ordinary random-looking UUID.
//
// The HMAC runs on a keyed context kept per thread: the one-shot HMAC() looks
// the algorithm up in OpenSSL's provider store on every call, under a
// process-wide lock, and this runs for every request that carries a cookie.
bool ThreadMac(const std::string& key, const unsigned char* data, std::size_t size, unsigned char* out) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct Keyed {
    EVP_MAC_CTX* ctx = nullptr;
    std::string key;
    ~Keyed() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Keyed k;
  if (!hmac) return false;
  if (!k.ctx && !(k.ctx = EVP_MAC_CTX_new(hmac))) return false;
  bool ok;
  if (k.key.empty() || k.key != key) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    ok = EVP_MAC_init(k.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
    // The key is remembered only after a successful init; otherwise the next call would take the
    // short path below with a key that was never loaded.
    k.key = ok ? key : std::string();
  } else {
    ok = EVP_MAC_init(k.ctx, nullptr, 0, nullptr) == 1;  // the same key again
  }
  std::size_t n = 0;
  return ok && EVP_MAC_update(k.ctx, data, size) == 1 && EVP_MAC_final(k.ctx, out, &n, EVP_MAX_MD_SIZE) == 1 &&
         n == 32;
}

// Writes the tag into bytes 8 to 15, computed over bytes 0 to 7, so those must be final
// beforehand, version nibble included. Making and checking a token both go through here, which
// keeps the masked variant bits equal on both sides.
void Seal(const std::string& key, unsigned char b[16]) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  if (key.empty() || !ThreadMac(key, b, 8, mac)) {
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), b, 8, mac, &n);
  }
  std::memcpy(b + 8, mac, 8);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
}

std::string NewToken(const std::string& key) {
  unsigned char b[16];
  RequestRandom(b, 8);  // a generator call per block, not per token
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  Seal(key, b);
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), b, 16);
  return Uuid(a).String();
}

bool Issued(const std::string& key, std::string_view token) {
  auto id = Uuid::Parse(token);
  if (!id.ok() || id->String() != token) return false;  // canonical text only
  unsigned char want[16];
  // Seal overwrites the second half of this copy with the expected tag, which is then compared
  // with the one received.
  std::memcpy(want, id->bytes().data(), 16);
  Seal(key, want);
  return CRYPTO_memcmp(want + 8, id->bytes().data() + 8, 8) == 0;
}

std::string RandomKey() {
  unsigned char k[32];
  if (RAND_bytes(k, sizeof k) != 1) throw std::runtime_error("random source failed");
  return std::string(reinterpret_cast<char*>(k), sizeof k);
}

}  // namespace

Handler Csrf(CsrfOptions opts) {
  // A random key lives only as long as this handler: after a restart earlier tokens fail Issued,
  // and clients get new ones on their next safe request.
  if (opts.key.empty()) opts.key = RandomKey();
  return NonBlocking([o = std::move(opts)](Ctx& c) -> Error {
    std::string_view auth = c.Get("Authorization");
    // Only a bearer token skips the check: a browser may hold Basic
    // credentials for the site and send them on a forged request by itself.
    if (auth.substr(0, 7) == "Bearer ") return c.Next();
    if (std::find(o.exempt_paths.begin(), o.exempt_paths.end(), c.Path()) != o.exempt_paths.end()) return c.Next();

    std::string token;
    if (SafeMethod(c.Method())) {
      token = std::string(c.Cookies(o.cookie_name));
      if (token.empty() || !Issued(o.key, token)) token = NewToken(o.key);
    } else {
      if (c.Secure() && !RefererMatches(c)) return Fail(403, std::string(kRefusal));
      token = std::string(c.Get("X-CSRF-Token"));
      // Another site can make a browser send the cookie but cannot read it to copy its value into
      // the header.
      if (token.empty() || !SameToken(token, c.Cookies(o.cookie_name))) return Fail(403, std::string(kRefusal));
      // Header and cookie agree, but the tag does not fit this key. Expiring the cookie lets the
      // next safe request start over with a fresh token.
      if (!Issued(o.key, token)) {
        Cookie expired;
        expired.name = o.cookie_name;
        expired.expires = std::chrono::system_clock::now() - std::chrono::hours(1);
        expired.same_site = o.same_site;
        expired.secure = o.secure;
        c.SetCookie(expired);
        return Fail(403, std::string(kRefusal));
      }
    }
    // Every accepted request that reaches this point sets the same cookie again with a later
    // expiry, so a token in use does not run out.
    Cookie k;
    k.name = o.cookie_name;
    k.value = token;
    k.expires = std::chrono::system_clock::now() + o.ttl;
    k.same_site = o.same_site;
    k.secure = o.secure;
    c.SetCookie(k);
    c.Append("Vary", "Cookie");
    return c.Next();
  });
}

}  // namespace nq::http
