// The platform administrator's routes over the community schema table:
// list, create, read, update, delete, publish, unpublish and seeding the
// built-in templates, under /graph/schemas/ of the administration group.
#pragma once

#include "core/services.h"
#include "http/app.h"

namespace nq::community {

void RegisterAdminRoutes(http::Router& admin, const Services& s);

}  // namespace nq::community
