// Conversion of one field between its in-memory value and its column:
// bound arguments on the way in (sealing secret fields), record assignment
// on the way out (opening them).
#pragma once

#include "data/entity.h"

namespace nq::data {

// The argument that writes `v` into the column of field `f` of entity `d`.
Result<driver::Cell> FieldArg(const EntityDesc& d, const FieldDesc& f, const Value& v);

// Fills records of one entity from result rows whose columns are named in
// `columns`, starting at cell `offset`. Field columns are converted (and
// opened when sealed), foreign-key columns become the record's hidden keys,
// anything else is kept as an extra selected value. What each column fills
// is looked up once, when the reader is made; texts, UUIDs and times go
// straight from the row into the record's members (a reused record keeps
// its buffers), text cells of a row that may be taken are moved.
class RowReader {
 public:
  // `columns` must outlive the reader.
  RowReader(const EntityDesc& d, const std::vector<std::string>& columns, size_t offset = 0);
  Error Assign(EntityBase& rec, const driver::RowView& row) const;

 private:
  struct Target {
    enum What : uint8_t { Field, Fk, Selected } what;
    int index;  // field or foreign-key index
  };
  const EntityDesc* desc_;
  const std::vector<std::string>* columns_;
  size_t offset_;
  std::vector<Target> targets_;
};

// One row through a reader made for it.
Error AssignRow(EntityBase& rec, const std::vector<std::string>& columns,
                const std::vector<driver::Cell>& row, size_t offset = 0);
// The same, moving text cells out of `row` instead of copying them.
Error AssignRow(EntityBase& rec, const std::vector<std::string>& columns, std::vector<driver::Cell>&& row,
                size_t offset = 0);

}  // namespace nq::data
