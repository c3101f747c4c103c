// Conversion of one field between its in-memory value and its column:
// bound arguments on the way in (sealing secret fields), record assignment
// on the way out (opening them).
#pragma once

#include "data/entity.h"

namespace nq::data {

// The argument that writes `v` into the column of field `f` of entity `d`.
Result<driver::Cell> FieldArg(const EntityDesc& d, const FieldDesc& f, const Value& v);

// Fills `rec` from one result row whose columns are named in `columns`,
// starting at cell `offset`. Field columns are converted (and opened when
// sealed), foreign-key columns become the record's hidden keys, anything
// else is kept as an extra selected value.
Error AssignRow(EntityBase& rec, const std::vector<std::string>& columns,
                const std::vector<driver::Cell>& row, size_t offset = 0);
// The same, moving text cells out of `row` instead of copying them.
Error AssignRow(EntityBase& rec, const std::vector<std::string>& columns, std::vector<driver::Cell>&& row,
                size_t offset = 0);

}  // namespace nq::data
