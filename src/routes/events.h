// The per-tenant event stream GET /events/: a server-sent event stream of the
// events that the hub publishes for the caller's tenant, with a ": ping"
// comment every 25 seconds. An open stream holds no thread.
#pragma once

#include "core/events.h"
#include "http/app.h"

#include <string>

namespace nq::routes {

// Registers GET /events/ on `group` (the /api/v1 group, behind authentication);
// with no hub it registers nothing.
void MountEvents(http::Router& group, events::Hub* hub);

// One frame: "event: <type>\ndata: <JSON of the data, or null>\n\n".
std::string EventFrame(const events::Event& e);

}  // namespace nq::routes
