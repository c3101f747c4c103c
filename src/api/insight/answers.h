// The two shapes insights are answered in: the single insight (the record's
// entity form, then `form`, `linked_edges` and `attribution`) and the list row.
// Both are built for the caller's tenant, whose view decides the contributor
// line and whether the author's personal fields are hidden.
#pragma once

#include "core/uuid.h"
#include "insight/insight.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace nq::attribution {
class Key;
}

namespace nq::insight::rest {

nlohmann::ordered_json ToResponse(const attribution::Key& key, const data::Insight& i, const Uuid& viewer,
                                  const std::vector<LinkedEdge>& linked = {});
nlohmann::ordered_json ToListRow(const attribution::Key& key, const data::Insight& i, const Uuid& viewer);
nlohmann::ordered_json ToListRows(const attribution::Key& key, const std::vector<InsightPtr>& rows,
                                  const Uuid& viewer);

}  // namespace nq::insight::rest
