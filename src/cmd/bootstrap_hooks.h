// The query interceptors and mutation hooks every database call of the server
// passes: the filter that hides draft graph rows, the timing of each query
// and mutation (request statistics, debug entries, slow-operation warnings),
// and the audit trail of the audited entity types.
#pragma once

#include "data/client.h"

#include <string>

namespace nq::audit {
class Writer;
}

namespace nq::cmd {

// Installs them on `db` (and every client and transaction made from it); once,
// after the schema migration and before the start-up upgrades. An operation
// that takes NQ_SLOW_QUERY_MS (`slow_query_ms`, as read with the options; else
// 500 ms) or longer warns. The audit hook hands its entries to `audit` (none: no
// audit trail).
void RegisterDatabaseHooks(const data::Client& db, audit::Writer* audit, const std::string& slow_query_ms);

}  // namespace nq::cmd
