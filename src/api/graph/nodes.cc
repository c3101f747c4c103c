// Node handlers: create, list, read, neighbours, source references, delete and
// the bulk insight lookup.
#include "accounts/notifications/notify.h"
#include "graph/slot.h"
#include "core/reqbody.h"
#include "core/strings.h"
#include "data/errors.h"
#include "data/gen/consortium.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/edge_store.h"
#include "graph/followups.h"
#include "consortium/membership.h"
#include "graph/neighbourhood.h"
#include "api/graph/answer_tag.h"
#include "api/graph/views.h"
#include "graph/read_cache.h"
#include "graph/tlp.h"
#include "graph/types.h"
#include "nqql/sqlpath.h"
#include "insight/insight.h"
#include "http/errors.h"

#include <charconv>
#include <set>

namespace nq::graph::rest {
namespace {

// Serves the HTTP side of graph nodes. Each handler resolves the caller and tenant first, then
// checks ids and body, and only then calls the graph or insight functions, whose errors it turns
// into statuses. The list, single-node and neighbour reads work out an answer tag, reply not
// modified when the client already holds it, and otherwise read as a viewer through the shared row
// cache. That viewer's tenant then decides the provenance written beside each node. Updates and
// deletes can come back as queued changes, which arrive as errors but are answered with 202.
struct CreateNodeInput {
  std::string type_name;
  std::string tlp;
  std::string schema_version_id;
  BodyObject properties;
  std::optional<Time> first_observed;
  std::optional<Time> last_observed;
};
NQ_BODY(CreateNodeInput,
        NQ_FIELD(type_name) NQ_FIELD(tlp) NQ_FIELD(schema_version_id) NQ_FIELD(properties) NQ_FIELD(first_observed)
            NQ_FIELD(last_observed))

struct SourceReferenceInput {
  std::string url;
};
NQ_BODY(SourceReferenceInput, NQ_FIELD(url))

struct UpdateNodeInput {
  // The optional fields keep "not sent" apart from a sent value all the way into NodePatch: a body
  // without archived leaves it unset, while archived=false is an explicit false.
  std::optional<std::string> tlp;
  BodyObject properties;
  std::optional<std::string> note;
  std::optional<bool> archived;
};
NQ_BODY(UpdateNodeInput, NQ_FIELD(tlp) NQ_FIELD(properties) NQ_FIELD(note) NQ_FIELD(archived))

struct BulkInsightsInput {
  // Kept as text so that the handler can name the entry that fails to parse.
  std::vector<std::string> node_ids;
};
NQ_BODY(BulkInsightsInput, NQ_FIELD(node_ids))

bool QueryBool(std::string_view v) {
  // Every other spelling, such as "yes", "tRUE" or an empty value, reads as false and not as an
  // error.
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// The answer to a change that waits for the cluster owners' review.
Error SendQueued(http::Ctx& c, const QueuedChangeError& q) {
  // The status is 202 because the request was accepted but nothing on the node has changed. The
  // ids let the client find the waiting change and its cluster.
  return SendJSON(c, 202,
                  nlohmann::ordered_json{
                      {"queued", true},
                      {"pending_change_id", q.pending_change_id.String()},
                      {"cluster_id", q.cluster_id.String()},
                      {"message",
                       "this cluster requires owner review \u2014 your edit is queued and the node is unchanged until "
                       "it is approved"}});
}

// The node answer of a read or an update.
Error SendNode(http::Ctx& c, const NodeWithCompat& got, const Viewer& v) {
  std::string out;
  // A starting size to spare regrowth, not a limit; a larger node still fits.
  out.reserve(4096);
  AppendNodeResponse(out, *got.node, got.compat, ComputeProvenance(got.node.get(), v.tenant));
  return SendJSONText(c, 200, std::move(out));
}

}  // namespace

Error CreateNode(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  CreateNodeInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.type_name.empty()) return http::Fail(400, "type_name is required");
  NewNode n;
  // The schema version is optional: an empty one leaves the field of NewNode at its default, while
  // a malformed one ends the request before anything is written.
  if (!in.schema_version_id.empty()) {
    auto id = Uuid::Parse(in.schema_version_id);
    if (!id.ok()) return http::Fail(400, "invalid schema_version_id");
    n.schema_version = *id;
  }
  n.type_name = in.type_name;
  n.tlp = in.tlp;
  n.properties = ObjectOrNull(in.properties);
  n.first_observed = in.first_observed;
  n.last_observed = in.last_observed;
  n.actor = who->user->ID;
  n.tenant = who->tenant->ID;
  n.followups = s.graph_followups;
  auto node = graph::CreateNode(c.RequestContext(), *s.db, n);
  if (!node.ok()) {
    if (node.error().Is(ErrUnknownType())) return http::Fail(400, "unknown node type");
    return InputOrServerFail(node.error(), "failed to create node");
  }
  // Offered only after the create succeeded, since the follow-up names the node by its new ID.
  OfferFollowup(s.graph_followups, NodeFollowup::Kind::kMatch, n.tenant, Uuid(), (*node)->ID);
  // The creator is the caller, so the provenance is built from the user and tenant at hand and not
  // computed from the stored node as the reads do.
  Provenance p{"user", UserDisplayLabel(*who->user), who->user->ID, n.tenant, std::nullopt};
  return SendJSON(c, 201, NodeResponse(**node, Compat{}, p));
}

namespace {

// The list page's narrowing: offset, one TLP level, one label and the order.
Error ReadListPage(const http::Ctx& c, NodeFilter& f) {
  if (const std::string offset = c.Query("offset"); !offset.empty()) {
    // The whole text must be a number in range. "12abc" parses as 12 but stops at the "a", so the
    // end check refuses it; "-5" is refused too, and a value too large for the field sets ec.
    auto [end, ec] = std::from_chars(offset.data(), offset.data() + offset.size(), f.offset);
    if (ec != std::errc() || end != offset.data() + offset.size() || f.offset < 0) return http::Fail(400, "invalid offset");
  }
  f.tlp = c.Query("tlp");
  // An empty tlp means no narrowing by level, so it skips the check.
  if (!f.tlp.empty() && !IsValidTLP(f.tlp)) return http::Fail(400, "tlp must be one of white, green, amber, red");
  if (const std::string label = c.Query("label"); !label.empty()) {
    // Splits at the first "=", so "env=a=b" gives the key "env" and the value "a=b". "env=" is
    // accepted with an empty value; a label with no "=" is refused.
    const size_t eq = label.find('=');
    if (eq == std::string::npos) return http::Fail(400, "label must be key=value");
    f.label_key = std::string(strings::Trim(std::string_view(label).substr(0, eq)));
    f.label_value = std::string(strings::Trim(std::string_view(label).substr(eq + 1)));
    if (Error e = nqql::CheckPathSegment(f.label_key)) return http::Fail(400, "invalid label key " + Quote(f.label_key));
  }
  auto order = ParseNodeOrder(c.Query("sort"));
  if (!order) return http::Fail(400, "sort must be one of -created_at, created_at, -updated_at, type_name");
  f.order = *order;
  return Error();
}

}  // namespace

Error ListNodes(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  NodeFilter f;
  f.type_name = c.Query("type_name");
  f.archived = QueryBool(c.Query("archived"));
  // Only the exact text "false" turns this filter on; "0" or "False" leaves it off, unlike
  // archived, which takes several spellings.
  f.incompatible_only = c.Query("compatible") == "false";
  const std::string ids = c.Query("ids");
  // Walks the comma-separated ids. For "a,,b" (size 4), pos goes 0, 2, 3 and then 5, which ends
  // the loop after the entries "a", "" and "b". An empty parameter makes one pass with an empty
  // entry and adds no id.
  for (size_t pos = 0; pos <= ids.size();) {
    size_t end = ids.find(',', pos);
    if (end == std::string::npos) end = ids.size();
    std::string entry(strings::Trim(std::string_view(ids).substr(pos, end - pos)));
    // Must move on before the continue below, or an empty entry would loop forever.
    pos = end + 1;
    if (entry.empty()) continue;
    auto id = Uuid::Parse(entry);
    if (!id.ok()) return http::Fail(400, "invalid id " + Quote(entry));
    f.ids.push_back(*id);
  }
  f.search = std::string(strings::Trim(c.Query("q")));
  f.limit = ListLimit(c);
  // Runs before the tag check, so a bad offset, tlp, label or sort gets its 400 even when the
  // client holds a tag.
  if (Error e = ReadListPage(c, f)) return e;
  // The tag is taken before the rows are read. If a write lands in between, the answer carries the
  // older tag and the client's next check simply misses; a tag taken afterwards could vouch for
  // rows already out of date.
  const auto tag = AnswerTag(c, s, "node list", *who);
  if (tag && ClientHolds(c, *tag)) return SendNotModified(c, *tag);
  const Context& ctx = c.RequestContext();
  // Returns the viewer together with the page, because the provenance of each row below must be
  // worked out for the same viewer that the rows were read for. Without a graph slot the read gets
  // a null row cache.
  auto [v, page] = ReadAsViewer(ctx, *s.db, s.graph ? s.graph->read_rows : nullptr, consortium::GraphMemberships(),
                                who->tenant->ID, who->user->TLP,
                                [&](const Viewer& viewer, ReadCache& cache) {
    return ListNodesSearch(ctx, *s.db, viewer, f, &cache);
  });
  if (!page.ok()) return http::ServerFail("failed to list nodes", page.error());
  std::string out;
  // Allows about 2048 bytes a row plus the two brackets; an empty page comes out as "[]".
  out.reserve(2048 * page->items.size() + 2);
  out.push_back('[');
  RowTexts texts;
  for (size_t i = 0; i < page->items.size(); ++i) {
    const auto& item = page->items[i];
    if (i) out.push_back(',');
    AppendNodeResponse(out, *item.node, item.compat, ComputeProvenance(item.node.get(), v.tenant), &texts);
  }
  out.push_back(']');
  // The body is a bare array with no room for counts, so the size of this page and the total go in
  // headers.
  SetExportHeaders(c, static_cast<int64_t>(page->items.size()), page->total);
  // Set only once the read has succeeded, so an error answer never carries the tag. With no tag
  // the list is sent without an ETag.
  if (tag) c.Set("ETag", *tag);
  return SendJSONText(c, 200, std::move(out));
}

Error GetNode(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return http::Fail(400, "invalid id");
  const auto tag = AnswerTag(c, s, "node", *who);
  // A match ends the request before the node is loaded.
  if (tag && ClientHolds(c, *tag)) return SendNotModified(c, *tag);
  const Context& ctx = c.RequestContext();
  auto [v, got] = ReadAsViewer(ctx, *s.db, s.graph ? s.graph->read_rows : nullptr, consortium::GraphMemberships(),
                                who->tenant->ID, who->user->TLP,
                               [&](const Viewer& viewer, ReadCache& cache) {
                                 return graph::GetNode(ctx, *s.db, viewer, *id, &cache);
                               });
  if (!got.ok()) {
    if (data::IsNotFound(got.error())) return http::Fail(404, "not found", got.error());
    return http::ServerFail("failed to get node", got.error());
  }
  if (tag) c.Set("ETag", *tag);
  return SendNode(c, *got, v);
}

Error UpdateNode(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return http::Fail(400, "invalid id");
  UpdateNodeInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  NodePatch p;
  p.actor = who->user->ID;
  p.node = *id;
  p.tenant = who->tenant->ID;
  p.tlp = in.tlp;
  p.properties = ObjectOrNull(in.properties);
  p.note = in.note;
  p.archived = in.archived;
  // Handed over as a callback for the update to use; this handler notifies nobody itself.
  p.notify_owners = accounts::notify::NotifyClusterChangeOwners;
  auto done = graph::UpdateNode(c.RequestContext(), *s.db, s.hub, p);
  if (!done.ok()) {
    if (data::IsNotFound(done.error())) return http::Fail(404, "not found", done.error());
    // A queued edit is reported through the error path although it is no failure, so it has to be
    // picked out before the general fallback below.
    if (auto* q = done.error().As<QueuedChangeError>()) return SendQueued(c, *q);
    if (done.error().Is(ErrOwnershipForbids())) return http::Fail(403, done.error().Message());
    return InputOrServerFail(done.error(), "failed to update node");
  }
  // Reads the node again after the update, as the caller's viewer and without passing a row cache,
  // because the answer needs the compatibility and provenance that a read gives.
  const Viewer v = ViewerOf(c, s, *who);
  auto got = graph::GetNode(c.RequestContext(), *s.db, v, *id);
  if (!got.ok()) return http::ServerFail("failed to reload node", got.error());
  return SendNode(c, *got, v);
}

Error GetNodeNeighbors(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return http::Fail(400, "invalid id");
  const auto tag = AnswerTag(c, s, "neighbours", *who);
  if (tag && ClientHolds(c, *tag)) return SendNotModified(c, *tag);
  const Context& ctx = c.RequestContext();
  auto [v, nb] = ReadAsViewer(ctx, *s.db, s.graph ? s.graph->read_rows : nullptr, consortium::GraphMemberships(),
                                who->tenant->ID, who->user->TLP,
                              [&](const Viewer& viewer, ReadCache& cache) {
                                return graph::GetNodeNeighbors(ctx, *s.db, viewer, *id, &cache);
                              });
  if (!nb.ok()) {
    // A node outside the tenant gets the same "not found" text that the other handlers give for a
    // missing one.
    if (nb.error().Is(ErrNotInTenant())) return http::Fail(404, "not found", nb.error());
    return http::ServerFail("failed to get neighbors", nb.error());
  }
  std::string out;
  // Sized by the number of edges: 3 outbound and 2 inbound reserve 4096 * 5 + 64 = 20544 bytes.
  out.reserve(4096 * (nb->outbound.size() + nb->inbound.size()) + 64);
  RowTexts texts;
  // Writes one list of edges. The key text brings its own opening bracket and the lambda adds the
  // closing one, so a node without edges still gets an empty array. The calls below must keep
  // their order, since the first key also opens the outer object and the second starts with the
  // comma between them.
  auto list = [&](const char* key, const std::vector<NeighborEdge>& edges) {
    out += key;
    for (size_t i = 0; i < edges.size(); ++i) {
      const NeighborEdge& ne = edges[i];
      out += i ? ",{\"edge\":" : "{\"edge\":";
      AppendEdgeJson(out, *ne.edge, &texts);
      out += ",\"node\":";
      texts.AppendNode(out, *ne.node);
      out += ",\"provenance\":";
      // Computed for the neighbour and not for the node asked about, so each entry carries its own
      // origin.
      AppendProvenanceJson(out, ComputeProvenance(ne.node.get(), v.tenant));
      out.push_back('}');
    }
    out.push_back(']');
  };
  list("{\"outbound\":[", nb->outbound);
  list(",\"inbound\":[", nb->inbound);
  out += ",\"node_degrees\":{";
  // Only edges the caller may see count, so the degrees of a shared node do
  // not tell of other tenants' activity around it.
  bool first = true;
  for (const auto& [nid, deg] : nb->degrees) {
    // Each entry reads like "id":{"out":3,"in":1}. Ids and numbers need no JSON escaping, so they
    // are appended as they are; the flag keeps a comma from preceding the first entry.
    out += first ? "\"" : ",\"";
    first = false;
    out += nid.String();
    out += "\":{\"out\":";
    out += std::to_string(deg.out);
    out += ",\"in\":";
    out += std::to_string(deg.in);
    out.push_back('}');
  }
  // Closes node_degrees and then the outer object that the outbound key opened.
  out += "}}";
  if (tag) c.Set("ETag", *tag);
  return SendJSONText(c, 200, std::move(out));
}

Error AddSourceReference(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return http::Fail(400, "invalid id");
  SourceReferenceInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.url.empty()) return http::Fail(400, "url is required");
  auto node = graph::AppendSourceReference(c.RequestContext(), *s.db, who->user->ID, who->tenant->ID, *id, in.url);
  if (!node.ok()) {
    if (node.error().Is(ErrNodeNotFound())) return http::Fail(404, "node not found");
    if (node.error().Is(ErrUnsupportedNodeType())) {
      return http::Fail(400, "source_references is only supported on cluster nodes");
    }
    return http::ServerFail("failed to add source reference", node.error());
  }
  // Sends the node's plain JSON, without the compatibility and provenance that a read or an update
  // adds.
  return SendJSON(c, 200, (*node)->ToJson());
}

Error DeleteNode(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  auto id = PathID(c);
  if (!id.ok()) return http::Fail(400, "invalid id");
  if (Error e = SoftDeleteNode(c.RequestContext(), *s.db, s.hub, who->user->ID, *id, who->tenant->ID,
                                accounts::notify::NotifyClusterChangeOwners)) {
    if (data::IsNotFound(e)) return http::Fail(404, "not found", e);
    // A delete can wait for the cluster owners too; the node then stays and the caller gets the
    // same 202 as for a queued edit.
    if (auto* q = e.As<QueuedChangeError>()) return SendQueued(c, *q);
    return http::Fail(500, "failed to delete node", e);
  }
  c.Status(204);
  return Error();
}

Error HandleBulkNodeInsights(http::Ctx& c, const Services& s) {
  auto who = CallerAndTenant(c);
  if (!who) return NoTenantContext();
  BulkInsightsInput in;
  if (Error e = reqbody::Parse(c, in)) return http::BadRequest(e);
  if (in.node_ids.empty()) return http::Fail(400, "node_ids is required");
  // Counts entries as sent, repeats included: 200 pass and 201 are refused, before any id is
  // parsed.
  if (in.node_ids.size() > 200) return http::Fail(400, "maximum 200 node_ids per request");
  std::vector<Uuid> ids;
  for (const auto& text : in.node_ids) {
    auto id = Uuid::Parse(text);
    // One malformed id refuses the whole request, so no lookup runs on part of the list.
    if (!id.ok()) return http::Fail(400, "invalid node_id: " + text);
    ids.push_back(*id);
  }
  auto consortia = consortium::ActiveConsortiumIDs(c.RequestContext(), *s.db, who->tenant->ID);
  // Without the memberships the reader would be incomplete, so the request fails here and does not
  // answer with fewer insights than the caller may see.
  if (!consortia.ok()) return http::ServerFail("failed to resolve consortium memberships", consortia.error());
  // Live insights only, own ones at the caller's clearance too.
  const insight::Reader reader{who->tenant->ID, std::move(*consortia), insight::AllowedTLPs(who->user->TLP)};
  auto found = insight::BulkNodeInsights(c.RequestContext(), *s.db, reader, ids);
  if (!found.ok()) return http::ServerFail("failed to fetch node insights", found.error());
  // Made an object explicitly: a default JSON value is null, and a lookup that finds nothing
  // should still give {}.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, list] : *found) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // Each inner pair starts with a string, so the braces build an object and not an array. Only
    // these three fields of an insight are sent.
    for (const auto& i : list) rows.push_back({{"id", i.id.String()}, {"title", i.title}, {"summary", i.summary}});
    out[key] = std::move(rows);
  }
  return SendJSON(c, 200, nlohmann::ordered_json{{"insights", out}});
}

}  // namespace nq::graph::rest
