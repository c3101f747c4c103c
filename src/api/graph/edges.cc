// Edge handlers: create, list, read and delete.
#include <charconv>

#include "accounts/notifications/notify.h"
#include "consortium/membership.h"
#include "core/reqbody.h"
#include "data/errors.h"
#include "graph/edge_store.h"
#include "api/graph/answer_tag.h"
#include "api/graph/views.h"
#include "graph/read_access.h"
#include "graph/types.h"
#include "http/errors.h"

namespace nq::graph::rest {
namespace {

// A page of the edge list lies at most this far down.
constexpr int64_t kMaxEdgeListOffset = 1'000'000;

// The body as sent. The ids stay text here so that the handler can answer a missing or malformed
// one with its own message. The type and the two nodes are required; confidence and source_type
// are passed on as they came.
struct CreateEdgeInput {
  std::string type_name;
  std::string from_node_id;
  std::string to_node_id;
  std::string confidence;
  std::string source_type;
  std::string schema_version_id;
  BodyObject properties;
};
NQ_BODY(CreateEdgeInput,
        NQ_FIELD(type_name) NQ_FIELD(from_node_id) NQ_FIELD(to_node_id) NQ_FIELD(confidence) NQ_FIELD(source_type)
            NQ_FIELD(schema_version_id) NQ_FIELD(properties))

// The graph's read rule over the consortium's membership tests.
Result<bool> CanRead(const Context& ctx, const data::Client& db, const data::GraphNode& node, const Uuid& tenant,
                     std::string_view clearance) {
  // Binds the membership tests, which leaves a function of the form the follower fan-out takes as
  // its callback.
  return CanReadNode(ctx, db, consortium::GraphMemberships(), node, tenant, clearance);
}

// The followers' fan-out of a new edge, under the graph's read rule.
void NotifyClusterFollowers(const Context& ctx, const data::Client& db, std::string_view kind,
                            const std::string& message, const Uuid& cluster, const Uuid& actor, const Uuid& subject) {
  accounts::notify::FanoutToClusterFollowers(ctx, db, kind, message, cluster, actor, subject, CanRead);
}

}  // namespace

Error CreateEdge(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  CreateEdgeInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  // Emptiness is tested before parsing, so a missing id is answered as required and not as
  // invalid.
  if (in.type_name.empty()) return http::Fail(400, "type_name is required");
  if (in.from_node_id.empty()) return http::Fail(400, "from_node_id is required");
  if (in.to_node_id.empty()) return http::Fail(400, "to_node_id is required");
  auto from = Uuid::Parse(in.from_node_id);
  if (!from.ok()) return http::Fail(400, "invalid from_node_id");
  auto to = Uuid::Parse(in.to_node_id);
  if (!to.ok()) return http::Fail(400, "invalid to_node_id");
  NewEdge e;
  // Optional: without it the edge keeps the default of NewEdge, but a malformed id is refused, not
  // ignored.
  if (!in.schema_version_id.empty()) {
    auto id = Uuid::Parse(in.schema_version_id);
    if (!id.ok()) return http::Fail(400, "invalid schema_version_id");
    e.schema_version = *id;
  }
  // Actor and tenant come from the authenticated caller and never from the body, so a request
  // cannot name another tenant here.
  e.actor = who->user->ID;
  e.tenant = who->tenant->ID;
  e.from = *from;
  e.to = *to;
  e.type_name = in.type_name;
  e.confidence = in.confidence;
  e.source_type = in.source_type;
  e.properties = ObjectOrNull(in.properties);
  // Handed over as a callback, not called here: whether and when followers are told is left to
  // graph::CreateEdge.
  e.notify_followers = NotifyClusterFollowers;
  auto edge = graph::CreateEdge(c.RequestContext(), *s.db, e);
  if (!edge.ok()) {
    // Each known refusal gets its own status, and the rest falls to InputOrServerFail. The 404
    // does not tell which of the two nodes was not found.
    const Error& err = edge.error();
    if (err.Is(ErrUnknownType())) return http::Fail(400, "unknown edge type");
    if (err.Is(ErrEdgeConstraint())) return http::Fail(422, err.Message(), err);
    if (err.Is(ErrNotInTenant())) return http::Fail(404, "one or more nodes not found", err);
    return InputOrServerFail(err, "failed to create edge");
  }
  return SendJSON(c, 201, (*edge)->ToJson());
}

Error ListEdges(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  // The filters go to the store as raw text; an error it returns for them comes back through
  // InputOrServerFail below.
  EdgeFilter f;
  f.type_name = c.Query("type_name");
  f.from = c.Query("from_node_id");
  f.to = c.Query("to_node_id");
  f.from_type = c.Query("from_type");
  f.to_type = c.Query("to_type");
  f.limit = ListLimit(c);
  // Stricter than the limit, which falls back to 0: "abc", "10x" and "-1" are answered with 400.
  // An offset of 1000000 passes and 1000001 does not. A missing offset leaves the filter's
  // default.
  if (const std::string offset = c.Query("offset"); !offset.empty()) {
    auto [end, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), f.offset);
    if (ec != std::errc() || end != offset.data() + offset.size() || f.offset < 0 || f.offset > kMaxEdgeListOffset) {
      return http::Fail(400, "invalid offset");
    }
  }
  // Worked out before the store is asked, so a client that already holds this answer costs no list
  // query. Without a tag the request simply runs in full.
  const auto tag = AnswerTag(c, s, "edge list", *who);
  if (tag && ClientHolds(c, *tag)) return SendNotModified(c, *tag);
  auto page = graph::ListEdges(c.RequestContext(), *s.db, ViewerOf(c, s, *who), f);
  if (!page.ok()) return InputOrServerFail(page.error(), "failed to list edges");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : page->items) out.push_back(EdgeListItem(*e));
  SetExportHeaders(c, static_cast<int64_t>(page->items.size()), page->total);
  // Set once the read has succeeded, so that a failure answer does not carry the tag.
  if (tag) c.Set("ETag", *tag);
  return SendJSON(c, 200, out);
}

Error GetEdge(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  // The id is checked before the tag, so a malformed one gets its error even from a client that
  // sends a matching tag.
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  const auto tag = AnswerTag(c, s, "edge", *who);
  if (tag && ClientHolds(c, *tag)) return SendNotModified(c, *tag);
  // The store gets the viewer, not just the tenant, and an edge it reports as not found becomes a
  // 404.
  auto edge = graph::GetEdge(c.RequestContext(), *s.db, ViewerOf(c, s, *who), *id);
  if (!edge.ok()) {
    if (data::IsNotFound(edge.error())) return http::Fail(404, "not found", edge.error());
    return http::ServerFail("failed to get edge", edge.error());
  }
  if (tag) c.Set("ETag", *tag);
  return SendJSON(c, 200, (*edge)->ToJson());
}

Error DeleteEdge(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return id.error();
  // The call yields an Error that is true on failure, so the body of this branch runs only when
  // nothing was confirmed deleted.
  if (Error e = graph::DeleteEdge(c.RequestContext(), *s.db, who->user->ID, who->tenant->ID, *id)) {
    if (data::IsNotFound(e)) return http::Fail(404, "edge not found", e);
    return http::ServerFail("failed to delete edge", e);
  }
  // A 204 has no body, so only the status is set; the empty Error means success.
  c.Status(204);
  return Error();
}

}  // namespace nq::graph::rest
