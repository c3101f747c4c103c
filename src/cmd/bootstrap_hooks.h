// The query interceptors and mutation hooks every database call of the server
// passes: the filter that hides draft graph rows, the timing of each query
// and mutation (request statistics, debug entries, slow-operation warnings),
// and the audit trail of the audited entity types.
#pragma once

#include "data/client.h"

namespace nq::audit {
class Writer;
}

namespace nq::cmd {

// Installs them on `db` (and every client and transaction made from it); once,
// after the schema migration and before the start-up upgrades. The audit hook
// hands its entries to `audit` (none: no audit trail).
void RegisterDatabaseHooks(const data::Client& db, audit::Writer* audit);

}  // namespace nq::cmd
