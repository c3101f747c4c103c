// Consortium watch lists (posted by a member, listed by every member, closed
// by their creator) and the matches recorded for the caller's tenant, which
// it reads and dismisses as notifications.
#include "api/consortium/handlers.h"
#include "api/consortium/routes.h"
#include "consortium/membership.h"
#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/bolo.h"
#include "data/gen/bolo_match.h"
#include "data/gen/tenant.h"
#include "http/bind.h"
#include "http/errors.h"
#include "midware/auth.h"
#include "watchlist/expr.h"

namespace nq::consortium {
namespace {

namespace bl = data::bolo;
namespace bm = data::bolomatch;

// The undismissed matches listed at once: the oldest first.
constexpr int kNotificationLimit = 50;

// Only title and query are mandatory and they share one message, so the answer is the same
// whichever is missing. A missing tlp gets its default in CreateBolo.
struct CreateBoloInput {
  std::string title, query, tlp;
};
NQ_BODY(CreateBoloInput,
        NQ_FIELD(title, Required("title and query are required"))
        NQ_FIELD(query, Required("title and query are required"))
        NQ_FIELD(tlp))

// The caller, the consortium of the path and the caller's active membership
// of it; the answer that ends the request otherwise.
Result<CallerIn> MemberIn(http::Ctx& c, const Services& s, bool with_bolo_id, Uuid* bolo_id) {
  // The membership question needs both the caller's tenant and the consortium of the path, so this
  // step comes first.
  auto in = CallerAndConsortium(c);
  if (!in.ok()) return in.error();
  // The list id is read before the database is asked, so a malformed one ends the request without
  // a query. The pointer is written only when with_bolo_id is true, which is why callers passing
  // false may hand in nullptr.
  if (with_bolo_id) {
    auto id = PathUuid(c, "bolo_id", "invalid bolo id");
    if (!id.ok()) return id.error();
    *bolo_id = *id;
  }
  auto member = CheckMembership(c.RequestContext(), *s.db, in->consortium, in->who.tenant->ID);
  // Two different outcomes: ok() tells whether the check could be made at all (500 if not), and
  // the value tells whether the tenant is a member (403 if not). Reading the value first would
  // dereference a failed result.
  if (!member.ok()) return Error(http::ServerFail("failed to verify membership", member.error()));
  if (!*member) return Error(http::Fail(403, "you are not a member of this consortium"));
  return in;
}

// Membership is settled before the body is read, so an outsider gets 403 whatever was sent.
Error CreateBolo(http::Ctx& c, const Services& s) {
  auto in = MemberIn(c, s, false, nullptr);
  if (!in.ok()) return in.error();
  CreateBoloInput body;
  // An empty title or query is refused as sent, without trimming.
  if (Error e = reqbody::Parse(c, body)) return http::BadRequest(e);
  // The expression is validated before anything is stored. A body that parses but holds a bad
  // expression gets 422 with the validator's message, apart from the 400 of a malformed body.
  if (Error e = watchlist::ValidateExpr(body.query)) {
    return http::Fail(422, "invalid query expression: " + e.Message());
  }
  if (body.tlp.empty()) body.tlp = "green";
  // The consortium and the creator come from the verified caller and path, not from the body.
  // CloseBolo later compares both columns to decide who may close the list.
  auto row = s.db->Bolo()
                 .Create()
                 .SetTitle(body.title)
                 .SetQuery(body.query)
                 .SetTLP(body.tlp)
                 .SetStatus("active")
                 .SetConsortiumID(in->consortium)
                 .SetCreatorTenantID(in->who.tenant->ID)
                 .Save(c.RequestContext());
  if (!row.ok()) return http::ServerFail("failed to create bolo", row.error());
  return SendJSON(c, 201, (*row)->ToJson());
}

Error ListBolos(http::Ctx& c, const Services& s) {
  auto in = MemberIn(c, s, false, nullptr);
  if (!in.ok()) return in.error();
  // Status is not part of the filter, so closed lists are returned with the active ones. The
  // second order by ID keeps the sequence stable for rows created at the same instant.
  auto rows = s.db->Bolo()
                  .Query()
                  .Where({bl::ConsortiumID.EQ(in->consortium)})
                  .Order(bl::CreatedAt.Asc())
                  .Order(bl::ID.Asc())
                  .All(c.RequestContext());
  if (!rows.ok()) return http::ServerFail("failed to list bolos", rows.error());
  // Starting from an explicit array makes an empty result go out as [] instead of null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& b : *rows) out.push_back(b->ToJson());
  return SendJSON(c, 200, out);
}

Error CloseBolo(http::Ctx& c, const Services& s) {
  Uuid id;
  // MemberIn fills id from the path; it may be used only after the check on the next line has
  // passed.
  auto in = MemberIn(c, s, true, &id);
  if (!in.ok()) return in.error();
  const Context& ctx = c.RequestContext();
  auto bolo = s.db->Bolo().Get(ctx, id);
  // A database that fails is no missing list.
  if (!bolo.ok() && !data::IsNotFound(bolo.error())) return http::ServerFail("failed to close bolo", bolo.error());
  // The failed result is tested first, so the row is never dereferenced when nothing was found. A
  // list of another consortium gets the same 404 as an unknown id, so a member of one consortium
  // does not learn what exists in another.
  if (!bolo.ok() || (*bolo)->ConsortiumID != in->consortium) return http::Fail(404, "bolo not found");
  // Membership is not enough here: the caller's tenant must be the one CreateBolo stored as
  // creator. Any user of that tenant passes, since tenants are compared and not users.
  if ((*bolo)->CreatorTenantID != in->who.tenant->ID) return http::Fail(403, "only the BOLO creator can close it");
  // Closing changes the status and stamps the time in UTC; the row stays, and ListBolos keeps
  // returning it.
  auto closed = (*bolo)->Update().SetStatus("closed").SetClosedAt(Time::Now().UTC()).Save(ctx);
  if (!closed.ok()) return http::ServerFail("failed to close bolo", closed.error());
  return SendJSON(c, 200, (*closed)->ToJson());
}

// Notifications belong to the tenant as a whole and not to one consortium, so there is no
// consortium in the path and no membership check.
Error ListNotifications(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  // Dismissed rows drop out of the filter, which is how a client gets past the limit. With 70
  // undismissed matches the first call returns the 50 oldest; once those are dismissed, the next
  // call returns the other 20.
  auto rows = s.db->BoloMatch()
                  .Query()
                  .Where({bm::MatchedByTenantID.EQ(who->tenant->ID), bm::Notified.EQ(false)})
                  .With(bm::Bolo)
                  .Order(bm::MatchedAt.Asc())
                  .Order(bm::ID.Asc())
                  .Limit(kNotificationLimit)
                  .All(c.RequestContext());
  if (!rows.ok()) return http::ServerFail("failed to load notifications", rows.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : *rows) out.push_back(m->ToJson());
  return SendJSON(c, 200, out);
}

Error DismissNotification(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathUuid(c, "id", "invalid notification id");
  if (!id.ok()) return id.error();
  // The tenant is part of the update's own filter, so no separate read is needed to check who owns
  // the match. An id of another tenant selects no row, and the count of 0 below turns it into the
  // same 404 as an unknown id.
  auto n = s.db->BoloMatch()
               .Update()
               .Where({bm::ID(*id), bm::MatchedByTenantID.EQ(who->tenant->ID)})
               .SetNotified(true)
               .Save(c.RequestContext());
  if (!n.ok()) return http::ServerFail("failed to dismiss", n.error());
  if (*n == 0) return http::Fail(404, "notification not found");
  return NoContent(c);
}

// Having nothing to dismiss is no error: the number of changed rows is not looked at, and the
// answer is 204 either way. The update is not bound by kNotificationLimit, so it also covers
// matches the list has not shown yet.
Error DismissAllNotifications(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  Error err = s.db->BoloMatch()
                  .Update()
                  .Where({bm::MatchedByTenantID.EQ(who->tenant->ID), bm::Notified.EQ(false)})
                  .SetNotified(true)
                  .Exec(c.RequestContext());
  if (err) return http::ServerFail("failed to dismiss notifications", err);
  return NoContent(c);
}

}  // namespace

void SetBoloRoutes(http::Router& api, const Services& s) {
  using http::Bind;
  // A lambda and not a shared value, so each route below gets a scope check of its own.
  const auto scope = [] { return midware::EnforceScopeForMethod("graph:read", "graph:write"); };
  api.Post("/consortium/:id/bolo/", scope(), Bind(CreateBolo, s));
  api.Get("/consortium/:id/bolo/", scope(), Bind(ListBolos, s));
  // DELETE closes the list and does not remove it; the answer is 200 with the updated row, not an
  // empty 204.
  api.Delete("/consortium/:id/bolo/:bolo_id/", scope(), Bind(CloseBolo, s));
  // Beside the inbox's /notifications/inbox/ and the insights'
  // /notifications/insights/, whose paths none of these takes.
  api.Get("/notifications/", scope(), Bind(ListNotifications, s));
  // The two dismissing routes differ in their number of segments, so "mark-all-read" is never
  // taken for an :id here.
  api.Post("/notifications/:id/dismiss/", scope(), Bind(DismissNotification, s));
  api.Post("/notifications/mark-all-read/", scope(), Bind(DismissAllNotifications, s));
}

}  // namespace nq::consortium
