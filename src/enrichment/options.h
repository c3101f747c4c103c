// The enrichment service's options as start-up settles them.
#pragma once

#include "core/address_guard.h"
#include "core/serve_options.h"
#include "enrichment/service.h"

namespace nq::enrichment {

// The operator's address policy, with private ranges admitted when the
// deployment is local or the environment dev (a plug-in's LAN); under
// --test, the service addresses and the spacing factor of the test hooks.
ServiceOptions OptionsFor(const ServeOptions& o, const net::AddressPolicy& policy);

}  // namespace nq::enrichment
