// Pieces shared by the second-factor settings routes.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <memory>

namespace nq {
struct Services;
}
namespace nq::data {
class Client;
class User;
}  // namespace nq::data
namespace nq::http {
class Ctx;
class Router;
}  // namespace nq::http

namespace nq::accounts {

// The caller's user row, read afresh: 500 "failed to load user" when it
// cannot be read.
Result<std::shared_ptr<data::User>> LoadCaller(http::Ctx& c, const data::Client& db);

// Whether the user has at least one WebAuthn credential; a failed read counts
// as none.
bool HasWebAuthnCredential(const data::Client& db, const Context& ctx, const Uuid& user);

// /profile/mfa/webauthn/...: registration, listing and deletion of credentials.
void RegisterWebAuthnCredentialRoutes(http::Router& mfa_group, const Services& s);

}  // namespace nq::accounts
