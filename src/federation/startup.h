// The identity step of the serve start-up: load or create the key files, store
// the public keys on the primary tenant, seed its key history and register
// with the broker in the background. Every failure is logged and ends the step;
// the server goes on without (part of) the identity.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "federation/instance.h"

#include <memory>
#include <string>

namespace nq::data {
class Client;
class Tenant;
class User;
}  // namespace nq::data
namespace nq::net {
class HttpClient;
}
namespace nq::scheduler {
class Scheduler;
}

namespace nq::identity {

struct StartupInputs {
  const data::Client* db = nullptr;
  federation::InstanceIdentity* identity = nullptr;
  federation::BrokerState* broker_state = nullptr;
  const net::HttpClient* http = nullptr;
  scheduler::Scheduler* scheduler = nullptr;  // runs the registration task
  std::string admin_email;                    // the resolved first administrator
  std::string fresh_tenant_name;              // the tenant start-up makes for it
};

void SetIdentity(const StartupInputs& in);

// The tenant of the user with `admin_email`, else the tenant named
// `fresh_tenant_name` (a missing one is the data layer's not-found error).
Result<std::shared_ptr<data::Tenant>> ResolvePrimaryTenant(const Context& ctx, const data::Client& db,
                                                           const std::string& admin_email,
                                                           const std::string& fresh_tenant_name);

// Whether `user` may act on the installation's key material: its tenant is the
// primary tenant (never while the identity is incomplete).
bool OwnsInstanceKeyMaterial(const data::User* user, const federation::InstanceIdentity& id);

inline constexpr const char* kNotKeyOwnerText =
    "this instance's key material belongs to another tenant; rotating it here would invalidate that tenant's "
    "published identity. Key files are instance-scoped on this deployment \xE2\x80\x94 run a separate instance for "
    "this tenant, or perform the rotation as the tenant that owns it.";

}  // namespace nq::identity
