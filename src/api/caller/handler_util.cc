/*
 * Reads the signed-in user from locals that must be set before the handler runs, and parses query
 * numbers without a failure path.
 */
#include "api/caller/handler_util.h"

#include "midware/request_locals.h"
#include "core/json.h"
#include "http/app.h"
#include "http/errors.h"

#include <charconv>

namespace nq::accounts {

Result<std::shared_ptr<const data::User>> SessionUser(const http::Ctx& c) {
  const auto* u = c.Locals(kUserLocal);
  if (!u || !*u) return Error(http::Fail(401, "not authenticated"));
  if (c.Locals(kAPIKeyIDLocal)) return Error(http::Fail(403, "api keys cannot use this route"));
  return *u;
}


int64_t IntOrZero(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests matter: "12x" parses as 12 but stops early, so it gives 0, as do empty and
  // overflowing text.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace nq::accounts
