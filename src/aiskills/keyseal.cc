/*
 * Seals provider API keys for storage with AES-256-GCM and opens them again, under a key derived
 * from the signing key and the tenant. A sealed value is kSealedKeyPrefix followed by the Base64
 * of nonce, ciphertext and tag; the prefix alone tells sealed from plain values throughout.
 * Encrypt and Decrypt fetch the current signing key and pass it to the static SealWith and
 * OpenWith, which the re-sealing functions also call with explicit keys. ResolveProviderConfig
 * opens a tenant's key for use, while ResealKeys, ResealFromArchived and SealPlainKeys bring
 * stored rows under another or the current key.
 */
#include "aiskills/keyseal.h"

#include "core/linelog.h"
#include "data/errors.h"
#include "data/gen/provider_config.h"
#include "data/gen/tenant.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace nq::aiskills {
namespace {

// Never to change once keys are stored: every sealed key derives from it.
constexpr std::string_view kLabel = "nqdb provider api_key seal v1";
static_assert(kLabel.size() == 29);
// The sizes of the GCM nonce and tag in bytes. Both are part of the stored layout, so values
// already sealed can be opened only with these numbers.
constexpr size_t kNonce = 12, kTag = 16;

// A view into the id's own bytes, valid only as long as the Uuid it was given.
std::string_view Bytes(const Uuid& id) {
  return {reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()};
}

// Frees the cipher context on every return path. The allocation may fail, so users test p before
// the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// HKDF with SHA-256 over the key's seed, the label and tenant bytes being the info input. The same
// pair gives the same 32 bytes each time, so nothing derived needs storing, and each tenant gets a
// key of its own.
Result<std::string> DeriveKey(const fedcrypto::Ed25519Key& key, const Uuid& tenant) {
  const std::string seed = key.Seed();
  std::string info(kLabel);
  info += Bytes(tenant);
  unsigned char out[32];
  size_t len = sizeof out;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The chain stops at the first failing step, a null context included; the free below accepts
  // null.
  bool ok = pctx && EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, U(seed), static_cast<int>(seed.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, U(info), static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(pctx, out, &len) > 0;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return NewError(ErrorKind::kInternal, "tavikadapter: derive api_key key: HKDF failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

const Error& ErrNoSigningKey() {
  static const Error e =
      NewError(ErrorKind::kUnavailable, "tavikadapter: signing key not loaded; cannot encrypt provider api_key");
  return e;
}

}  // namespace

Result<std::string> KeySealer::Encrypt(std::string_view plain, const Uuid& tenant) const {
  auto key = source_ ? source_() : nullptr;
  // Without a signing key only a plain, non-empty value is refused. Empty and already sealed
  // values need no encryption and are returned unchanged.
  if (!plain.empty() && !plain.starts_with(kSealedKeyPrefix) && !key) return ErrNoSigningKey();
  return key ? SealWith(*key, plain, tenant) : std::string(plain);
}

Result<std::string> KeySealer::Decrypt(std::string_view stored, const Uuid& tenant) const {
  auto key = source_ ? source_() : nullptr;
  // The mirror image of Encrypt: without a signing key a sealed value is an error, while a plain
  // one passes through, so rows not yet sealed stay usable.
  if (!stored.empty() && stored.starts_with(kSealedKeyPrefix) && !key) return ErrNoSigningKey();
  return key ? OpenWith(*key, stored, tenant) : std::string(stored);
}

// On failure it runs the await_rotation_ callback, if set, reads the row afresh and tries once
// more, since the stored text may have been re-sealed meanwhile. Decrypt asks for the signing key
// again, so the second try can also use a newer key. If the row cannot be read, the first error is
// returned.
Result<std::string> KeySealer::DecryptStored(const Context& ctx, const data::Client& db, std::string_view stored,
                                             const Uuid& row, const Uuid& tenant) const {
  auto plain = Decrypt(stored, tenant);
  if (plain.ok() || !await_rotation_) return plain;
  await_rotation_();
  auto again = db.ProviderConfig().Get(ctx, row);
  if (!again.ok()) return plain;
  return Decrypt((*again)->APIKey, tenant);
}

Result<std::string> KeySealer::SealWith(const fedcrypto::Ed25519Key& signing, std::string_view plain,
                                        const Uuid& tenant) {
  if (plain.empty()) return std::string();
  // Keeps a sealed value from being sealed twice, which makes repeated calls harmless to the
  // stored text.
  if (plain.starts_with(kSealedKeyPrefix)) return std::string(plain);
  auto key = DeriveKey(signing, tenant);
  if (!key.ok()) return key.error();
  // Laid out as nonce, ciphertext, tag. GCM does not pad, so a plain key of 10 bytes takes 12 + 10
  // + 16 = 38 bytes before Base64.
  std::string buf(kNonce + plain.size() + kTag, '\0');
  auto* b = reinterpret_cast<unsigned char*>(buf.data());
  // The derived key is the same for every seal of a tenant, and GCM must not see a nonce twice
  // under one key, hence a fresh random one. It also means that sealing the same text again gives
  // a different result.
  SecureRandom(b, kNonce);
  const std::string_view aad = Bytes(tenant);
  CipherCtx c;
  int len = 0, fin = 0;
  // The tenant's bytes go in as associated data, by an update without output buffer that has to
  // precede the plain text. That update sets len too; the next one overwrites it with the
  // ciphertext length. The tag can be fetched only after the final step.
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, U(*key), b) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &len, U(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c.p, b + kNonce, &len, U(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.p, b + kNonce + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTag, b + kNonce + len + fin) == 1;
  if (!ok) return NewError(ErrorKind::kInternal, "tavikadapter: new gcm: sealing failed");
  return std::string(kSealedKeyPrefix) + fedcrypto::Base64(buf);
}

Result<std::string> KeySealer::OpenWith(const fedcrypto::Ed25519Key& signing, std::string_view stored,
                                        const Uuid& tenant) {
  if (stored.empty()) return std::string();
  // A value without the prefix is taken as plain text and returned as it is, so a caller that must
  // know whether a key really opened it has to check the prefix first.
  if (!stored.starts_with(kSealedKeyPrefix)) return std::string(stored);
  auto raw = fedcrypto::Unbase64(stored.substr(kSealedKeyPrefix.size()));
  if (!raw.ok()) return WithKind(ErrorKind::kInternal, Wrap(raw.error(), "tavikadapter: decode api_key: "));
  auto key = DeriveKey(signing, tenant);
  if (!key.ok()) return key.error();
  if (raw->size() < kNonce) return NewError(ErrorKind::kInternal, "tavikadapter: api_key ciphertext too short");
  // Also excludes a negative size below: n is unsigned and would wrap around. With the 38 bytes of
  // the example in SealWith, n is 38 - 12 - 16 = 10.
  if (raw->size() < kNonce + kTag)
    return NewError(ErrorKind::kInternal, "tavikadapter: decrypt api_key: cipher: message authentication failed");
  const size_t n = raw->size() - kNonce - kTag;
  const auto* b = reinterpret_cast<const unsigned char*>(raw->data());
  std::string out(n, '\0');
  const std::string_view aad = Bytes(tenant);
  CipherCtx c;
  int len = 0, fin = 0;
  // The final call checks the tag against key, nonce, tenant and ciphertext. Until it succeeds,
  // out holds unverified bytes, so it is returned only after the check; a wrong signing key or
  // another tenant's value fails here.
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, U(*key), b) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len, U(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(out.data()), &len, b + kNonce,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<unsigned char*>(b + kNonce + n)) == 1 &&
            EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (!ok) return NewError(ErrorKind::kInternal, "tavikadapter: decrypt api_key: cipher: message authentication failed");
  return out;
}

Result<tavik::llm::ProviderConfig> ResolveProviderConfig(const Context& ctx, const data::Client& db,
                                                         const KeySealer& sealer, const std::string& nq_credential,
                                                         const Uuid& tenant) {
  namespace pc = data::providerconfig;
  auto row = db.ProviderConfig().Query().Where(pc::Tenant.HasWith({data::tenant::ID(tenant)})).Only(ctx);
  if (!row.ok()) {
    // A tenant without a row gets a not-found error of its own, distinct from a failed read.
    if (data::IsNotFound(row.error()))
      return Errorf(ErrorKind::kNotFound, "tavikadapter: tenant {} has no provider configured", tenant.String());
    return Wrap(row.error(), "tavikadapter: read provider config: ");
  }
  tavik::llm::ProviderConfig cfg;
  cfg.provider = (*row)->Provider;
  cfg.base_url = (*row)->BaseURL;
  // Entries of the model map that are not strings are passed over, and the remaining ones still
  // apply.
  if ((*row)->ModelMap.is_object())
    for (const auto& [cls, model] : (*row)->ModelMap.items())
      if (model.is_string()) cfg.model_map[cls] = model.get<std::string>();
  auto key = sealer.DecryptStored(ctx, db, (*row)->APIKey, (*row)->ID, tenant);
  if (!key.ok()) return Wrap(key.error(), "tavikadapter: decrypt provider api_key: ");
  cfg.api_key = std::move(*key);
  // The service credential is handed on only for the provider "nq"; other providers do not receive
  // it.
  if (cfg.provider == "nq" && !nq_credential.empty())
    cfg.extras[std::string(tavik::llm::kServiceCredential)] = nq_credential;
  return cfg;
}

// Moves the sealed keys from the old signing key to the new one in a single transaction. The first
// error ends the work, and the count is returned only on success.
Result<int> ResealKeys(const Context& ctx, const data::Client& db, const fedcrypto::Ed25519Key& old_key,
                       const fedcrypto::Ed25519Key& new_key) {
  namespace pc = data::providerconfig;
  int resealed = 0;
  Error e = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    auto rows = tx.ProviderConfig().Query().Where(pc::APIKey.HasPrefix(std::string(kSealedKeyPrefix))).All(ctx);
    if (!rows.ok()) return rows.error();
    for (const auto& row : *rows) {
      auto tenant = row->FkProviderConfigTenant();
      if (!tenant) continue;
      // Rows that already open under the new key are left alone, so a repeated run changes only
      // what remains: of three rows with one already moved, it counts 2. The query's prefix filter
      // matters here, because OpenWith would accept a plain value under any key.
      if (KeySealer::OpenWith(new_key, row->APIKey, *tenant).ok()) continue;
      auto plain = KeySealer::OpenWith(old_key, row->APIKey, *tenant);
      if (!plain.ok()) {
        return Errorf(ErrorKind::kInternal, "provider api_key of tenant {} opens under neither key: {}",
                      tenant->String(), plain.error().Message());
      }
      auto text = KeySealer::SealWith(new_key, *plain, *tenant);
      if (!text.ok()) return text.error();
      auto n = tx.ProviderConfig().UpdateOneID(row->ID).SetAPIKey(*text).Save(ctx);
      if (!n.ok()) return n.error();
      ++resealed;
    }
    return Error();
  });
  if (e) return Wrap(e, "re-sealing provider api_keys: ");
  return resealed;
}

// Unlike ResealKeys it works row by row without a transaction: a failure is logged, the row stays
// as stored and the next one is tried. The pointers in archived must not be null.
int ResealFromArchived(const Context& ctx, const data::Client& db, const KeySealer& sealer,
                       const std::vector<std::shared_ptr<const fedcrypto::Ed25519Key>>& archived) {
  namespace pc = data::providerconfig;
  auto rows = db.ProviderConfig().Query().Where(pc::APIKey.HasPrefix(std::string(kSealedKeyPrefix))).All(ctx);
  if (!rows.ok()) {
    linelog::Warn("[!] provider api_key re-sealing: {}", rows.error().Message());
    return 0;
  }
  int resealed = 0;
  for (const auto& row : *rows) {
    auto tenant = row->FkProviderConfigTenant();
    // Rows that open under the current signing key need nothing.
    if (!tenant || sealer.Decrypt(row->APIKey, *tenant).ok()) continue;
    bool opened = false;
    for (const auto& key : archived) {
      auto plain = KeySealer::OpenWith(*key, row->APIKey, *tenant);
      if (!plain.ok()) continue;
      // Set before sealing, so that a row that opened but could not be sealed or saved does not
      // also get the warning about no fitting key.
      opened = true;
      auto text = sealer.Encrypt(*plain, *tenant);
      if (!text.ok()) {
        linelog::Warn("[!] provider api_key re-sealing: tenant {}: {}", tenant->String(), text.error().Message());
        break;
      }
      // Only a row still holding the value it was read with is written.
      auto n = db.ProviderConfig().Update().Where({pc::ID(row->ID), pc::APIKey.EQ(row->APIKey)}).SetAPIKey(*text).Save(ctx);
      if (!n.ok()) {
        linelog::Warn("[!] provider api_key re-sealing: tenant {}: {}", tenant->String(), n.error().Message());
      } else if (*n > 0) {
        ++resealed;
      }
      // The first archived key that opens the row settles it, whether or not the write succeeded.
      break;
    }
    if (!opened) {
      linelog::Warn("[!] provider api_key re-sealing: the key of tenant {} opens under no signing key; it stays as stored",
                    tenant->String());
    }
  }
  return resealed;
}

// Seals keys still stored as plain text and returns how many rows were written. Empty and sealed
// values are skipped, so it can run repeatedly. While no signing key is available, each plain row
// logs a warning and keeps its value.
int SealPlainKeys(const Context& ctx, const data::Client& db, const KeySealer& sealer) {
  auto rows = db.ProviderConfig().Query().All(ctx);
  if (!rows.ok()) {
    linelog::Warn("[!] provider api_key sealing: {}", rows.error().Message());
    return 0;
  }
  int sealed = 0;
  for (const auto& row : *rows) {
    if (row->APIKey.empty() || row->APIKey.starts_with(kSealedKeyPrefix)) continue;
    auto tenant = row->FkProviderConfigTenant();
    if (!tenant) continue;
    auto text = sealer.Encrypt(row->APIKey, *tenant);
    if (!text.ok()) {
      linelog::Warn("[!] provider api_key sealing: tenant {}: {}", tenant->String(), text.error().Message());
      continue;
    }
    // Only a row still holding the plain key it was read with is written.
    auto n = db.ProviderConfig()
                 .Update()
                 .Where({data::providerconfig::ID(row->ID), data::providerconfig::APIKey.EQ(row->APIKey)})
                 .SetAPIKey(*text)
                 .Save(ctx);
    if (!n.ok()) {
      linelog::Warn("[!] provider api_key sealing: tenant {}: {}", tenant->String(), n.error().Message());
      continue;
    }
    sealed += static_cast<int>(*n);
  }
  return sealed;
}

}  // namespace nq::aiskills
