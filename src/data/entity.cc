/*
 * Holds the run-time half of the entity layer, driven by descriptor tables rather than per-entity
 * code. Lookups turn a field, edge or column name into a position in an EntityDesc, and records
 * and mutations use that position to index their own slots. Records are rendered to JSON or text
 * by walking the descriptor; mutations gather sets, clears, increments, appends and edge IDs, and
 * can load the old row once on demand. FillCreateFrom and FillUpdateFrom carry a record's fields
 * into a mutation. The rest builds table descriptions, hook chains, interceptors, and the ordering
 * and aggregate functions that later run against a selector.
 */
#include "data/entity.h"

#include "core/json.h"
#include "data/client.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>
#include <unordered_map>

namespace nq::data {

// ---- descriptors ----------------------------------------------------------

bool EntityDesc::ValidColumn(std::string_view c) const {
  for (const auto& f : fields)
    if (f.name == c) return true;
  // A foreign key column can live outside `fields`, when its edge has no field of its own, so both
  // lists have to be searched.
  for (const auto& f : fk_columns)
    if (f == c) return true;
  return false;
}

// The position found here also indexes a mutation's `fields_`, `adds_` and `appends_`, so the
// order of `fields` has to stay fixed while mutations exist. The by-name methods of Mutation test
// for `i <= 0`, which turns away both -1 and position 0.
int EntityDesc::FieldIndex(std::string_view n) const {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == n) return static_cast<int>(i);
  return -1;
}

int EntityDesc::EdgeIndex(std::string_view n) const {
  for (size_t i = 0; i < edges.size(); ++i)
    if (edges[i].name == n) return static_cast<int>(i);
  return -1;
}

// Finds a position in `fk_columns` only; a key column that is also a field gives -1 unless it is
// listed there too.
int EntityDesc::FkIndex(std::string_view col) const {
  for (size_t i = 0; i < fk_columns.size(); ++i)
    if (fk_columns[i] == col) return static_cast<int>(i);
  return -1;
}

// The index is not checked against the size of Entities(), so it has to come from a descriptor or
// another known position.
const EntityDesc& EntityAt(int index) { return *Entities()[index]; }

const EntityDesc* EntityByName(std::string_view name) {
  for (const auto* d : Entities())
    if (d->name == name) return d;
  return nullptr;
}

const EntityDesc* EntityByTable(std::string_view table) {
  for (const auto* d : Entities())
    if (d->table == table) return d;
  return nullptr;
}

// Gives an empty Error for a known column and a text naming the table and column otherwise. The
// ordering and aggregate functions below call it before they put a caller's column name into SQL.
Error CheckColumn(std::string_view table, std::string_view column) {
  // The registry of entity tables, built once on first use; join tables are
  // not in it.
  static const auto* registry = [] {
    // The map is never freed, so it stays usable during static destruction. Its keys are views
    // into each descriptor's `table`, so the descriptors must live as long.
    auto* m = new std::unordered_map<std::string_view, const EntityDesc*>();
    for (const auto* d : Entities()) m->emplace(d->table, d);
    return m;
  }();
  auto it = registry->find(table);
  if (it == registry->end()) return Errorf("unknown table {}", Quote(table));
  const EntityDesc* d = it->second;
  if (!d->ValidColumn(column)) {
    return Errorf("unknown column {} for table {}", Quote(column), Quote(table));
  }
  return Error();
}

// Unpacks the flat arrays of a RegistrySpec into self-contained descriptions. Each table names its
// parts as a first position and a count into a shared array: with column_first 10 and column_count
// 3 it takes reg.columns[10], [11] and [12]. The names are copied into strings on the way.
std::vector<TableDesc> BuildTables(const RegistrySpec& reg) {
  auto names = [&](uint32_t first, uint32_t count) {
    return std::vector<std::string>(reg.names + first, reg.names + first + count);
  };
  std::vector<TableDesc> ts;
  ts.reserve(reg.table_count);
  for (size_t i = 0; i < reg.table_count; ++i) {
    const TableSpec& s = reg.tables[i];
    TableDesc t;
    t.name = s.name;
    t.entity = s.entity;
    t.columns.reserve(s.column_count);
    for (uint32_t k = 0; k < s.column_count; ++k) {
      const ColumnSpec& cs = reg.columns[s.column_first + k];
      ColumnDesc c;
      c.name = cs.name;
      c.kind = cs.kind;
      c.shape = cs.shape;
      c.nullable = cs.nullable;
      c.unique = cs.unique;
      c.size = cs.size;
      c.enum_values = names(cs.enum_first, cs.enum_count);
      // Kept apart from the value, so that a default of false, 0 or an empty string can be told
      // from having no default.
      c.has_default = cs.default_kind != LiteralKind::None;
      switch (cs.default_kind) {
        case LiteralKind::None: break;
        // A bool default travels in the integer slot, so 0 becomes false and any other number
        // true.
        case LiteralKind::Bool: c.default_value = Value{cs.default_int != 0}; break;
        case LiteralKind::Int: c.default_value = Value{cs.default_int}; break;
        case LiteralKind::Double: c.default_value = Value{cs.default_double}; break;
        case LiteralKind::String: c.default_value = Value{std::string(cs.default_text)}; break;
        case LiteralKind::Uuid: c.default_value = Value{Uuid::MustParse(cs.default_text)}; break;
        case LiteralKind::Json: c.default_value = Value{Json::parse(cs.default_text)}; break;
      }
      t.columns.push_back(std::move(c));
    }
    t.primary_key = names(s.pk_first, s.pk_count);
    for (uint32_t k = 0; k < s.fk_count; ++k) {
      const ForeignKeySpec& f = reg.foreign_keys[s.fk_first + k];
      // The spec has no referenced column: every foreign key built here points at `id` of the
      // other table.
      t.foreign_keys.push_back(ForeignKeyDesc{f.symbol, f.column, f.ref_table, "id", f.on_delete});
    }
    for (uint32_t k = 0; k < s.index_count; ++k) {
      const IndexSpec& x = reg.indexes[s.index_first + k];
      t.indexes.push_back(IndexDesc{x.name, x.unique, names(x.column_first, x.column_count)});
    }
    ts.push_back(std::move(t));
  }
  return ts;
}

namespace {
// Registered hooks come first and the schema's own follow. The result is a new immutable vector,
// so someone still running an older chain keeps it intact when Rebuild puts another in its place.
std::shared_ptr<const std::vector<Hook>> ChainOf(const HookRegistry& reg, const EntityDesc& d) {
  auto out = std::make_shared<std::vector<Hook>>(reg.per_entity[d.index]);
  out->insert(out->end(), d.schema_hooks.begin(), d.schema_hooks.end());
  return out;
}
}  // namespace

// Must run after an entity's registered hooks change, since HookChain prefers the stored chain.
// Growing for index 4 from an empty list gives five slots, of which 0 to 3 stay null until their
// own Rebuild.
void HookRegistry::Rebuild(const EntityDesc& d) {
  if (chains.size() <= static_cast<size_t>(d.index)) chains.resize(d.index + 1);
  chains[d.index] = ChainOf(*this, d);
}

// A slot that is out of range or still null is answered with a chain built for this call and not
// stored, so reading a Config never alters the shared registry.
std::shared_ptr<const std::vector<Hook>> Config::HookChain(const EntityDesc& d) const {
  if (static_cast<size_t>(d.index) < reg->chains.size() && reg->chains[d.index]) return reg->chains[d.index];
  return ChainOf(*reg, d);
}

std::vector<Hook> Config::HooksOf(const EntityDesc& d) const { return *HookChain(d); }

// A value that equals none of the single operations, such as a combination of them, is printed by
// number.
std::string OpString(uint32_t op) {
  switch (op) {
    case OpCreate: return "OpCreate";
    case OpUpdate: return "OpUpdate";
    case OpUpdateOne: return "OpUpdateOne";
    case OpDelete: return "OpDelete";
    case OpDeleteOne: return "OpDeleteOne";
  }
  return "Op(" + std::to_string(op) + ")";
}

Hook BeforeHook(BeforeFunc f) { return Hook{std::move(f), nullptr}; }
Hook AfterHook(AfterFunc f) { return Hook{nullptr, std::move(f)}; }

// ---- records ----------------------------------------------------------------

std::optional<Uuid> EntityBase::EdgeKey(int e) const {
  // The key is known only when this entity's own table holds the column; otherwise the result is
  // empty. It is read from the field when the edge has one, and from the separate foreign key
  // slots when not.
  const EdgeDesc& ed = Desc().edges[e];
  if (!ed.column_in_self) return std::nullopt;
  if (ed.field >= 0) {
    Value v = GetField(ed.field);
    if (auto* u = std::get_if<Uuid>(&v)) {
      // An optional field that is not present may still yield a Uuid value, which must not pass
      // for a real key.
      if (Desc().fields[ed.field].optional && !FieldPresent(ed.field)) return std::nullopt;
      return *u;
    }
    return std::nullopt;
  }
  return Fk(ed.fk_index);
}

// Tells a column that was never selected, which is an error, from one selected as null, which is
// an empty Value.
Result<Value> EntityBase::SelectedValue(const std::string& name) const {
  auto it = selected_.find(name);
  if (it == selected_.end()) return Errorf("{} value was not selected", name);
  const driver::Cell& c = it->second;
  // The case numbers follow the order of alternatives in driver::Cell. If that order changes,
  // these must change with it, or std::get throws on the mismatch.
  switch (c.index()) {
    case 0: return Value{};
    case 1: return Value{std::get<bool>(c)};
    case 2: return Value{std::get<int64_t>(c)};
    case 3: return Value{std::get<double>(c)};
    case 4: return Value{std::get<std::string>(c)};
    case 5: return Value{std::get<driver::Bytes>(c)};
    case 6: return Value{std::get<Time>(c)};
  }
  return Value{};
}

namespace {

// Calls f(field, value) for each member of the JSON form, in order: sensitive
// fields, absent nillable ones and empty values left out (UUIDs and required
// times always written, a null one as its zero value).
template <class F>
void ForEachJsonField(const EntityBase& e, F&& f) {
  const EntityDesc& d = e.Desc();
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc& fd = d.fields[i];
    if (fd.sensitive) continue;
    // Presence is tested before the value is read, so an absent nillable UUID is left out and does
    // not reach the zero value substituted below.
    if (fd.nillable && !e.FieldPresent(static_cast<int>(i))) continue;
    ValueRef v = e.GetFieldRef(static_cast<int>(i));
    // A nillable time is not in this set: when present but empty it is dropped by the next test
    // like other empty values.
    bool always = fd.kind == Kind::Uuid || (fd.kind == Kind::Time && !fd.nillable);
    if (!always && IsEmptyValue(v)) continue;
    if (fd.kind == Kind::Time && IsNull(v)) v = Time();
    if (fd.kind == Kind::Uuid && IsNull(v)) v = Uuid();
    f(fd, v);
  }
}

}  // namespace

nlohmann::ordered_json EntityBase::ToJson() const {
  const EntityDesc& d = Desc();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Field names are unique and "edges" is no field name, so members are
  // appended in place: operator[] would search the keys before each insert.
  // The room reserved covers "edges" and a few keys that answers add after
  // it: growing the member vector copies every subtree already in it.
  auto& members = static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(
      j.get_ref<nlohmann::ordered_json::object_t&>());
  members.reserve(d.fields.size() + 4);
  ForEachJsonField(*this,
                   [&](const FieldDesc& f, const ValueRef& v) { members.emplace_back(f.name, ValueToJson(v, f.kind)); });
  // Written even when no edge is loaded, so the member is there for every entity type that has
  // edges.
  if (d.HasEdges()) members.emplace_back("edges", EdgesJson());
  return j;
}

// Leaves the object open: the caller adds its own members and the closing brace. The result says
// whether a member was written, and so whether the next one needs a comma before it.
bool EntityBase::AppendJsonFields(std::string& out) const {
  out.push_back('{');
  bool first = true;
  ForEachJsonField(*this, [&](const FieldDesc& f, const ValueRef& v) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonStringAsIs(out, f.name);
    out.push_back(':');
    AppendValueJson(out, v);
  });
  return !first;
}

void EntityBase::AppendJson(std::string& out) const {
  const bool any = AppendJsonFields(out);
  if (Desc().HasEdges()) {
    // With no fields written the text goes from `{` straight to `"edges":`; a comma here would
    // make it invalid JSON.
    if (any) out.push_back(',');
    out += "\"edges\":";
    AppendJsonAsIs(out, EdgesJson());
  }
  out.push_back('}');
}

// Unlike the JSON form this lists every field, empty ones included.
std::string EntityBase::ToString() const {
  const EntityDesc& d = Desc();
  std::string out = d.name + "(";
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (i) out += ", ";
    out += f.name;
    out += '=';
    // Comes before the presence test, so the text does not even show whether a sensitive field is
    // set.
    if (f.sensitive) {
      out += "<sensitive>";
      continue;
    }
    if (f.nillable && !FieldPresent(static_cast<int>(i))) {
      out += "<nil>";
      continue;
    }
    out += GoText(GetField(static_cast<int>(i)), f.kind);
  }
  out += ")";
  return out;
}

// ---- mutations ----------------------------------------------------------------

Mutation::Mutation(const EntityDesc& d, Config c, uint32_t op)
    : desc_(&d),
      config_(std::move(c)),
      op_(op),
      fields_(d.fields.size()),
      edges_(d.edges.size()) {}

// One shared empty optional, so that an accessor returning a reference has something lasting to
// refer to when there is no value.
const std::optional<Value>& Mutation::NoValue() {
  static const std::optional<Value> none;
  return none;
}

const std::optional<Json>& Mutation::NoJson() {
  static const std::optional<Json> none;
  return none;
}

std::vector<std::string> Mutation::Fields() const {
  std::vector<std::string> out;
  // Starts at 1 because position 0 is not handled as a settable field; the mutation keeps its ID
  // in `id_`. The other field loops and the by-name methods follow the same rule.
  for (size_t i = 1; i < fields_.size(); ++i)
    if (fields_[i]) out.push_back(desc_->fields[i].name);
  return out;
}

// Has three outcomes: an empty any for an unknown name, the zero value of the field's type with
// false for a field not set, and the value with true for one that is.
std::pair<std::any, bool> Mutation::Field(std::string_view name) const {
  int i = desc_->FieldIndex(name);
  if (i <= 0) return {std::any(), false};
  if (!fields_[i]) return {ToAny(i, Value{}), false};
  return {ToAny(i, *fields_[i]), true};
}

namespace {

// The name of a value's type as error texts print it.
std::string AnyTypeName(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  const std::type_info& t = v.type();
  if (t == typeid(std::string)) return "string";
  if (t == typeid(const char*) || t == typeid(char*)) return "*char";
  if (t == typeid(bool)) return "bool";
  if (t == typeid(int)) return "int32";
  if (t == typeid(long)) return "int64";
  if (t == typeid(long long)) return "int64";
  if (t == typeid(short)) return "int16";
  if (t == typeid(signed char)) return "int8";
  if (t == typeid(unsigned)) return "uint32";
  if (t == typeid(unsigned long) || t == typeid(unsigned long long)) return "uint64";
  if (t == typeid(double)) return "float64";
  if (t == typeid(float)) return "float32";
  if (t == typeid(Time)) return "time.Time";
  if (t == typeid(Uuid)) return "uuid.UUID";
  if (t == typeid(Json)) return "json.Value";
  if (t == typeid(Bytes)) return "[]uint8";
  // Anything else (an enum type of some entity): its C++ name, package-qualified.
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. If it fails, the raw
  // type name is used.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  std::string s = status == 0 && d ? d.get() : t.name();
  // Ten characters is the length of the prefix tested. `nq::data::user::Status` becomes
  // `user::Status` here and `user.Status` after the loop.
  if (s.rfind("nq::data::", 0) == 0) s.erase(0, 10);
  for (size_t p; (p = s.find("::")) != std::string::npos;) s.replace(p, 2, ".");
  return s;
}

}  // namespace

// The type inside the any depends only on the field's kind, so callers can any_cast without
// looking at the value first. Null is tested before each std::get, which would throw on it, and
// becomes the zero value of that type.
std::any Mutation::ToAny(int i, const Value& v) const {
  bool null = IsNull(v);
  switch (desc_->fields[i].kind) {
    case Kind::Uuid: return null ? Uuid() : std::get<Uuid>(v);
    case Kind::String:
    case Kind::Text: return null ? std::string() : std::get<std::string>(v);
    case Kind::Enum: return EnumToAny(i, null ? std::string() : std::get<std::string>(v));
    case Kind::Int:
    case Kind::Int64: return null ? int64_t{0} : std::get<int64_t>(v);
    // A Value has no 32-bit alternative: FromAny widens to int64_t and this narrows back.
    case Kind::Uint32: return null ? uint32_t{0} : static_cast<uint32_t>(std::get<int64_t>(v));
    case Kind::Float64: return null ? 0.0 : std::get<double>(v);
    case Kind::Bool: return null ? false : std::get<bool>(v);
    case Kind::Time: return null ? Time() : std::get<Time>(v);
    case Kind::Json: return null ? Json() : std::get<Json>(v);
    case Kind::Bytes: return null ? Bytes() : std::get<Bytes>(v);
  }
  return std::any();
}

// The inverse of ToAny, and strict about it: any_cast matches the exact type and converts nothing.
// A plain `int` given for an Int64 field yields nullopt, which SetField reports as an unexpected
// type int32; int64_t{5} is accepted.
std::optional<Value> Mutation::FromAny(int i, const std::any& a) const {
  switch (desc_->fields[i].kind) {
    case Kind::Uuid:
      if (auto* p = std::any_cast<Uuid>(&a)) return Value{*p};
      break;
    case Kind::String:
    case Kind::Text:
      if (auto* p = std::any_cast<std::string>(&a)) return Value{*p};
      break;
    case Kind::Enum:
      if (auto s = EnumFromAny(i, a)) return Value{*s};
      break;
    case Kind::Int:
    case Kind::Int64:
      if (auto* p = std::any_cast<int64_t>(&a)) return Value{*p};
      break;
    case Kind::Uint32:
      if (auto* p = std::any_cast<uint32_t>(&a)) return Value{static_cast<int64_t>(*p)};
      break;
    case Kind::Float64:
      if (auto* p = std::any_cast<double>(&a)) return Value{*p};
      break;
    case Kind::Bool:
      if (auto* p = std::any_cast<bool>(&a)) return Value{*p};
      break;
    case Kind::Time:
      if (auto* p = std::any_cast<Time>(&a)) return Value{*p};
      break;
    case Kind::Json:
      if (auto* p = std::any_cast<Json>(&a)) return Value{*p};
      break;
    case Kind::Bytes:
      if (auto* p = std::any_cast<Bytes>(&a)) return Value{*p};
      break;
  }
  return std::nullopt;
}

// The value is converted before anything is stored, so a call that fails leaves the mutation as it
// was.
Error Mutation::SetField(std::string_view name, const std::any& v) {
  int i = desc_->FieldIndex(name);
  if (i <= 0) return Errorf("unknown {} field {}", desc_->name, name);
  auto val = FromAny(i, v);
  if (!val) return Errorf("unexpected type {} for field {}", AnyTypeName(v), name);
  SetFieldAt(i, std::move(*val));
  return Error();
}

Error Mutation::ResetField(std::string_view name) {
  int i = desc_->FieldIndex(name);
  if (i <= 0) return Errorf("unknown {} field {}", desc_->name, name);
  ResetFieldAt(i);
  return Error();
}

Error Mutation::ClearField(std::string_view name) {
  int i = desc_->FieldIndex(name);
  // Only optional fields can be cleared; a required one gets the same error as an unknown name.
  if (i <= 0 || !desc_->fields[i].optional) {
    return Errorf("unknown {} nullable field {}", desc_->name, name);
  }
  ClearFieldAt(i);
  return Error();
}

bool Mutation::FieldCleared(std::string_view name) const {
  int i = desc_->FieldIndex(name);
  return i > 0 && ClearedAt(i);
}

std::vector<std::string> Mutation::ClearedFields() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < cleared_.size(); ++i)
    if (cleared_[i]) out.push_back(desc_->fields[i].name);
  return out;
}

std::vector<std::string> Mutation::AddedFields() const {
  std::vector<std::string> out;
  // `adds_` stays empty until the first AddAt, so the loop is bound by its own size and not by the
  // number of fields.
  for (size_t i = 1; i < adds_.size(); ++i)
    if (adds_[i]) out.push_back(desc_->fields[i].name);
  return out;
}

// Works like Field, but for increments: a name that is unknown or not numeric gives an empty any,
// and a numeric field without an increment gives a typed zero with false.
std::pair<std::any, bool> Mutation::AddedField(std::string_view name) const {
  int i = desc_->FieldIndex(name);
  if (i <= 0 || !IsNumeric(desc_->fields[i].kind)) return {std::any(), false};
  const auto& add = AddSlot(i);
  if (!add) return {ToAny(i, Value{}), false};
  return {ToAny(i, *add), true};
}

Error Mutation::AddField(std::string_view name, const std::any& v) {
  int i = desc_->FieldIndex(name);
  if (i <= 0 || !IsNumeric(desc_->fields[i].kind)) {
    return Errorf("unknown {} numeric field {}", desc_->name, name);
  }
  auto val = FromAny(i, v);
  if (!val) return Errorf("unexpected type {} for field {}", AnyTypeName(v), name);
  AddAt(i, std::move(*val));
  return Error();
}

// Increments add up: 5 and then -2 leaves a single delta of 3. Later deltas must hold the same
// alternative as the first, since std::get throws otherwise; AddField ensures this by converting
// by the field's kind.
void Mutation::AddAt(int i, Value delta) {
  if (adds_.empty()) adds_.resize(fields_.size());
  if (!adds_[i]) {
    adds_[i] = std::move(delta);
    return;
  }
  if (auto* a = std::get_if<int64_t>(&*adds_[i])) {
    *a += std::get<int64_t>(delta);
  } else if (auto* d = std::get_if<double>(&*adds_[i])) {
    *d += std::get<double>(delta);
  }
}

// Takes the elements of `items` one by one, so appending [1] and then [2,3] gives [1,2,3] and not
// nested arrays. An empty `items` still leaves the slot set, to [].
void Mutation::AppendAt(int i, const Json& items) {
  if (appends_.empty()) appends_.resize(fields_.size());
  if (!appends_[i]) appends_[i] = Json::array();
  for (const auto& e : items) appends_[i]->push_back(e);
}

Result<std::any> Mutation::OldField(const Context& ctx, std::string_view name) {
  int i = desc_->FieldIndex(name);
  if (i <= 0) return Errorf("unknown {} field {}", desc_->name, name);
  auto r = OldAt(ctx, i, "Old" + desc_->fields[i].camel);
  if (!r.ok()) return r.error();
  return ToAny(i, *r);
}

// Reads a field of the row as it was before the update. The whole entity is loaded on the first
// call, and later calls for any field use that result. A failed load is kept as well, so it is not
// tried again, and the context of the first call is the one that counts.
Result<Value> Mutation::OldAt(const Context& ctx, int i, const std::string& op_name) {
  if (op_ != OpUpdateOne) return Errorf("{} is only allowed on UpdateOne operations", op_name);
  if (!id_ || !old_) return Errorf("{} requires an ID field in the mutation", op_name);
  OldState& st = *old_;
  std::call_once(st.once, [&] {
    // Once the mutation has run, the loader would read the new row. Old values loaded before that
    // stay available, because call_once does not come back here.
    if (done_ && !st.result) {
      st.result = Result<EntityPtr>(NewError("querying old values post mutation is not allowed"));
      return;
    }
    st.result = st.loader(ctx);
  });
  const Result<EntityPtr>& r = *st.result;
  if (!r.ok()) return Wrap(r.error(), "querying old value for " + op_name + ": ");
  // The loader has to give either an error or a non-null entity, as the pointer is followed
  // without a test.
  return (*r)->GetField(i);
}

void Mutation::SetOldLoader(std::function<Result<EntityPtr>(const Context&)> f) {
  // A std::once_flag cannot be reset, so a new loader needs a new state; this also drops a result
  // loaded earlier.
  old_ = std::make_shared<OldState>();
  old_->loader = std::move(f);
}

void Mutation::SetOldEntity(EntityPtr e) {
  old_ = std::make_shared<OldState>();
  // The entity is already at hand, so the loader just returns it, and the checks in OldAt still
  // apply.
  old_->loader = [e](const Context&) -> Result<EntityPtr> { return e; };
}

std::vector<std::string> Mutation::AddedEdges() const {
  std::vector<std::string> out;
  for (size_t e = 0; e < edges_.size(); ++e) {
    const EdgeDesc& ed = desc_->edges[e];
    // A unique edge keeps its target in `unique_id` and any other edge in `added`, so which one to
    // look at depends on the edge.
    if ((ed.unique && edges_[e].unique_id) || (!ed.unique && !edges_[e].added.empty())) {
      out.push_back(ed.name);
    }
  }
  return out;
}

std::vector<std::string> Mutation::RemovedEdges() const {
  std::vector<std::string> out;
  for (size_t e = 0; e < edges_.size(); ++e)
    if (!desc_->edges[e].unique && !edges_[e].removed.empty()) out.push_back(desc_->edges[e].name);
  return out;
}

std::vector<std::string> Mutation::ClearedEdges() const {
  std::vector<std::string> out;
  for (size_t e = 0; e < edges_.size(); ++e)
    if (edges_[e].cleared) out.push_back(desc_->edges[e].name);
  return out;
}

// An unknown edge gives an empty list, the same as an edge to which nothing was added.
std::vector<Uuid> Mutation::AddedIDs(std::string_view edge) const {
  int e = desc_->EdgeIndex(edge);
  if (e < 0) return {};
  if (desc_->edges[e].unique) {
    if (edges_[e].unique_id) return {*edges_[e].unique_id};
    return {};
  }
  return edges_[e].added;
}

std::vector<Uuid> Mutation::RemovedIDs(std::string_view edge) const {
  int e = desc_->EdgeIndex(edge);
  // Removal by ID exists only for edges that are not unique; a unique one is emptied through
  // ClearEdge.
  if (e < 0 || desc_->edges[e].unique) return {};
  return edges_[e].removed;
}

bool Mutation::EdgeCleared(std::string_view edge) const {
  int e = desc_->EdgeIndex(edge);
  return e >= 0 && edges_[e].cleared;
}

Error Mutation::ClearEdge(std::string_view edge) {
  int e = desc_->EdgeIndex(edge);
  if (e < 0 || !desc_->edges[e].unique) {
    return Errorf("unknown {} unique edge {}", desc_->name, edge);
  }
  ClearEdgeAt(e);
  return Error();
}

Error Mutation::ResetEdge(std::string_view edge) {
  int e = desc_->EdgeIndex(edge);
  if (e < 0) return Errorf("unknown {} edge {}", desc_->name, edge);
  ResetEdgeAt(e);
  return Error();
}

// When the edge's key is also a field, both are written, so that Fields() and Field() agree with
// the edge.
void Mutation::SetEdgeID(int e, Uuid id) {
  const EdgeDesc& ed = desc_->edges[e];
  edges_[e].unique_id = id;
  if (ed.field >= 0) fields_[ed.field] = Value{id};
}

// The last call wins for each ID, and no ID is in both lists. After RemoveEdgeIDs({a}),
// AddEdgeIDs({a, b, a}) leaves `removed` empty and `added` as {a, b}. The searches are linear in
// the length of the lists.
void Mutation::AddEdgeIDs(int e, const std::vector<Uuid>& ids) {
  auto& st = edges_[e];
  for (const Uuid& id : ids) {
    st.removed.erase(std::remove(st.removed.begin(), st.removed.end(), id), st.removed.end());
    if (std::find(st.added.begin(), st.added.end(), id) == st.added.end()) st.added.push_back(id);
  }
}

void Mutation::RemoveEdgeIDs(int e, const std::vector<Uuid>& ids) {
  auto& st = edges_[e];
  for (const Uuid& id : ids) {
    // An ID added earlier in the same mutation is taken back, but is still recorded as removed, as
    // it may have been linked before.
    st.added.erase(std::remove(st.added.begin(), st.added.end(), id), st.added.end());
    if (std::find(st.removed.begin(), st.removed.end(), id) == st.removed.end()) st.removed.push_back(id);
  }
}

Client Mutation::GetClient() const { return Client(config_); }

// The driver in the config tells whether a transaction is running. The handle returned is a new
// object over the same config, and carries a background context instead of the caller's.
Result<std::shared_ptr<Tx>> Mutation::Tx() const {
  if (!dynamic_cast<TxDriver*>(config_.driver.get())) {
    return NewError("ent: mutation is not running in a transaction");
  }
  return std::make_shared<data::Tx>(config_, Context::Background());
}

// A single-row operation with a known ID answers without a query. Otherwise the mutation's
// predicates are run as a query, so the result shows the rows matching at the time of the call.
// Creates are refused.
Result<std::vector<Uuid>> Mutation::IDs(const Context& ctx) {
  if (op_ == OpUpdateOne || op_ == OpDeleteOne) {
    if (id_) return std::vector<Uuid>{*id_};
  } else if (op_ != OpUpdate && op_ != OpDelete) {
    return Errorf("IDs is not allowed on {} operations", OpString(op_));
  }
  auto q = QueryBase::New(*desc_, config_);
  for (const auto& p : predicates_) q->AddPredicate(p);
  return q->IDs(ctx);
}

// ---- query context, interceptors, ordering -------------------------------------

const ContextKey<std::shared_ptr<QueryContext>> kQueryContextKey{"ent.QueryContext"};

std::shared_ptr<QueryContext> QueryContextFrom(const Context& ctx) {
  const auto* p = ctx.Value(kQueryContextKey);
  return p ? *p : nullptr;
}

Context SetContextOp(const Context& ctx, const std::shared_ptr<QueryContext>& qc, const std::string& op) {
  // The outermost operation wins: if the context already carries a QueryContext, neither it nor
  // `qc` is changed.
  if (QueryContextFrom(ctx)) return ctx;
  qc->Op = op;
  return ctx.WithValue(kQueryContextKey, qc);
}

namespace {
class FuncInterceptor : public InterceptorBase {
 public:
  explicit FuncInterceptor(std::function<Querier(Querier)> f) : f_(std::move(f)) {}
  Querier Intercept(Querier next) override { return f_(std::move(next)); }

 private:
  std::function<Querier(Querier)> f_;
};
class FuncTraverser : public InterceptorBase {
 public:
  explicit FuncTraverser(std::function<Error(const Context&, QueryBase&)> f) : f_(std::move(f)) {}
  bool IsTraverser() const override { return true; }
  Error Traverse(const Context& ctx, QueryBase& q) override { return f_(ctx, q); }

 private:
  std::function<Error(const Context&, QueryBase&)> f_;
};

// Columns can be checked only when the function runs, as the table comes from the selector. A bad
// name is recorded on the selector as a validation error and does not stop the loop. `dir` is kept
// as a bare pointer and appended directly, so it must be a string literal that starts with a
// space.
OrderFn Order(std::vector<std::string> fields, const char* dir) {
  return [fields = std::move(fields), dir](sql::Selector& s) {
    for (const auto& f : fields) {
      if (Error e = CheckColumn(s.table(), f)) s.AddError(MakeValidation(f, Wrap(e, "ent: ")));
      s.OrderBy(s.C(f) + dir);
    }
  };
}
}  // namespace

Interceptor InterceptFunc(std::function<Querier(Querier)> f) {
  return std::make_shared<FuncInterceptor>(std::move(f));
}
Interceptor TraverseFunc(std::function<Error(const Context&, QueryBase&)> f) {
  return std::make_shared<FuncTraverser>(std::move(f));
}

OrderFn Asc(std::vector<std::string> fields) { return Order(std::move(fields), " ASC"); }
OrderFn Desc(std::vector<std::string> fields) { return Order(std::move(fields), " DESC"); }

AggregateFn Count() {
  return [](sql::Selector&) { return std::string("COUNT(*)"); };
}
AggregateFn Sum(std::string field) {
  return [field = std::move(field)](sql::Selector& s) -> std::string {
    if (Error e = CheckColumn(s.table(), field)) {
      s.AddError(MakeValidation(field, Wrap(e, "ent: ")));
      // An aggregate returns text and has no error result, so the failure travels on the selector
      // and the empty text is a placeholder.
      return "";
    }
    return "SUM(" + s.C(field) + ")";
  };
}

AggregateFn Subquery(sql::Frag sub) {
  return [sub = std::move(sub)](sql::Selector& s) {
    // The arguments are added at the moment the text is produced, so they follow the order in
    // which the aggregates are called. Each call adds them again.
    s.AddSelectArgs(sub.args);
    return "(" + sub.text + ")";
  };
}

AggregateFn As(AggregateFn fn, std::string name) {
  return [fn = std::move(fn), name = std::move(name)](sql::Selector& s) {
    return fn(s) + " AS " + sql::Quote(name);
  };
}

}  // namespace nq::data

namespace nq::data {

// Moves the entity from its transaction's driver to the parent driver, so later queries through it
// run outside the transaction. Throws std::logic_error for an entity that is not on a TxDriver.
void EntityBase::Unwrap() {
  auto* txd = dynamic_cast<TxDriver*>(config().driver.get());
  if (!txd) throw std::logic_error("ent: " + Desc().name + " is not a transactional entity");
  Config c = config();
  c.driver = txd->parent();
  set_config(std::move(c));
}

const Config& EntityBase::NoConfig() {
  static const Config none;
  return none;
}

// Returns false at the first required text, enum or JSON field without a value. Fields before it
// have been set by then, so the mutation should not be used after a false.
bool FillCreateFrom(Mutation& m, const EntityBase& r) {
  const EntityDesc& d = r.Desc();
  for (size_t i = 1; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    const int at = static_cast<int>(i);
    Value v = r.GetField(at);
    if (f.nillable) {
      if (r.FieldPresent(at)) m.SetFieldAt(at, std::move(v));
    } else if (f.kind == Kind::Time) {
      // A zero time counts as not given and is left unset, without making the call fail.
      if (!std::get<Time>(v).IsZero()) m.SetFieldAt(at, std::move(v));
    } else if (f.kind == Kind::Json) {
      bool null = IsNull(v) || std::get<Json>(v).is_null();
      if (null && !f.optional) return false;
      if (!null) m.SetFieldAt(at, std::move(v));
    } else if (f.kind == Kind::String || f.kind == Kind::Text || f.kind == Kind::Enum) {
      bool empty = std::get<std::string>(v).empty();
      // The static default is tried before the required check, so a required field with a default
      // does not fail. An empty optional field without one is set to the empty string.
      if (empty && f.has_static_default) {
        m.SetFieldAt(at, f.static_default);
      } else if (empty && !f.optional) {
        return false;
      } else {
        m.SetFieldAt(at, std::move(v));
      }
    } else {
      // Numbers, bools and the other kinds have no mark for "not given", so 0 and false are set as
      // they are.
      m.SetFieldAt(at, std::move(v));
    }
  }
  return true;
}

void FillUpdateFrom(Mutation& m, const EntityBase& r) {
  const EntityDesc& d = r.Desc();
  for (size_t i = 1; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    const int at = static_cast<int>(i);
    // An absent nillable field is skipped, not cleared, so its column keeps the stored value.
    // Fields that are not nillable are written even when they hold zero or an empty string.
    if (f.immutable || (f.nillable && !r.FieldPresent(at))) continue;
    m.SetFieldAt(at, r.GetField(at));
  }
}

}  // namespace nq::data
