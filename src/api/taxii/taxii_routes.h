// The TAXII 2.1 server under /api/v1/taxii2/: discovery, the one API root
// "nq", its collections, their objects (read and add) and manifest, and the
// status of an add. Every answer is in the TAXII media type, refusals as
// TAXII error objects. Beside them, for the organisation page, the tenant's
// recent add statuses.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::taxii {

void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::taxii
