/*
 * Turns a finished mutation into a self-contained Entry and later writes that entry to the
 * database and the ledger. MakeEntry gathers everything while the mutation and its context are at
 * hand, with SerializeFields building the redacted payload. WriteAuditEntry needs only the Entry
 * and the sinks: it creates the row first, then has WriteLedger record the same change and put the
 * transaction id on that row. A failed ledger write leaves the row in place.
 */
#include "audit/audit.h"

#include "audit/context.h"
#include "core/json.h"
#include "core/strings.h"
#include "data/gen/audit_log.h"
#include "data/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nq::audit {

// The match is exact and case-sensitive. A type missing from this set passes through the hook
// without an entry, so a new audited type has to be added here.
bool IsAudited(std::string_view type) {
  static const std::unordered_set<std::string_view> kAudited = {
      "GraphSchemaVersion", "RoleAssignment",   "PlatformConfig",       "Cluster",
      "ClusterOwnership",   "GraphSignature",   "CommunityGraphSchema", "Bounty",
      "BountyResponse",     "BountyArtifact",
  };
  return kAudited.contains(type);
}

// The masks fold the one-row and many-row forms into one word, which also ends up in the ledger
// key.
std::string OpName(uint32_t op) {
  if (data::OpIs(op, data::OpCreate)) return "create";
  if (data::OpIs(op, data::OpUpdate | data::OpUpdateOne)) return "update";
  if (data::OpIs(op, data::OpDelete | data::OpDeleteOne)) return "delete";
  return data::OpString(op);
}

// A part matches anywhere in the name, so "API_Key_Hash" is caught by "api_key" and "bypass" by
// "pass". Only the name is lowered, so new parts must be written in lower case.
bool IsSensitiveField(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kParts = {
      "secret",      "token",       "password",       "api_key", "credential", "private_key",
      "signing_key", "encryption_key", "salt",        "pass",    "dsn",        "private",
  };
  const std::string lower = strings::Lower(name);
  return std::any_of(kParts.begin(), kParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

std::string SerializeFields(const data::Mutation& m) {
  const data::EntityDesc& d = m.Desc();
  std::vector<int> set;
  // Counting starts at 1, so the field at index 0 never appears in the payload; the row's id
  // travels in Entry::resource_id.
  for (size_t i = 1; i < d.fields.size(); ++i) {
    if (m.FieldSlot(static_cast<int>(i))) set.push_back(static_cast<int>(i));
  }
  // Sorting by name keeps the text independent of the order in which the schema declares its
  // fields.
  std::sort(set.begin(), set.end(), [&](int a, int b) { return d.fields[a].name < d.fields[b].name; });
  std::string out = "{";
  for (int i : set) {
    const data::FieldDesc& f = d.fields[i];
    const data::Value& v = *m.FieldSlot(i);
    // The text is longer than the opening brace only once a field has been written, so the first
    // field gets no comma.
    if (out.size() > 1) out += ',';
    AppendJsonStringAsIs(out, f.name);
    out += ':';
    // Tested before the value is looked at, so a secret never reaches the output, and a sensitive
    // number that is not finite is redacted instead of emptying the whole payload.
    if (f.sensitive || f.sealed || IsSensitiveField(f.name)) {
      out += "\"[redacted]\"";
      continue;
    }
    // NaN and the infinities have no JSON form.
    if (const double* x = std::get_if<double>(&v); x && !std::isfinite(*x)) return "";
    data::AppendValueJson(out, v);
  }
  out += '}';
  return out;
}

Entry MakeEntry(const Context& ctx, const data::Mutation& m) {
  Entry e;
  e.type = m.Desc().name;
  e.op = OpName(m.Op());
  // Without an id the resource stays the nil UUID.
  if (auto id = m.ID()) e.resource_id = *id;
  e.payload = SerializeFields(m);
  e.actor = ActorIDFromContext(ctx).first;
  e.tenant = TenantIDFromContext(ctx).first;
  data::Config c = m.config();
  // The entry may be written after the transaction has ended, so its client is built on the driver
  // beneath the transaction. Only the local configuration is changed.
  if (const auto* tx = dynamic_cast<const data::TxDriver*>(c.driver.get())) c.driver = tx->parent();
  e.db = data::Client(std::move(c));
  return e;
}

Result<std::shared_ptr<data::AuditLog>> WriteAuditLog(const Context& ctx, const data::Client& db,
                                                      std::string_view action, std::string_view resource_type,
                                                      std::string_view payload, const Uuid& resource_id,
                                                      const Uuid& actor, const Uuid& tenant) {
  auto b = db.AuditLog()
               .Create()
               .SetAction(std::string(action))
               .SetResourceType(std::string(resource_type))
               .SetResourceID(resource_id)
               .SetPayload(std::string(payload))
               .SetLedgerTxID(0);
  // A nil id is left unset instead of being stored as a reference to a user or tenant.
  if (!actor.IsNil()) b.SetActorID(actor);
  if (!tenant.IsNil()) b.SetTenantID(tenant);
  return b.Save(ctx);
}

Error WriteAuditLogs(const Context& ctx, const data::Client& db, std::string_view action,
                     std::string_view resource_type, std::string_view payload, const std::vector<Uuid>& resource_ids,
                     const Uuid& actor, const Uuid& tenant) {
  // Nothing to record counts as success, and the database is not touched.
  if (resource_ids.empty()) return Error();
  std::vector<data::CreateBuilder<data::AuditLog>> rows;
  rows.reserve(resource_ids.size());
  for (const auto& id : resource_ids) {
    auto b = db.AuditLog()
                 .Create()
                 .SetAction(std::string(action))
                 .SetResourceType(std::string(resource_type))
                 .SetResourceID(id)
                 .SetPayload(std::string(payload))
                 .SetLedgerTxID(0);
    if (!actor.IsNil()) b.SetActorID(actor);
    if (!tenant.IsNil()) b.SetTenantID(tenant);
    rows.push_back(std::move(b));
  }
  return db.AuditLog().CreateBulk(std::move(rows)).Exec(ctx);
}

void WriteLedger(const Context& ctx, const data::Client& db, const data::AuditLog& row, std::string_view op,
                 std::string_view type, std::string_view payload, const Uuid& resource_id, const Sinks& out) {
  // An update of a Bounty gives "update:Bounty:" followed by its id. Repeated updates of one row
  // share this key, so it does not identify a single change.
  const std::string key = fmt::format("{}:{}:{}", op, type, resource_id.String());
  auto tx = out.ledger.Write(ctx, key, payload);
  if (!tx.ok()) {
    out.log.Warn("audit: ledger write failed, continuing without the ledger",
                 {logger::String("type", std::string(type)), logger::String("op", std::string(op)),
                  logger::Err(tx.error())});
    return;
  }
  // Without a positive id there is nothing to stamp, and the row keeps the 0 it was created with.
  if (*tx <= 0) return;
  if (Error e = db.AuditLog().UpdateOneID(row.ID).SetLedgerTxID(*tx).Exec(ctx)) {
    out.log.Warn("audit: could not update ledger_tx_id", {logger::Err(e)});
  }
}

void WriteAuditEntry(const Context& ctx, const Entry& e, const Sinks& out) {
  auto row = WriteAuditLog(ctx, e.db, e.op, e.type, e.payload, e.resource_id, e.actor, e.tenant);
  // The ledger step needs the row's id for its stamp, so a failed insert ends here and the ledger
  // gets no entry either.
  if (!row.ok()) {
    out.log.Warn("audit: could not write audit log row",
                 {logger::String("type", e.type), logger::String("op", e.op), logger::Err(row.error())});
    return;
  }
  WriteLedger(ctx, e.db, **row, e.op, e.type, e.payload, e.resource_id, out);
}

}  // namespace nq::audit
