// `nqdb broker bootstrap`: re-publishes this installation's public keys in the
// broker's key directory while the server is not running. It neither stores
// the keys on the tenant nor seeds the key history; the next start does both.
#include "cmd/bootstrap.h"
#include "cmd/commands.h"
#include "cmd/serve_flags.h"
#include "cmd/startup.h"
#include "cmd/storage.h"
#include "core/http_client.h"
#include "federation/instance.h"
#include "federation/keyfiles.h"
#include "federation/registration.h"
#include "federation/startup.h"

#include <iostream>

namespace nq::cmd {

Error RunBrokerBootstrap(cli::Command& cmd) {
  ServeOptions o = ParseServeOptions(cmd);
  if (!o.Given(&ServeOptions::broker_url)) {
    o.broker_url = DeriveBrokerURL(o.deployment, o.environment, o.public_url, BrokerAddressesOf(o));
  }
  if (o.broker_url.empty()) {
    return NewError("broker bootstrap needs a broker address: pass --broker-url (an empty value switches federation off)");
  }
  auto opened = OpenDBOnly(o);
  if (!opened.ok()) return Wrap(opened.error(), "opening database: ");
  const data::Client& db = *opened;
  struct Closer {
    const data::Client& db;
    ~Closer() { (void)db.Close(); }
  } closer{db};

  federation::InstanceIdentity id;
  federation::BrokerState state;
  id.broker_url = o.broker_url;
  id.identity_key_path = o.identity_key_path;
  id.encryption_key_path = o.encryption_key_path;
  state.SetBrokerURL(o.broker_url);
  auto signing = identity::EnsureKeypair(o.identity_key_path);
  if (!signing.ok()) return Wrap(signing.error(), "loading signing keypair: ");
  id.SetSigningKey(*signing);
  auto encryption = identity::EnsureEncryptionKeypair(o.encryption_key_path);
  if (!encryption.ok()) return Wrap(encryption.error(), "loading encryption keypair: ");
  id.SetEncryptionKey(*encryption);

  // No default administrator address and no user name here: without
  // --admin-email the tenant is --platform-tenant, else --tenant-name, else "local".
  const Context ctx = Context::Background();
  auto tenant = identity::ResolvePrimaryTenant(ctx, db, o.admin_email, FreshTenantName(o, "admin"));
  if (!tenant.ok()) return Wrap(Wrap(tenant.error(), "primary tenant not found in DB: "), "resolving primary tenant: ");
  id.SetTenant((*tenant)->ID);

  net::HttpClient http;
  if (Error e = identity::Bootstrap(ctx, http, id, state, o.broker_url)) return Wrap(e, "broker bootstrap failed: ");
  std::cout << "  Broker bootstrap complete.\n  Broker:    " << o.broker_url << "\n  Tenant:    " << id.InstanceTenantID()
            << "\n";
  std::cout.flush();
  return Error();
}

}  // namespace nq::cmd
