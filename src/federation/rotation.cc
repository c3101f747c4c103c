/*
 * Replaces an installation's signing or encryption key with a fresh one. RotateSigning and
 * RotateEncryption build a statement naming the old and new public keys and pass it to Complete,
 * which does the rest in a fixed order. Complete signs the statement, stages the new private key
 * in a temporary file, tells the broker, records the history and swaps the files. One instant,
 * IssuedAt, runs through the statement, the request, the history and the archive name. The
 * remaining functions are the single steps, and UpdateTenantPublicKeys separately refreshes the
 * keys on the tenant's row.
 */
#include "federation/rotation.h"

#include "core/linelog.h"
#include "core/strings.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "federation/broker_client.h"
#include "federation/keyfiles.h"
#include "federation/signed_text.h"
#include "federation/tenantkeys.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace nq::keyrotation {
namespace {

constexpr auto kRotateTimeout = std::chrono::seconds(10);

// Holds private key text and overwrites it on destruction, so every return path of the function
// that owns it clears the buffer.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Reads errno, so it has to run before another system call can change it.
Error Errno(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// Six random bytes give 12 hex digits; without randomness the process id stands in. The name need
// not be secret, since WriteNewKeyFile refuses a taken one.
std::string RandomSuffix() {
  unsigned char b[6];
  if (fedcrypto::RandomBytes(b, sizeof b)) return std::to_string(::getpid());
  return strings::Hex(b, sizeof b);
}

// Steps shared by both rotations once the statement is built: sign, stage the
// new key file, tell the broker, record the history, swap the file.
nq::Result<Result> Complete(const Context& ctx, const Options& o, const fedcrypto::Ed25519Key& signer,
                            const TransitionPayload& p, const std::string& key_path, const KeyEncoder& encode,
                            const char* swap_text) {
  auto signed_ = Sign(&signer, p);
  if (!signed_.ok()) return signed_.error();
  const auto& [canonical, signature] = *signed_;
  const std::string sig_b64 = fedcrypto::Base64(signature);

  // Staging comes before the broker call so that the new private key is already on disk when the
  // broker learns its public half. It also finds a clash of archive names before anything is sent.
  auto staged = stagePrivateKeyFile(key_path, p.IssuedAt, encode);
  if (!staged.ok()) {
    // Returned without the prefix, so the caller shows the plain "try again" text.
    if (staged.error().Is(ErrRotatedTooRecently())) return staged.error();
    return Wrap(staged.error(), std::string(swap_text));
  }
  if (Error e = publishRotation(ctx, canonical, sig_b64, o, &signer, p)) {
    ::unlink(staged->temp_path.c_str());
    return Wrap(e, "publish rotation: ");
  }
  // From here on a failure keeps the staged file: it is the only file with the new private key,
  // and a configured broker has already accepted the public one. Both log lines therefore name the
  // file and where it belongs.
  if (Error e = tenantkeys::RecordRotation(ctx, *o.db, p.TenantID, p.KeyType, p.OldPublicKey, p.NewPublicKey,
                                           p.IssuedAt, sig_b64, canonical)) {
    linelog::Error("[!] keyrotation: the broker holds the new {} key but the key history was not written; the new "
                   "private key is kept at {} -- record the history, then move that file to {}",
                   p.KeyType, staged->temp_path, key_path);
    return Errorf("mirror rotation: {} (new key kept at {})", e.Message(), staged->temp_path);
  }
  auto archived = swapPrivateKeyFile(*staged);
  if (!archived.ok()) {
    linelog::Error("[!] keyrotation: the broker and the key history hold the new {} key but the key file swap "
                   "failed; the new private key is kept at {} -- move it to {} and restart",
                   p.KeyType, staged->temp_path, key_path);
    return Errorf("{}{} (new key kept at {})", swap_text, archived.error().Message(), staged->temp_path);
  }
  Result r;
  r.KeyType = p.KeyType;
  r.NewPublicKey = p.NewPublicKey;
  r.OldPublicKey = p.OldPublicKey;
  r.IssuedAt = p.IssuedAt;
  // Empty when there was no key file to archive.
  r.ArchivedOldKey = *archived;
  // The result carries the canonical statement in base64, whereas the broker request carries it as
  // plain text.
  r.Transition = {p, fedcrypto::Base64(canonical), sig_b64};
  return r;
}

Time Now() { return Time::Now().UTC(); }

}  // namespace

// One shared object serves as the sentinel that Complete tests with Is. It is returned when the
// archive name for this second is already taken.
const Error& ErrRotatedTooRecently() {
  static const Error e = NewError(ErrorKind::kConflict, "a key of this type was rotated less than a second ago; try again");
  return e;
}

// The old key signs the statement, so whoever trusts it can verify the move to the new one. The
// new key is returned because the steps here change files and records, but no key object already
// loaded.
nq::Result<std::pair<Result, std::shared_ptr<const fedcrypto::Ed25519Key>>> RotateSigning(
    const Context& ctx, const std::string& tenant, std::shared_ptr<const fedcrypto::Ed25519Key> old_key,
    const Options& o) {
  if (!old_key) return NewError("keyrotation: old signing private key required");
  auto old_pem = identity::EncodePubKeyPEM(fedcrypto::View(old_key->Public()));
  if (!old_pem.ok()) return Wrap(old_pem.error(), "encode old signing pub: ");
  auto fresh = fedcrypto::Ed25519Key::Generate();
  if (!fresh.ok()) return Wrap(fresh.error(), "generate new signing keypair: ");
  auto new_pem = identity::EncodePubKeyPEM(fedcrypto::View((*fresh)->Public()));
  if (!new_pem.ok()) return Wrap(new_pem.error(), "encode new signing pub: ");
  TransitionPayload p{tenant, "signing", *old_pem, *new_pem, Now()};
  std::shared_ptr<const fedcrypto::Ed25519Key> key = *fresh;
  // The encoder captures key by reference, which holds because Complete runs it before returning.
  auto r = Complete(ctx, o, *old_key, p, o.identity_key_path, [&] { return encodeSigningPEM(key.get()); },
                    "swap signing key file: ");
  if (!r.ok()) return r.error();
  return std::make_pair(std::move(*r), key);
}

// An X25519 key can only agree on secrets and not sign, so the signing key vouches for the change
// and itself stays the same.
nq::Result<std::pair<Result, std::shared_ptr<const fedcrypto::X25519Key>>> RotateEncryption(
    const Context& ctx, const std::string& tenant, std::shared_ptr<const fedcrypto::Ed25519Key> signing,
    std::shared_ptr<const fedcrypto::X25519Key> old_key, const Options& o) {
  if (!signing) return NewError("keyrotation: signing key required to attest encryption rotation");
  if (!old_key) return NewError("keyrotation: old encryption key required");
  const std::string old_hex = identity::EncodeX25519PubKeyHex(fedcrypto::View(old_key->Public()));
  auto fresh = fedcrypto::X25519Key::Generate();
  if (!fresh.ok()) return Wrap(fresh.error(), "generate encryption keypair: ");
  std::shared_ptr<const fedcrypto::X25519Key> key = *fresh;
  TransitionPayload p{tenant, "encryption", old_hex, identity::EncodeX25519PubKeyHex(fedcrypto::View(key->Public())),
                      Now()};
  auto r = Complete(ctx, o, *signing, p, o.encryption_key_path, [&] { return encodeEncryptionPEM(key.get()); },
                    "swap encryption key file: ");
  if (!r.ok()) return r.error();
  return std::make_pair(std::move(*r), key);
}

// The main fields travel twice, once on their own and once inside the signed canonical text, so
// both must come from the same payload.
std::string RotationRequestBody(const TransitionPayload& p, const std::string& canonical,
                                const std::string& signature_b64) {
  const std::string issued = signedtext::Timestamp(p.IssuedAt);
  return signedtext::Object({{"issued_at", issued},
                             {"key_type", p.KeyType},
                             {"new_public_key", p.NewPublicKey},
                             {"old_public_key", p.OldPublicKey},
                             {"tenant_id", p.TenantID},
                             {"transition_payload", canonical},
                             {"transition_signature", signature_b64}});
}

// Sends the signed statement in a request signed with the same key, which in a signing rotation is
// the old one. Without a broker address it succeeds at once, and the rotation stays local.
Error publishRotation(const Context& ctx, const std::string& canonical, const std::string& signature_b64,
                      const Options& o, const fedcrypto::Ed25519Key* signer, const TransitionPayload& p) {
  if (o.broker.empty()) return {};
  if (!o.http) return NewError("keyrotation: no HTTP client for the broker");
  federation::BrokerCall call;
  call.method = "POST";
  call.path = "/pki/rotate";
  call.body = RotationRequestBody(p, canonical, signature_b64);
  // The caller's key, borrowed for this one call (the empty owner frees nothing).
  const brokerauth::Auth auth{std::shared_ptr<const fedcrypto::Ed25519Key>(std::shared_ptr<void>(), signer),
                              o.instance_tenant_id};
  auto resp = federation::BrokerClient(o.broker, auth, *o.http, kRotateTimeout).Signed(ctx, std::move(call));
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) return Errorf("broker rotate status {}", resp->status);
  return {};
}

// Appends the UTC time to the second: Unix time 1700000000 gives ".revoked-20231114-221320".
// Fractions are dropped, so rotations at 20.1 and 20.8 seconds share a name and the second is
// refused. ReadArchivedSigningKeys looks for this form of name, so the two must change together.
std::string ArchivePath(const std::string& key_path, const Time& instant) {
  const std::time_t t = static_cast<std::time_t>(instant.Unix());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return key_path + ".revoked-" + buf;
}

nq::Result<StagedKeyFile> stagePrivateKeyFile(const std::string& key_path, const Time& instant,
                                              const KeyEncoder& encode) {
  if (key_path.empty()) return NewError("keyrotation: key path is empty");
  StagedKeyFile s{key_path, "", ArchivePath(key_path, instant)};
  struct stat st{};
  // lstat also sees a dangling symbolic link, a name that link() would refuse later. This is an
  // early check; the link() in swapPrivateKeyFile has the final say.
  if (::lstat(s.archive_path.c_str(), &st) == 0) return ErrRotatedTooRecently();
  auto pem = encode();
  if (!pem.ok()) return Wrap(pem.error(), "encode key PEM: ");
  Wiped text{std::move(*pem)};
  const std::string base = std::filesystem::path(key_path).filename().string();
  // The temporary file goes into the key's own directory because rename() cannot cross file
  // systems. A bare file name has an empty parent and stays in the working directory.
  std::filesystem::path dir = std::filesystem::path(key_path).parent_path();
  // Only a taken name leads to another try; a write error ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    s.temp_path = (dir / (base + ".new-" + RandomSuffix())).string();
    auto made = identity::WriteNewKeyFile(s.temp_path, text.text);
    if (!made.ok()) return Wrap(made.error(), "temp key file: ");
    if (*made) return s;
  }
  return NewError("temp key file: no free temporary name");
}

// Puts the staged key in place and returns the archive path, or an empty string on a first key.
// The old file gets its second name before the rename, so a stop between the two leaves the old
// key at both names and the new one in the staged file.
nq::Result<std::string> swapPrivateKeyFile(const StagedKeyFile& s) {
  std::string archived;
  struct stat st{};
  if (::stat(s.key_path.c_str(), &st) == 0) {
    // link() refuses an existing name, so an archive is never overwritten,
    // and the key path keeps the old key until the rename below.
    if (::link(s.key_path.c_str(), s.archive_path.c_str()) != 0) {
      if (errno == EEXIST) return ErrRotatedTooRecently();
      return Wrap(Errno("link " + s.archive_path), "archive old key: ");
    }
    archived = s.archive_path;
  } else if (errno != ENOENT) {
    return Wrap(Errno("stat " + s.key_path), "archive old key: ");
  }
  // rename() replaces the name in one step, so a reader of the key path finds either the old key
  // or the new one, never a partial file.
  if (::rename(s.temp_path.c_str(), s.key_path.c_str()) != 0) {
    return Wrap(Errno("rename " + s.temp_path), "rename temp key: ");
  }
  identity::SyncParentDir(s.key_path);
  return archived;
}

nq::Result<std::string> encodeSigningPEM(const fedcrypto::Ed25519Key* key) {
  if (!key) return NewError("not an ed25519 private key: <nil>");
  return identity::MarshalEd25519PrivatePEM(*key);
}

nq::Result<std::string> encodeEncryptionPEM(const fedcrypto::X25519Key* key) {
  if (!key) return NewError("not an X25519 private key: <nil>");
  return identity::MarshalX25519PrivatePEM(*key);
}

// An empty key means "leave this column alone", so a caller can update one key without knowing the
// other. A tenant id that does not parse, or two empty keys, is a quiet success.
Error UpdateTenantPublicKeys(const Context& ctx, const data::Client& db, const std::string& tenant,
                             const std::string& signing_public_key, const std::string& encryption_public_key) {
  auto id = Uuid::Parse(tenant);
  if (!id.ok() || (signing_public_key.empty() && encryption_public_key.empty())) return {};
  auto u = db.Tenant().UpdateOneID(*id);
  if (!signing_public_key.empty()) u.SetSigningPublicKey(signing_public_key);
  if (!encryption_public_key.empty()) u.SetEncryptionPublicKey(encryption_public_key);
  Error e = u.Exec(ctx);
  // A tenant without a row is no error: there is nothing to refresh.
  if (e && !data::IsNotFound(e)) return Wrap(e, "update tenant keys: ");
  return {};
}

}  // namespace nq::keyrotation
