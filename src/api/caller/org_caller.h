// What the /org handlers share: the caller with its loaded tenant, and JSON
// answers that keep their members in the order written.
#pragma once

#include "api/caller/handler_util.h"
#include "http/app.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

namespace nq::data {
class User;
}

namespace nq::accounts {

// The request's user when it has a loaded tenant, else null.
const data::User* CallerWithTenant(const http::Ctx& c);
// The tenant id of a caller from CallerWithTenant.
Uuid TenantOf(const data::User& u);

// The base of links the caller passes on: the front-end URL, none in a local
// deployment without an explicit public URL, and then the request's own
// scheme and host.
std::string LinkBase(const http::Ctx& c);

}  // namespace nq::accounts
