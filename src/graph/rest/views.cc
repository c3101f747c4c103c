/*
 * Turns graph records into the JSON the handlers answer with, and gathers from a caller the
 * tenant, clearance and consortia that visibility depends on.
 */
#include "graph/rest/views.h"

#include "data/gen/user.h"
#include "graph/membership.h"
#include "http/errors.h"

namespace nq::graph::rest {

// Dereferences `who.tenant` and `who.user` unchecked, so both must be set.
Viewer ViewerOf(const http::Ctx& c, const Services& s, const Caller& who) {
  Viewer v;
  v.tenant = who.tenant->ID;
  v.clearance = who.user->TLP;
  auto ids = consortium::ActiveConsortiumIDs(c.RequestContext(), *s.db, v.tenant);
  if (ids.ok()) v.consortia = std::move(*ids);
  return v;
}

nlohmann::ordered_json NodeResponse(const data::GraphNode& n, const Compat& compat, const Provenance& p) {
  nlohmann::ordered_json j = n.ToJson();
  j["schema_compatible"] = compat.compatible;
  // Both branches are ordered_json because the conditional needs one common type.
  j["active_schema_version"] =
      compat.active_version.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(compat.active_version);
  j["provenance"] = p.ToJson();
  return j;
}

nlohmann::ordered_json EdgeListItem(const data::GraphEdge& e) {
  nlohmann::ordered_json full = e.ToJson();
  nlohmann::ordered_json j;
  j["id"] = full["id"];
  j["created_at"] = full["created_at"];
  j["updated_at"] = full["updated_at"];
  j["type_name"] = e.TypeName;
  // A key that ToJson left out stays absent here instead of becoming null.
  for (const char* key : {"tlp", "archived", "confidence", "source_type", "verdict", "properties"}) {
    if (full.contains(key)) j[key] = full[key];
  }
  // An endpoint that isn't loaded on `e` gives an empty string, even though the edge has one.
  j["from_node_id"] = e.Edges.FromNode ? e.Edges.FromNode->ID.String() : std::string();
  j["to_node_id"] = e.Edges.ToNode ? e.Edges.ToNode->ID.String() : std::string();
  return j;
}

Error SendJSON(http::Ctx& c, int status, const nlohmann::ordered_json& body) {
  c.Status(status);
  // dump() throws on a string that isn't valid UTF-8.
  return c.SendJSONText(body.dump());
}

Error InputOrServerFail(const Error& err, std::string server_text) {
  if (err.Kind() == ErrorKind::kInvalidInput) return http::Fail(400, err.Message(), err);
  return http::ServerFail(std::move(server_text), err);
}

}  // namespace nq::graph::rest
