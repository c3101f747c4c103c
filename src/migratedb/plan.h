// The order in which `migrate-db` copies the schema's tables into a database
// that checks foreign keys, and the columns it leaves empty until every table
// is in (the deferred columns), which a second pass then fills.
#pragma once

#include "data/entity.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace nq::migratedb {

struct CopyPlan {
  std::vector<const data::TableDesc*> order;
  // Per table name: the deferred columns, in the table's declared order.
  std::unordered_map<std::string, std::vector<std::string>> deferred;

  const std::vector<std::string>& DeferredOf(const std::string& table) const;
};

// Passes over the tables in their given order: a table whose foreign keys all
// point at itself or at tables already placed is placed (its references to
// itself deferred); when a pass places none, the first waiting table is
// forced, its references to tables not yet placed deferred.
CopyPlan PlanCopyOrder(const std::vector<data::TableDesc>& tables);

}  // namespace nq::migratedb
