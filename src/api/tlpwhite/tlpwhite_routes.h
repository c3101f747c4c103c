// The TLP:WHITE routes under /api/v1, for every signed-in user (the feed
// switch for organisation administrators): the feed status of the caller's
// tenant, a manual pass of the broker feed, the feed switch and a manual
// graph sync from the platform tenant.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::tlpwhite {

// `org_admin` guards the feed switch.
void RegisterRoutes(http::Router& api, const Services& s, http::Handler org_admin);

}  // namespace nq::tlpwhite
