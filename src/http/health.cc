#include "http/filters.h"
#include "http/route_table.h"

namespace nq::http {

Handler HealthCheck() {
  return [](Ctx& c) -> Error {
    if (c.Method() == "GET" || c.Method() == "HEAD") {
      std::string_view p = MatchPath(c.Path());
      if (p == "/livez" || p == "/readyz") return c.Status(200).SendString("OK");
    }
    return c.Next();
  };
}

}  // namespace nq::http
