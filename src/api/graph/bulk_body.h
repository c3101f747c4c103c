// The body of one node item of a bulk import (also compose's `nodes`).
#pragma once

#include "core/reqbody.h"
#include "graph/import.h"

namespace nq::graph {

NQ_BODY(BulkNodeInput,
        NQ_FIELD(type_name) NQ_FIELD(tlp) NQ_FIELD(properties)
        NQ_FIELD(first_observed, Invalid("first_observed must be RFC3339"))
        NQ_FIELD(last_observed, Invalid("last_observed must be RFC3339")) NQ_FIELD(semantic_label))

}  // namespace nq::graph
