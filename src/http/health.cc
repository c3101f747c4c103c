/*
 * Answers the probes itself and hands NonBlocking the same test, so that the route table can tell
 * beforehand that such a request ends here.
 */
#include "http/filters.h"
#include "http/route_table.h"

namespace nq::http {

namespace {

bool IsHealthCheck(std::string_view method, std::string_view match_path) {
  return (method == "GET" || method == "HEAD") && (match_path == "/livez" || match_path == "/readyz");
}

}  // namespace

Handler HealthCheck() {
  return NonBlocking(
      [](Ctx& c) -> Error {
        if (IsHealthCheck(c.Method(), MatchPath(c.Path()))) return c.Status(200).SendString("OK");
        return c.Next();
      },
      IsHealthCheck);
}

}  // namespace nq::http
