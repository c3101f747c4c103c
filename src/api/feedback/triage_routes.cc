/*
 * Lets the platform administrator list, read, close and escalate feedback reports. The handlers
 * parse the request, call the report functions on the database and shape the rows as JSON; Item
 * builds the short list form and Get the full one. FileIssue goes furthest: it loads the platform
 * configuration and the report, posts an issue to Forgejo and then marks the report reviewed. None
 * of the handlers checks the caller's role, so the routes must be mounted on a group that already
 * does.
 */
#include "api/caller/request.h"
#include "api/feedback/routes.h"
#include "core/reqbody.h"
#include "core/services.h"
#include "data/errors.h"
#include "data/gen/feedback.h"
#include "data/gen/platform_config.h"
#include "data/gen/user.h"
#include "federation/crypto.h"
#include "feedback/reports.h"
#include "feedback/triage.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"

namespace nq::feedback {
namespace {

using OJson = nlohmann::ordered_json;

struct StatusInput {
  std::string status;
};
NQ_BODY(StatusInput, NQ_FIELD(status))

struct FileIssueInput {
  std::string title;
};
NQ_BODY(FileIssueInput, NQ_FIELD(title))

Result<Uuid> ReportID(const http::Ctx& c) { return api::PathUuid(c, "id", "invalid feedback id"); }

// A report that is not there is 404; a failed read is the server's failure,
// not proof that the report is missing.
Error NotFoundOr(const Error& e) {
  if (data::IsNotFound(e)) return http::Fail(404, "feedback not found");
  return http::ServerFail("failed to load feedback", e);
}

OJson UserSummary(const data::User& u) {
  return OJson{{"id", u.ID.String()},
               {"email", u.Email},
               {"username", u.Username},
               {"first_name", u.FirstName},
               {"last_name", u.LastName}};
}

// The list form of a report. The screenshot and the error log can be large, so they appear only as
// flags here; Get returns their content.
OJson Item(const data::Feedback& f) {
  OJson j{{"id", f.ID.String()},
          {"feedback_type", f.FeedbackType},
          {"message", f.Message},
          {"status", f.Status},
          {"has_screenshot", !f.Screenshot.empty()},
          {"has_error_log", HasErrorLog(f)},
          {"user_agent", f.UserAgent},
          {"console_logs", f.ConsoleLogs},
          {"created_at", f.CreatedAt.RFC3339()}};
  // The user edge is set only when the query loaded it and the report has a user, so "user" may be
  // absent from the answer.
  if (f.Edges.User) j["user"] = UserSummary(*f.Edges.User);
  // Origin fields are filled in for reports that came from elsewhere. Empty ones are left out
  // here, whereas Get always sends them, if need be as empty strings.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"source_tenant_id", &f.SourceTenantID},
                                   {"source_public_url", &f.SourcePublicURL},
                                   {"external_source", &f.ExternalSource},
                                   {"external_id", &f.ExternalID},
                                   {"external_url", &f.ExternalURL}}) {
    if (!value->empty()) j[key] = *value;
  }
  return j;
}

Error List(http::Ctx& c, const Services& s) {
  const Page page = PageOf(c.Query("page"), c.Query("page_size"));
  const ListFilter filter{c.Query("type"), c.Query("status")};
  const Context& ctx = c.RequestContext();
  // The count and the page use the same filter, so "total" is the number of matching reports and
  // not the length of "items". With 45 matches and a page size of 20, total is 45 and the last
  // page holds 5.
  auto total = CountReports(ctx, *s.db, filter);
  if (!total.ok()) return http::ServerFail("failed to count feedback", total.error());
  auto rows = ListReports(ctx, *s.db, filter, page);
  if (!rows.ok()) return http::ServerFail("failed to list feedback", rows.error());
  OJson items = OJson::array();
  for (const auto& f : *rows) items.push_back(Item(*f));
  return api::SendJSON(c, 200,
                       OJson{{"total", *total}, {"page", page.page}, {"page_size", page.size}, {"items", std::move(items)}});
}

Error Get(http::Ctx& c, const Services& s) {
  auto id = ReportID(c);
  if (!id.ok()) return id.error();
  auto f = ReportWithUser(c.RequestContext(), *s.db, *id);
  if (!f.ok()) return NotFoundOr(f.error());
  const data::Feedback& r = **f;
  OJson j{{"id", r.ID.String()},
          {"feedback_type", r.FeedbackType},
          {"message", r.Message},
          {"status", r.Status},
          {"user_agent", r.UserAgent},
          {"console_logs", r.ConsoleLogs},
          {"error_log", r.ErrorLog},
          {"created_at", r.CreatedAt.RFC3339()},
          {"source_tenant_id", r.SourceTenantID},
          {"source_public_url", r.SourcePublicURL},
          {"external_source", r.ExternalSource},
          {"external_id", r.ExternalID},
          {"external_url", r.ExternalURL}};
  if (!r.Screenshot.empty()) {
    // A view over the stored bytes, not a copy; it is valid only while the loaded report is alive.
    const std::string_view bytes(reinterpret_cast<const char*>(r.Screenshot.data()), r.Screenshot.size());
    j["screenshot"] = "data:image/png;base64," + fedcrypto::Base64(bytes);
  }
  if (r.Edges.User) j["user"] = UserSummary(*r.Edges.User);
  return api::SendJSON(c, 200, j);
}

Error UpdateStatus(http::Ctx& c, const Services& s) {
  auto id = ReportID(c);
  if (!id.ok()) return id.error();
  StatusInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Checked before the write, so an unknown status gets 400 and leaves the row as it was.
  if (!IsStatus(in.status)) return http::Fail(400, "status must be open, reviewed, or closed");
  if (Error e = SetReportStatus(c.RequestContext(), *s.db, *id, in.status)) {
    return http::ServerFail("failed to update status", e);
  }
  return api::SendJSON(c, 200, OJson{{"id", id->String()}, {"status", in.status}});
}

// The order matters: everything that can refuse the request runs before PostIssue, because a filed
// issue is not taken back if a later step fails.
Error FileIssue(http::Ctx& c, const Services& s) {
  auto id = ReportID(c);
  if (!id.ok()) return id.error();
  const Context& ctx = c.RequestContext();
  if (!s.platform_config) return http::ServerFail("failed to load platform config", NewError("no platform configuration"));
  auto cfg = s.platform_config(ctx);
  if (!cfg.ok()) return http::ServerFail("failed to load platform config", cfg.error());
  const ForgejoSettings forgejo{(*cfg)->ForgejoBaseURL, (*cfg)->ForgejoToken, (*cfg)->ForgejoRepo};
  // An incomplete configuration is 422 and not a server failure: the administrator can mend it by
  // setting the three values named in the message.
  if (!forgejo.Complete()) {
    return http::Fail(422,
                      "Forgejo integration not configured \u2014 set forgejo_base_url, forgejo_token, forgejo_repo in "
                      "platform config");
  }
  auto report = ReportWithUser(ctx, *s.db, *id);
  if (!report.ok()) return NotFoundOr(report.error());
  FileIssueInput in;
  // The body is optional. Without a title in.title stays empty, and IssueTitle is given the report
  // as well to work from.
  if (Error e = reqbody::ParseOptional(c, in)) return http::Fail(400, e.Message(), e);
  const data::Feedback& f = **report;
  auto answer = PostIssue(ctx, *s.http, forgejo, IssueTitle(f, in.title), IssueBody(f));
  if (!answer.ok()) {
    // Invalid input means the request could not even be built, so the fault is on this side and
    // not the gateway's. Other errors come from the exchange with Forgejo and become 502.
    if (answer.error().Kind() == ErrorKind::kInvalidInput) {
      return http::ServerFail("failed to build forgejo request", answer.error());
    }
    return http::Fail(502, "forgejo request failed: " + answer.error().Message(), answer.error());
  }
  // Redirects count as failures too: 302 is refused just like 404 or 500. The remote body goes
  // back as "detail", and the report keeps its status.
  if (answer->status >= 300) {
    return http::Fail(502, "forgejo returned " + std::to_string(answer->status)).With("detail", answer->body);
  }
  const FiledIssue issue = ReadFiledIssue(answer->body);
  // The issue already exists at this point. An error answer would invite a retry and so a second
  // issue, hence 201 with a warning when only the status update failed.
  if (Error e = SetReportStatus(ctx, *s.db, *id, "reviewed")) {
    return api::SendJSON(c, 201,
                         OJson{{"issue_url", issue.html_url},
                               {"issue_number", issue.number},
                               {"warning", "issue filed but failed to mark feedback reviewed"}});
  }
  return api::SendJSON(c, 201,
                       OJson{{"issue_url", issue.html_url},
                             {"issue_number", issue.number},
                             {"issue_title", issue.title},
                             {"status", "reviewed"}});
}

}  // namespace

// The patterns end in a slash, and ":id" is the name ReportID reads; renaming it in one place
// breaks the other.
void RegisterTriageRoutes(http::Router& admin, const Services& s) {
  admin.Get("/feedback/", http::Bind(List, s));
  admin.Get("/feedback/:id/", http::Bind(Get, s));
  admin.Patch("/feedback/:id/status/", http::Bind(UpdateStatus, s));
  admin.Post("/feedback/:id/file-issue/", http::Bind(FileIssue, s));
}

}  // namespace nq::feedback
