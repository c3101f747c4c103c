// Answer shapes and request helpers shared by the graph handlers.
#pragma once

#include "core/services.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/node_store.h"
#include "graph/provenance.h"
#include "graph/rest/handlers.h"
#include "graph/visibility.h"
#include "http/app.h"

#include <nlohmann/json.hpp>

namespace nq::graph::rest {

// The caller's visibility inputs; a failed consortium lookup counts as none.
Viewer ViewerOf(const http::Ctx& c, const Services& s, const Caller& who);
// The node's JSON form with schema_compatible, active_schema_version (null
// when none) and provenance appended.
nlohmann::ordered_json NodeResponse(const data::GraphNode& n, const Compat& compat, const Provenance& p);
// The same answer written straight to text: DumpJsonAsIs(NodeResponse(...)).
void AppendNodeResponse(std::string& out, const data::GraphNode& n, const Compat& compat, const Provenance& p);
// DumpJsonAsIs of a node's and an edge's ToJson(), written straight to text.
void AppendNodeJson(std::string& out, const data::GraphNode& n);
void AppendEdgeJson(std::string& out, const data::GraphEdge& e);
// DumpJsonAsIs(p.ToJson()), written straight to text.
void AppendProvenanceJson(std::string& out, const Provenance& p);
// One row of the edge list.
nlohmann::ordered_json EdgeListItem(const data::GraphEdge& e);
// Answers `body` with `status`, its keys in the order built.
Error SendJSON(http::Ctx& c, int status, const nlohmann::ordered_json& body);
// Answers JSON text already written.
Error SendJSONText(http::Ctx& c, int status, std::string body);
// The answer for a store failure that is either the caller's input (400 with
// its own text) or the server's (500 with `server_text`, the cause logged).
Error InputOrServerFail(const Error& err, std::string server_text);

}  // namespace nq::graph::rest
