// The federation steps of the serve start-up: the broker state and the
// installation's identity.
#include "cmd/serve_steps.h"
#include "core/linelog.h"
#include "federation/instance.h"
#include "federation/startup.h"

namespace nq::cmd {

void SetBrokerState(federation::BrokerState& state, const std::string& broker_url) {
  state.SetBrokerURL(broker_url);
  if (broker_url.empty()) {
    linelog::Info("[-] federation: no broker address configured (--broker-url) -- federation is off");
  }
}

void SetIdentity(const Services& s, const std::string& fresh_tenant_name) {
  identity::StartupInputs in;
  in.db = s.db;
  in.identity = s.identity;
  in.broker_state = s.broker_state;
  in.http = s.http;
  in.scheduler = s.scheduler;
  in.admin_email = s.options->admin_email;
  in.fresh_tenant_name = fresh_tenant_name;
  identity::SetIdentity(in);
}

}  // namespace nq::cmd
