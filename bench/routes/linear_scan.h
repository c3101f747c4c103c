// The ordered scan that dispatched requests before the route table was
// compiled, kept as the baseline of the dispatch benchmark: every lookup walks
// the registration list from where the request stands.
#pragma once

#include "http/route_table.h"

namespace nq::bench {

// The first entry at or after `from` that matches, or -1 (fills `params`).
int LinearFind(const http::RouteTable& t, std::size_t from, std::string_view method, std::string_view path,
               http::Params& params);
// Whether the request could run on the I/O thread, by walking the list.
bool LinearRunsInline(const http::RouteTable& t, std::string_view method, std::string_view path);

}  // namespace nq::bench
