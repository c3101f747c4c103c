#include "midware/user_event.h"

#include "data/gen/user.h"

namespace nq::accounts {

securityevent::Input UserEvent(const http::Ctx& c, std::string type, std::string severity, std::string outcome,
                               const data::User& u) {
  securityevent::Input in = securityevent::InputFromCtx(c);
  in.EventType = std::move(type);
  in.Severity = std::move(severity);
  in.Outcome = std::move(outcome);
  in.ActorEmail = u.Email;
  in.ActorID = u.ID;
  return in;
}

}  // namespace nq::accounts
