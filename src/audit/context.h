// Who acts: the request-context values naming the acting user and tenant,
// which the authentication guard stores for every signed-in request and the
// audit hook reads back when a mutation made with that context is recorded.
#pragma once

#include "core/context.h"
#include "core/uuid.h"

#include <utility>

namespace nq::audit {

inline const ContextKey<Uuid> kActorID{"audit_actor_id"};
inline const ContextKey<Uuid> kTenantID{"audit_tenant_id"};

// The id under the key and true; the nil UUID and false when the context holds none.
inline std::pair<Uuid, bool> ActorIDFromContext(const Context& ctx) {
  const Uuid* id = ctx.Value(kActorID);
  return id ? std::pair{*id, true} : std::pair{Uuid(), false};
}
inline std::pair<Uuid, bool> TenantIDFromContext(const Context& ctx) {
  const Uuid* id = ctx.Value(kTenantID);
  return id ? std::pair{*id, true} : std::pair{Uuid(), false};
}

}  // namespace nq::audit
