/*
 * Builds the skill store and the runtime bundle from the process services, then brings stored
 * provider keys under the current signing key. The store comes first because the bundle is
 * constructed on it, and both are handed to the caller together.
 */
#include "aiskills/startup.h"

#include "aiskills/catalog.h"
#include "core/context.h"
#include "core/linelog.h"
#include "core/serve_options.h"
#include "core/mutex.h"
#include "federation/instance.h"
#include "federation/keyfiles.h"

namespace nq::aiskills {

SkillRuntime StartSkillRuntime(const Services& s) {
  SkillRuntime out;
  if (!s.db || !s.scheduler) return out;
  out.store = std::make_unique<Adapter>(*s.db);
  SyncBuiltins(Context::Background(), *out.store);
  BundleDeps deps;
  deps.workers = s.scheduler;
  deps.outbound = s.outbound_policy;
  if (s.options) deps.nq_base_url = s.options->nq_service_url;
  out.bundle = Construct(*out.store, deps);
  if (s.options) out.bundle->nq_credential = s.options->nq_service_credential;
  // The closures below outlive this call, so they copy this pointer and not a reference to `s`.
  federation::InstanceIdentity* identity = s.identity;
  std::function<void()> await_rotation;
  // Takes the rotation lock and drops it at once: it returns when no rotation holds it.
  if (identity) await_rotation = [identity] { MutexLock wait(identity->KeyRotationLock()); };
  out.bundle->sealer = std::make_unique<KeySealer>(
      [identity]() -> std::shared_ptr<const fedcrypto::Ed25519Key> { return identity ? identity->SigningKey() : nullptr; },
      std::move(await_rotation));
  if (int n = SealPlainKeys(Context::Background(), *s.db, *out.bundle->sealer); n > 0)
    linelog::Info("[-] provider api_key sealing: sealed {} stored key(s)", n);
  // A rotation whose re-seal did not complete left keys sealed under the key
  // it archived.
  if (identity && identity->SigningKey()) {
    // Without a signing key there is nothing to re-seal under, so the archive is not read.
    const auto archived = identity::ReadArchivedSigningKeys(identity->identity_key_path);
    if (int n = ResealFromArchived(Context::Background(), *s.db, *out.bundle->sealer, archived); n > 0)
      linelog::Info("[-] provider api_key re-sealing: re-sealed {} key(s) under the signing key in force", n);
  }
  return out;
}

}  // namespace nq::aiskills
