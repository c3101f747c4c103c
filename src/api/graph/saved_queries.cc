// Saved queries over HTTP: list, create, read, update and delete the named
// nqql texts of the caller's tenant. Members read every saved query of their
// tenant; only its owner changes or deletes one.
#include "api/graph/handlers.h"

#include "core/kvlog.h"
#include "core/reqbody.h"
#include "data/errors.h"
#include "data/gen/saved_query.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/saved_queries.h"
#include "http/errors.h"

#include <string>

namespace nq::graph::rest {
namespace {

// Create and update both read this body, but treat an empty field differently: create refuses it,
// while update takes it as "leave this one alone".
struct SavedQueryInput {
  std::string name;
  std::string query;
};
NQ_BODY_FIELDS(SavedQueryInput, name, query)

// "mutation" for a mutation document, "query" for every other kind.
std::string KindOf(const nqql::Doc& doc) { return doc.Kind == nqql::Kind::Mutation ? "mutation" : "query"; }

Error SendSavedQuery(http::Ctx& c, int status, const data::SavedQuery& q) { return c.JSON(status, q.ToJson()); }

// The saved query of the path's id in the caller's tenant, or the answer: 404
// when there is none, 500 with `failure` when the read fails.
Result<savedq::SavedQueryPtr> LoadForCaller(http::Ctx& c, const Services& s, const Uuid& id, const Caller& who,
                                            const char* failure) {
  // The tenant goes into the lookup along with the id, so the handlers below never have to compare
  // tenants themselves. Both error branches are already HTTP answers, which callers return
  // unchanged.
  auto q = savedq::Get(*s.db, c.RequestContext(), id, who.tenant->ID);
  if (q.ok()) return q;
  if (data::IsNotFound(q.error())) return Error(http::Fail(404, "not found", q.error()));
  return Error(http::ServerFail(failure, q.error()));
}

}  // namespace

Error ListSavedQueries(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto all = savedq::List(*s.db, c.RequestContext(), who->tenant->ID);
  if (!all.ok()) return http::ServerFail("failed to list queries", all.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Starting from array() rather than a default value makes a tenant without saved queries get []
  // instead of null.
  for (const auto& q : *all) out.push_back(q->ToJson());
  return c.JSON(out);
}

Error CreateSavedQuery(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  SavedQueryInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.name.empty()) return http::Fail(400, "name is required");
  if (in.query.empty()) return http::Fail(400, "query is required");
  // Parsing comes before the write, so text that does not parse is never stored. The parsed
  // document is then needed only for its kind; the original text is what gets saved.
  auto doc = ParseQueryText(in.query);
  if (!doc.ok()) return doc.error();
  const Uuid tenant = who->tenant->ID, owner = who->user->ID;
  auto q = savedq::Create(*s.db, c.RequestContext(), tenant, owner, in.name, in.query, KindOf(*doc));
  if (!q.ok()) {
    kvlog::Error("saved query create failed",
                 {{"tenant", tenant.String()}, {"owner", owner.String()}, {"err", q.error().Message()}});
    return http::ServerFail("failed to save query", q.error());
  }
  return SendSavedQuery(c, 201, **q);
}

Error GetSavedQuery(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  auto q = LoadForCaller(c, s, *id, *who, "failed to get query");
  if (!q.ok()) return q.error();
  return SendSavedQuery(c, 200, **q);
}

Error UpdateSavedQuery(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  SavedQueryInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Loading comes before the ownership test because the owner is read from the row. An id that is
  // not found therefore answers 404, and a colleague's query answers 403.
  auto q = LoadForCaller(c, s, *id, *who, "failed to load query");
  if (!q.ok()) return q.error();
  if (!savedq::IsOwner(**q, who->user->ID)) return http::Fail(403, "only the owner may update this query");
  savedq::Change change;
  // Only non-empty fields enter the change. A body with name "daily" and an empty query renames
  // the row and leaves its text and kind as they were.
  if (!in.name.empty()) change.name = in.name;
  if (!in.query.empty()) {
    auto doc = ParseQueryText(in.query);
    if (!doc.ok()) return doc.error();
    change.query = in.query;
    // The kind is derived from the text, so the two must change together; replacing a query
    // document with a mutation also turns the kind into "mutation".
    change.kind = KindOf(*doc);
  }
  auto saved = savedq::Update(*s.db, c.RequestContext(), **q, change);
  if (!saved.ok()) {
    // Deleted between the read and the write.
    if (data::IsNotFound(saved.error())) return http::Fail(404, "not found", saved.error());
    return http::ServerFail("failed to update query", saved.error());
  }
  return SendSavedQuery(c, 200, **saved);
}

Error DeleteSavedQuery(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  auto q = LoadForCaller(c, s, *id, *who, "failed to load query");
  if (!q.ok()) return q.error();
  if (!savedq::IsOwner(**q, who->user->ID)) return http::Fail(403, "only the owner may delete this query");
  // A true Error means failure. Not found is tested again here because the row can vanish after
  // LoadForCaller has returned it.
  if (Error e = savedq::Delete(*s.db, c.RequestContext(), **q)) {
    if (data::IsNotFound(e)) return http::Fail(404, "not found", e);
    return http::ServerFail("failed to delete query", e);
  }
  // A 204 carries no body, so only the status is set, and the empty Error reports success.
  c.Status(204);
  return Error();
}

}  // namespace nq::graph::rest
