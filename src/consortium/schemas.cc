/*
 * Publishes graph schema versions to a consortium, lists and imports them, and takes in those sent
 * by other installations. Publishing stores a row, then relays it to peers, writes it to the
 * ledger and audits it; the receiving side checks the sender and the definitions and stores a
 * federated row that carries its own copy of them. Importing turns either kind of row into a draft
 * version of the importer's own schema. Functions called for a local tenant check its membership
 * before they touch any publication.
 */
#include "consortium/membership.h"
#include "consortium/remote_invites.h"
#include "consortium/peer_outbox.h"
#include "consortium/service.h"

#include "core/linelog.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "data/client.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_graph_schema.h"
#include "data/gen/graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/user.h"
#include "data/gen/tenant.h"
#include "graph/schema_store.h"
#include "graph/typedefs.h"

#include <set>

namespace nq::consortium {
namespace cgs = data::consortiumgraphschema;
namespace gsv = data::graphschemaversion;

namespace {

// Keeps a failed check apart from a negative answer: the first is wrapped with the step's name, as
// in "verifying membership for import: ", and only the second becomes ErrNotMember.
Error RequireMember(const Context& ctx, const data::Client& db, const Uuid& consortium, const Uuid& tenant,
                    const char* step) {
  auto member = CheckMembership(ctx, db, consortium, tenant);
  if (!member.ok()) return Wrap(member.error(), std::string("verifying membership for ") + step + ": ");
  return *member ? Error() : ErrNotMember();
}

// Loads the three edges in one place, so the rows from the lookup, list and get queries come back
// with the same links.
data::ConsortiumGraphSchemaQuery WithLinks(data::ConsortiumGraphSchemaQuery q) {
  return std::move(q.With(cgs::Org).With(cgs::SchemaVersion).With(cgs::PublishedBy));
}

// Finds the one publication of this version by this tenant in this consortium. When there is none
// the result is a not-found error, which the caller tells from a real failure with IsNotFound.
Result<SchemaRow> ExistingPublication(const Context& ctx, const data::Client& db, const Uuid& consortium,
                                      const Uuid& tenant, const Uuid& version) {
  return WithLinks(db.ConsortiumGraphSchema().Query().Where(
                       {cgs::Consortium.HasWith({data::consortium::ID(consortium)}),
                        cgs::Org.HasWith({data::tenant::ID(tenant)}),
                        cgs::SchemaVersion.HasWith({gsv::ID(version)})}))
      .Only(ctx);
}

// "nodes" or "edges" without the elements that are not objects or whose
// name is one of `drop`.
nlohmann::json Filtered(const nlohmann::json& list, const std::set<std::string>& drop) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& el : list) {
    if (!el.is_object()) continue;
    auto name = el.find("name");
    // An object without a string name is kept, as the callers' sets hold only real type names. For
    // example, dropping "hbi" from [{"name":"hbi"}, 5, {"name":"host"}] leaves [{"name":"host"}].
    const std::string n = name != el.end() && name->is_string() ? name->get<std::string>() : "";
    if (!drop.count(n)) out.push_back(el);
  }
  return out;
}

}  // namespace

const Error& ErrNotMember() {
  // Built on first use and shared afterwards, so no other static object can meet it before it is
  // constructed.
  static const Error e = NewError(ErrorKind::kForbidden, "org is not a member of this consortium");
  return e;
}
const Error& ErrInactiveVersion() {
  static const Error e =
      NewError(ErrorKind::kInvalidInput, "only active schema versions can be published to a consortium");
  return e;
}

Error RecordSchemaPublication(const Context& ctx, const federation::ConsortiumLedger& ledger,
                              const SchemaPublicationRecord& rec) {
  // A ledger that is not set up counts as success, so publishing works without one and no failure
  // is counted.
  if (!ledger.Configured()) return Error();
  // The record goes into the consortium's own database, which therefore has to exist before the
  // append.
  if (Error e = ledger.CreateDatabase(ctx, rec.consortium_id)) return Wrap(e, "ensure consortium db: ");
  const nlohmann::ordered_json j = {{"consortium_id", rec.consortium_id.String()},
                                    {"org_id", rec.org_id.String()},
                                    {"schema_version_id", rec.schema_version_id.String()},
                                    {"published_by_id", rec.published_by_id.String()},
                                    {"published_at", rec.published_at.RFC3339()}};
  // The key is made of the organization and the version, so recording the same pair again uses the
  // same key. The consortium is not part of it because it is passed separately.
  auto tx = ledger.Append(ctx, "schema-publication/" + rec.org_id.String() + "/" + rec.schema_version_id.String(),
                          j.dump(), rec.consortium_id);
  if (!tx.ok()) return Wrap(tx.error(), "append schema publication: ");
  return Error();
}

nlohmann::ordered_json ToJSON(const SchemaPublishedPayload& p) {
  return {{"type", p.type},
          {"consortium_id", p.consortium_id.String()},
          {"origin_tenant_id", p.origin_tenant_id.String()},
          {"origin_tenant_name", p.origin_tenant_name},
          {"remote_version_id", p.remote_version_id.String()},
          {"schema_name", p.schema_name},
          {"type_definitions", p.type_definitions},
          {"published_at", p.published_at.RFC3339()}};
}

Result<SchemaRow> PublishSchemaToConsortium(const Context& ctx, const Federation& fed, const Uuid& consortium,
                                            const Uuid& tenant, const Uuid& version, const Uuid& user) {
  const data::Client& db = *fed.db;
  if (Error e = RequireMember(ctx, db, consortium, tenant, "publish")) return e;
  // One query checks that the version exists, is active and hangs from a graph schema of this
  // tenant. A draft and another tenant's version therefore get the same answer,
  // ErrInactiveVersion.
  auto active = db.GraphSchemaVersion().Query()
                    .Where({gsv::ID(version), gsv::SchemaStatus.EQ("active"),
                            gsv::GraphSchema.HasWith({data::graphschema::Tenant.HasWith({data::tenant::ID(tenant)})})})
                    .Exist(ctx);
  if (!active.ok()) return Wrap(active.error(), "verifying schema version for publish: ");
  if (!*active) return ErrInactiveVersion();
  auto existing = ExistingPublication(ctx, db, consortium, tenant, version);
  // Publishing again is answered with the earlier row, without a second relay, ledger record or
  // audit entry.
  if (existing.ok()) return existing;
  if (!data::IsNotFound(existing.error())) {
    return Wrap(existing.error(), "checking for existing consortium schema publication: ");
  }
  auto row = db.ConsortiumGraphSchema().Create().SetPublishedAt(Time::Now()).SetConsortiumID(consortium)
                 .SetOrgID(tenant).SetSchemaVersionID(version).SetPublishedByID(user).Save(ctx);
  if (!row.ok()) {
    // A publication of the same version made at the same moment holds the
    // unique key: answer that one.
    if (data::IsConstraintError(row.error())) {
      // The call that loses the race returns from here without relaying anything, since the
      // winning call carries on with those steps. If the row still cannot be read, the original
      // constraint error is reported.
      auto raced = ExistingPublication(ctx, db, consortium, tenant, version);
      if (raced.ok()) return raced;
    }
    return Wrap(row.error(), "creating consortium graph schema record: ");
  }
  // The row is saved by now and the publication stands. The relay returns no error, and a ledger
  // failure is logged and counted, so neither can make the caller believe that publishing failed.
  DispatchSchemaPublication(ctx, fed, fed.broker, **row, consortium, tenant, version);
  if (Error e = RecordSchemaPublication(ctx, *fed.ledger, {consortium, tenant, version, user, (*row)->PublishedAt})) {
    linelog::Warn("[consortium] ledger schema publication failed: {}", e.Message());
    metrics::CountFollowUpFailure("consortium_ledger");
  }
  RecordAudit(db, "publish", "ConsortiumGraphSchema", (*row)->ID, user, tenant);
  return *row;
}

void DispatchSchemaPublication(const Context& ctx, const Federation& fed, const std::string& broker,
                               const data::ConsortiumGraphSchema& row, const Uuid& consortium, const Uuid& tenant,
                               const Uuid& version) {
  // Nothing is relayed without a broker. The later failures in this function are logged and not
  // returned, because the publication is already stored.
  if (broker.empty()) return;
  const logger::Logger log = logger::L();
  auto v = fed.db->GraphSchemaVersion().Get(ctx, version);
  if (!v.ok()) {
    log.Warn("consortium: schema publish dispatch \u2014 load version",
             {logger::String("version", version.String()), logger::Err(v.error())});
    return;
  }
  SchemaPublishedPayload p;
  p.consortium_id = consortium;
  p.origin_tenant_id = tenant;
  // The name is optional: if the tenant cannot be loaded, the message goes out with the payload's
  // default name.
  if (auto t = fed.db->Tenant().Get(ctx, tenant); t.ok()) p.origin_tenant_name = (*t)->Name;
  p.remote_version_id = version;
  // The payload's schema name is the version's label, not the name of the graph schema it belongs
  // to.
  p.schema_name = (*v)->Version;
  p.type_definitions = (*v)->TypeDefinitions;
  // Taken from the stored row and not from the clock, so peers receive the same moment that is
  // recorded here.
  p.published_at = row.PublishedAt;
  // Signed once, and that one text is handed to the outbox for the whole relay.
  auto text = SignedMessage(fed, ToJSON(p));
  if (!text.ok()) {
    log.Warn("consortium: schema publish dispatch \u2014 sign",
             {logger::String("version", version.String()), logger::Err(text.error())});
    return;
  }
  Federation to = fed;
  // The relay uses the broker given by the caller, which may differ from the one in `fed`; the
  // copy leaves the shared federation unchanged.
  to.broker = broker;
  const RelayCounts n = RelayThroughOutbox(ctx, to, kDeliverySchema, consortium, tenant, version, *text);
  log.Info("consortium: schema publication dispatched",
           {logger::String("consortium", consortium.String()), logger::String("version", version.String()),
            logger::Int("sent", n.sent), logger::Int("skipped", n.skipped)});
}

Result<std::vector<SchemaRow>> ListConsortiumSchemas(const Context& ctx, const data::Client& db,
                                                     const Uuid& consortium, const Uuid& tenant) {
  if (Error e = RequireMember(ctx, db, consortium, tenant, "list")) return e;
  // Newest first, whichever member published the schema; only the consortium is filtered on, so
  // federated rows are listed too.
  auto rows = WithLinks(db.ConsortiumGraphSchema().Query().Where(
                            cgs::Consortium.HasWith({data::consortium::ID(consortium)})))
                  .Order(cgs::PublishedAt.Desc())
                  .All(ctx);
  if (!rows.ok()) return Wrap(rows.error(), "listing consortium schemas: ");
  return *rows;
}

Result<SchemaRow> GetConsortiumSchema(const Context& ctx, const data::Client& db, const Uuid& id,
                                      const Uuid& consortium, const Uuid& tenant) {
  if (Error e = RequireMember(ctx, db, consortium, tenant, "get")) return e;
  // Both ids must match. Membership was checked for `consortium` alone, so without the second
  // condition a member could read a publication of another consortium by its id.
  auto row = WithLinks(db.ConsortiumGraphSchema().Query().Where(
                           {cgs::ID(id), cgs::Consortium.HasWith({data::consortium::ID(consortium)})}))
                 .Only(ctx);
  if (!row.ok()) return Wrap(row.error(), "getting consortium schema: ");
  return *row;
}

nlohmann::json StripBaseTypes(const nlohmann::json& defs) {
  // Anything but an object is handed back as it came, so callers that need an object check for it
  // themselves.
  if (defs.is_null() || !defs.is_object()) return defs;
  // Works on a copy and replaces only the two lists, and these only if they are arrays; other keys
  // pass through. With nodes "cluster" and "host" and the edge "forms", the result has the node
  // "host" and an empty edge list.
  nlohmann::json out = defs;
  if (auto it = out.find("nodes"); it != out.end() && it->is_array()) {
    *it = Filtered(*it, {"cluster", "campaign", "hbi", "nbi"});
  }
  if (auto it = out.find("edges"); it != out.end() && it->is_array()) *it = Filtered(*it, {"forms", "comprises"});
  return out;
}

Result<std::shared_ptr<data::GraphSchemaVersion>> ImportConsortiumSchema(const Context& ctx, const data::Client& db,
                                                                         const Uuid& id, const Uuid& consortium,
                                                                         const Uuid& tenant, const Uuid& user) {
  if (Error e = RequireMember(ctx, db, consortium, tenant, "import")) return e;
  // The consortium condition matters here as in the get function: the membership check covers only
  // the consortium named by the caller.
  auto row = db.ConsortiumGraphSchema().Query()
                 .Where({cgs::ID(id), cgs::Consortium.HasWith({data::consortium::ID(consortium)})})
                 .With(cgs::SchemaVersion)
                 .Only(ctx);
  if (!row.ok()) return Wrap(row.error(), "loading consortium graph schema for import: ");
  const auto& pub = **row;
  Uuid source;
  nlohmann::json defs;
  // A publication made here points to its version, and the definitions are read from there. A
  // federated one has no such edge, because ReceiveSchemaPublication stores the sender's version
  // id and a copy of the definitions in the row itself. A row that fits neither case is answered
  // as not found.
  if (pub.Edges.SchemaVersion) {
    source = pub.Edges.SchemaVersion->ID;
    defs = pub.Edges.SchemaVersion->TypeDefinitions;
  } else if (pub.Origin == cgs::OriginFederated) {
    source = pub.RemoteVersionID;
    defs = pub.TypeDefinitions;
  } else {
    return Wrap(data::MakeNotFound("graph_schema_version"), "source schema version not loaded: ");
  }
  // Checked before the importer's schema is fetched, because that step may create one; a refused
  // import thus leaves nothing behind.
  if (!defs.is_object() || defs.empty()) return NewError("published schema carries no type definitions to import");
  auto schema = graph::GetOrCreateSchema(ctx, db, tenant);
  if (!schema.ok()) return Wrap(schema.error(), "loading importer schema: ");
  // The label takes the first eight characters of the source id, so 1b4e28ba-2fa1-... becomes
  // "imported-1b4e28ba", and importing the same source twice yields the same label. The version
  // starts as a draft, which PublishSchemaToConsortium refuses until its status is "active".
  auto made = db.GraphSchemaVersion().Create()
                  .SetVersion("imported-" + source.String().substr(0, 8))
                  .SetSchemaStatus("draft")
                  .SetTypeDefinitions(StripBaseTypes(defs))
                  .SetGraphSchemaID((*schema)->ID)
                  .Save(ctx);
  if (!made.ok()) return Wrap(made.error(), "creating imported draft schema version: ");
  RecordAudit(db, "import", "GraphSchemaVersion", (*made)->ID, user, tenant);
  return *made;
}

Error ReceiveSchemaPublication(const Context& ctx, const data::Client& db, const Uuid& sender,
                               const SchemaPublishedPayload& p) {
  // Refused before any query: the consortium id is needed for the membership check, and the remote
  // version id is what later deliveries are matched by.
  if (p.remote_version_id.IsNil() || p.consortium_id.IsNil()) {
    return NewError(ErrorKind::kInvalidInput, "schema publication missing consortium_id or remote_version_id");
  }
  auto c = db.Consortium().Get(ctx, p.consortium_id);
  if (!c.ok()) {
    if (data::IsNotFound(c.error())) return Errorf(ErrorKind::kNotFound, "unknown consortium {}", p.consortium_id.String());
    return Wrap(c.error(), "loading consortium: ");
  }
  // The check is on the sender, not on a local tenant: a peer may add schemas only to consortia it
  // belongs to.
  auto member = CheckMembership(ctx, db, p.consortium_id, sender);
  if (!member.ok()) return Wrap(member.error(), "verifying sender membership: ");
  if (!*member) {
    return Errorf(ErrorKind::kForbidden, "sender {} is not a member of consortium {}", sender.String(),
                  p.consortium_id.String());
  }
  // A member may publish only in its own name, so the origin inside the payload has to equal the
  // sender.
  if (p.origin_tenant_id != sender) {
    return Errorf(ErrorKind::kForbidden, "schema publication names origin tenant {} but was sent by {}",
                  p.origin_tenant_id.String(), sender.String());
  }
  // Null definitions become an empty object, so a publication without any is still stored.
  // ImportConsortiumSchema refuses such a row later.
  nlohmann::json defs = p.type_definitions.is_null() ? nlohmann::json::object() : p.type_definitions;
  if (!defs.is_object()) return NewError(ErrorKind::kInvalidInput, "invalid type definitions from peer: not an object");
  // Definitions from a peer are parsed and validated before anything is written, so a bad document
  // fails here and not when somebody imports it. An empty object has nothing to validate.
  if (!defs.empty()) {
    auto doc = graph::ParseTypeDefinitions(defs);
    if (!doc.ok()) return Wrap(doc.error(), "invalid type definitions from peer: ");
    if (Error e = graph::ValidateTypeDefinitions(*doc)) return Wrap(e, "invalid type definitions from peer: ");
  }
  // A message without a publication time is dated by its arrival.
  const Time published = p.published_at.IsZero() ? Time::Now() : p.published_at;
  // The sender's version id identifies the row, so a message delivered twice, or sent again with
  // changes, updates one row instead of adding another.
  auto existing = db.ConsortiumGraphSchema().Query().Where(cgs::RemoteVersionID.EQ(p.remote_version_id)).Only(ctx);
  if (existing.ok()) {
    // Another member that names the same version id cannot overwrite a row that came from a
    // different origin.
    if ((*existing)->OriginTenantID != sender) {
      return Errorf(ErrorKind::kForbidden, "federated schema {} belongs to another origin tenant",
                    (*existing)->ID.String());
    }
    auto u = db.ConsortiumGraphSchema().UpdateOneID((*existing)->ID)
                 .SetSchemaName(p.schema_name).SetOriginTenantName(p.origin_tenant_name)
                 .SetTypeDefinitions(defs).SetPublishedAt(published).Save(ctx);
    if (!u.ok()) return Wrap(u.error(), "updating federated schema: ");
    return Error();
  }
  // Only "not found" leads on to creating a row; after any other error it is unknown whether one
  // exists, and a create could make a duplicate.
  if (!data::IsNotFound(existing.error())) return Wrap(existing.error(), "looking up existing federated schema: ");
  auto create = db.ConsortiumGraphSchema().Create().SetConsortiumID(p.consortium_id).SetPublishedAt(published)
                    .SetOrigin(cgs::OriginFederated).SetOriginTenantID(p.origin_tenant_id)
                    .SetOriginTenantName(p.origin_tenant_name).SetRemoteVersionID(p.remote_version_id)
                    .SetSchemaName(p.schema_name).SetTypeDefinitions(defs);
  // The organization edge needs a tenant row to point to, and a remote tenant may have none here.
  // A failed lookup is treated like an unknown tenant: the row is still created, with the origin's
  // id and name alone.
  if (auto t = db.Tenant().Query().Where(data::tenant::ID(p.origin_tenant_id)).Exist(ctx); t.ok() && *t) {
    create.SetOrgID(p.origin_tenant_id);
  }
  if (auto made = create.Save(ctx); !made.ok()) return Wrap(made.error(), "creating federated schema: ");
  return Error();
}

}  // namespace nq::consortium
