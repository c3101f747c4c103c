// Start-up upgrades of rows written by older versions. Each runs on every
// start, does nothing once the data is current, and never stops the program:
// a failure is a warning and the rest is picked up on the next start.
#pragma once

#include "core/context.h"
#include "data/client.h"

namespace nq::cmd {

// role_type "corp" → "operator", "analyst" → "researcher".
void MigrateLegacyRoleTypes(const Context& ctx, const data::Client& db);
// A tenant's sole founder (operator, org_admin, tlp white) is raised to red.
void MigrateFounderTlp(const Context& ctx, const data::Client& db);
// Graph nodes without creator get the actor of their oldest audited create.
void MigrateGraphNodeCreatedBy(const Context& ctx, const data::Client& db);

}  // namespace nq::cmd
