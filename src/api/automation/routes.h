// The automation routes: the actions and the sources they take, the caller's
// tracked runs and their dismissal. Runs are started elsewhere (the graph
// query route, insight compose).
#pragma once

namespace nq {
struct Services;
}
namespace nq::http {
class Router;
}

namespace nq::automation {

void RegisterRoutes(http::Router& api, const Services& s);

}  // namespace nq::automation
