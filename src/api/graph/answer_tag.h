// Conditional graph reads: the ETag of a read's answer and the 304 answer to
// an If-None-Match that names it.
#pragma once

#include "core/services.h"
#include "api/graph/handlers.h"
#include "http/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace nq::graph::rest {

// The tag of the answer `route` is about to make for this request: the
// graph's generation read now, keyed with the route, the request's path and
// query, the caller's user, tenant and clearance, the context's draft mark
// and the server's version. None while the generation cannot be read, or
// when the node or edge reads have interceptors other than the draft filter
// (what those add is not known to the tag).
std::optional<std::string> AnswerTag(http::Ctx& c, const Services& s, std::string_view route, const Caller& who);

// Whether the request's If-None-Match names `tag`, by the weak comparison
// (either side's weak mark ignored).
bool ClientHolds(const http::Ctx& c, std::string_view tag);

// The tag's answer to a client that holds it: 304 with the tag, no body.
Error SendNotModified(http::Ctx& c, const std::string& tag);

}  // namespace nq::graph::rest
