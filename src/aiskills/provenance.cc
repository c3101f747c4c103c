#include "aiskills/provenance.h"

#include "data/errors.h"
#include "data/gen/tenant.h"
#include "data/sql/builder.h"

namespace nq::aiskills {
namespace ile = data::immutableledgerentry;

Result<data::ImmutableLedgerEntryPtr> RecordSkillProvenance(const Context& ctx, const data::Client& db,
                                                            const std::string& resource_type,
                                                            const std::string& permission_scope,
                                                            const std::string& hash, const SkillProvenance& p) {
  if (p.run_id.empty() || p.skill_name.empty())
    return NewError(ErrorKind::kInvalidInput, "tavikadapter: provenance requires run_id + skill_name");
  const nlohmann::json prov = {{"source", p.source.empty() ? std::string("skill") : p.source},
                               {"skill_name", p.skill_name},
                               {"skill_version", p.skill_version},
                               {"run_id", p.run_id},
                               {"provider", p.provider},
                               {"resolved_model", p.resolved_model}};
  auto row = db.ImmutableLedgerEntry()
                 .Create()
                 .SetResourceType(resource_type)
                 .SetResourceID(p.resource_id)
                 .SetPermissionScope(permission_scope)
                 .SetHash(hash)
                 .SetImmudbTxID(0)
                 .SetTenantID(p.tenant_id)
                 .SetProvenance(prov)
                 .Save(ctx);
  if (!row.ok()) return Wrap(row.error(), "tavikadapter: record provenance: ");
  return *row;
}

Result<bool> RunConfirmed(const Context& ctx, const data::Client& db, const std::string& run_id,
                          const Uuid& tenant_id) {
  ile::Pred of_run{[run_id](data::sql::Selector& s) {
    data::sql::Frag f;
    const std::string col = s.C(ile::FieldProvenance);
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
