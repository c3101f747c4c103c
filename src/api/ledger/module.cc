// The ledger review, its proof checks and the consortium ledger export (the
// ledgers themselves are opened by a start-up step before the modules).
#include "api/ledger/ledger_routes.h"
#include "api/module/module.h"
#include "core/services.h"
#include "midware/auth.h"

namespace nq::modules {

Module Ledger() {
  return {
      .name = "ledger",
      .folders = {"ledger", "ledgerreview"},
      .depends = {"consortium", "identity"},
      .routes = {{Zone::kScoped, false,
                  [](http::Router& api, const Services& s) { ledger::RegisterRoutes(api, s, midware::EnforceOrgAdmin()); }}},
  };
}

}  // namespace nq::modules
