/*
 * Stores and reads per-user notification rows about insight activity. Both writers pass over the
 * actor, test the user's stored preference and then share one insert helper; the tenant-wide
 * writer logs failures and carries on, while the single-recipient writer returns them. Reading and
 * marking filter on the recipient's id in text form, the same form the insert stores, so the two
 * must stay alike.
 */
#include "insight/notify.h"

#include "core/kvlog.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/insight_notification.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <nlohmann/json.hpp>

namespace nq::insightnotify {
namespace {

namespace inn = data::insightnotification;

constexpr int kDefaultLimit = 50;

Error WriteOne(const Context& ctx, const data::Client& db, const NotificationEvent& ev, const Uuid& recipient) {
  auto c = db.InsightNotification()
               .Create()
               .SetTenantRef(ev.tenant.String())
               .SetRecipientUserRef(recipient.String())
               .SetInsightRef(ev.insight.String())
               .SetEventType(ev.event_type);
  // A nil actor and an empty message leave their columns unset instead of storing a nil id or
  // empty text.
  if (!ev.actor.IsNil()) c.SetActorUserRef(ev.actor.String());
  if (!ev.message.empty()) c.SetMessage(ev.message);
  return c.Exec(ctx);
}

}  // namespace

bool OptedIn(const data::User* user) {
  if (!user || user->Preferences.empty()) return false;
  // The third argument turns exceptions off: malformed JSON gives a discarded value, which is not
  // an object and so counts as not opted in. Only the boolean true passes; the string "true" or
  // the number 1 does not.
  auto prefs = nlohmann::json::parse(user->Preferences, nullptr, false);
  if (!prefs.is_object()) return false;
  auto it = prefs.find("notify_insight_activity");
  return it != prefs.end() && it->is_boolean() && it->get<bool>();
}

int FanoutToTenant(const Context& ctx, const data::Client& db, const NotificationEvent& ev) {
  if (ev.tenant.IsNil() || ev.insight.IsNil() || ev.event_type.empty()) return 0;
  auto users = db.User().Query().Where(data::user::Tenant.HasWith({data::tenant::ID(ev.tenant)})).All(ctx);
  if (!users.ok()) {
    kvlog::Warn("insightnotify: list recipients failed",
                {{"tenant_id", ev.tenant.String()}, {"err", users.error().Message()}});
    return 0;
  }
  int written = 0;
  for (const auto& u : *users) {
    if (u->ID == ev.actor || !OptedIn(u.get())) continue;
    // One failed insert does not stop the rest. With three eligible users and one failure, two
    // rows are written and 2 is returned.
    if (Error e = WriteOne(ctx, db, ev, u->ID)) {
      kvlog::Warn("insightnotify: write row failed", {{"recipient", u->ID.String()}, {"err", e.Message()}});
      continue;
    }
    ++written;
  }
  return written;
}

Error NotifyOne(const Context& ctx, const data::Client& db, const NotificationEvent& ev, const Uuid& recipient) {
  if (recipient.IsNil() || recipient == ev.actor) return Error();
  auto u = db.User().Get(ctx, recipient);
  if (!u.ok()) {
    // The user may have been deleted since the event was raised, so a missing one ends quietly;
    // other load errors go back to the caller.
    if (data::IsNotFound(u.error())) return Error();
    return Wrap(u.error(), "load recipient: ");
  }
  if (!OptedIn(u->get())) return Error();
  return WriteOne(ctx, db, ev, recipient);
}

Result<std::vector<std::shared_ptr<data::InsightNotification>>> ListUnread(const Context& ctx,
                                                                            const data::Client& db, int limit,
                                                                            const Uuid& recipient) {
  if (limit <= 0) limit = kDefaultLimit;
  return db.InsightNotification()
      .Query()
      .Where({inn::RecipientUserRef.EQ(recipient.String()), inn::ReadAt.IsNil()})
      .Order(inn::CreatedAt.Desc())
      .Limit(limit)
      .All(ctx);
}

// The recipient is part of the match, so an id belonging to another user changes nothing and gives
// 0.
Result<int64_t> MarkRead(const Context& ctx, const data::Client& db, const Uuid& recipient, const Uuid& id) {
  return db.InsightNotification()
      .Update()
      .Where({inn::ID(id), inn::RecipientUserRef.EQ(recipient.String())})
      .SetReadAt(Time::Now().UTC())
      .Save(ctx);
}

// The filter on unread rows keeps the read times of rows marked earlier.
Error MarkAllRead(const Context& ctx, const data::Client& db, const Uuid& recipient) {
  return db.InsightNotification()
      .Update()
      .Where({inn::RecipientUserRef.EQ(recipient.String()), inn::ReadAt.IsNil()})
      .SetReadAt(Time::Now().UTC())
      .Exec(ctx);
}

}  // namespace nq::insightnotify
