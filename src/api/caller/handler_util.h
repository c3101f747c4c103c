// Small pieces the account handlers share: the signed-in session user of a
// request, the JSON answer of every area, and the lenient reading of a number
// in a query.
#pragma once

#include "api/caller/request.h"
#include "core/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace nq::data {
class User;
}
namespace nq::http {
class Ctx;
}

namespace nq::accounts {

// The request's user when it signed in with a session: 401 "not
// authenticated" without a user, 403 for an API-key caller (its user record
// is a stand-in for the key, not a person acting on their own account).
Result<std::shared_ptr<const data::User>> SessionUser(const http::Ctx& c);

// The JSON answer every area shares (api/caller/request.h).
using api::SendJSON;

// The whole text as a decimal integer; anything else counts as 0.
int64_t IntOrZero(std::string_view s);

}  // namespace nq::accounts
