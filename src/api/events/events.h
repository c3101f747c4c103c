// The per-tenant event stream GET /events/: a server-sent event stream of the
// events that the hub publishes for the caller's tenant, with a ": ping"
// comment every 25 seconds. An open stream holds no thread.
#pragma once

#include "core/events.h"
#include "http/app.h"

#include <string>

namespace nq {
struct Services;
}

namespace nq::events {

// Registers GET /events/ on `api` (the /api/v1 group, behind authentication)
// over `s.hub`; with no hub it registers nothing.
void RegisterEvents(http::Router& api, const Services& s);

// One frame: "event: <type>\ndata: <JSON of the data, or null>\n\n".
std::string EventFrame(const events::Event& e);

}  // namespace nq::events
