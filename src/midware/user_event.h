// Security events from a request: the request's fields (InputFromCtx), an
// event about a known user with the type, severity and outcome and the user as
// actor (e-mail and id), and the recorder the request carries (Record). The
// HTTP side of accounts/securityevent.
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
// The recorder of the request's context; null when it carries none.
Recorder* RecorderOf(const http::Ctx& c);
// Records through RecorderOf(c); nothing without a recorder.
void Record(const http::Ctx& c, Input in);
void RecordRefusal(const http::Ctx& c, Input in, const std::string& key);
}  // namespace securityevent

securityevent::Input UserEvent(const http::Ctx& c, std::string type, std::string severity, std::string outcome,
                               const data::User& u);

}  // namespace nq::accounts
