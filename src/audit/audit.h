// The audit trail of the audited entity types: every successful change of one
// of them becomes an AuditLog row and an entry of the audit ledger, whose
// transaction id is then stamped on the row.
//
// The data layer's hook (writer.h) turns a mutation into an Entry on the
// thread that made the change; WriteAuditEntry then writes it later, on a
// writer thread, with a background context and through the client outside
// any transaction of the change.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/federation.h"
#include "core/logger.h"
#include "core/uuid.h"
#include "data/client.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nq::data {
class AuditLog;
class Mutation;
}  // namespace nq::data

namespace nq::audit {

// Whether mutations of the entity type named `type` are audited.
bool IsAudited(std::string_view type);

// "create", "update" (update or update-one), "delete" (delete or delete-one),
// else the data layer's text of the operation.
std::string OpName(uint32_t op);

// A field name that holds a secret, compared without regard to letter case.
bool IsSensitiveField(std::string_view name);

// The JSON object of the fields the mutation sets (cleared fields and edges
// left out), keys in ascending byte order, each value in its JSON form; the
// value of a sensitive name or of a field the schema declares sensitive or
// sealed is "[redacted]". "{}" when nothing is set (a deletion); the empty
// text when a value has no JSON form.
std::string SerializeFields(const data::Mutation& m);

// One change to record.
struct Entry {
  std::string type;  // entity type name
  std::string op;    // OpName of the operation
  Uuid resource_id;  // the changed row; nil for a change of many rows by a predicate
  std::string payload;
  Uuid actor, tenant;  // nil when the context named none
  data::Client db;     // the client the change came from, outside its transaction
};

// The entry of a mutation that went through, with the actor and tenant of `ctx`.
Entry MakeEntry(const Context& ctx, const data::Mutation& m);

// Where an entry is written besides the database, read when it is written.
struct Sinks {
  const federation::AuditLedger& ledger;
  const logger::Logger& log;
};

// Writes the row, then the ledger entry and the stamp; failures are logged,
// never returned.
void WriteAuditEntry(const Context& ctx, const Entry& e, const Sinks& out);

// Creates the row: the given fields, ledger_tx_id 0, the actor and tenant
// edges unless nil.
Result<std::shared_ptr<data::AuditLog>> WriteAuditLog(const Context& ctx, const data::Client& db,
                                                      std::string_view action, std::string_view resource_type,
                                                      std::string_view payload, const Uuid& resource_id,
                                                      const Uuid& actor, const Uuid& tenant);

// One such row per resource id, in one statement.
Error WriteAuditLogs(const Context& ctx, const data::Client& db, std::string_view action,
                     std::string_view resource_type, std::string_view payload, const std::vector<Uuid>& resource_ids,
                     const Uuid& actor, const Uuid& tenant);

// Writes "op:type:id" with the payload to the ledger and stamps the row with a
// transaction id above 0.
void WriteLedger(const Context& ctx, const data::Client& db, const data::AuditLog& row, std::string_view op,
                 std::string_view type, std::string_view payload, const Uuid& resource_id, const Sinks& out);

}  // namespace nq::audit
