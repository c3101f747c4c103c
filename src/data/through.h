// Many-to-many edges that run through an edge-record entity (a campaign's
// attributed clusters through `attributed_tos`, ...). Such an edge reads like
// one over a join table whose two columns are the record's bound fields, so
// queries, predicates and eager loading need nothing of their own; unlinking
// deletes the record row. Linking differs: it writes a whole record.
#pragma once

#include "data/entity.h"

namespace nq::data::through {

// The edge-record entity behind a many-to-many edge, or null when the edge
// has a join table of its own.
const EntityDesc* RecordOf(const EdgeDesc& ed);

// Links row `id` to each of `targets` by inserting one edge record per pair
// with the record's defaults (new id, created_at and updated_at now, static
// defaults). A pair that exists already fails on the record's unique index
// with the database's constraint error, and nothing is written.
Error Link(const Config& c, const Context& ctx, const EdgeDesc& ed, Uuid id, const std::vector<Uuid>& targets);

}  // namespace nq::data::through
