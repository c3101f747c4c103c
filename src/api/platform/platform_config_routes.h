// The platform administrator's routes over the platform configuration record.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::platform {

// GET and PUT /config/ on the platform administrator's group (the group's
// guards admit platform administrators only; the handlers check no role). A
// saved rate limit goes to the running limiters through `s.limits`; the
// answer's "blob_store" comes from `s.describe_blob_store`.
void RegisterPlatformConfigRoutes(http::Router& admin, const Services& s);

}  // namespace nq::platform
