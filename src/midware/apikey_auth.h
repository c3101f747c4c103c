// The two API-key checks of the authentication guard. Each either answers 401
// itself ({"error": ...}) or puts the key's caller into the request locals and
// passes the request on: `user` (a bare, never stored user holding only the key
// creator's id and the key's tenant, so no role check passes for it),
// `api_key_id` and `api_key_scopes`.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "http/app.h"

#include <string_view>

namespace nq::midware {

// A bearer token issued for an API key. The key's row is not consulted: the
// token carries its scopes and lasts until its own expiry.
Error VerifyBearerToken(http::Ctx& c, std::string_view token);

// "Basic " credentials: base64 of key id, ":" and secret. The key row is
// checked on every request; the bcrypt comparison only when the secret has not
// matched within the last few seconds (apikey::ValidateKey). Refused
// credentials count against the client address (ratelimit.h).
Error VerifyBasicAPIKey(http::Ctx& c, std::string_view value);

}  // namespace nq::midware
