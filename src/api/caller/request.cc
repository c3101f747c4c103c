/*
 * Turns the state of a request into values or ready error answers, which a handler returns
 * unchanged, and writes the JSON answers in one of two number styles.
 */
#include "api/caller/request.h"

#include "core/json.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "http/app.h"
#include "http/errors.h"
#include "midware/request_locals.h"

namespace nq::api {

std::optional<Caller> CallerAndTenant(const http::Ctx& c) {
  const auto* user = c.Locals(accounts::kUserLocal);
  if (!user || !*user || !(*user)->Edges.Tenant) return std::nullopt;
  // The tenant is a bare pointer into the user's loaded edge. The shared user beside it keeps it
  // alive, so do not hold the tenant longer than the Caller.
  return Caller{*user, (*user)->Edges.Tenant.get()};
}

Error NoTenantContext() { return http::Fail(401, "no tenant context"); }

Result<Uuid> PathUuid(const http::Ctx& c, std::string_view name, const char* message) {
  auto id = Uuid::Parse(c.Param(name));
  if (!id.ok()) return Error(http::Fail(400, message));
  return *id;
}

Result<Uuid> PathID(const http::Ctx& c) { return PathUuid(c, "id", "invalid id"); }

Error SendJSON(http::Ctx& c, int status, const nlohmann::ordered_json& body, JsonNumbers numbers) {
  c.Status(status);
  return c.SendJSONText(numbers == JsonNumbers::kIntegral ? DumpJson(body) : DumpJsonAsIs(body));
}

}  // namespace nq::api
