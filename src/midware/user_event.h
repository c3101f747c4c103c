// A security event about a known user: the request's fields, the type, the
// severity and outcome, and the user as actor (e-mail and id).
#pragma once

#include "accounts/securityevent/securityevent.h"

#include <string>

namespace nq::data {
class User;
}

namespace nq::accounts {

securityevent::Input UserEvent(const http::Ctx& c, std::string type, std::string severity, std::string outcome,
                               const data::User& u);

}  // namespace nq::accounts
