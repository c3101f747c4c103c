// The schema-version routes: list and read versions, create a draft, replace
// a draft's type definitions, publish, roll back, and adopt a published
// community schema as a new draft.
#include "api/graph/handlers.h"
#include "api/graph/views.h"

#include "core/reqbody.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/schema_store.h"
#include "graph/schema_versions.h"
#include "graph/typedefs.h"
#include "http/errors.h"

#include <string>

namespace nq::graph::rest {
namespace {

struct CreateVersionInput {
  std::string version;
};
NQ_BODY_FIELDS(CreateVersionInput, version)

struct UpdateVersionTypeDefsInput {
  // Kept as raw JSON so that the handler can tell a null value from one of the wrong type and
  // answer each with its own text.
  nlohmann::json type_definitions;
};
NQ_BODY_FIELDS(UpdateVersionTypeDefsInput, type_definitions)

struct AdoptCommunityInput {
  std::string community_schema_id;
};
NQ_BODY_FIELDS(AdoptCommunityInput, community_schema_id)

// 422 with the detail behind "invalid type definitions: ".
Error InvalidDefinitions(const Error& err) {
  std::string details = err.Message();
  const std::string lead = ErrInvalidTypeDefinitions().Message() + ": ";
  // The lead is cut only when it stands at the very start, since rfind with position 0 matches
  // nowhere else. With the lead "L: ", the message "L: unknown type" yields "unknown type"; a
  // message without the lead is passed on whole.
  if (details.rfind(lead, 0) == 0) details.erase(0, lead.size());
  return http::Fail(422, "invalid type definitions", err).With("details", details);
}

}  // namespace

Error ListVersions(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  const auto& ctx = c.RequestContext();
  // Even this read may create the tenant's schema, so a tenant that has none yet gets a list of
  // versions rather than a 404.
  auto schema = GetOrCreateSchema(ctx, *s.db, who->tenant->ID);
  if (!schema.ok()) return http::ServerFail("failed to load schema", schema.error());
  auto all = graph::ListVersions(*s.db, ctx, (*schema)->ID);
  if (!all.ok()) return http::ServerFail("failed to list versions", all.error());
  return SendRecords(c, *all);
}

Error GetVersion(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  // The tenant is part of the lookup, unlike the plain GetVersion used after publish and rollback.
  auto v = GetVersionForTenant(*s.db, c.RequestContext(), *id, who->tenant->ID);
  if (!v.ok()) {
    if (data::IsNotFound(v.error())) return http::Fail(404, "not found", v.error());
    return http::ServerFail("failed to get version", v.error());
  }
  return SendRecord(c, 200, **v);
}

Error ListCommunitySchemas(http::Ctx& c, const Services& s) {
  namespace cgs = data::communitygraphschema;
  // Community schemas are not tied to a tenant, so no caller is resolved and the filter is
  // publication alone. With() loads the creator edge along with each row, and the newest come
  // first.
  auto all = s.db->CommunityGraphSchema().Query().Where(cgs::Published.EQ(true)).With(cgs::CreatedBy)
                 .Order(cgs::CreatedAt.Desc()).All(c.RequestContext());
  if (!all.ok()) return http::ServerFail("failed to list community schemas", all.error());
  return SendRecords(c, *all);
}

// Works in a fixed order: find the community schema, get the tenant's own schema, create an
// empty-handed draft under a free label, then copy the type definitions into it. The community row
// is only read; later edits to the draft go to the tenant's version.
Error AdoptCommunitySchema(http::Ctx& c, const Services& s) {
  namespace cgs = data::communitygraphschema;
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  AdoptCommunityInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  auto cid = Uuid::Parse(in.community_schema_id);
  if (!cid.ok()) return http::Fail(400, "invalid community_schema_id");
  const auto& ctx = c.RequestContext();
  // Publication is part of the query, so an unpublished schema gives the same 404 as an unknown
  // id.
  auto community = s.db->CommunityGraphSchema().Query().Where({cgs::ID(*cid), cgs::Published.EQ(true)}).Only(ctx);
  if (!community.ok()) {
    if (data::IsNotFound(community.error())) return http::Fail(404, "community schema not found");
    return http::ServerFail("failed to load community schema", community.error());
  }
  auto schema = GetOrCreateSchema(ctx, *s.db, who->tenant->ID);
  if (!schema.ok()) return http::ServerFail("failed to load org schema", schema.error());
  // The body carries no version name, so the label is chosen from what is still available in the
  // tenant's schema.
  const std::string label = NextAvailableVersion(*s.db, ctx, (*schema)->ID);
  const Uuid actor = who->user->ID, tenant = who->tenant->ID;
  auto draft = graph::CreateVersion(*s.db, ctx, (*schema)->ID, label, actor, tenant);
  if (!draft.ok()) return http::ServerFail("failed to create draft: " + draft.error().Message(), draft.error());
  VersionPtr out = *draft;
  // Definitions that are not a JSON object are not copied. The draft then stays as CreateVersion
  // returned it and is still answered with 201.
  if ((*community)->TypeDefinitions.is_object()) {
    auto set = graph::UpdateVersionTypeDefs(*s.db, ctx, out->ID, (*community)->TypeDefinitions, actor, tenant);
    if (!set.ok()) return http::ServerFail("failed to set type definitions: " + set.error().Message(), set.error());
    // The update returns the row afresh; answering with the earlier draft would show it without
    // the copied definitions.
    out = *set;
  }
  return SendRecord(c, 201, *out);
}

Error CreateVersion(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  CreateVersionInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.version.empty()) return http::Fail(400, "version is required");
  const auto& ctx = c.RequestContext();
  auto schema = GetOrCreateSchema(ctx, *s.db, who->tenant->ID);
  if (!schema.ok()) return http::ServerFail("failed to load schema", schema.error());
  auto v = graph::CreateVersion(*s.db, ctx, (*schema)->ID, in.version, who->user->ID, who->tenant->ID);
  if (!v.ok()) {
    // A taken label is the client's conflict and must be told apart before the general 500 below.
    if (v.error().Is(ErrVersionExists())) return http::Fail(409, "version already exists");
    return http::ServerFail("failed to create version", v.error());
  }
  return SendRecord(c, 201, **v);
}

Error UpdateVersionTypeDefs(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  UpdateVersionTypeDefsInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // A default nlohmann value is null, so this also catches a field that was never filled in. An
  // array such as [] falls to the next check, while an empty object {} passes both and is judged
  // by the store.
  if (in.type_definitions.is_null()) return http::Fail(400, "type_definitions is required");
  if (!in.type_definitions.is_object()) return http::Fail(400, "invalid request body");
  auto v = graph::UpdateVersionTypeDefs(*s.db, c.RequestContext(), *id, in.type_definitions, who->user->ID,
                                        who->tenant->ID);
  if (!v.ok()) {
    // The specific errors are tested first, because ServerFail would turn any of them into a 500.
    // Both 422 answers mean the request was well formed but the version's state or content forbids
    // it.
    if (v.error().Is(ErrNotDraft())) return http::Fail(422, "only draft versions can be edited");
    if (v.error().Is(ErrInvalidTypeDefinitions())) return InvalidDefinitions(v.error());
    if (data::IsNotFound(v.error())) return http::Fail(404, "not found", v.error());
    return http::ServerFail("failed to update type definitions", v.error());
  }
  return SendRecord(c, 200, **v);
}

Error PublishVersion(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  const auto& ctx = c.RequestContext();
  // Publishing can also fail on the type definitions, not just on the version's state, so it
  // shares InvalidDefinitions with the edit route.
  if (Error e = graph::PublishVersion(*s.db, ctx, *id, who->user->ID, who->user->ID, who->tenant->ID)) {
    if (e.Is(ErrNotDraft())) return http::Fail(422, "only draft versions can be published");
    if (e.Is(ErrInvalidTypeDefinitions())) return InvalidDefinitions(e);
    if (data::IsNotFound(e)) return http::Fail(404, "not found", e);
    return http::ServerFail("failed to publish version", e);
  }
  // PublishVersion returns only an Error, so the row is read again to show its new state. This
  // GetVersion is given no tenant; keep it behind the call above, which is.
  auto v = graph::GetVersion(*s.db, ctx, *id);
  // The version is already published at this point, and the text says so, so that a client does
  // not take the 500 for a publish that never happened.
  if (!v.ok()) return http::ServerFail("version published but failed to reload", v.error());
  return SendRecord(c, 200, **v);
}

Error RollbackVersion(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  const auto& ctx = c.RequestContext();
  // Rollback starts from an archived version, where publish starts from a draft, hence the
  // different state error. Definitions are not reported on here.
  if (Error e = graph::RollbackVersion(*s.db, ctx, *id, who->user->ID, who->user->ID, who->tenant->ID)) {
    if (e.Is(ErrNotArchived())) return http::Fail(422, "only archived versions can be rolled back to");
    if (data::IsNotFound(e)) return http::Fail(404, "not found", e);
    return http::ServerFail("failed to rollback version", e);
  }
  // As after publishing, the call above yields no row, so the version is reloaded, and a failure
  // here leaves the rollback in place.
  auto v = graph::GetVersion(*s.db, ctx, *id);
  if (!v.ok()) return http::ServerFail("version rolled back but failed to reload", v.error());
  return SendRecord(c, 200, **v);
}

}  // namespace nq::graph::rest
