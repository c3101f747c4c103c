// The tenant's event stream.
#include "api/events/events.h"
#include "api/module/module.h"
#include "core/services.h"

namespace nq::modules {

// The route needs the authenticated zone because StreamEvents picks the subscription by the
// signed-in user's tenant.
Module Events() {
  return {
      .name = "events",
      .folders = {},
      .depends = {},
      .routes = {{Zone::kAuthenticated, false, [](http::Router& api, const Services& s) { events::RegisterEvents(api, s); }}},
  };
}

}  // namespace nq::modules
