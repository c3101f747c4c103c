// The ledger route group under /api/v1 (behind authentication and the API-key
// scope guard): the review list of the tenant's tamper-evident records, one
// proof check, and the export of a consortium's ledger. Every route runs the
// organisation-administrator guard it is given.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::ledger {

void RegisterRoutes(http::Router& api, const Services& s, http::Handler org_admin);

}  // namespace nq::ledger
