// What the one-row and the batch writes of nodes and edges share: the
// checks before an insert, the filling of the insert, and what follows it.
// `WriteLookups` keeps what the checks read from the database for the rows of
// one call, so a batch reads the tenant's type definitions once.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"
#include "graph/typedefs.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace nq::graph {

class WriteLookups {
 public:
  WriteLookups(const Context& ctx, const data::Client& db, const Uuid& tenant) : ctx_(ctx), db_(db), tenant_(tenant) {}
  // The active version's type definitions for a non-base type: ErrUnknownType
  // itself when the tenant declares nothing.
  Result<const TypeDefinitions*> Definitions();
  // CheckSchemaVersionOfTenant, once per version.
  Error SchemaVersion(const Uuid& version);

 private:
  const Context& ctx_;
  const data::Client& db_;
  Uuid tenant_;
  std::optional<Result<std::shared_ptr<TypeDefinitions>>> defs_;
  std::set<Uuid> versions_ok_;
};

// CreateNode's checks: the type and its properties, the TLP and the schema
// version. Answers the TLP to store.
Result<std::string> CheckNewNode(const NewNode& in, WriteLookups& look);
void FillNode(data::CreateBuilder<data::GraphNode>& b, const NewNode& in, const std::string& tlp);
// After the node and its audit row: the owner of a new cluster, the follow-ups.
void AfterNodeCreated(const Context& ctx, const data::Client& db, const NewNode& in, const Uuid& id);

void FillRawNode(data::CreateBuilder<data::GraphNode>& b, const std::string& type_name, const std::string& tlp,
                 const nlohmann::json& properties, const Uuid& actor, const Uuid& tenant, const RawNodeOptions& opts);

// The tenant's node for an end of an edge: ErrNotInTenant wrapped when there
// is none, else the lookup's failure.
Result<std::shared_ptr<data::GraphNode>> EndNodeResult(Result<std::shared_ptr<data::GraphNode>> found,
                                                       const char* end);
// CreateEdge's checks after its end nodes are loaded.
Error CheckNewEdge(const NewEdge& in, const data::GraphNode& from, const data::GraphNode& to, WriteLookups& look);
void FillEdge(data::CreateBuilder<data::GraphEdge>& b, const NewEdge& in);
// After the edge and its audit row: a cluster's followers hear of a "forms" edge into it.
void AfterEdgeCreated(const Context& ctx, const data::Client& db, const NewEdge& in, const data::GraphNode& from,
                      const data::GraphNode& to);

}  // namespace nq::graph
