// Publishing, listing, reading and importing consortium graph schemas.
#include "api/consortium/handlers.h"
#include "consortium/service.h"

#include "core/reqbody.h"
#include "data/errors.h"
#include "data/gen/consortium_graph_schema.h"
#include "data/gen/graph_schema_version.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

namespace nq::consortium {
namespace {

struct PublishSchemaInput {
  std::string schema_version_id;
};
NQ_BODY_FIELDS(PublishSchemaInput, schema_version_id)

struct ImportSchemaInput {
  std::string consortium_graph_schema_id;
};
NQ_BODY_FIELDS(ImportSchemaInput, consortium_graph_schema_id)

Error NotAMember() { return http::Fail(403, "you are not a member of this consortium"); }

}  // namespace

// The handler does not test membership itself: the service reports it as an error, turned here
// into 403. The path is read before the body, so a bad consortium id is answered even when the
// body is malformed too.
Error PublishSchema(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  PublishSchemaInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Emptiness is tested before parsing so that a blank id is answered "is required" and a
  // malformed one "invalid"; both are 400.
  if (in.schema_version_id.empty()) return http::Fail(400, "schema_version_id is required");
  auto version = Uuid::Parse(in.schema_version_id);
  if (!version.ok()) return http::Fail(400, "invalid schema_version_id");
  auto row = PublishSchemaToConsortium(c.RequestContext(), Federation::Of(s), in_path->consortium, in_path->who.tenant->ID, *version,
                                       in_path->who.user->ID);
  // Two refusals have answers of their own, 403 and 422. Any other error goes on to SendRecord in
  // `row`, together with the failure text.
  if (!row.ok()) {
    if (row.error() == ErrNotMember()) return NotAMember();
    if (row.error() == ErrInactiveVersion()) return http::Fail(422, "schema version must be active to publish to consortium");
  }
  return SendRecord(c, 201, row, "failed to publish schema to consortium");
}

// The body names the published schema and the path names the consortium; both go to the service
// with the caller's tenant, which must be a member.
Error ImportSchema(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  ImportSchemaInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.consortium_graph_schema_id.empty()) return http::Fail(400, "consortium_graph_schema_id is required");
  auto pub = Uuid::Parse(in.consortium_graph_schema_id);
  if (!pub.ok()) return http::Fail(400, "invalid consortium_graph_schema_id");
  auto v = ImportConsortiumSchema(c.RequestContext(), *s.db, *pub, in_path->consortium, in_path->who.tenant->ID, in_path->who.user->ID);
  // `v` is tested for failure first, since its error is meaningful only then; what is not a
  // membership refusal is left to SendRecord.
  if (!v.ok() && v.error() == ErrNotMember()) return NotAMember();
  return SendRecord(c, 201, v, "failed to import consortium schema");
}

Error ListSchemas(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  auto rows = ListConsortiumSchemas(c.RequestContext(), *s.db, in_path->consortium, in_path->who.tenant->ID);
  if (!rows.ok()) {
    if (rows.error() == ErrNotMember()) return NotAMember();
    return http::ServerFail("failed to list consortium schemas", rows.error());
  }
  // Built as an array from the start: a default JSON value is null, so a consortium without
  // schemas would otherwise be answered null instead of [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *rows) out.push_back(r->ToJson());
  return SendJSON(c, 200, out);
}

// Takes two ids from the path, the consortium and then "sid", and passes both to the lookup with
// the caller's tenant.
Error GetSchema(http::Ctx& c, const Services& s) {
  auto in_path = CallerAndConsortium(c);
  if (!in_path.ok()) return in_path.error();
  auto sid = PathUuid(c, "sid", "invalid schema id");
  if (!sid.ok()) return sid.error();
  auto row = GetConsortiumSchema(c.RequestContext(), *s.db, *sid, in_path->consortium, in_path->who.tenant->ID);
  if (!row.ok() && row.error() == ErrNotMember()) return NotAMember();
  return SendRecord(c, 200, row, "failed to get consortium schema");
}

}  // namespace nq::consortium
