// The installation's identity: what it gives the others (its keys for
// signing, the relay through the broker) and the routes of the identity and
// its broker registration.
#include "api/identity/identity_routes.h"
#include "api/module/module.h"
#include "core/services.h"
#include "federation/adapters.h"
#include "federation/instance.h"
#include "midware/auth.h"

namespace nq::modules {
namespace {

struct IdentityState {
  federation::IdentityKeys keys;
  federation::BrokerRelay relay;
  IdentityState(const federation::InstanceIdentity& id, const net::HttpClient& http) : keys(id), relay(id, http) {}
};

}  // namespace

Module Identity() {
  return {
      .name = "identity",
      .folders = {"federation"},
      .depends = {},
      .routes = {{Zone::kScoped, false,
                  [](http::Router& api, const Services& s) { identity::RegisterRoutes(api, s, midware::EnforceOrgAdmin()); }}},
      .flags = {"broker-url", "identity-key-path", "encryption-key-path"},
      .build = [](Services& s) -> std::shared_ptr<void> {
        if (!s.identity || !s.http) return nullptr;
        // The consortium code signs with the identity's key and relays through
        // the broker as the identity's tenant (a test's seed key, when given,
        // stays).
        auto state = std::make_shared<IdentityState>(*s.identity, *s.http);
        if (s.installation_keys == &federation::NoKeys()) s.installation_keys = &state->keys;
        s.relay = &state->relay;
        return state;
      },
  };
}

}  // namespace nq::modules
