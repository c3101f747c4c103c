// Provenance of the graph writes of skill runs: one immutable ledger entry row
// per written node or edge, naming the run, skill, provider and model. A run
// counts as confirmed from its first such row on.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "data/client.h"
#include "data/gen/immutable_ledger_entry.h"

#include <string>
#include <vector>

namespace nq::aiskills {

struct SkillProvenance {
  Uuid resource_id;
  Uuid tenant_id;
  std::string source;  // "skill" when empty
  std::string skill_name;
  std::string skill_version;
  std::string run_id;  // canonical UUID text, as the run engine names runs
  std::string provider;
  std::string resolved_model;
};

// One insert, outside any transaction; refused without a run id or skill name.
Result<data::ImmutableLedgerEntryPtr> RecordSkillProvenance(const Context& ctx, const data::Client& db,
                                                            const std::string& resource_type,
                                                            const std::string& permission_scope,
                                                            const std::string& hash, const SkillProvenance& p);

// A written item that gets a provenance row.
struct ProvenanceItem {
  std::string resource_type;
  Uuid resource_id;
};

// One row per item as RecordSkillProvenance writes it (its `resource_id`
// ignored), in one transaction of multi-row inserts.
Error RecordSkillProvenanceRows(const Context& ctx, const data::Client& db, const std::vector<ProvenanceItem>& items,
                                const std::string& permission_scope, const SkillProvenance& p);

// Whether the tenant holds a provenance row of the run (run id compared as text).
Result<bool> RunConfirmed(const Context& ctx, const data::Client& db, const std::string& run_id,
                          const Uuid& tenant_id);

}  // namespace nq::aiskills
