// The organisation: invitations into it, and the organisation with its user
// groups.
#include "api/module/module.h"
#include "api/org/invitations.h"
#include "api/org/org_routes.h"
#include "core/services.h"
#include "midware/auth.h"

namespace nq::modules {

// Puts the sending of invitations in the scoped zone; sign-up and the invitation preview are
// registered by a separate function, RegisterSignUpRoutes, which is not called here.
Module Invitations() {
  return {
      .name = "invitations",
      .folders = {},
      .depends = {"accounts"},
      .routes = {{Zone::kScoped, true, [](http::Router& api, const Services& s) { accounts::RegisterInviteRoute(api, s); }}},
  };
}

// Registers two route groups with different guards: the organisation's routes get the cluster
// administrator check, the user groups' routes the organisation administrator check. Swapping them
// would change who may manage what.
Module Org() {
  return {
      .name = "org",
      .folders = {},
      .depends = {"accounts"},
      .routes = {{Zone::kScoped, true,
                  [](http::Router& api, const Services& s) {
                    accounts::RegisterOrgRoutes(api, s, midware::EnforceClusterAdmin());
                    accounts::RegisterUserGroupRoutes(api, s, midware::EnforceOrgAdmin());
                  }}},
  };
}

}  // namespace nq::modules
