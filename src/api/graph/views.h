// Answer shapes and request helpers shared by the graph handlers.
#pragma once

#include "api/caller/request.h"
#include "core/services.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "graph/node_store.h"
#include "graph/provenance.h"
#include "api/graph/handlers.h"
#include "graph/visibility.h"
#include "http/app.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nq::graph::rest {

// A body member that is a JSON object of any values when given: another JSON
// type is refused as the body's decoding failure, null counts as absent.
using BodyObject = std::optional<std::map<std::string, nlohmann::json>>;
// The member as the stores take it: the object, or null when absent.
nlohmann::json ObjectOrNull(const BodyObject& o);

// The caller's visibility inputs; a failed consortium lookup counts as none.
Viewer ViewerOf(const http::Ctx& c, const Services& s, const Caller& who);
// The node's JSON form with schema_compatible, active_schema_version (null
// when none) and provenance appended.
nlohmann::ordered_json NodeResponse(const data::GraphNode& n, const Compat& compat, const Provenance& p);
// The texts of the loaded rows of one answer that it writes more than once
// (the same tenant or creator under every node, a neighbour inside its edge
// and beside it), each made once. Keyed by the row object, so it must not
// outlive the rows, and a row must not change while it is in use.
class RowTexts {
 public:
  // A to-one row (tenant, creator, schema version, consortium): its ToJson().
  void Append(std::string& out, const data::EntityBase& e);
  // A node as AppendNodeJson writes it.
  void AppendNode(std::string& out, const data::GraphNode& n);

 private:
  std::unordered_map<const data::EntityBase*, std::string> texts_;
  std::unordered_map<const data::GraphNode*, std::string> nodes_;
};
// The same answer written straight to text: DumpJsonAsIs(NodeResponse(...)).
// With `texts`, the to-one rows' texts come from (and go to) it.
void AppendNodeResponse(std::string& out, const data::GraphNode& n, const Compat& compat, const Provenance& p,
                        RowTexts* texts = nullptr);
// DumpJsonAsIs of a node's and an edge's ToJson(), written straight to text.
void AppendNodeJson(std::string& out, const data::GraphNode& n, RowTexts* texts = nullptr);
void AppendEdgeJson(std::string& out, const data::GraphEdge& e, RowTexts* texts = nullptr);
// DumpJsonAsIs(p.ToJson()), written straight to text.
void AppendProvenanceJson(std::string& out, const Provenance& p);
// One row of the edge list.
// Which end ids an edge item shows: those of the end nodes loaded with it
// (an end the caller may not see is not loaded, and shows as ""), or, for an
// edge read without its ends, its own key columns.
enum class EdgeEnds { kLoaded, kOwnKeys };
nlohmann::ordered_json EdgeListItem(const data::GraphEdge& e, EdgeEnds ends = EdgeEnds::kLoaded);
// Answers `body` with `status`, its keys in the order built.
using api::SendJSON;
// Answers JSON text already written.
Error SendJSONText(http::Ctx& c, int status, std::string body);
// Answers a record in its JSON form (fields in declaration order).
Error SendRecord(http::Ctx& c, int status, const data::EntityBase& e);
// Answers 200 with a JSON array of records in their JSON form.
template <class E>
Error SendRecords(http::Ctx& c, const std::vector<std::shared_ptr<E>>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    rows[i]->AppendJson(out);
  }
  out.push_back(']');
  return SendJSONText(c, 200, std::move(out));
}
// The answer for a store failure that is either the caller's input (400 with
// its own text) or the server's (500 with `server_text`, the cause logged).
Error InputOrServerFail(const Error& err, std::string server_text);

}  // namespace nq::graph::rest
