/*
 * Writes ledger entry rows that tie a written resource to the skill run behind it, and answers
 * later whether a run has such a row. Both recorders check the provenance first and build their
 * rows through the same two helpers, so single and bulk inserts store the same JSON. RunConfirmed
 * relies on that JSON: it looks inside it for the run id.
 */
#include "aiskills/provenance.h"

#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/sql/builder.h"

#include <algorithm>

namespace nq::aiskills {
namespace ile = data::immutableledgerentry;

namespace {

// Rows of one multi-row insert.
constexpr size_t kProvenanceBatch = 500;

Error CheckProvenance(const SkillProvenance& p) {
  if (p.run_id.empty() || p.skill_name.empty())
    return NewError(ErrorKind::kInvalidInput, "tavikadapter: provenance requires run_id + skill_name");
  return Error();
}

nlohmann::json ProvenanceJson(const SkillProvenance& p) {
  // The keys are stored data. RunConfirmed reads run_id by name, so a renamed key would leave new
  // rows unmatched.
  return {{"source", p.source.empty() ? std::string("skill") : p.source},
          {"skill_name", p.skill_name},
          {"skill_version", p.skill_version},
          {"run_id", p.run_id},
          {"provider", p.provider},
          {"resolved_model", p.resolved_model}};
}

// Takes the finished JSON in `prov`, so a bulk caller builds it once for all rows; from `p` only
// the tenant is read.
data::CreateBuilder<data::ImmutableLedgerEntry> ProvenanceRow(const data::Client& db, const std::string& resource_type,
                                                              const Uuid& resource_id,
                                                              const std::string& permission_scope,
                                                              const std::string& hash, const SkillProvenance& p,
                                                              const nlohmann::json& prov) {
  auto b = db.ImmutableLedgerEntry().Create();
  b.SetResourceType(resource_type)
      .SetResourceID(resource_id)
      .SetPermissionScope(permission_scope)
      .SetHash(hash)
      .SetImmudbTxID(0)
      .SetTenantID(p.tenant_id)
      .SetProvenance(prov);
  return b;
}

}  // namespace

Result<data::ImmutableLedgerEntryPtr> RecordSkillProvenance(const Context& ctx, const data::Client& db,
                                                            const std::string& resource_type,
                                                            const std::string& permission_scope,
                                                            const std::string& hash, const SkillProvenance& p) {
  if (Error e = CheckProvenance(p)) return e;
  auto row = ProvenanceRow(db, resource_type, p.resource_id, permission_scope, hash, p, ProvenanceJson(p)).Save(ctx);
  if (!row.ok()) return Wrap(row.error(), "tavikadapter: record provenance: ");
  return *row;
}

Error RecordSkillProvenanceRows(const Context& ctx, const data::Client& db, const std::vector<ProvenanceItem>& items,
                                const std::string& permission_scope, const SkillProvenance& p) {
  // Checked before the empty list, so bad provenance is refused even when there is nothing to
  // write.
  if (Error e = CheckProvenance(p)) return e;
  if (items.empty()) return Error();
  const nlohmann::json prov = ProvenanceJson(p);
  Error err = data::WithTx(db, ctx, [&](data::Tx& tx) -> Error {
    // Rows must come from the transaction's client; builders made from `db` would insert outside
    // it.
    data::Client c = tx.GetClient();
    for (size_t b = 0; b < items.size(); b += kProvenanceBatch) {
      std::vector<data::CreateBuilder<data::ImmutableLedgerEntry>> rows;
      // The last batch may be short: 1200 items go as 500, 500 and 200.
      const size_t e = std::min(items.size(), b + kProvenanceBatch);
      rows.reserve(e - b);
      for (size_t i = b; i < e; ++i)
        rows.push_back(ProvenanceRow(c, items[i].resource_type, items[i].resource_id, permission_scope, "", p, prov));
      if (Error e2 = c.ImmutableLedgerEntry().CreateBulk(std::move(rows)).Exec(ctx)) return e2;
    }
    return Error();
  });
  if (err) return Wrap(err, "tavikadapter: record provenance: ");
  return Error();
}

Result<bool> RunConfirmed(const Context& ctx, const data::Client& db, const std::string& run_id,
                          const Uuid& tenant_id) {
  // The run id is captured by copy and bound as an argument, not spliced into the SQL; only the
  // column name is.
  ile::Pred of_run{[run_id](data::sql::Selector& s) {
    data::sql::Frag f;
    const std::string col = s.C(ile::FieldProvenance);
    // Both dialects give the JSON member as text here, so it compares with a string.
    if (s.dialect() == data::sql::Dialect::Postgres) f.Raw("(" + col + " ->> 'run_id') = ").Arg(run_id);
    else f.Raw("json_extract(" + col + ", '$.run_id') = ").Arg(run_id);
    s.Where(std::move(f));
  }};
  return db.ImmutableLedgerEntry()
      .Query()
      .Where({ile::Tenant.HasWith({data::tenant::ID(tenant_id)}), std::move(of_run)})
      .Exist(ctx);
}

}  // namespace nq::aiskills
