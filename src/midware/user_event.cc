/*
 * Fills security events from a request and passes them to the recorder found through its context;
 * without a recorder the event is dropped and the request goes on.
 */
#include "midware/user_event.h"

#include "core/logger.h"
#include "data/gen/user.h"
#include "http/app.h"

namespace nq::accounts {

// Header, path and method are copied into strings, so the event does not depend on the request's
// buffers. The request id stays unset when the request has none.
securityevent::Input securityevent::InputFromCtx(const http::Ctx& c) {
  Input in;
  in.ActorIP = c.IP();
  in.UserAgent = std::string(c.Get("User-Agent"));
  in.RequestPath = std::string(c.Path());
  in.RequestMethod = std::string(c.Method());
  if (const std::string* id = c.Locals(logger::kRequestIDKey)) in.RequestID = *id;
  return in;
}

securityevent::Recorder* securityevent::RecorderOf(const http::Ctx& c) { return RecorderOf(c.RequestContext()); }

void securityevent::Record(const http::Ctx& c, Input in) {
  if (Recorder* r = RecorderOf(c)) r->Record(std::move(in));
}

void securityevent::RecordRefusal(const http::Ctx& c, Input in, const std::string& key) {
  if (Recorder* r = RecorderOf(c)) r->RecordRefusal(std::move(in), key);
}

// Tenant and details are left for the caller to add.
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
