/*
 * Serves administrators' changes to the community schema table and, on the install that publishes
 * the catalog, hands published and unpublished rows to the broker. Create and update parse the
 * body and check its type definitions before the write, so a refused request leaves the table as
 * it was. Update and delete look up the origin of the row before that. Publishing saves the local
 * flag first and contacts the broker afterwards, so the flag stands even when the second step
 * fails. The handlers keep no state between requests; they work through the database, options and
 * identity held in Services.
 */
#include "api/catalog/admin_routes.h"
#include "api/caller/request.h"

#include "midware/request_locals.h"
#include "catalog/builtin.h"
#include "catalog/publish.h"
#include "catalog/sync.h"
#include "catalog/seed.h"
#include "core/json.h"
#include "core/reqbody.h"
#include "core/serve_options.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/community_graph_schema.h"
#include "data/gen/user.h"
#include "federation/instance.h"
#include "graph/typedefs.h"
#include "http/bind.h"
#include "http/errors.h"

#include <optional>
#include <set>

namespace nq::community {

// `type_definitions` starts as JSON null, so a body without it and one that sends null are treated
// alike: nothing is checked and nothing is set on the row.
struct CreateInput {
  std::string name;
  std::string description;
  nlohmann::json type_definitions;
};
NQ_BODY_FIELDS(CreateInput, name, description, type_definitions)

struct UpdateInput {
  // An optional separates "not sent" from "sent empty": without a description the stored one
  // stays, while "" overwrites it.
  std::optional<std::string> name;
  std::optional<std::string> description;
  nlohmann::json type_definitions;
};
NQ_BODY_FIELDS(UpdateInput, name, description, type_definitions)

namespace {

namespace cgs = data::communitygraphschema;
using OJson = nlohmann::ordered_json;

// Replaces the broker's own error text, since the cure is to compare these two settings.
constexpr const char* kRefusedPublisher =
    "the broker refused this install as the catalog publisher \u2014 check --catalog-publisher here against "
    "--platform-tenant-id on the broker";

constexpr const char* kCatalogOwned =
    "this schema is published by the Zell catalog and is managed by the catalog sync; edit it upstream or adopt "
    "it into your org first";

// The schema routes write an integral number without its fraction.
constexpr api::JsonNumbers kNumbers = api::JsonNumbers::kIntegral;
using api::SendJSON;

using api::PathID;

// Without options the install counts as an ordinary one: catalog rows stay locked and publishing
// only sets the local flag.
bool IsPublisher(const Services& s) { return s.options != nullptr && s.options->catalog_publisher; }

// The creator to record: the caller, unless its id is the all-zero UUID.
std::optional<Uuid> Creator(const data::User& u) {
  if (u.ID == Uuid()) return std::nullopt;
  return u.ID;
}

// A given type definitions document must parse (422 with the parser's text).
// It is not validated here: the administrator's schema may name or extend
// base types, and the checks run where a tenant's version of it is published.
Error CheckDefinitions(const nlohmann::json& td) {
  // Null means no document was given, and the callers then leave the column unset, so there is
  // nothing to parse.
  if (td.is_null()) return {};
  auto parsed = graph::ParseTypeDefinitions(td);
  if (!parsed.ok()) return http::Fail(422, parsed.error().Message(), parsed.error());
  return {};
}

// Update and delete of a catalog row belong to the catalog sync, except on
// the catalog publisher. A failed lookup lets the request go on.
Error RejectIfCatalogOwned(const Context& ctx, const Services& s, const Uuid& id) {
  auto row = s.db->CommunityGraphSchema().Get(ctx, id);
  // An unknown id passes here as well; the write that follows finds no row and answers 404.
  if (!row.ok()) return {};
  if ((*row)->Origin == cgs::OriginZell && !IsPublisher(s)) return http::Fail(409, kCatalogOwned);
  return {};
}

Error ListSchemas(http::Ctx& c, const Services& s) {
  auto all = s.db->CommunityGraphSchema().Query().With(cgs::CreatedBy).Order(cgs::CreatedAt.Desc())
                 .All(c.RequestContext());
  if (!all.ok()) return http::ServerFail("failed to list schemas", all.error());
  OJson out = OJson::array();
  for (const auto& row : *all) out.push_back(row->ToJson());
  return SendJSON(c, 200, out, kNumbers);
}

Error CreateSchema(http::Ctx& c, const Services& s) {
  // The user itself is needed here, to record the creator; the update and delete routes never read
  // it.
  const auto* user = c.Locals(accounts::kUserLocal);
  if (user == nullptr || !*user) return http::Fail(401, "unauthorized");
  CreateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.name.empty()) return http::Fail(400, "name is required");
  if (Error e = CheckDefinitions(in.type_definitions)) return e;
  auto create = s.db->CommunityGraphSchema().Create().SetName(in.name).SetDescription(in.description);
  if (!in.type_definitions.is_null()) create.SetTypeDefinitions(in.type_definitions);
  create.SetNillableCreatedByID(Creator(**user));
  auto row = create.Save(c.RequestContext());
  if (!row.ok()) return http::ServerFail("failed to create schema: " + row.error().Message(), row.error());
  return SendJSON(c, 201, (*row)->ToJson(), kNumbers);
}

Error GetSchema(http::Ctx& c, const Services& s) {
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  // Built as a query rather than a plain Get by id so that the creator can be loaded with the row.
  auto row = s.db->CommunityGraphSchema().Query().Where(cgs::ID(*id)).With(cgs::CreatedBy).Only(c.RequestContext());
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return http::Fail(404, "not found", row.error());
    return http::ServerFail("failed to get schema", row.error());
  }
  return SendJSON(c, 200, (*row)->ToJson(), kNumbers);
}

Error UpdateSchema(http::Ctx& c, const Services& s) {
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  const auto& ctx = c.RequestContext();
  // Comes before the body is read, so a catalog row answers 409 even when the body is malformed.
  if (Error e = RejectIfCatalogOwned(ctx, s, *id)) return e;
  UpdateInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (Error e = CheckDefinitions(in.type_definitions)) return e;
  // The time is set whatever the body holds, so a PUT with {} still moves updated_at.
  auto update = s.db->CommunityGraphSchema().UpdateOneID(*id).SetUpdatedAt(Time::Now());
  if (in.name) update.SetName(*in.name);
  if (in.description) update.SetDescription(*in.description);
  if (!in.type_definitions.is_null()) update.SetTypeDefinitions(in.type_definitions);
  auto row = update.Save(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return http::Fail(404, "not found", row.error());
    return http::ServerFail("failed to update schema", row.error());
  }
  return SendJSON(c, 200, (*row)->ToJson(), kNumbers);
}

Error DeleteSchema(http::Ctx& c, const Services& s) {
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  const auto& ctx = c.RequestContext();
  if (Error e = RejectIfCatalogOwned(ctx, s, *id)) return e;
  if (Error e = s.db->CommunityGraphSchema().DeleteOneID(*id).Exec(ctx)) {
    if (data::IsNotFound(e)) return http::Fail(404, "not found", e);
    return http::ServerFail("failed to delete schema", e);
  }
  c.Status(204);
  return Error();
}

// Sets the local flag; on the catalog publisher the row also goes to the
// broker's catalog, and a failed distribution is told in the answer, not as
// an HTTP failure.
Error SetPublished(http::Ctx& c, const Services& s, bool published) {
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  const auto& ctx = c.RequestContext();
  auto row = s.db->CommunityGraphSchema().UpdateOneID(*id).SetPublished(published).SetUpdatedAt(Time::Now())
                 .Save(ctx);
  if (!row.ok()) {
    if (data::IsNotFound(row.error())) return http::Fail(404, "not found", row.error());
    return http::ServerFail("failed to update schema", row.error());
  }
  // Takes the row as an argument because the last answer uses the row PublishRow returned, not the
  // one saved above. `distribution_error` appears only with a reason: an ordinary install answers
  // distributed false alone, a publisher whose broker step failed answers false with the text.
  auto answer = [&](const data::CommunityGraphSchema& r, bool distributed, const std::string& error) {
    OJson out = r.ToJson();
    out["distributed"] = distributed;
    if (!error.empty()) out["distribution_error"] = error;
    return SendJSON(c, 200, out, kNumbers);
  };
  if (!IsPublisher(s)) return answer(**row, false, "");
  // Runs before s.identity is dereferenced below. An error here still ends in a 200 with the
  // reason, as the flag is already saved.
  auto tenant = schemacatalog::PrimaryTenantID(s.identity);
  if (!tenant.ok()) return answer(**row, false, tenant.error().Message());
  schemacatalog::Publisher p;
  p.db = s.db;
  p.http = s.http;
  p.broker_url = s.identity->broker_url;
  p.tenant_id = *tenant;
  p.signing_key = s.identity->SigningKey();
  // The last argument is the inverse of the flag: Publish passes false, Unpublish passes true.
  auto sent = schemacatalog::PublishRow(ctx, p, row->get(), !published);
  if (!sent.ok()) {
    if (sent.error().Is(schemacatalog::ErrNotCatalogPublisher())) return answer(**row, false, kRefusedPublisher);
    return answer(**row, false, sent.error().Message());
  }
  return answer(**sent, true, "");
}

Error Publish(http::Ctx& c, const Services& s) { return SetPublished(c, s, true); }
Error Unpublish(http::Ctx& c, const Services& s) { return SetPublished(c, s, false); }

// Writes an empty list as null, not []. When a seeding run finds every template present, `created`
// is null and `skipped` holds all the names.
OJson NamesOrNull(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  return OJson(names);
}

Error SeedCommunity(http::Ctx& c, const Services& s) {
  const auto* user = c.Locals(accounts::kUserLocal);
  if (user == nullptr || !*user) return http::Fail(401, "unauthorized");
  const auto& ctx = c.RequestContext();
  auto rows = s.db->CommunityGraphSchema().Query().All(ctx);
  if (!rows.ok()) return http::ServerFail("failed to list existing schemas", rows.error());
  std::set<std::string> existing;
  // Templates are matched by exact name alone, so a row of that name counts as present whatever
  // its origin or content.
  for (const auto& r : *rows) existing.insert(r->Name);
  std::vector<std::string> created, skipped;
  for (const auto& b : Builtins()) {
    if (existing.count(b.name)) {
      skipped.push_back(b.name);
      continue;
    }
    // A template that does not parse ends the run. Those inserted in earlier rounds stay, as no
    // transaction spans the loop, and a repeated run skips them by name.
    auto parsed = graph::ParseTypeDefinitions(b.type_definitions);
    if (!parsed.ok())
      return http::Fail(422, "invalid type definitions for " + b.name + ": " + parsed.error().Message(), parsed.error());
    // May add nothing even though the name was not in `existing`, which was read before the loop;
    // a false result is then listed as skipped.
    auto made = InsertMissing(ctx, *s.db, b.name, b.description, b.type_definitions, Creator(**user));
    if (!made.ok())
      return http::ServerFail("failed to create schema " + b.name + ": " + made.error().Message(), made.error());
    (*made ? created : skipped).push_back(b.name);
  }
  OJson out = OJson::object();
  out["created"] = NamesOrNull(created);
  out["skipped"] = NamesOrNull(skipped);
  // A constant, as no publish step runs here; each new row is published through its own route.
  out["published"] = false;
  return SendJSON(c, 200, out, kNumbers);
}

}  // namespace

void RegisterAdminRoutes(http::Router& admin, const Services& s) {
  using http::Bind;
  admin.Get("/graph/schemas/", Bind(ListSchemas, s));
  admin.Post("/graph/schemas/", Bind(CreateSchema, s));
  admin.Get("/graph/schemas/:id/", Bind(GetSchema, s));
  admin.Put("/graph/schemas/:id/", Bind(UpdateSchema, s));
  admin.Delete("/graph/schemas/:id/", Bind(DeleteSchema, s));
  admin.Post("/graph/schemas/:id/publish/", Bind(Publish, s));
  admin.Post("/graph/schemas/:id/unpublish/", Bind(Unpublish, s));
  // Can stand after the `:id` routes: no POST route has the form "/graph/schemas/:id/", so
  // "seed-community" is not taken for an id.
  admin.Post("/graph/schemas/seed-community/", Bind(SeedCommunity, s));
}

}  // namespace nq::community
