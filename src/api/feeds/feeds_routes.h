// The feed routes under /api/v1, for organisation administrators: the
// tenant's feed settings (read and update), a poll of all feeds or of one,
// and the ingest log.
#pragma once

#include "http/app.h"

namespace nq {
struct Services;
}

namespace nq::feeds {

void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::feeds
