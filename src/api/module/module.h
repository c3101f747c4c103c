// The declaration of a feature module. Each feature declares one, in
// `api/<feature>/module.cc`, and the composition root's module list
// (routes/module_list.cc) names it on one line; `serve` builds the modules in
// their dependency order and mounts their routes zone by zone in the list's
// order (docs/ARCHITECTURE.md, "Feature modules").
//
// `folders` and `depends` are also read by the layer lint
// (tests/lint/check_layers.py): a service folder a module owns may include
// the service folders of the modules it depends on, and no other (beside
// core/ and data/). Write them as one line each, string literals only.
#pragma once

#include "data/migrate/migrate.h"
#include "http/app.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nq {
struct Services;
}

namespace nq::modules {

// The zones of the route tree, in the order they are mounted. A zone is the
// guard that covers its routes (routes/api_routes.cc): the root takes callers
// that prove themselves by a signature or need no sign-in; under /api/v1 the
// public routes, the public routes behind the sign-in and contact limiters,
// the authenticated ones, the API-key
// administration group (/auth, mounted at its module's place among the
// authenticated routes), the scoped ones (API keys need graph:read or
// graph:write), then the organisation administrators' and the platform
// administrators' groups under /admin.
enum class Zone { kRoot, kPublic, kSignIn, kAuthenticated, kAPIKeyAdmin, kScoped, kOrgAdmin, kPlatformAdmin };

// Routes of one zone, mounted on the zone's router (the App itself for the
// root, the /api/v1 group, or the administrators' /auth and /admin groups). A
// guard of their own that some of them need (an organisation administrator)
// they put in front themselves. `needs_db`: left out when the run has no
// database (a bare app in a test).
struct Routes {
  Zone zone = Zone::kAuthenticated;
  bool needs_db = true;
  std::function<void(http::Router&, const Services&)> mount{};
};

struct Module {
  std::string name{};
  // The service folders under src/ whose code is this module's.
  std::vector<std::string> folders{};
  // The modules this one needs built first, and whose service folders its
  // own may include.
  std::vector<std::string> depends{};
  std::vector<Routes> routes{};
  // Kept state its tables need beside the entities (triggers, counts), given
  // to the migration.
  std::function<const data::migrate::Options&()> kept_state{};
  // The `ServeOptions` flags it owns (their long names), for the listing of
  // who reads what.
  std::vector<std::string> flags{};
  // Builds what the module holds for the life of the process and puts what it
  // hands to others into its slot of `s`; runs after its dependencies' builds.
  // The returned object owns what was built.
  std::function<std::shared_ptr<void>(Services& s)> build{};
  // Adds its scheduler tasks; runs with the background workers, in build order.
  std::function<void(const Services& s)> start{};
  // Runs at shutdown before the scheduler stops, in reverse build order.
  std::function<void(const Services& s)> stop{};
};

}  // namespace nq::modules
