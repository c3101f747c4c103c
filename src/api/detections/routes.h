// The detection routes: the SIEM import (generic and per connector), the rule
// feed, the new-detection count, and the organisation watch queries with
// their run and their publication into consortium watch lists.
#pragma once

#include "core/services.h"
#include "http/app.h"

namespace nq::detection::rest {

void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::detection::rest
