// The query interceptors and mutation hooks every database call of the server
// passes: the filter that hides draft graph rows, and the timing of each query
// and mutation (request statistics, debug entries, slow-operation warnings).
#pragma once

#include "data/client.h"

namespace nq::cmd {

// Installs them on `db` (and every client and transaction made from it); once,
// after the schema migration and before the start-up upgrades.
void RegisterDatabaseHooks(const data::Client& db);

}  // namespace nq::cmd
