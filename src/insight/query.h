// The conditions the insight readers share: ownership, the visibility rule
// and the list filter, as predicates of the insight queries.
#pragma once

#include "data/gen/insight.h"
#include "insight/insight.h"

#include <vector>

namespace nq::insight {

namespace ins = data::insight;

// The insight's tenant edge is `tenant`.
ins::Pred OwnedBy(const Uuid& tenant);
// Own, or shared into one of the reader's consortia; and at an admitted level.
std::vector<ins::Pred> Visible(const Reader& r);
// The filter's conditions; `skip` names a dimension left out ("tlp", "form", "source").
std::vector<ins::Pred> FilterPredicates(const Filter& f, const Uuid& tenant, std::string_view skip = "");

}  // namespace nq::insight
