// One unit of writes under a named lock. Within this process the callers of
// one key take turns on a mutex; on PostgreSQL the transaction also holds an
// advisory lock on the key until it ends, so that other servers on the same
// database wait too. SQLite transactions here begin IMMEDIATE and are
// serialised by the database already.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "data/client.h"

#include <functional>
#include <string>

namespace nq::graph {

// Runs `fn` in one transaction holding the lock `key`: commits when it
// succeeds, rolls back when it fails. `fn` must not call InLockedTx again:
// keys share the process's mutexes, so a nested call may wait on itself.
Error InLockedTx(const data::Client& db, const Context& ctx, const std::string& key,
                 const std::function<Error(data::Tx&)>& fn);

// Makes the transaction wait for, then hold until it ends, the lock `key`
// shared by every server on the database: an advisory lock on PostgreSQL;
// nothing on SQLite, where a writing transaction holds the database's one
// write lock from its start.
Error LockKeyInTx(data::Tx& tx, const Context& ctx, const std::string& key);

}  // namespace nq::graph
