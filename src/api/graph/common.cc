/*
 * Reads the row limit of a list request and writes the count headers of its answer; neither
 * function can fail a request.
 */
#include "api/graph/handlers.h"

#include "midware/request_locals.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/errors.h"

#include <charconv>
#include <string>

namespace nq::graph::rest {

void SetExportHeaders(http::Ctx& c, int64_t returned, int64_t total) {
  c.Set("X-Total-Count", std::to_string(total));
  if (returned < total) c.Set("X-Result-Truncated", "true");
}

int64_t ListLimit(const http::Ctx& c) {
  const std::string text = c.Query("limit");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Trailing text voids the number: "50x" stops at the x and gives 0, as an overflowing value
  // does.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace nq::graph::rest
