/*
 * Takes in a signed-in user's feedback, lists that user's earlier reports and shows recent process
 * errors to the feedback dialog. Every handler starts with SignedIn and goes no further without a
 * user. Submit checks the input, saves the row and, in the local deployment, also queues a copy
 * for forwarding; the save comes first because the copy carries the saved row's id and creation
 * time.
 */
#include "accounts/org/roles.h"
#include "api/caller/request.h"
#include "api/feedback/routes.h"
#include "core/errorlog.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/strings.h"
#include "data/gen/feedback.h"
#include "data/gen/user.h"
#include "feedback/forward.h"
#include "feedback/reports.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/request_locals.h"

#include <algorithm>

namespace nq::feedback {
namespace {

using OJson = nlohmann::ordered_json;

struct SubmitInput {
  std::string feedback_type, message, screenshot, user_agent, console_logs, error_log;
};
NQ_BODY(SubmitInput, NQ_FIELD(feedback_type) NQ_FIELD(message) NQ_FIELD(screenshot) NQ_FIELD(user_agent)
                         NQ_FIELD(console_logs) NQ_FIELD(error_log))

Result<const data::User*> SignedIn(const http::Ctx& c) {
  const auto* u = c.Locals(accounts::kUserLocal);
  if (!u || !*u) return Error(http::Fail(401, "not authenticated"));
  return u->get();
}

// Copies only what the forward needs out of the services, so the work that outlives the request
// gets its own Forwarder. Without settings, public_url stays as it is by default.
Forwarder ForwarderOf(const Services& s) {
  Forwarder f;
  f.identity = s.identity;
  f.http = s.http;
  f.scheduler = s.scheduler;
  if (s.settings) f.public_url = s.settings->host.PublicURL();
  return f;
}

Error Submit(http::Ctx& c, const Services& s) {
  auto user = SignedIn(c);
  // Returning here, before ReceiveBody, keeps an anonymous caller from making the server take in a
  // large body.
  if (!user.ok()) return user.error();
  // The screenshot may take the body past the ordinary limit; it is read
  // only for a signed-in caller.
  if (Error e = c.ReceiveBody()) return e;
  SubmitInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (!IsFeedbackType(in.feedback_type)) return http::Fail(400, "feedback_type must be bug, feature, or general");
  NewReport r;
  r.user_id = (*user)->ID;
  r.feedback_type = in.feedback_type;
  r.message = std::string(strings::Trim(in.message));
  // Tested after trimming, so a message of blanks alone is refused and "  hi " is stored as "hi".
  if (r.message.empty()) return http::Fail(400, "message is required");
  r.user_agent = in.user_agent;
  r.console_logs = in.console_logs;
  r.error_log = in.error_log;
  if (!in.screenshot.empty()) {
    auto shot = DecodeScreenshotText(in.screenshot);
    if (!shot.ok()) return http::Fail(400, "invalid screenshot encoding", shot.error());
    r.screenshot = std::move(*shot);
  }
  auto saved = SaveReport(c.RequestContext(), *s.db, r);
  if (!saved.ok()) return http::ServerFail("failed to save feedback", saved.error());
  // From here on the report is stored. ForwardAsync's outcome is not looked at, so the caller gets
  // 201 for the saved row whatever becomes of the copy.
  if (s.settings && s.settings->deployment == "local") {
    Envelope e;
    e.local_id = (*saved)->ID;
    e.submitted_at = (*saved)->CreatedAt;
    e.feedback_type = r.feedback_type;
    e.message = r.message;
    e.user_agent = in.user_agent;
    e.console_logs = in.console_logs;
    e.error_log = in.error_log;
    // The envelope carries the screenshot as the text the client sent, while the row got the
    // decoded bytes. Moving it is possible because nothing below reads in.screenshot again.
    e.screenshot = std::move(in.screenshot);
    e.submitter_username = (*user)->Username;
    e.submitter_email = (*user)->Email;
    ForwardAsync(ForwarderOf(s), std::move(e));
  }
  return api::SendJSON(c, 201, OJson{{"id", (*saved)->ID.String()}, {"message", "feedback received, thank you"}});
}

Error Mine(http::Ctx& c, const Services& s) {
  auto user = SignedIn(c);
  if (!user.ok()) return user.error();
  auto rows = OwnReports(c.RequestContext(), *s.db, (*user)->ID);
  if (!rows.ok()) return http::ServerFail("failed to load submissions", rows.error());
  OJson list = OJson::array();
  for (const auto& f : *rows) {
    list.push_back(OJson{{"id", f->ID.String()},
                         {"feedback_type", f->FeedbackType},
                         {"message", f->Message},
                         {"status", f->Status},
                         {"has_screenshot", !f->Screenshot.empty()},
                         {"created_at", f->CreatedAt.RFC3339()}});
  }
  return api::SendJSON(c, 200, list);
}

// True for an administrator role or for a request whose API key scopes contain exactly "admin".
// With no scopes on the request the pointer is null and the role alone decides.
bool PlatformAdmin(const http::Ctx& c, const data::User& u) {
  if (accounts::IsAdmin(u.Edges.RoleAssignments)) return true;
  const auto* scopes = c.Locals(accounts::kAPIKeyScopesLocal);
  return scopes && std::find(scopes->begin(), scopes->end(), "admin") != scopes->end();
}

Error RecentErrors(http::Ctx& c, const Services& s) {
  auto user = SignedIn(c);
  if (!user.ok()) return user.error();
  // The ring holds every tenant's errors (their request addresses and texts):
  // only the platform administrator reads it. Outside the local deployment
  // anyone else is refused; in it, the feedback dialog of any other user gets
  // an empty window, since no entry is known to come from the user's tenant.
  const bool admin = PlatformAdmin(c, **user);
  // Missing settings count as not local, so the stricter rule applies when the deployment is
  // unknown.
  if ((!s.settings || s.settings->deployment != "local") && !admin) {
    return http::Fail(403, "unauthorized");
  }
  const int window = ErrorWindow(c.Query("seconds", "60"));
  // The window is in seconds and the offset in nanoseconds: 60 becomes -60,000,000,000. That does
  // not fit 32 bits, so the value is widened before the multiplication.
  const Time since = Time::Now().Add(-int64_t{window} * 1'000'000'000);
  OJson entries = OJson::array();
  if (admin) {
    for (const auto& e : errorlog::Process()->ring()->Since(since)) {
      OJson j{{"timestamp", e.time.RFC3339()}, {"level", e.level}, {"message", e.message}};
      if (!e.caller.empty()) j["caller"] = e.caller;
      entries.push_back(std::move(j));
    }
  }
  return api::SendJSON(c, 200, OJson{{"window_seconds", window}, {"entries", std::move(entries)}});
}

}  // namespace

void RegisterOwnRoutes(http::Router& api, const Services& s) {
  // The larger limit is set on the application rather than on the group, so the path has to be
  // spelled out with the group's prefix and must stay equal to the POST route below.
  api.app().AcceptLargeBody("POST", api.prefix() + "/feedback/", kSubmitBodyLimit);
  api.Post("/feedback/", http::Bind(Submit, s));
  api.Get("/feedback/mine", http::Bind(Mine, s));
  api.Get("/feedback/recent-errors/", http::Bind(RecentErrors, s));
}

}  // namespace nq::feedback
