// The identity route group under /api/v1 (behind authentication and the
// API-key scope guard): the installation's public identity and key history,
// the sealed backup, both key rotations, emergency revocation requests, the
// broker status and the manual re-registration.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::identity {

// `org_admin` guards the routes that act on the installation's key material.
void RegisterRoutes(http::Router& api, const Services& s, http::Handler org_admin);

}  // namespace nq::identity
