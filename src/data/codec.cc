#include "data/codec.h"

#include "core/json.h"
#include "data/builders.h"

#include <type_traits>

namespace nq::data {

Result<driver::Cell> FieldArg(const EntityDesc& d, const FieldDesc& f, const Value& v) {
  if (!f.sealed || IsNull(v)) return ToArg(v, f.kind);
  std::string plain;
  switch (f.kind) {
    case Kind::Json: plain = DumpJson(std::get<Json>(v)); break;
    case Kind::Bytes: {
      const Bytes& b = std::get<Bytes>(v);
      plain.assign(b.begin(), b.end());
      break;
    }
    default: plain = std::get<std::string>(v); break;
  }
  auto sealed = seal::SealText(plain);
  if (!sealed.ok()) return Wrap(sealed.error(), "ent: seal field " + d.name + "." + f.name + ": ");
  switch (f.kind) {
    case Kind::Json: return driver::Cell{DumpJson(Json(*sealed))};
    case Kind::Bytes: return driver::Cell{driver::Bytes(sealed->begin(), sealed->end())};
    default: return driver::Cell{*sealed};
  }
}

namespace {

// Opens a sealed cell into the plain cell the field's kind expects.
Result<driver::Cell> OpenCell(const EntityDesc& d, const FieldDesc& f, const driver::Cell& c) {
  std::string stored;
  if (auto* s = std::get_if<std::string>(&c)) {
    stored = *s;
  } else if (auto* b = std::get_if<driver::Bytes>(&c)) {
    stored.assign(b->begin(), b->end());
  } else {
    return c;
  }
  if (f.kind == Kind::Json) {
    // A sealed JSON value is stored as a JSON string holding the sealed text.
    Json j = Json::parse(stored, nullptr, false);
    if (j.is_discarded() || !j.is_string() || !seal::IsSealed(j.get<std::string>())) return c;
    auto plain = seal::OpenText(j.get<std::string>());
    if (!plain.ok()) return Wrap(plain.error(), "ent: open sealed field " + d.name + "." + f.name + ": ");
    return driver::Cell{*plain};
  }
  if (!seal::IsSealed(stored)) return c;
  auto plain = seal::OpenText(stored);
  if (!plain.ok()) return Wrap(plain.error(), "ent: open sealed field " + d.name + "." + f.name + ": ");
  if (f.kind == Kind::Bytes) return driver::Cell{driver::Bytes(plain->begin(), plain->end())};
  return driver::Cell{*plain};
}

const char* CellTypeName(const driver::Cell& c) {
  switch (c.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int64";
    case 3: return "float64";
    case 4: return "string";
    case 5: return "[]uint8";
    case 6: return "time.Time";
  }
  return "?";
}

}  // namespace

namespace {

// `Row` is a const or a mutable row: text cells of a mutable one are moved
// into the record instead of copied.
template <class Row>
Error AssignCells(EntityBase& rec, const std::vector<std::string>& columns, Row& row, size_t offset) {
  constexpr bool kMovable = !std::is_const_v<Row>;
  const EntityDesc& d = rec.Desc();
  if (row.size() < offset + columns.size()) {
    return Errorf("mismatch number of scan values: {} != {}", row.size() - offset, columns.size());
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& col = columns[i];
    auto& cell = row[offset + i];
    // Usually the columns are the entity's own in declared order.
    int fi = i < d.fields.size() && d.fields[i].name == col ? static_cast<int>(i) : d.FieldIndex(col);
    if (fi >= 0) {
      const FieldDesc& f = d.fields[fi];
      if constexpr (kMovable) {
        if (!f.sealed && (f.kind == Kind::String || f.kind == Kind::Text || f.kind == Kind::Enum)) {
          if (auto* text = std::get_if<std::string>(&cell)) {
            rec.SetField(fi, Value{std::move(*text)});
            continue;
          }
        }
      }
      const driver::Cell* src = &cell;
      driver::Cell opened;
      if (f.sealed) {
        auto o = OpenCell(d, f, cell);
        if (!o.ok()) return o.error();
        opened = std::move(*o);
        src = &opened;
      }
      const driver::Cell& plain = *src;
      auto v = FromCell(plain, f.kind, f.shape);
      if (!v.ok()) {
        if (f.kind == Kind::Json && std::holds_alternative<std::string>(plain)) {
          return Wrap(v.error(), "unmarshal field " + col + ": ");
        }
        return Errorf("unexpected type {} for field {}", CellTypeName(cell), col);
      }
      rec.SetField(fi, std::move(*v));
      continue;
    }
    int k = d.FkIndex(col);
    if (k >= 0) {
      if (std::holds_alternative<std::monostate>(cell)) {
        rec.SetFk(k, std::nullopt);
        continue;
      }
      auto v = FromCell(cell, Kind::Uuid, JsonShape::None);
      if (!v.ok()) return Errorf("unexpected type {} for field {}", CellTypeName(cell), col);
      rec.SetFk(k, std::get<Uuid>(*v));
      continue;
    }
    rec.SetSelectedValue(col, cell);
  }
  return Error();
}

}  // namespace

Error AssignRow(EntityBase& rec, const std::vector<std::string>& columns, const std::vector<driver::Cell>& row,
                size_t offset) {
  return AssignCells(rec, columns, row, offset);
}

Error AssignRow(EntityBase& rec, const std::vector<std::string>& columns, std::vector<driver::Cell>&& row,
                size_t offset) {
  return AssignCells(rec, columns, row, offset);
}

}  // namespace nq::data
