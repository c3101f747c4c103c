// Which one consortium a node or an edge of the caller's tenant is visible
// in: POST /graph/nodes/:id/share and /graph/edges/:id/share set the link
// (or clear it with an empty `consortium_id`). Nothing is sent anywhere. A
// TLP:RED node is never linked (422), as the consortium's share route refuses it.
#pragma once

#include "core/services.h"
#include "http/app.h"

namespace nq::graph::rest {

Error ShareNode(http::Ctx& c, const Services& s);
Error ShareEdge(http::Ctx& c, const Services& s);

}  // namespace nq::graph::rest
