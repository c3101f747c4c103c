// What every AI route reads of its caller first: the signed-in user and its
// tenant, or the answer 401 "not authenticated".
#pragma once

#include "api/caller/request.h"
#include "core/time.h"
#include "core/uuid.h"
#include "data/gen/tenant.h"
#include "http/errors.h"

#include <memory>
#include <optional>
#include <string>

namespace nq::ai {

struct Who {
  std::shared_ptr<const data::User> user;
  Uuid tenant;
};

inline std::optional<Who> CallerOf(const http::Ctx& c) {
  auto caller = api::CallerAndTenant(c);
  if (!caller) return std::nullopt;
  return Who{caller->user, caller->tenant->ID};
}

inline Error NotAuthenticated() { return http::Fail(401, "not authenticated"); }

// UTC, RFC 3339 with whole seconds.
inline std::string Seconds(const Time& t) { return t.UTC().Truncate(1000000000).RFC3339(); }

}  // namespace nq::ai
