// What every API area shares about a request: the caller with its tenant, an
// id of the path, and JSON answers that keep their members in order. Handlers
// of every area use these; no area keeps a copy.
#pragma once

#include "core/error.h"
#include "core/uuid.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace nq::data {
class Tenant;
class User;
}  // namespace nq::data
namespace nq::http {
class Ctx;
}

namespace nq::api {

// The signed-in user and its tenant; none when the request has no user or the
// user's tenant is not loaded (the handler answers NoTenantContext()).
struct Caller {
  std::shared_ptr<const data::User> user;
  const data::Tenant* tenant = nullptr;
};
std::optional<Caller> CallerAndTenant(const http::Ctx& c);
// 401 "no tenant context".
Error NoTenantContext();

// A path parameter as a UUID, or the 400 answer with `message`.
Result<Uuid> PathUuid(const http::Ctx& c, std::string_view name, const char* message);
// The `id` path parameter as a UUID, or the 400 answer "invalid id".
Result<Uuid> PathID(const http::Ctx& c);

// How an answer writes its numbers: as the JSON library writes them, or with
// an integral double written without its fraction (15, not 15.0), as the
// community schema routes answer.
enum class JsonNumbers { kAsIs, kIntegral };

// Answers `status` with `body` as JSON, members in their order.
Error SendJSON(http::Ctx& c, int status, const nlohmann::ordered_json& body,
               JsonNumbers numbers = JsonNumbers::kAsIs);

}  // namespace nq::api
