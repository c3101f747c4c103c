// Handlers of the refresh and sign-out routes (registered in session_routes.h).
#pragma once

#include "core/error.h"

namespace nq::data {
class Client;
}
namespace nq::http {
class Ctx;
}

namespace nq::accounts {

Error RefreshSession(http::Ctx& c, const data::Client& db);
Error SignOut(http::Ctx& c, const data::Client& db);

}  // namespace nq::accounts
