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

const char* CellTypeName(size_t index) {
  switch (index) {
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

Error UnexpectedType(size_t cell_index, const std::string& col) {
  return Errorf("unexpected type {} for field {}", CellTypeName(cell_index), col);
}

// A field from a cell of any type, through the cell's own value: sealed
// fields, JSON, bytes, numbers and the conversions between kinds.
Error AssignCell(EntityBase& rec, const EntityDesc& d, int fi, const std::string& col, const driver::Cell& cell) {
  const FieldDesc& f = d.fields[fi];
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
    return UnexpectedType(cell.index(), col);
  }
  rec.SetField(fi, std::move(*v));
  return Error();
}

// A plain (not sealed) field from a cell of the type it is usually stored
// as, written in place; false when the cell needs the general path.
bool AssignInPlace(EntityBase& rec, const FieldDesc& f, int fi, const driver::CellView& c, bool& bad) {
  switch (f.kind) {
    case Kind::String:
    case Kind::Text:
      if (c.type != driver::CellView::Text) return false;
      if (std::string* s = rec.MutableText(fi)) {
        if (c.take) {
          *s = std::move(*c.take);
        } else {
          s->assign(c.data);
        }
        return true;
      }
      rec.SetField(fi, Value{c.take ? std::move(*c.take) : std::string(c.data)});
      return true;
    case Kind::Enum:
      if (c.type != driver::CellView::Text) return false;
      rec.SetField(fi, Value{c.take ? std::move(*c.take) : std::string(c.data)});
      return true;
    case Kind::Uuid: {
      if (c.type != driver::CellView::Text) return false;
      auto u = Uuid::Parse(c.data);
      if (!u.ok()) {
        bad = true;
        return true;
      }
      if (Uuid* slot = rec.MutableUuid(fi)) {
        *slot = *u;
      } else {
        rec.SetField(fi, Value{*u});
      }
      return true;
    }
    case Kind::Time: {
      Time t;
      if (c.type == driver::CellView::Stamp) {
        t = c.t;
      } else if (c.type == driver::CellView::Text) {
        auto p = Time::ParseFlexible(c.data);
        if (!p.ok()) {
          bad = true;
          return true;
        }
        t = *p;
      } else {
        return false;
      }
      if (Time* slot = rec.MutableTime(fi)) {
        *slot = t;
      } else {
        rec.SetField(fi, Value{t});
      }
      return true;
    }
    case Kind::Int:
    case Kind::Int64:
    case Kind::Uint32:
      if (c.type != driver::CellView::Int) return false;
      rec.SetField(fi, Value{c.i});
      return true;
    case Kind::Bool:
      if (c.type != driver::CellView::Bool) return false;
      rec.SetField(fi, Value{c.b});
      return true;
    case Kind::Float64:
      if (c.type != driver::CellView::Float) return false;
      rec.SetField(fi, Value{c.d});
      return true;
    default: return false;
  }
}

}  // namespace

RowReader::RowReader(const EntityDesc& d, const std::vector<std::string>& columns, size_t offset)
    : desc_(&d), columns_(&columns), offset_(offset) {
  targets_.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& col = columns[i];
    // Usually the columns are the entity's own in declared order.
    int fi = i < d.fields.size() && d.fields[i].name == col ? static_cast<int>(i) : d.FieldIndex(col);
    if (fi >= 0) {
      targets_.push_back({Target::Field, fi});
    } else if (int k = d.FkIndex(col); k >= 0) {
      targets_.push_back({Target::Fk, k});
    } else {
      targets_.push_back({Target::Selected, -1});
    }
  }
}

Error RowReader::Assign(EntityBase& rec, const driver::RowView& row) const {
  const EntityDesc& d = *desc_;
  const std::vector<std::string>& columns = *columns_;
  if (row.size() < offset_ + columns.size()) {
    return Errorf("mismatch number of scan values: {} != {}", row.size() - offset_, columns.size());
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const Target& t = targets_[i];
    const driver::CellView c = row.At(offset_ + i);
    switch (t.what) {
      case Target::Field: {
        const FieldDesc& f = d.fields[t.index];
        if (c.type == driver::CellView::Null) {
          rec.SetField(t.index, Value{});
          continue;
        }
        if (!f.sealed) {
          bool bad = false;
          if (AssignInPlace(rec, f, t.index, c, bad)) {
            if (bad) return UnexpectedType(c.type, columns[i]);
            continue;
          }
        }
        if (Error e = AssignCell(rec, d, t.index, columns[i], c.ToCell())) return e;
        continue;
      }
      case Target::Fk: {
        if (c.type == driver::CellView::Null) {
          rec.SetFk(t.index, std::nullopt);
          continue;
        }
        if (c.type == driver::CellView::Text) {
          auto u = Uuid::Parse(c.data);
          if (!u.ok()) return UnexpectedType(c.type, columns[i]);
          rec.SetFk(t.index, *u);
          continue;
        }
        auto v = FromCell(c.ToCell(), Kind::Uuid, JsonShape::None);
        if (!v.ok()) return UnexpectedType(c.type, columns[i]);
        rec.SetFk(t.index, std::get<Uuid>(*v));
        continue;
      }
      case Target::Selected: rec.SetSelectedValue(columns[i], c.ToCell()); continue;
    }
  }
  return Error();
}

Error AssignRow(EntityBase& rec, const std::vector<std::string>& columns, const std::vector<driver::Cell>& row,
                size_t offset) {
  return RowReader(rec.Desc(), columns, offset).Assign(rec, driver::CellsRow(row));
}

Error AssignRow(EntityBase& rec, const std::vector<std::string>& columns, std::vector<driver::Cell>&& row,
                size_t offset) {
  return RowReader(rec.Desc(), columns, offset).Assign(rec, driver::CellsRow(row));
}

}  // namespace nq::data
