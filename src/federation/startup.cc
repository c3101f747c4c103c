/*
 * Puts the installation's keys in force at start-up, in this order: signing key, encryption key,
 * primary tenant, stored public keys, key history, broker registration. SetIdentity returns at the
 * first step whose failure leaves the later ones without their input, and what it has set in the
 * shared InstanceIdentity until then stays. The broker call runs as a scheduler task, which
 * reports its outcome through BrokerState.
 */
#include "federation/startup.h"

#include "core/linelog.h"
#include "core/scheduler.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "federation/keyfiles.h"
#include "federation/registration.h"
#include "federation/tenantkeys.h"

namespace nq::identity {
namespace {

// One registration attempt beside the rest of the start-up, within 30 s.
void StartRegistration(const StartupInputs& in, const std::string& tenant, const std::string& pem,
                       const std::string& hex) {
  const std::string broker = in.identity->broker_url;
  // The task may run after SetIdentity has returned, so it copies the strings and pointers and
  // keeps no reference to the inputs; the HTTP client, identity and broker state must outlive it.
  // BrokerAuth is called inside the task and so reflects the identity at that time.
  auto run = [http = in.http, id = in.identity, state = in.broker_state, broker, tenant, pem, hex](const Context& ctx) {
    Error e = RegisterWithBroker(ctx, *http, id->BrokerAuth(), broker, tenant, pem, hex);
    state->RecordBrokerRegistration(e);
    if (e) {
      linelog::Warn("[!] identity: broker registration failed ({}) -- continuing without PKI registration", e.Message());
    } else {
      linelog::Info("[-] identity: registered with broker at {} (tenant {})", broker, tenant);
    }
  };
  scheduler::Worker w{.name = "broker-registration", .first = std::chrono::seconds(0), .once = true,
                      .deadline = std::chrono::seconds(30)};
  in.scheduler->Add(std::move(w), std::move(run));
}

}  // namespace

Result<std::shared_ptr<data::Tenant>> ResolvePrimaryTenant(const Context& ctx, const data::Client& db,
                                                           const std::string& admin_email,
                                                           const std::string& fresh_tenant_name) {
  if (!admin_email.empty()) {
    auto user = db.User().Query().Where(data::user::Email.EQ(admin_email)).With(data::user::Tenant).Only(ctx);
    if (user.ok() && (*user)->Edges.Tenant) return std::const_pointer_cast<data::Tenant>((*user)->Edges.Tenant);
  }
  // Reached without an administrator address, and also when the user query fails or the user has
  // no tenant loaded.
  return db.Tenant().Query().Where(data::tenant::Name(fresh_tenant_name)).Only(ctx);
}

// The user must come with its tenant edge loaded, or the answer is false. The test for an empty
// instance id makes an installation without a tenant belong to nobody.
bool OwnsInstanceKeyMaterial(const data::User* user, const federation::InstanceIdentity& id) {
  if (!user || !user->Edges.Tenant) return false;
  const std::string instance = id.InstanceTenantID();
  return !instance.empty() && user->Edges.Tenant->ID.String() == instance;
}

void SetIdentity(const StartupInputs& in) {
  federation::InstanceIdentity& id = *in.identity;
  auto signing = EnsureKeypair(id.identity_key_path);
  if (!signing.ok()) {
    linelog::Warn("[!] identity: Ed25519 keypair unavailable ({}) -- consortium identity disabled",
                  signing.error().Message());
    return;
  }
  auto pem = EncodePubKeyPEM(fedcrypto::View((*signing)->Public()));
  if (!pem.ok()) {
    linelog::Warn("[!] identity: could not encode Ed25519 public key: {}", pem.error().Message());
    return;
  }
  // Set only after the PEM encoding worked, and before the encryption key is loaded: if that load
  // fails, the signing key is still in force.
  id.SetSigningKey(*signing);
  auto encryption = EnsureEncryptionKeypair(id.encryption_key_path);
  if (!encryption.ok()) {
    linelog::Warn("[!] identity: X25519 keypair unavailable ({}) -- consortium encryption disabled",
                  encryption.error().Message());
    return;
  }
  const std::string hex = EncodeX25519PubKeyHex(fedcrypto::View((*encryption)->Public()));
  id.SetEncryptionKey(*encryption);

  const Context ctx = Context::Background();
  auto tenant = ResolvePrimaryTenant(ctx, *in.db, in.admin_email, in.fresh_tenant_name);
  if (!tenant.ok()) {
    // A missing tenant is expected before it has been created, so it is no warning; a later start
    // that finds it stores the keys.
    if (data::IsNotFound(tenant.error())) {
      linelog::Info("[-] identity: primary tenant not yet seeded -- skipping signing-key registration on this boot");
    } else {
      linelog::Warn("[!] identity: could not query primary tenant: {}", tenant.error().Message());
    }
    return;
  }
  // Both columns go in one update and come from the key files, so each start that gets here
  // overwrites what the tenant had. The signing key is stored as PEM, the encryption key as hex.
  Error saved = in.db->Tenant().UpdateOneID((*tenant)->ID).SetSigningPublicKey(*pem).SetEncryptionPublicKey(hex).Exec(ctx);
  if (saved) {
    linelog::Warn("[!] identity: could not persist public keys to tenant: {}", saved.Message());
    return;
  }
  // The tenant is set only once its public keys are stored; the history rows and the registration
  // below take their id from it.
  id.SetTenant((*tenant)->ID);
  const std::string tenant_id = id.InstanceTenantID();
  // A failed history row does not end the step: the other row and the registration are still
  // tried.
  if (Error e = tenantkeys::BootstrapRow(ctx, *in.db, tenant_id, "signing", *pem, (*tenant)->CreatedAt)) {
    linelog::Warn("[!] identity: bootstrap signing key history: {}", e.Message());
  }
  if (Error e = tenantkeys::BootstrapRow(ctx, *in.db, tenant_id, "encryption", hex, (*tenant)->CreatedAt)) {
    linelog::Warn("[!] identity: bootstrap encryption key history: {}", e.Message());
  }
  linelog::Info("[-] identity: keys ready (tenant {})", tenant_id);
  if (id.broker_url.empty()) {
    linelog::Info("[-] identity: broker URL not configured -- skipping PKI registration");
    return;
  }
  StartRegistration(in, tenant_id, *pem, hex);
}

}  // namespace nq::identity
