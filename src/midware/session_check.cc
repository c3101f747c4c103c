#include "accounts/org/grants.h"
#include "accounts/signin/auth_database.h"
#include "midware/request_locals.h"
#include "accounts/signin/tokenutil.h"
#include "core/logger.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"
#include "midware/auth.h"

namespace nq::midware {
namespace {

constexpr const char* kSensitive = "<sensitive>";

Error Refuse(std::string_view warning, const Error& err, std::string answer) {
  logger::L().Warn(warning, {logger::Err(err)});
  return http::Fail(401, std::move(answer), err);
}

// A session the guard could not look up is the server's failure, not the caller's.
constexpr const char* kLookupFailed = "failed to validate session token";

// The user of a session with its tenant and role assignments, its secrets
// masked, as the cache keeps it. A missing user is the not-found error; any
// other failure is the answer to give.
Result<CachedUser> LoadSessionUser(const data::Client& db, const Context& bg, data::user::Pred which) {
  auto found = db.User().Query().Where(std::move(which)).With(data::user::Tenant).Only(bg);
  if (!found.ok()) {
    if (data::IsNotFound(found.error())) return found.error();
    return Error(http::ServerFail(kLookupFailed, found.error()));
  }
  std::shared_ptr<data::User> u = *found;
  auto ras = accounts::LoadGrants(bg, db, u->ID);
  if (!ras.ok()) return Error(http::ServerFail("could not load role assignments", ras.error()));
  u->Edges.RoleAssignments = *ras;
  u->Edges.loadedTypes[1] = true;
  u->Password = kSensitive;
  u->SessionID = kSensitive;
  return CachedUser(std::move(u));
}

}  // namespace

Error VerifySession(http::Ctx& c, std::string_view session_id) {
  // Sessions are stored by the digest of their id, never the id itself.
  const std::string stored = accounts::tokenutil::Hash(session_id);
  const Time now = Time::Now();
  const uint64_t generation = CacheGeneration();
  CacheHit hit = CacheGet(stored);
  if (hit.usr && hit.stale) {
    // The user or its tenant changed since the entry was stored: read it again.
    auto db = accounts::AuthDatabase();
    if (!db) return http::Fail(500, kLookupFailed, NewError("no database for sessions"));
    auto fresh = LoadSessionUser(*db, Context::Background(), data::user::ID.EQ(hit.usr->ID));
    if (!fresh.ok()) {
      if (!data::IsNotFound(fresh.error())) return fresh.error();
      CacheDelete(stored);
      return Refuse("invalid session token", fresh.error(), "invalid session token");
    }
    CacheRefresh(stored, *fresh, generation);
    hit.usr = std::move(*fresh);
  }
  if (CachedUser u = std::move(hit.usr)) {
    if (!u->Enabled) {
      CacheDelete(stored);
      return http::Fail(401, "account disabled");
    }
    if (!u->SessionExpire.IsZero() && u->SessionExpire < now) {
      CacheDelete(stored);
      return http::Fail(401, "session expired");
    }
    c.Locals(accounts::kUserLocal, std::move(u));
    return c.Next();
  }

  auto db = accounts::AuthDatabase();
  if (!db) return http::Fail(500, kLookupFailed, NewError("no database for sessions"));
  auto found = LoadSessionUser(*db, Context::Background(),
                               data::user::And({data::user::SessionID.EQ(stored), data::user::SessionExpire.GTE(now),
                                                data::user::Enabled.EQ(true)}));
  if (!found.ok()) {
    if (!data::IsNotFound(found.error())) return found.error();
    return Refuse("invalid session token", found.error(), "invalid session token");
  }
  CacheSet(stored, *found, generation);
  c.Locals(accounts::kUserLocal, std::move(*found));
  return c.Next();
}

}  // namespace nq::midware
