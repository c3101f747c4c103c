// The password-reset routes: the public /forgot-password and /reset-password
// routes that mail, check and consume the token of accounts/signin/passwordreset.h.
#pragma once

#include "accounts/signin/passwordreset.h"
#include "core/context.h"
#include "core/error.h"
#include "http/app.h"

#include <string>

namespace nq {
struct Services;
}

namespace nq::accounts::passwordreset {

// POST /forgot-password/, GET /reset-password/:token/, PUT /reset-password/.
void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::accounts::passwordreset
