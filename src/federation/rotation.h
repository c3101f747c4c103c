// Rotating the installation's signing or encryption key while the server
// runs. A rotation signs a transition statement with a key peers already
// know, tells the broker's key directory, records the change in the tenant's
// key history and swaps the key file; the route then replaces the key in
// memory, stores the new public key on the tenant and announces the change to
// every consortium the tenant is an active member of (consortium/key_rotation.h).
//
// The new private key is never only in memory: it is written to a temporary
// file beside the key file (O_EXCL, 0600, fsynced) before the broker hears of
// it, and removed only when the broker refuses. The swap never leaves the key
// path empty: the old file is hard-linked to its archive name, then the
// temporary file is renamed over the key path.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/time.h"
#include "core/uuid.h"
#include "federation/crypto.h"
#include "federation/statements.h"

#include <functional>
#include <memory>
#include <string>

namespace nq::data {
class Client;
}

namespace nq::keyrotation {

// What a rotation returns to its route.
struct Result {
  std::string KeyType;
  std::string NewPublicKey;  // stored form
  std::string OldPublicKey;  // stored form
  Time IssuedAt;             // UTC
  std::string ArchivedOldKey;  // empty when there was no old file
  TransitionEvent Transition;
};

// Called after the key file swap with the old and the new key of a signing
// rotation (for stores whose secrets are derived from the signing key); a
// failure is reported by the route and leaves the rotation done.
using SigningRotationHook =
    std::function<Error(const fedcrypto::Ed25519Key& old_key, const fedcrypto::Ed25519Key& new_key)>;

struct Options {
  const data::Client* db = nullptr;
  const net::HttpClient* http = nullptr;  // the broker call's client
  std::string broker;                     // empty: the rotation stays local
  std::string identity_key_path;
  std::string encryption_key_path;
  // The signer of the broker request (the installation's tenant id and its
  // current signing key).
  std::string instance_tenant_id;
  // Run by the route once a signing rotation is in force; none yet.
  SigningRotationHook signing_rotated;
};

// "a key of this type was rotated less than a second ago; try again" (conflict)
const Error& ErrRotatedTooRecently();

nq::Result<std::pair<Result, std::shared_ptr<const fedcrypto::Ed25519Key>>> RotateSigning(
    const Context& ctx, const std::string& tenant, std::shared_ptr<const fedcrypto::Ed25519Key> old_key,
    const Options& o);
nq::Result<std::pair<Result, std::shared_ptr<const fedcrypto::X25519Key>>> RotateEncryption(
    const Context& ctx, const std::string& tenant, std::shared_ptr<const fedcrypto::Ed25519Key> signing,
    std::shared_ptr<const fedcrypto::X25519Key> old_key, const Options& o);

// The rotation request's body: the members in byte order of their names.
std::string RotationRequestBody(const TransitionPayload& p, const std::string& canonical,
                                const std::string& signature_b64);
// POST <broker>/pki/rotate signed by `signer`; nothing without a broker.
Error publishRotation(const Context& ctx, const std::string& canonical, const std::string& signature_b64,
                      const Options& o, const fedcrypto::Ed25519Key* signer, const TransitionPayload& p);

// A new key file written beside the key path and not yet in place.
struct StagedKeyFile {
  std::string key_path;
  std::string temp_path;     // holds the new key, 0600, fsynced
  std::string archive_path;  // where the old file goes
};
using KeyEncoder = std::function<nq::Result<std::string>()>;
// "<key path>.revoked-YYYYMMDD-HHMMSS" of the instant in UTC.
std::string ArchivePath(const std::string& key_path, const Time& instant);
// Refuses (ErrRotatedTooRecently) when the archive name is taken, then writes
// the temporary file.
nq::Result<StagedKeyFile> stagePrivateKeyFile(const std::string& key_path, const Time& instant,
                                              const KeyEncoder& encode);
// Links the old file to its archive name (when there is one) and renames the
// temporary file over the key path; the archived path (empty without an old
// file).
nq::Result<std::string> swapPrivateKeyFile(const StagedKeyFile& staged);

nq::Result<std::string> encodeSigningPEM(const fedcrypto::Ed25519Key* key);
nq::Result<std::string> encodeEncryptionPEM(const fedcrypto::X25519Key* key);

// Sets the columns whose value is not empty; no row (an id that does not
// parse) is no failure.
Error UpdateTenantPublicKeys(const Context& ctx, const data::Client& db, const std::string& tenant,
                             const std::string& signing_public_key, const std::string& encryption_public_key);

}  // namespace nq::keyrotation
