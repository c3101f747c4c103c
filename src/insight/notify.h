// The bell of insight activity: one row per user who is to see an event and
// has opted in (`notify_insight_activity` set to JSON true in the user's
// preferences). Rows live in their own table, apart from the general in-app
// notifications. Writers never fail the change that raised the event.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class Client;
class InsightNotification;
class User;
}  // namespace nq::data

namespace nq::insightnotify {

struct NotificationEvent {
  Uuid tenant;
  Uuid insight;
  Uuid actor;  // nil: no actor
  std::string event_type;
  std::string message;
};

// Whether the user's preferences hold notify_insight_activity: true.
bool OptedIn(const data::User* user);

// One row for every opted-in user of the event's tenant but the actor; the
// number written. Failures are logged, never returned.
int FanoutToTenant(const Context& ctx, const data::Client& db, const NotificationEvent& ev);
// One row for the recipient when opted in and not the actor; a recipient
// that does not exist is no error.
Error NotifyOne(const Context& ctx, const data::Client& db, const NotificationEvent& ev, const Uuid& recipient);

// The recipient's unread rows, newest first, at most `limit` (0 or less: 50).
Result<std::vector<std::shared_ptr<data::InsightNotification>>> ListUnread(const Context& ctx,
                                                                            const data::Client& db, int limit,
                                                                            const Uuid& recipient);
// Marks the recipient's row read now; the rows changed (0 or 1).
Result<int64_t> MarkRead(const Context& ctx, const data::Client& db, const Uuid& recipient, const Uuid& id);
// Marks every unread row of the recipient read now.
Error MarkAllRead(const Context& ctx, const data::Client& db, const Uuid& recipient);

}  // namespace nq::insightnotify
