// The route tree of the server, built once at start-up. The order in which
// guards and groups are registered is the security design: a guard mounted
// with Use(prefix) covers only what is registered after it under that prefix.
// Read api_routes.cc top to bottom to see which zone a route lies in:
//   root (webhooks, error tunnel) → public /api/v1 (limiters on sign-in paths)
//   → authenticated → API-key administration → scoped → platform administration.
#pragma once

#include "api/module/module.h"
#include "http/app.h"

#include <functional>
#include <string>

namespace nq {
struct Services;
}

namespace nq::routes {

// The values of this run that the tree needs beside the services.
struct APIRoutesOptions {
  std::string broker_url;
  // Payment keys from the platform configuration record (empty when not set).
  std::string stripe_secret_key;
  std::string stripe_webhook_secret;
  std::string stripe_publishable_key;
  std::string marketplace_url;
  std::string deployment;
  std::string environment;
  // --test: the end-to-end helper routes may be mounted (each also needs its
  // NQDB_E2E_* environment variable set to "1").
  bool test_mode = false;
};

// Mounts the routes of the modules of `list` zone by zone, each zone's in the
// list's order, with the guards between the zones; routes that need the
// database are left out without `s.db`.
void SetAPIRoutes(http::App& app, const Services& s, const APIRoutesOptions& opts,
                  const std::vector<modules::Module>& list);

}  // namespace nq::routes
