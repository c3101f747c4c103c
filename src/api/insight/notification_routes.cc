// The insight bell: a user's unread insight notifications, dismissing one and
// marking all read. Every query is by recipient alone.
#include "api/caller/request.h"
#include "api/graph/handlers.h"
#include "api/insight/routes.h"

#include "core/services.h"
#include "data/gen/insight_notification.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/bind.h"
#include "http/errors.h"
#include "insight/notify.h"

namespace nq::insight::rest {

namespace {

using OJson = nlohmann::ordered_json;

// Serves the insight bell: lists a user's unread notifications, marks them all read, or dismisses
// one. The handlers require a tenant context like the other insight routes, yet pass only the
// user's id to the service, so the tenant does not narrow the result. Both changes answer 204
// through NoContent. This constant is the limit handed to the unread query.
constexpr int kListLimit = 50;

Error NoContent(http::Ctx& c) {
  c.Status(204);
  return c.Send("");
}

Error ListNotifications(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto rows = insightnotify::ListUnread(c.RequestContext(), *s.db, kListLimit, who->user->ID);
  if (!rows.ok()) return http::ServerFail("failed to list notifications", rows.error());
  OJson list = OJson::array();
  for (const auto& n : *rows) list.push_back(n->ToJSON());
  // Taken before the list is moved into the answer, since a moved-from JSON value is null and
  // would count 0. It is the length of the list sent, so once the limit cuts the list it is not
  // the total of unread notifications.
  const auto count = list.size();
  c.Status(200);
  c.Set("Content-Type", "application/json");
  return c.Send(OJson{{"notifications", std::move(list)}, {"count", count}}.dump());
}

Error MarkAllNotificationsRead(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  if (Error e = insightnotify::MarkAllRead(c.RequestContext(), *s.db, who->user->ID)) {
    return http::ServerFail("failed to mark read", e);
  }
  return NoContent(c);
}

Error DismissNotification(http::Ctx& c, const Services& s) {
  auto who = api::CallerAndTenant(c);
  if (!who) return api::NoTenantContext();
  auto id = Uuid::Parse(c.Param("id"));
  if (!id.ok()) return http::Fail(400, "invalid notification id");
  auto n = insightnotify::MarkRead(c.RequestContext(), *s.db, who->user->ID, *id);
  if (!n.ok()) return http::ServerFail("failed to dismiss", n.error());
  // MarkRead reports how many rows it changed. Zero means the id matched nothing to mark for this
  // user, and another user's notification looks the same as an unknown id.
  if (*n == 0) return http::Fail(404, "notification not found");
  return NoContent(c);
}

}  // namespace

void RegisterNotificationRoutes(http::Router& api, const Services& s) {
  using http::Bind;
  api.Get("/notifications/insights/", Bind(ListNotifications, s));
  api.Post("/notifications/insights/mark-all-read/", Bind(MarkAllNotificationsRead, s));
  api.Delete("/notifications/insights/:id/", Bind(DismissNotification, s));
}

}  // namespace nq::insight::rest
