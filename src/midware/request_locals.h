// Request locals set by authentication and read by guards and handlers.
//   user            the authenticated user: for a session, the user with its tenant
//                   and role assignments loaded; for an API-key caller, a bare record
//                   holding only the key creator's id and the key's tenant.
//   api_key_id      the key id, for API-key callers only.
//   api_key_scopes  the key's scopes, for API-key callers only (absent for a session).
#pragma once

#include "core/context.h"

#include <memory>
#include <string>
#include <vector>

namespace nq::data {
class User;
}

namespace nq::accounts {

inline const ContextKey<std::shared_ptr<const data::User>> kUserLocal{"user"};
inline const ContextKey<std::string> kAPIKeyIDLocal{"api_key_id"};
inline const ContextKey<std::vector<std::string>> kAPIKeyScopesLocal{"api_key_scopes"};

}  // namespace nq::accounts
