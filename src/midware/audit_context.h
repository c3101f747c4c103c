// Request-context values naming who acts, for the audit hook of the data layer.
#pragma once

#include "core/context.h"
#include "core/uuid.h"

namespace nq::midware {

inline const ContextKey<Uuid> kAuditActorID{"audit_actor_id"};
inline const ContextKey<Uuid> kAuditTenantID{"audit_tenant_id"};

}  // namespace nq::midware
