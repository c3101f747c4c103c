// The platform administrator's routes over the community schema table:
// list, create, read, update, delete, publish, unpublish and seeding the
// built-in templates, under /graph/schemas/ of the administration group.
#pragma once

#include "core/services.h"
#include "http/app.h"

#include <string>

namespace nq::community {

void RegisterAdminRoutes(http::Router& admin, const Services& s);

// The catalog id of a schema name: the built-in template's id for its exact
// name, else the name's ASCII letters (lower case) and digits; may be empty.
std::string CatalogIDForName(const std::string& name);

}  // namespace nq::community
