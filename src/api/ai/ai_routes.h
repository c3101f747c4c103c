// The AI access routes: skill runs (dispatch, list, statistics, detail, live
// events, cancel, confirm), the tenant's provider settings and skill catalog,
// and the ATT&CK classification of text.
#pragma once

#include "aiskills/bundle.h"
#include "core/mutex.h"
#include "core/services.h"
#include "core/uuid.h"
#include "http/app.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace nq::data {
class User;
}

namespace nq::ai {

// The caller as skill tools see it: an API key's scopes as they are, else a
// user with "graph:read", "graph:write" when the user may write the tenant's
// graph by a right or as graph administrator, and "admin" for a platform
// administrator.
aiskills::ToolPrincipal CallerPrincipal(const http::Ctx& c, const data::User& u, const Uuid& tenant);

// Open run event streams per tenant, bounded.
class StreamSlots {
 public:
  static constexpr int kPerTenant = 20;
  bool Take(const Uuid& tenant) EXCLUDES(mu_);
  void Give(const Uuid& tenant) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<Uuid, int> open_ GUARDED_BY(mu_);
};

// POST /ttp/classify and /ttp/apply.
void RegisterClassifyRoutes(http::Router& api, const Services& s);
// The seven run routes; `slots` bounds the event streams, `org_admin` guards
// the list and the statistics.
void RegisterRunRoutes(http::Router& api, const Services& s, StreamSlots* slots, http::Handler org_admin);
// Provider settings, notify-admins and the skill catalog, on the
// organisation administrators' /tenant group.
void RegisterTenantRoutes(http::Router& tenant, const Services& s);

}  // namespace nq::ai
