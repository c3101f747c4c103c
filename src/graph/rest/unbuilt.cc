// Placeholders for the node, edge and label handlers that land with the node
// store; each answers 501 until then. Remove this file when they land (their
// definitions collide with these at link time).
#include "graph/rest/handlers.h"

#include "http/errors.h"

namespace nq::graph::rest {

#define NQ_UNBUILT(Name) \
  Error Name(http::Ctx&, const Services&) { return http::Fail(501, "not implemented"); }
NQ_UNBUILT(HandleBulkNodeInsights)
NQ_UNBUILT(CreateNode)
NQ_UNBUILT(ListNodes)
NQ_UNBUILT(GetNode)
NQ_UNBUILT(AddSourceReference)
NQ_UNBUILT(DeleteNode)
NQ_UNBUILT(GetNodeNeighbors)
NQ_UNBUILT(GetAllowedLabels)
NQ_UNBUILT(SetAllowedLabels)
NQ_UNBUILT(GetAllowedSemanticLabels)
NQ_UNBUILT(SetAllowedSemanticLabels)
NQ_UNBUILT(SetNodeLabels)
NQ_UNBUILT(DistinctValues)
NQ_UNBUILT(CreateEdge)
NQ_UNBUILT(ListEdges)
NQ_UNBUILT(GetEdge)
NQ_UNBUILT(DeleteEdge)
#undef NQ_UNBUILT

}  // namespace nq::graph::rest
