// Security events from a request: the request's fields (InputFromCtx), and an
// event about a known user with the type, severity and outcome and the user as
// actor (e-mail and id). The HTTP side of accounts/securityevent.
#pragma once

#include "accounts/security_events/securityevent.h"

#include <string>

namespace nq::data {
class User;
}
namespace nq::http {
class Ctx;
}

namespace nq::accounts {

namespace securityevent {
// An Input with the client address, User-Agent, path, method and request id of
// the request; everything else empty.
Input InputFromCtx(const http::Ctx& c);
}  // namespace securityevent

securityevent::Input UserEvent(const http::Ctx& c, std::string type, std::string severity, std::string outcome,
                               const data::User& u);

}  // namespace nq::accounts
