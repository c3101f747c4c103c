#include "accounts/auth_database.h"
#include "accounts/request_locals.h"
#include "accounts/tokenutil.h"
#include "core/logger.h"
#include "data/client.h"
#include "data/gen/role_assignment.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "midware/auth.h"

namespace nq::midware {
namespace {

constexpr const char* kSensitive = "<sensitive>";

Error Refuse(http::Ctx& c, std::string_view warning, const Error& err, std::string_view answer) {
  logger::L().Warn(warning, {logger::Err(err)});
  return c.JSONError(401, answer);
}

}  // namespace

Error VerifySession(http::Ctx& c, std::string_view session_id) {
  // Sessions are stored by the digest of their id, never the id itself.
  const std::string stored = accounts::tokenutil::Hash(session_id);
  const Time now = Time::Now();
  if (CachedUser u = CacheGet(stored)) {
    if (!u->Enabled) {
      CacheDelete(stored);
      return c.JSONError(401, "account disabled");
    }
    if (!u->SessionExpire.IsZero() && u->SessionExpire < now) {
      CacheDelete(stored);
      return c.JSONError(401, "session expired");
    }
    c.Locals(accounts::kUserLocal, std::move(u));
    return c.Next();
  }

  auto db = accounts::AuthDatabase();
  if (!db) return Refuse(c, "invalid session token", NewError("no database for sessions"), "invalid session token");
  const Context bg = Context::Background();
  auto found = db->User()
                   .Query()
                   .Where({data::user::SessionID.EQ(stored), data::user::SessionExpire.GTE(now),
                           data::user::Enabled.EQ(true)})
                   .With(data::user::Tenant)
                   .Only(bg);
  if (!found.ok()) return Refuse(c, "invalid session token", found.error(), "invalid session token");
  std::shared_ptr<data::User> u = *found;
  auto ras = db->RoleAssignment()
                 .Query()
                 .Where(data::roleassignment::User.HasWith({data::user::ID.EQ(u->ID)}))
                 .All(bg);
  if (!ras.ok()) return Refuse(c, "failed to load role assignments", ras.error(), "could not load role assignments");
  u->Edges.RoleAssignments = *ras;
  u->Edges.loadedTypes[1] = true;
  u->Password = kSensitive;
  u->SessionID = kSensitive;
  CachedUser cached = std::move(u);
  CacheSet(stored, cached);
  c.Locals(accounts::kUserLocal, std::move(cached));
  return c.Next();
}

}  // namespace nq::midware
