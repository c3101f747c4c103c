"""Generates the typed C++ facade of the data layer from the entity
declarations: per entity a package namespace (names, enums, predicates,
ordering), the record, the mutation, the builders, the query and the entity
client; plus the descriptor tables the generic engine runs on.

Usage: gen.py SCHEMA_DIR OUT_DIR   (writes OUT_DIR/data/gen/...)
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402
from model import camel, snake  # noqa: E402

KIND_ENUM = {
    "uuid": "Kind::Uuid", "string": "Kind::String", "text": "Kind::Text", "int": "Kind::Int",
    "int64": "Kind::Int64", "uint32": "Kind::Uint32", "float64": "Kind::Float64", "bool": "Kind::Bool",
    "time": "Kind::Time", "enum": "Kind::Enum", "json": "Kind::Json", "bytes": "Kind::Bytes",
}
SHAPE_ENUM = {
    None: "JsonShape::None", "object": "JsonShape::Object", "strings": "JsonShape::Strings",
    "raw": "JsonShape::Raw", "objects": "JsonShape::Objects", "string_map": "JsonShape::StringMap",
    "string_list_map": "JsonShape::StringListMap", "labels": "JsonShape::Labels",
}
REL_ENUM = {"m2o": "Rel::M2O", "o2m": "Rel::O2M", "m2m": "Rel::M2M", "o2o": "Rel::O2O"}


def cstr(s):
    return '"' + str(s).replace("\\", "\\\\").replace('"', '\\"') + '"'


def enum_type(f):
    return camel(f.name)


def cpp_type(f, pkg):
    k = f.kind
    if k == "uuid":
        return "Uuid"
    if k in ("string", "text"):
        return "std::string"
    if k == "enum":
        return f"{pkg}::{enum_type(f)}"
    if k in ("int", "int64"):
        return "int64_t"
    if k == "uint32":
        return "uint32_t"
    if k == "float64":
        return "double"
    if k == "bool":
        return "bool"
    if k == "time":
        return "Time"
    if k == "json":
        return "Json"
    if k == "bytes":
        return "Bytes"
    raise ValueError(k)


def member_type(f, pkg):
    t = cpp_type(f, pkg)
    return f"std::optional<{t}>" if f.nillable else t


def zero_init(f):
    if f.kind in ("int", "int64", "uint32"):
        return " = 0"
    if f.kind == "float64":
        return " = 0"
    if f.kind == "bool":
        return " = false"
    return ""


def to_value(f, expr):
    """C++ expression turning a plain (non-optional) value into a Value."""
    k = f.kind
    if k == "enum":
        return f"Value{{{expr}.String()}}"
    if k == "uint32":
        return f"Value{{static_cast<int64_t>({expr})}}"
    if k in ("int", "int64"):
        return f"Value{{static_cast<int64_t>({expr})}}"
    return f"Value{{{expr}}}"


def from_value(f, pkg, expr):
    """C++ expression turning a non-null Value into the plain type."""
    k = f.kind
    if k == "uuid":
        return f"std::get<Uuid>({expr})"
    if k in ("string", "text"):
        return f"std::get<std::string>({expr})"
    if k == "enum":
        return f"{pkg}::{enum_type(f)}(std::get<std::string>({expr}))"
    if k in ("int", "int64"):
        return f"std::get<int64_t>({expr})"
    if k == "uint32":
        return f"static_cast<uint32_t>(std::get<int64_t>({expr}))"
    if k == "float64":
        return f"std::get<double>({expr})"
    if k == "bool":
        return f"std::get<bool>({expr})"
    if k == "time":
        return f"std::get<Time>({expr})"
    if k == "json":
        return f"std::get<Json>({expr})"
    if k == "bytes":
        return f"std::get<Bytes>({expr})"
    raise ValueError(k)


def arg_type(f, pkg):
    t = cpp_type(f, pkg)
    if f.kind in ("string", "text", "json", "bytes", "enum"):
        return f"const {t}&"
    return t


def value_literal(f, v):
    """C++ Value for a static default."""
    k = f.kind
    if k in ("string", "text", "enum"):
        return f"Value{{std::string({cstr(v)})}}"
    if k == "bool":
        return "Value{true}" if v else "Value{false}"
    if k in ("int", "int64", "uint32"):
        return f"Value{{static_cast<int64_t>({int(v)})}}"
    if k == "float64":
        return f"Value{{static_cast<double>({float(v)!r})}}"
    if k == "json":
        import json
        return f"Value{{Json::parse({cstr(json.dumps(v))})}}"
    if k == "uuid":
        return f"Value{{Uuid::MustParse({cstr(v)})}}"
    raise ValueError(f"{f.entity.name}.{f.name}: static default of kind {k}")


class Gen:
    def __init__(self, m, out):
        self.m = m
        self.out = out
        self.names = sorted(m.entities)  # client order
        self.index = {n: i for i, n in enumerate(self.names)}

    def write(self, rel, text):
        p = os.path.join(self.out, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        old = None
        if os.path.exists(p):
            with open(p) as f:
                old = f.read()
        if old != text:  # keep timestamps of unchanged files: no needless rebuilds
            with open(p, "w") as f:
                f.write(text)

    def run(self):
        self.gen_fwd()
        for e in self.m.entities.values():
            self.gen_header(e)
            self.gen_source(e)
        self.gen_tables()
        self.gen_all_header()

    # ---------------------------------------------------------------- forward
    def gen_fwd(self):
        L = ["// Generated from the entity declarations. Do not edit.", "#pragma once", "",
             "namespace nq::data {", "namespace migrate {", "class Schema;", "}"]
        for n in self.names:
            L.append(f"class {n}; class {n}Client; class {n}Query; class {n}Create; "
                     f"class {n}Update; class {n}UpdateOne; class {n}Delete; class {n}DeleteOne; "
                     f"class {n}Mutation; class {n}UpsertOne; class {n}UpsertBulk; struct {n}Tag;")
        L += ["}  // namespace nq::data", ""]
        self.write("data/gen/client_fwd.h", "\n".join(L))
        L = ["// Generated: one accessor per entity."]
        for n in self.names:
            L.append(f"{n}Client {n}() const;")
        self.write("data/gen/client_methods.inc", "\n".join(L) + "\n")

    def gen_all_header(self):
        L = ["// Generated: every entity's header.", "#pragma once"]
        for n in self.names:
            L.append(f'#include "data/gen/{snake(n)}.h"')
        self.write("data/gen/all.h", "\n".join(L) + "\n")

    # ---------------------------------------------------------------- header
    def gen_header(self, e):
        n, pkg = e.name, e.package
        L = []
        w = L.append
        w("// Generated from the entity declarations. Do not edit.")
        w("#pragma once")
        w("")
        w('#include "data/builders.h"')
        w('#include "data/gen/client_fwd.h"')
        w("")
        w("namespace nq::data {")
        w("")
        w(f"struct {n}Tag {{}};")
        w(f"const EntityDesc& {n}Descriptor();")
        w("")
        # ---- package
        w(f"namespace {pkg} {{")
        w(f'inline constexpr const char* Label = {cstr(e.label)};')
        w(f'inline constexpr const char* Table = {cstr(e.table)};')
        for f in e.fields:
            w(f'inline constexpr const char* Field{f.camel} = {cstr(f.name)};')
        for ed in e.edges:
            w(f'inline constexpr const char* Edge{ed.camel} = {cstr(ed.name)};')
        for ed in e.edges:
            w(f'inline constexpr const char* {ed.camel}Table = {cstr(ed.table)};')
            w(f'inline constexpr const char* {ed.camel}InverseTable = {cstr(ed.to.table)};')
            if ed.rel == "m2m":
                a, b = ed.owner.join_columns
                w(f'inline constexpr const char* {ed.camel}PrimaryKey[2] = {{{cstr(a)}, {cstr(b)}}};')
            else:
                w(f'inline constexpr const char* {ed.camel}Column = {cstr(ed.column)};')
        w("extern const std::vector<std::string> Columns;")
        w("extern const std::vector<std::string> ForeignKeys;")
        w("bool ValidColumn(std::string_view column);")
        w(f"using Pred = data::Pred<{n}Tag>;")
        w(f"using OrderOption = data::OrderOpt<{n}Tag>;")
        # enums
        for f in e.fields:
            if f.kind != "enum":
                continue
            t = enum_type(f)
            w(f"class {t} {{")
            w(" public:")
            w(f"  {t}() = default;")
            w(f"  explicit {t}(std::string v) : v_(std::move(v)) {{}}")
            w("  const std::string& String() const { return v_; }")
            w(f"  bool operator==(const {t}& o) const {{ return v_ == o.v_; }}")
            w(f"  bool operator!=(const {t}& o) const {{ return v_ != o.v_; }}")
            w(" private:")
            w("  std::string v_;")
            w("};")
            for v in f.values:
                w(f"inline const {t} {t}{camel(str(v))}{{{cstr(v)}}};")
            if f.has_default:
                w(f"inline const {t} Default{t} = {t}{camel(str(f.default))};")
            w(f"Error {t}Validator(const {t}& v);")
        # predicates
        self.gen_predicate_decls(e, w)
        w(f"Pred And(std::vector<Pred> ps);")
        w(f"Pred Or(std::vector<Pred> ps);")
        w(f"Pred Not(Pred p);")
        w("OrderOption ByID(std::vector<OrderTerm> terms = {});")
        for f in e.fields[1:]:
            if f.kind != "json":
                w(f"OrderOption By{f.camel}(std::vector<OrderTerm> terms = {{}});")
        w(f"}}  // namespace {pkg}")
        w("")
        # ---- edges struct
        w(f"struct {n}Edges {{")
        for ed in e.edges:
            if ed.unique:
                w(f"  std::shared_ptr<::nq::data::{ed.to.name}> {ed.camel};")
            else:
                w(f"  std::vector<std::shared_ptr<::nq::data::{ed.to.name}>> {ed.camel};")
        for ed in e.edges:
            if ed.unique:
                w(f"  Result<std::shared_ptr<::nq::data::{ed.to.name}>> {ed.camel}OrErr() const;")
            else:
                w(f"  Result<std::vector<std::shared_ptr<::nq::data::{ed.to.name}>>> {ed.camel}OrErr() const;")
        w(f"  std::array<bool, {max(len(e.edges), 1)}> loadedTypes{{}};")
        w("};")
        w("")
        # ---- record
        w(f"class {n} : public EntityBase {{")
        w(" public:")
        for f in e.fields:
            w(f"  {member_type(f, pkg)} {f.camel}{zero_init(f) if not f.nillable else ''};")
        if e.edges:
            w(f"  {n}Edges Edges;")
        w("")
        w("  const EntityDesc& Desc() const override;")
        w("  Value GetField(int i) const override;")
        w("  void SetField(int i, Value v) override;")
        if any(f.nillable for f in e.fields):
            w("  bool FieldPresent(int i) const override;")
        w("  void ResetEdge(int e) override;")
        w("  void AddEdgeValue(int e, EntityPtr v) override;")
        w("  nlohmann::ordered_json EdgesJson() const override;")
        for ed in e.edges:
            w(f"  ::nq::data::{ed.to.name}Query Query{ed.camel}() const;")
        w(f"  {n}UpdateOne Update() const;")
        w(f"  // Rebinds the record to the plain driver after its transaction.")
        w(f"  void Unwrap();")
        w("  std::string String() const { return ToString(); }")
        w("  nlohmann::ordered_json ToJSON() const { return ToJson(); }")
        # hidden fks accessors
        for i, (col, o) in enumerate(e.fk_columns):
            w(f"  std::optional<Uuid> Fk{camel(col)}() const {{ return Fk({i}); }}")
        w("};")
        w(f"using {n}Ptr = std::shared_ptr<{n}>;")
        w("")
        # ---- mutation
        self.gen_mutation_decl(e, w)
        # ---- builders
        self.gen_create_decl(e, w)
        self.gen_update_decl(e, w, one=False)
        self.gen_update_decl(e, w, one=True)
        self.gen_delete_decl(e, w)
        self.gen_query_decl(e, w)
        self.gen_client_decl(e, w)
        w("}  // namespace nq::data")
        w("")
        self.write(f"data/gen/{snake(n)}.h", "\n".join(L))

    def pred_fields(self, e):
        for f in e.fields:
            if f.sealed:
                continue
            yield f

    def gen_predicate_decls(self, e, w):
        pkg = e.package
        for f in self.pred_fields(e):
            c = "ID" if f.name == "id" else f.camel
            t = arg_type(f, pkg)
            k = f.kind
            ops = []
            if f.name == "id":
                ops = ["", "EQ", "NEQ", "In", "NotIn", "GT", "GTE", "LT", "LTE"]
            elif k in ("string", "text"):
                ops = ["", "EQ", "NEQ", "In", "NotIn", "GT", "GTE", "LT", "LTE", "Contains", "HasPrefix",
                       "HasSuffix", "EqualFold", "ContainsFold"]
            elif k in ("uuid", "int", "int64", "uint32", "float64", "time", "bytes"):
                ops = ["", "EQ", "NEQ", "In", "NotIn", "GT", "GTE", "LT", "LTE"]
            elif k == "bool":
                ops = ["", "EQ", "NEQ"]
            elif k == "enum":
                ops = ["EQ", "NEQ", "In", "NotIn"]
            for op in ops:
                if op in ("In", "NotIn"):
                    w(f"Pred {c}{op}(const std::vector<{cpp_type(f, pkg)}>& vs);")
                else:
                    w(f"Pred {c}{op}({t} v);")
            if f.optional:
                w(f"Pred {c}IsNil();")
                w(f"Pred {c}NotNil();")
        for ed in e.edges:
            w(f"Pred Has{ed.camel}();")
            w(f"Pred Has{ed.camel}With(std::vector<::nq::data::Pred<::nq::data::{ed.to.name}Tag>> ps);")

    # ------------------------------------------------------------ mutation decl
    def gen_mutation_decl(self, e, w):
        n, pkg = e.name, e.package
        w(f"class {n}Mutation : public Mutation {{")
        w(" public:")
        w(f"  explicit {n}Mutation(Config c, uint32_t op = OpCreate);")
        for i, f in enumerate(e.fields):
            if i == 0:
                continue
            c, t, at = f.camel, cpp_type(f, pkg), arg_type(f, pkg)
            w(f"  void Set{c}({at} v) {{ SetFieldAt({i}, {to_value(f, 'v')}); }}")
            w(f"  std::optional<{t}> {c}() const;")
            w(f"  Result<{t}> Old{c}(const Context& ctx);")
            w(f"  void Reset{c}() {{ ResetFieldAt({i}); }}")
            if f.optional:
                w(f"  void Clear{c}() {{ ClearFieldAt({i}); }}")
                w(f"  bool {c}Cleared() const {{ return ClearedAt({i}); }}")
            if f.kind in ("int", "int64", "uint32", "float64"):
                w(f"  void Add{c}({t} v) {{ AddAt({i}, {to_value(f, 'v')}); }}")
                w(f"  std::optional<{t}> Added{c}() const;")
            if f.kind == "json" and f.shape in ("strings", "objects"):
                w(f"  void Append{c}(const Json& items) {{ AppendAt({i}, items); }}")
                w(f"  std::optional<Json> Appended{c}() const {{ return AppendSlot({i}); }}")
        for j, ed in enumerate(e.edges):
            c = ed.camel
            if ed.unique:
                if ed.field is None:
                    w(f"  void Set{c}ID(Uuid id) {{ SetEdgeID({j}, id); }}")
                    w(f"  std::optional<Uuid> {c}ID() const {{ return EdgeAt({j}).unique_id; }}")
                w(f"  std::vector<Uuid> {c}IDs() const;")
                w(f"  void Clear{c}() {{ ClearEdgeAt({j}); }}")
                w(f"  bool {c}Cleared() const {{ return EdgeAt({j}).cleared; }}")
                w(f"  void Reset{c}() {{ ResetEdgeAt({j}); }}")
            else:
                sing = c
                w(f"  void Add{ids_name(ed)}(const std::vector<Uuid>& ids) {{ AddEdgeIDs({j}, ids); }}")
                w(f"  void Remove{ids_name(ed)}(const std::vector<Uuid>& ids) {{ RemoveEdgeIDs({j}, ids); }}")
                w(f"  std::vector<Uuid> Removed{sing}IDs() const {{ return EdgeAt({j}).removed; }}")
                w(f"  std::vector<Uuid> {sing}IDs() const {{ return EdgeAt({j}).added; }}")
                w(f"  void Clear{c}() {{ ClearEdgeAt({j}); }}")
                w(f"  bool {c}Cleared() const {{ return EdgeAt({j}).cleared; }}")
                w(f"  void Reset{c}() {{ ResetEdgeAt({j}); }}")
        w(f"  {n}Mutation& Where(std::vector<{pkg}::Pred> ps) {{")
        w("    for (auto& p : ps) Mutation::Where(std::move(p.fn));")
        w("    return *this;")
        w("  }")
        if any(f.kind == "enum" for f in e.fields):
            w(" protected:")
            w("  std::any EnumToAny(int i, const std::string& v) const override;")
            w("  std::optional<std::string> EnumFromAny(int i, const std::any& v) const override;")
        w("};")
        w("")

    # ------------------------------------------------------------ setters
    def setters(self, e, w, B, update):
        """Typed setters of a create or update builder named B."""
        pkg = e.package
        for i, f in enumerate(e.fields):
            if update and (f.immutable or i == 0):
                continue
            c, t, at = f.camel, cpp_type(f, pkg), arg_type(f, pkg)
            w(f"  {B}& Set{c}({at} v) {{ m().Set{c}(v); return *this; }}" if i else
              f"  {B}& SetID(Uuid v) {{ m().SetID(v); m().SetFieldAt(0, Value{{v}}); return *this; }}")
            nillable_setter = (not update and (i == 0 or f.has_default or f.optional)) or \
                              (update and f.kind != "json" and not f.update_default)
            if nillable_setter and f.kind != "json":
                if i == 0:
                    w(f"  {B}& SetNillableID(const std::optional<Uuid>& v) {{ if (v) SetID(*v); return *this; }}")
                else:
                    w(f"  {B}& SetNillable{c}(const std::optional<{t}>& v) {{ if (v) Set{c}(*v); return *this; }}")
            if update and f.optional:
                w(f"  {B}& Clear{c}() {{ m().Clear{c}(); return *this; }}")
            if update and f.kind in ("int", "int64", "uint32", "float64"):
                w(f"  {B}& Add{c}({t} v) {{ m().Add{c}(v); return *this; }}")
            if update and f.kind == "json" and f.shape in ("strings", "objects"):
                w(f"  {B}& Append{c}(const Json& items) {{ m().Append{c}(items); return *this; }}")
        for j, ed in enumerate(e.edges):
            c = ed.camel
            if ed.unique:
                if ed.field is not None and update and ed.field.immutable:
                    continue
                if ed.field is None:
                    w(f"  {B}& Set{c}ID(Uuid id) {{ m().Set{c}ID(id); return *this; }}")
                    w(f"  {B}& SetNillable{c}ID(const std::optional<Uuid>& id) {{ if (id) m().Set{c}ID(*id); return *this; }}")
                w(f"  {B}& Set{c}(const ::nq::data::{ed.to.name}& v);")
                if update and (ed.field is None or ed.field.optional):
                    w(f"  {B}& Clear{c}() {{ m().Clear{c}(); return *this; }}")
            else:
                w(f"  {B}& Add{ids_name(ed)}(const std::vector<Uuid>& ids) {{ m().Add{ids_name(ed)}(ids); return *this; }}")
                w(f"  {B}& Add{c}(const std::vector<std::shared_ptr<::nq::data::{ed.to.name}>>& vs);")
                if update:
                    w(f"  {B}& Remove{ids_name(ed)}(const std::vector<Uuid>& ids) {{ m().Remove{ids_name(ed)}(ids); return *this; }}")
                    w(f"  {B}& Remove{c}(const std::vector<std::shared_ptr<::nq::data::{ed.to.name}>>& vs);")
                    w(f"  {B}& Clear{c}() {{ m().Clear{c}(); return *this; }}")

    def gen_create_decl(self, e, w):
        n, pkg = e.name, e.package
        B = f"{n}Create"
        w(f"class {B} : public CreateBase {{")
        w(" public:")
        w(f"  explicit {B}(Config c);")
        w(f"  {n}Mutation& m() {{ return static_cast<{n}Mutation&>(*m_); }}")
        w(f"  {n}Mutation* Mutation() {{ return &m(); }}")
        self.setters(e, w, B, update=False)
        w(f"  Result<std::shared_ptr<{n}>> Save(const Context& ctx);")
        w(f"  std::shared_ptr<{n}> SaveX(const Context& ctx) {{ return Save(ctx).value(); }}")
        w("  Error Exec(const Context& ctx) { return Save(ctx).error(); }")
        w("  void ExecX(const Context& ctx) { if (Error e = Exec(ctx)) Throw(e); }")
        w(f"  // Fills the builder from a record; none when a required value is empty.")
        w(f"  std::optional<{B}> Set{n}(const {n}& r) const;")
        w(f"  // Turns the insert into an upsert: replaces the conflict options, or adds a target.")
        w(f"  {n}UpsertOne OnConflict(std::vector<ConflictOption> opts);")
        w(f"  {n}UpsertOne OnConflictColumns(std::vector<std::string> cols);")
        w("};")
        w("")
        w(f"class {n}CreateBulk {{")
        w(" public:")
        w(f"  {n}CreateBulk(Config c, std::vector<{B}> builders, Error err = Error());")
        # Saving a bulk the caller gives up (a temporary) lets the saved
        # values move into the returned records.
        w(f"  Result<std::vector<std::shared_ptr<{n}>>> Save(const Context& ctx) & {{ return SaveAll(ctx, false); }}")
        w(f"  Result<std::vector<std::shared_ptr<{n}>>> Save(const Context& ctx) && {{ return SaveAll(ctx, true); }}")
        w(f"  std::vector<std::shared_ptr<{n}>> SaveX(const Context& ctx) & {{ return Save(ctx).value(); }}")
        w(f"  std::vector<std::shared_ptr<{n}>> SaveX(const Context& ctx) && {{ return std::move(*this).Save(ctx).value(); }}")
        w("  Error Exec(const Context& ctx) & { return Save(ctx).error(); }")
        w("  Error Exec(const Context& ctx) && { return std::move(*this).Save(ctx).error(); }")
        w("  void ExecX(const Context& ctx) & { if (Error e = Exec(ctx)) Throw(e); }")
        w("  void ExecX(const Context& ctx) && { if (Error e = std::move(*this).Exec(ctx)) Throw(e); }")
        w(f"  {n}UpsertBulk OnConflict(std::vector<ConflictOption> opts);")
        w(f"  {n}UpsertBulk OnConflictColumns(std::vector<std::string> cols);")
        w(f"  const EntityDesc& Desc() const {{ return {n}Descriptor(); }}")
        w("  const Error& err() const { return err_; }")
        w(f"  std::vector<{B}>& builders() {{ return builders_; }}")
        w("  std::vector<ConflictOption>& conflict() { return conflict_; }")
        w(" private:")
        w(f"  Result<std::vector<std::shared_ptr<{n}>>> SaveAll(const Context& ctx, bool consume);")
        w("  Config config_;")
        w(f"  std::vector<{B}> builders_;")
        w("  Error err_;")
        w("  std::vector<ConflictOption> conflict_;")
        w("};")
        w("")
        self.gen_upsert_decl(e, w)

    def gen_upsert_decl(self, e, w):
        n, pkg = e.name, e.package
        fields = [(i, f) for i, f in enumerate(e.fields) if i and not f.immutable]
        U = f"{n}Upsert"
        w(f"// The update set of an upsert's conflict clause, by field.")
        w(f"class {U} {{")
        w(" public:")
        w(f"  explicit {U}(UpdateSet& s) : s_(&s) {{}}")
        w("  UpdateSet& Set() { return *s_; }")
        for i, f in fields:
            c, t, at = f.camel, cpp_type(f, pkg), arg_type(f, pkg)
            col = cstr(f.name)
            w(f"  {U}& Set{c}({at} v) {{ s_->Set({col}, {to_value(f, 'v')}); return *this; }}")
            w(f"  {U}& Update{c}() {{ s_->SetExcluded({col}); return *this; }}")
            if f.optional:
                w(f"  {U}& Clear{c}() {{ s_->SetNull({col}); return *this; }}")
            if f.kind in ("int", "int64", "uint32", "float64"):
                w(f"  {U}& Add{c}({t} v) {{ s_->Add({col}, {to_value(f, 'v')}); return *this; }}")
        w(" private:")
        w("  UpdateSet* s_;")
        w("};")
        w("")
        for B, base, over in ((f"{n}UpsertOne", "UpsertOneBuilder", f"{n}Create"),
                              (f"{n}UpsertBulk", "UpsertBulkBuilder", f"{n}CreateBulk")):
            w(f"class {B} : public {base}<{B}, {over}, {U}> {{")
            w(" public:")
            w(f"  explicit {B}({over} c) : {base}(std::move(c)) {{}}")
            for i, f in fields:
                c, t, at = f.camel, cpp_type(f, pkg), arg_type(f, pkg)
                w(f"  {B}& Set{c}({at} v) {{ return Update([v]({U}& u) {{ u.Set{c}(v); }}); }}")
                w(f"  {B}& Update{c}() {{ return Update([]({U}& u) {{ u.Update{c}(); }}); }}")
                if f.optional:
                    w(f"  {B}& Clear{c}() {{ return Update([]({U}& u) {{ u.Clear{c}(); }}); }}")
                if f.kind in ("int", "int64", "uint32", "float64"):
                    w(f"  {B}& Add{c}({t} v) {{ return Update([v]({U}& u) {{ u.Add{c}(v); }}); }}")
            w(f"  using {base}::Update;")
            w("};")
            w("")

    def gen_update_decl(self, e, w, one):
        n, pkg = e.name, e.package
        B = f"{n}UpdateOne" if one else f"{n}Update"
        w(f"class {B} : public UpdateBase {{")
        w(" public:")
        if one:
            w(f"  {B}(Config c, Uuid id);")
            w(f"  {B}(Config c, std::shared_ptr<const {n}> record);")
        else:
            w(f"  explicit {B}(Config c);")
        w(f"  {n}Mutation& m() {{ return static_cast<{n}Mutation&>(*m_); }}")
        w(f"  {n}Mutation* Mutation() {{ return &m(); }}")
        w(f"  {B}& Where(std::vector<{pkg}::Pred> ps) {{ for (auto& p : ps) m_->Where(std::move(p.fn)); return *this; }}")
        w(f"  {B}& Where({pkg}::Pred p) {{ m_->Where(std::move(p.fn)); return *this; }}")
        self.setters(e, w, B, update=True)
        if one:
            w(f"  {B}& Select(std::vector<std::string> fields) {{ SetSelect(std::move(fields)); return *this; }}")
            w(f"  {B}& UpdateOne{n}(const {n}& r);")
            w(f"  Result<std::shared_ptr<{n}>> Save(const Context& ctx);")
            w(f"  std::shared_ptr<{n}> SaveX(const Context& ctx) {{ return Save(ctx).value(); }}")
            w("  Error Exec(const Context& ctx) { return Save(ctx).error(); }")
        else:
            w("  Result<int64_t> Save(const Context& ctx) { return SaveMany(ctx); }")
            w("  int64_t SaveX(const Context& ctx) { return Save(ctx).value(); }")
            w("  Error Exec(const Context& ctx) { return Save(ctx).error(); }")
        w("  void ExecX(const Context& ctx) { if (Error e = Exec(ctx)) Throw(e); }")
        w("};")
        w("")

    def gen_delete_decl(self, e, w):
        n, pkg = e.name, e.package
        w(f"class {n}Delete : public DeleteBase {{")
        w(" public:")
        w(f"  explicit {n}Delete(Config c, uint32_t op = OpDelete) : DeleteBase({n}Descriptor(), std::move(c), op) {{}}")
        w(f"  {n}Mutation& m() {{ return static_cast<{n}Mutation&>(*m_); }}")
        w(f"  {n}Delete& Where(std::vector<{pkg}::Pred> ps) {{ for (auto& p : ps) m_->Where(std::move(p.fn)); return *this; }}")
        w(f"  {n}Delete& Where({pkg}::Pred p) {{ m_->Where(std::move(p.fn)); return *this; }}")
        w("  Result<int64_t> Exec(const Context& ctx) { return ExecMany(ctx); }")
        w("  int64_t ExecX(const Context& ctx) { return Exec(ctx).value(); }")
        w("};")
        w(f"class {n}DeleteOne {{")
        w(" public:")
        w(f"  {n}DeleteOne(Config c, Uuid id);")
        w(f"  {n}DeleteOne& Where(std::vector<{pkg}::Pred> ps) {{ d_.Where(std::move(ps)); return *this; }}")
        w(f"  {n}DeleteOne& Where({pkg}::Pred p) {{ d_.Where(std::move(p)); return *this; }}")
        w("  Error Exec(const Context& ctx) { return d_.ExecOne(ctx); }")
        w("  void ExecX(const Context& ctx) { if (Error e = Exec(ctx)) Throw(e); }")
        w(" private:")
        w(f"  {n}Delete d_;")
        w("};")
        w("")

    def gen_query_decl(self, e, w):
        n, pkg = e.name, e.package
        Q = f"{n}Query"
        w(f"class {Q} : public QueryBase {{")
        w(" public:")
        w(f"  explicit {Q}(Config c);")
        w(f"  {Q}& Where(std::vector<{pkg}::Pred> ps) {{ for (auto& p : ps) AddPredicate(std::move(p.fn)); return *this; }}")
        w(f"  {Q}& Where({pkg}::Pred p) {{ AddPredicate(std::move(p.fn)); return *this; }}")
        w(f"  {Q}& Limit(int n) {{ SetLimit(n); return *this; }}")
        w(f"  {Q}& Offset(int n) {{ SetOffset(n); return *this; }}")
        w(f"  {Q}& Unique(bool u) {{ SetUnique(u); return *this; }}")
        w(f"  {Q}& Order({pkg}::OrderOption o) {{ AddOrder(std::move(o.fn)); return *this; }}")
        w(f"  {Q}& Order(OrderFn o) {{ AddOrder(std::move(o)); return *this; }}")
        for j, ed in enumerate(e.edges):
            w(f"  {Q}& With{ed.camel}(std::function<void(::nq::data::{ed.to.name}Query&)> opts = {{}});")
            w(f"  ::nq::data::{ed.to.name}Query Query{ed.camel}() const;")
        w(f"  Result<std::shared_ptr<{n}>> First(const Context& ctx);")
        w(f"  std::shared_ptr<{n}> FirstX(const Context& ctx);")
        w(f"  Result<std::shared_ptr<{n}>> Only(const Context& ctx);")
        w(f"  std::shared_ptr<{n}> OnlyX(const Context& ctx) {{ return Only(ctx).value(); }}")
        w(f"  Result<std::vector<std::shared_ptr<{n}>>> All(const Context& ctx);")
        w(f"  std::vector<std::shared_ptr<{n}>> AllX(const Context& ctx) {{ return All(ctx).value(); }}")
        w("  std::vector<Uuid> IDsX(const Context& ctx) { return IDs(ctx).value(); }")
        w("  Uuid FirstIDX(const Context& ctx);")
        w("  Uuid OnlyIDX(const Context& ctx) { return OnlyID(ctx).value(); }")
        w("  int64_t CountX(const Context& ctx) { return Count(ctx).value(); }")
        w("  bool ExistX(const Context& ctx) { return Exist(ctx).value(); }")
        w(f"  SelectBuilder Select(std::vector<std::string> fields) const;")
        w(f"  SelectBuilder GroupBy(std::vector<std::string> fields) const;")
        w(f"  SelectBuilder Aggregate(std::vector<AggregateFn> fns) const;")
        w(f"  {Q} Clone() const;")
        w("};")
        w("")

    def gen_client_decl(self, e, w):
        n, pkg = e.name, e.package
        C = f"{n}Client"
        w(f"class {C} : public EntityClientBase {{")
        w(" public:")
        w(f"  explicit {C}(Config c) : EntityClientBase({n}Descriptor(), std::move(c)) {{}}")
        w(f"  {n}Create Create() const {{ return {n}Create(config_); }}")
        w(f"  {n}CreateBulk CreateBulk(std::vector<{n}Create> builders) const {{ return {n}CreateBulk(config_, std::move(builders)); }}")
        w("  template <class T, class F>")
        w(f"  {n}CreateBulk MapCreateBulk(const std::vector<T>& items, F fill) const {{")
        w(f"    std::vector<{n}Create> bs;")
        w("    bs.reserve(items.size());")
        w("    for (size_t i = 0; i < items.size(); ++i) {")
        w("      bs.push_back(Create());")
        w("      fill(bs.back(), i);")
        w("    }")
        w(f"    return {n}CreateBulk(config_, std::move(bs));")
        w("  }")
        w(f"  {n}Update Update() const {{ return {n}Update(config_); }}")
        w(f"  {n}UpdateOne UpdateOne(std::shared_ptr<const {n}> r) const {{ return {n}UpdateOne(config_, std::move(r)); }}")
        w(f"  {n}UpdateOne UpdateOneID(Uuid id) const {{ return {n}UpdateOne(config_, id); }}")
        w(f"  {n}Delete Delete() const {{ return {n}Delete(config_); }}")
        w(f"  {n}DeleteOne DeleteOne(const {n}& r) const {{ return {n}DeleteOne(config_, r.ID); }}")
        w(f"  {n}DeleteOne DeleteOneID(Uuid id) const {{ return {n}DeleteOne(config_, id); }}")
        w(f"  {n}Query Query() const {{ return {n}Query(config_); }}")
        w(f"  Result<std::shared_ptr<{n}>> Get(const Context& ctx, Uuid id) const;")
        w(f"  std::shared_ptr<{n}> GetX(const Context& ctx, Uuid id) const {{ return Get(ctx, id).value(); }}")
        for ed in e.edges:
            w(f"  ::nq::data::{ed.to.name}Query Query{ed.camel}(const ::nq::data::{n}& r) const;")
        w("};")
        w("")

    # ---------------------------------------------------------------- source
    def gen_source(self, e):
        n, pkg = e.name, e.package
        L = []
        w = L.append
        w("// Generated from the entity declarations. Do not edit.")
        w(f'#include "data/gen/{snake(n)}.h"')
        targets = sorted({ed.to.name for ed in e.edges} - {n})
        for t in targets:
            w(f'#include "data/gen/{snake(t)}.h"')
        w('#include "data/client.h"')
        w('#include "data/predicates.h"')
        if e.hooks:
            w('#include "data/schema_hooks.h"')
        w("")
        w("namespace nq::data {")
        w("")
        self.gen_descriptor(e, w)
        self.gen_package_impl(e, w)
        self.gen_edges_impl(e, w)
        self.gen_record_impl(e, w)
        self.gen_mutation_impl(e, w)
        self.gen_builders_impl(e, w)
        self.gen_query_impl(e, w)
        self.gen_client_impl(e, w)
        w("}  // namespace nq::data")
        w("")
        self.write(f"data/gen/{snake(n)}.cc", "\n".join(L))

    def gen_descriptor(self, e, w):
        n = e.name
        w(f"const EntityDesc& {n}Descriptor() {{")
        w("  static const EntityDesc* desc = [] {")
        w("    auto* d = new EntityDesc();")
        w(f"    d->index = {self.index[n]};")
        w(f"    d->name = {cstr(n)};")
        w(f"    d->package = {cstr(e.package)};")
        w(f"    d->label = {cstr(e.label)};")
        w(f"    d->table = {cstr(e.table)};")
        for f in e.fields:
            w("    {")
            w("      FieldDesc f;")
            w(f"      f.name = {cstr(f.name)};")
            w(f"      f.camel = {cstr('ID' if f.name == 'id' else f.camel)};")
            w(f"      f.kind = {KIND_ENUM[f.kind]};")
            w(f"      f.shape = {SHAPE_ENUM[f.shape]};")
            for flag in ("optional", "nillable", "immutable", "unique", "sensitive", "sealed"):
                if getattr(f, flag):
                    w(f"      f.{flag} = true;")
            if f.size:
                w(f"      f.size = {f.size};")
            if f.static_default:
                w("      f.has_static_default = true;")
                w(f"      f.static_default = {value_literal(f, f.default)};")
            if f.generated_default and f.default == "nil_uuid":
                # A generated constant: the builders apply it; the registry records no column default.
                w("      f.has_static_default = true;")
                w("      f.static_default = Value{Uuid()};")
            elif f.generated_default:
                w(f"      f.gen = {'DefaultGen::Now' if f.default == 'now' else 'DefaultGen::NewUuid'};")
            if f.update_default:
                w("      f.update_default_now = true;")
            if f.values:
                w("      f.enum_values = {" + ", ".join(cstr(v) for v in f.values) + "};")
            v = f.validator
            if v == "not_empty":
                w("      f.validator = ValidatorKind::NotEmpty;")
            elif v == "non_negative":
                w("      f.validator = ValidatorKind::NonNegative;")
            elif isinstance(v, dict):
                w("      f.validator = ValidatorKind::Pattern;")
                w(f"      f.pattern = {cstr(v['pattern'])};")
            if f.edge is not None:
                w(f"      f.edge = {e.edges.index(f.edge)};")
            w("      d->fields.push_back(std::move(f));")
            w("    }")
        for col, o in e.fk_columns:
            w(f"    d->fk_columns.push_back({cstr(col)});")
            own = e.edges.index(o) if o.entity is e else -1
            # the edge of this entity that shares the column, if any
            idx = -1
            for j, ed in enumerate(e.edges):
                if ed.column == col and ed.table == e.table and ed.rel != "m2m":
                    idx = j
            w(f"    d->fk_edges.push_back({idx});")
        for j, ed in enumerate(e.edges):
            w("    {")
            w("      EdgeDesc ed;")
            w(f"      ed.name = {cstr(ed.name)};")
            w(f"      ed.camel = {cstr(ed.camel)};")
            w(f"      ed.target = {self.index[ed.to.name]};")
            w(f"      ed.rel = {REL_ENUM[ed.rel]};")
            w(f"      ed.inverse = {'true' if ed.inverse else 'false'};")
            w(f"      ed.unique = {'true' if ed.unique else 'false'};")
            w(f"      ed.required = {'true' if ed.required else 'false'};")
            w(f"      ed.table = {cstr(ed.table)};")
            if ed.rel == "m2m":
                a, b = ed.owner.join_columns
                if ed.inverse:
                    a, b = b, a
                w(f"      ed.join_self_col = {cstr(a)};")
                w(f"      ed.join_target_col = {cstr(b)};")
            else:
                w(f"      ed.column = {cstr(ed.column)};")
                in_self = ed.table == e.table and (ed.unique or (ed.to is e and ed.rel == "m2o"))
                # an o2m self-reference keeps its column in the same table but on the other rows
                if ed.rel == "o2m":
                    in_self = False
                if ed.rel == "o2o":
                    in_self = ed.inverse  # the receiving side holds the column
                w(f"      ed.column_in_self = {'true' if in_self else 'false'};")
                if ed.field is not None:
                    w(f"      ed.field = {e.fields.index(ed.field)};")
                elif in_self:
                    cols = [c for c, _ in e.fk_columns]
                    w(f"      ed.fk_index = {cols.index(ed.column)};")
            w("      d->edges.push_back(std::move(ed));")
            w("    }")
        for h in e.hooks:
            w(f"    d->schema_hooks.push_back({camel(h)}Hook());")
        w("    for (const auto& f : d->fields) d->columns.push_back(f.name);")
        w(f"    d->make = [] {{ return std::make_shared<{n}>(); }};")
        w(f"    d->make_mutation = [] {{ return std::make_unique<{n}Mutation>(Config{{}}); }};")
        w(f"    d->make_query = [](const Config& c) -> std::shared_ptr<QueryBase> {{ return std::make_shared<{n}Query>(c); }};")
        w("    CompileValidators(*d);")
        w("    return d;")
        w("  }();")
        w("  return *desc;")
        w("}")
        w("")

    def gen_package_impl(self, e, w):
        n, pkg = e.name, e.package
        D = f"{n}Descriptor()"
        w(f"namespace {pkg} {{")
        w("const std::vector<std::string> Columns = {" + ", ".join(cstr(f.name) for f in e.fields) + "};")
        w("const std::vector<std::string> ForeignKeys = {" +
          ", ".join(cstr(c) for c, _ in e.fk_columns) + "};")
        w("bool ValidColumn(std::string_view column) {")
        w("  for (const auto& c : Columns) if (c == column) return true;")
        w("  for (const auto& c : ForeignKeys) if (c == column) return true;")
        w("  return false;")
        w("}")
        for f in e.fields:
            if f.kind != "enum":
                continue
            t = enum_type(f)
            w(f"Error {t}Validator(const {t}& v) {{")
            w("  for (const auto& x : {" + ", ".join(cstr(v) for v in f.values) + "})")
            w("    if (v.String() == x) return Error();")
            w(f'  return Errorf("{pkg}: invalid enum value for {f.name} field: {{}}", Quote(v.String()));')
            w("}")
        for i, f in enumerate(e.fields):
            if f.sealed:
                continue
            c = "ID" if f.name == "id" else f.camel
            k = f.kind
            conv = (lambda x: to_value(f, x))
            col = cstr(f.name)
            kind = KIND_ENUM[k]
            def one(op, fn):
                w(f"Pred {c}{op}({arg_type(f, pkg)} v) {{ return Pred{{pred::{fn}({col}, {conv('v')}, {kind})}}; }}")
            def many(op, fn):
                w(f"Pred {c}{op}(const std::vector<{cpp_type(f, pkg)}>& vs) {{")
                w("  std::vector<Value> xs;")
                w("  xs.reserve(vs.size());")
                w(f"  for (const auto& v : vs) xs.push_back({conv('v')});")
                w(f"  return Pred{{pred::{fn}({col}, std::move(xs), {kind})}};")
                w("}")
            if f.name == "id" or k in ("uuid", "int", "int64", "uint32", "float64", "time", "bytes",
                                        "string", "text"):
                one("", "EQ"); one("EQ", "EQ"); one("NEQ", "NEQ")
                many("In", "In"); many("NotIn", "NotIn")
                one("GT", "GT"); one("GTE", "GTE"); one("LT", "LT"); one("LTE", "LTE")
                if k in ("string", "text") and f.name != "id":
                    for op in ("Contains", "HasPrefix", "HasSuffix", "EqualFold", "ContainsFold"):
                        one(op, op)
            elif k == "bool":
                one("", "EQ"); one("EQ", "EQ"); one("NEQ", "NEQ")
            elif k == "enum":
                one("EQ", "EQ"); one("NEQ", "NEQ"); many("In", "In"); many("NotIn", "NotIn")
            if f.optional:
                w(f"Pred {c}IsNil() {{ return Pred{{pred::IsNil({col})}}; }}")
                w(f"Pred {c}NotNil() {{ return Pred{{pred::NotNil({col})}}; }}")
        for j, ed in enumerate(e.edges):
            w(f"Pred Has{ed.camel}() {{ return Pred{{pred::HasEdge({D}, {j})}}; }}")
            w(f"Pred Has{ed.camel}With(std::vector<::nq::data::Pred<::nq::data::{ed.to.name}Tag>> ps) {{")
            w("  std::vector<sql::Predicate> fs;")
            w("  for (auto& p : ps) fs.push_back(std::move(p.fn));")
            w(f"  return Pred{{pred::HasEdgeWith({D}, {j}, std::move(fs))}};")
            w("}")
        w("Pred And(std::vector<Pred> ps) {")
        w("  std::vector<sql::Predicate> fs;")
        w("  for (auto& p : ps) fs.push_back(std::move(p.fn));")
        w("  return Pred{pred::And(std::move(fs))};")
        w("}")
        w("Pred Or(std::vector<Pred> ps) {")
        w("  std::vector<sql::Predicate> fs;")
        w("  for (auto& p : ps) fs.push_back(std::move(p.fn));")
        w("  return Pred{pred::Or(std::move(fs))};")
        w("}")
        w("Pred Not(Pred p) { return Pred{pred::Not(std::move(p.fn))}; }")
        w('OrderOption ByID(std::vector<OrderTerm> terms) { return OrderOption{OrderByColumn("id", std::move(terms))}; }')
        for f in e.fields[1:]:
            if f.kind != "json":
                w(f"OrderOption By{f.camel}(std::vector<OrderTerm> terms) {{ return OrderOption{{OrderByColumn({cstr(f.name)}, std::move(terms))}}; }}")
        w(f"}}  // namespace {pkg}")
        w("")

    def gen_edges_impl(self, e, w):
        n = e.name
        for j, ed in enumerate(e.edges):
            t = ed.to.name
            if ed.unique:
                w(f"Result<std::shared_ptr<{t}>> {n}Edges::{ed.camel}OrErr() const {{")
                w(f"  if ({ed.camel}) return {ed.camel};")
                w(f"  if (loadedTypes[{j}]) return MakeNotFound({cstr(ed.to.label)});")
                w(f"  return MakeNotLoaded({cstr(ed.name)});")
                w("}")
            else:
                w(f"Result<std::vector<std::shared_ptr<{t}>>> {n}Edges::{ed.camel}OrErr() const {{")
                w(f"  if (loadedTypes[{j}]) return {ed.camel};")
                w(f"  return MakeNotLoaded({cstr(ed.name)});")
                w("}")
        w("")

    def gen_record_impl(self, e, w):
        n, pkg = e.name, e.package
        w(f"const EntityDesc& {n}::Desc() const {{ return {n}Descriptor(); }}")
        w(f"Value {n}::GetField(int i) const {{")
        w("  switch (i) {")
        for i, f in enumerate(e.fields):
            if f.nillable:
                w(f"    case {i}: return {f.camel} ? {to_value(f, '(*' + f.camel + ')')} : Value{{}};")
            else:
                w(f"    case {i}: return {to_value(f, f.camel)};")
        w("  }")
        w("  return Value{};")
        w("}")
        w(f"void {n}::SetField(int i, Value v) {{")
        w("  switch (i) {")
        for i, f in enumerate(e.fields):
            if f.nillable:
                w(f"    case {i}: if (IsNull(v)) {f.camel}.reset(); else {f.camel} = {from_value(f, pkg, 'std::move(v)')}; break;")
            else:
                w(f"    case {i}: {f.camel} = IsNull(v) ? {cpp_type(f, pkg)}{{}} : {from_value(f, pkg, 'std::move(v)')}; break;")
        w("  }")
        w("}")
        if any(f.nillable for f in e.fields):
            w(f"bool {n}::FieldPresent(int i) const {{")
            w("  switch (i) {")
            for i, f in enumerate(e.fields):
                if f.nillable:
                    w(f"    case {i}: return {f.camel}.has_value();")
            w("  }")
            w("  return true;")
            w("}")
        w(f"void {n}::ResetEdge(int e) {{")
        if e.edges:
            w("  SetEdgeLoaded(e);")
            w("  Edges.loadedTypes[e] = true;")
            w("  switch (e) {")
            for j, ed in enumerate(e.edges):
                if ed.unique:
                    w(f"    case {j}: Edges.{ed.camel}.reset(); break;")
                else:
                    w(f"    case {j}: Edges.{ed.camel}.clear(); break;")
            w("  }")
        w("}")
        w(f"void {n}::AddEdgeValue(int e, EntityPtr v) {{")
        if e.edges:
            w("  switch (e) {")
            for j, ed in enumerate(e.edges):
                if ed.unique:
                    w(f"    case {j}: Edges.{ed.camel} = std::static_pointer_cast<::nq::data::{ed.to.name}>(v); break;")
                else:
                    w(f"    case {j}: Edges.{ed.camel}.push_back(std::static_pointer_cast<::nq::data::{ed.to.name}>(v)); break;")
            w("  }")
        w("}")
        w(f"nlohmann::ordered_json {n}::EdgesJson() const {{")
        w("  nlohmann::ordered_json j = nlohmann::ordered_json::object();")
        for ed in e.edges:
            if ed.unique:
                w(f"  if (Edges.{ed.camel}) j[{cstr(ed.name)}] = Edges.{ed.camel}->ToJson();")
            else:
                w(f"  if (!Edges.{ed.camel}.empty()) {{")
                w("    auto a = nlohmann::ordered_json::array();")
                w(f"    for (const auto& x : Edges.{ed.camel}) a.push_back(x->ToJson());")
                w(f"    j[{cstr(ed.name)}] = std::move(a);")
                w("  }")
        w("  return j;")
        w("}")
        for j, ed in enumerate(e.edges):
            w(f"{ed.to.name}Query {n}::Query{ed.camel}() const {{ return {n}Client(config_).Query{ed.camel}(*this); }}")
        w(f"{n}UpdateOne {n}::Update() const {{")
        w(f"  return {n}UpdateOne(config_, std::make_shared<const {n}>(*this));")
        w("}")
        w(f"void {n}::Unwrap() {{")
        w("  auto* txd = dynamic_cast<TxDriver*>(config_.driver.get());")
        w(f'  if (!txd) throw std::logic_error("ent: {n} is not a transactional entity");')
        w("  config_.driver = txd->parent();")
        w("}")
        w("")

    def gen_mutation_impl(self, e, w):
        n, pkg = e.name, e.package
        w(f"{n}Mutation::{n}Mutation(Config c, uint32_t op) : Mutation({n}Descriptor(), std::move(c), op) {{}}")
        enums = [(i, f) for i, f in enumerate(e.fields) if f.kind == "enum"]
        if enums:
            w(f"std::any {n}Mutation::EnumToAny(int i, const std::string& v) const {{")
            w("  switch (i) {")
            for i, f in enums:
                w(f"    case {i}: return {pkg}::{enum_type(f)}(v);")
            w("  }")
            w("  return v;")
            w("}")
            w(f"std::optional<std::string> {n}Mutation::EnumFromAny(int i, const std::any& v) const {{")
            w("  switch (i) {")
            for i, f in enums:
                w(f"    case {i}:")
                w(f"      if (auto* p = std::any_cast<{pkg}::{enum_type(f)}>(&v)) return p->String();")
                w("      break;")
            w("  }")
            w("  return std::nullopt;")
            w("}")
        for i, f in enumerate(e.fields):
            if i == 0:
                continue
            c, t = f.camel, cpp_type(f, pkg)
            w(f"std::optional<{t}> {n}Mutation::{c}() const {{")
            w(f"  const auto& s = FieldSlot({i});")
            w(f"  if (!s || IsNull(*s)) return std::nullopt;")
            w(f"  return {from_value(f, pkg, '*s')};")
            w("}")
            w(f"Result<{t}> {n}Mutation::Old{c}(const Context& ctx) {{")
            w(f'  auto r = OldAt(ctx, {i}, "Old{c}");')
            w("  if (!r.ok()) return r.error();")
            w(f"  if (IsNull(*r)) return {t}{{}};")
            w(f"  return {from_value(f, pkg, '*r')};")
            w("}")
            if f.kind in ("int", "int64", "uint32", "float64"):
                w(f"std::optional<{t}> {n}Mutation::Added{c}() const {{")
                w(f"  const auto& s = AddSlot({i});")
                w("  if (!s) return std::nullopt;")
                w(f"  return {from_value(f, pkg, '*s')};")
                w("}")
        for j, ed in enumerate(e.edges):
            if ed.unique:
                w(f"std::vector<Uuid> {n}Mutation::{ed.camel}IDs() const {{")
                w(f"  if (EdgeAt({j}).unique_id) return {{*EdgeAt({j}).unique_id}};")
                w("  return {};")
                w("}")
        w("")

    def gen_builders_impl(self, e, w):
        n, pkg = e.name, e.package
        D = f"{n}Descriptor()"
        w(f"{n}Create::{n}Create(Config c) : CreateBase({D}, std::move(c)) {{}}")
        w(f"Result<std::shared_ptr<{n}>> {n}Create::Save(const Context& ctx) {{")
        w("  auto r = SaveBase(ctx);")
        w("  if (!r.ok()) return r.error();")
        w(f"  return std::static_pointer_cast<{n}>(*r);")
        w("}")
        w(f"{n}UpsertOne {n}Create::OnConflict(std::vector<ConflictOption> opts) {{")
        w("  conflict_ = std::move(opts);")
        w(f"  return {n}UpsertOne(*this);")
        w("}")
        w(f"{n}UpsertOne {n}Create::OnConflictColumns(std::vector<std::string> cols) {{")
        w("  conflict_.push_back(ConflictColumns(std::move(cols)));")
        w(f"  return {n}UpsertOne(*this);")
        w("}")
        w(f"{n}UpsertBulk {n}CreateBulk::OnConflict(std::vector<ConflictOption> opts) {{")
        w("  conflict_ = std::move(opts);")
        w(f"  return {n}UpsertBulk(*this);")
        w("}")
        w(f"{n}UpsertBulk {n}CreateBulk::OnConflictColumns(std::vector<std::string> cols) {{")
        w("  conflict_.push_back(ConflictColumns(std::move(cols)));")
        w(f"  return {n}UpsertBulk(*this);")
        w("}")
        # SetX(record) for unique edges, AddX(records) for many edges; create and update builders
        for B, upd in ((f"{n}Create", False), (f"{n}Update", True), (f"{n}UpdateOne", True)):
            for ed in e.edges:
                if ed.unique:
                    if ed.field is not None and upd and ed.field.immutable:
                        continue
                    setter = f"Set{ed.field.camel}" if ed.field is not None else f"Set{ed.camel}ID"
                    w(f"{B}& {B}::Set{ed.camel}(const ::nq::data::{ed.to.name}& v) {{ return {setter}(v.ID); }}")
                else:
                    w(f"{B}& {B}::Add{ed.camel}(const std::vector<std::shared_ptr<::nq::data::{ed.to.name}>>& vs) {{")
                    w("  std::vector<Uuid> ids;")
                    w("  for (const auto& v : vs) ids.push_back(v->ID);")
                    w(f"  return Add{ids_name(ed)}(ids);")
                    w("}")
                    if upd:
                        w(f"{B}& {B}::Remove{ed.camel}(const std::vector<std::shared_ptr<::nq::data::{ed.to.name}>>& vs) {{")
                        w("  std::vector<Uuid> ids;")
                        w("  for (const auto& v : vs) ids.push_back(v->ID);")
                        w(f"  return Remove{ids_name(ed)}(ids);")
                        w("}")
        # create from record
        w(f"std::optional<{n}Create> {n}Create::Set{n}(const {n}& r) const {{")
        w(f"  {n}Create b = *this;")
        for i, f in enumerate(e.fields):
            if i == 0:
                continue
            c = f.camel
            if f.kind == "time" and not f.nillable:
                w(f"  if (!r.{c}.IsZero()) b.Set{c}(r.{c});")
            elif f.nillable:
                w(f"  if (r.{c}) b.Set{c}(*r.{c});")
            elif f.kind == "json":
                if not f.optional:
                    w(f"  if (r.{c}.is_null()) return std::nullopt;")
                w(f"  if (!r.{c}.is_null()) b.Set{c}(r.{c});")
            elif f.static_default:
                if f.kind in ("string", "text"):
                    w(f"  b.Set{c}(r.{c}.empty() ? std::get<std::string>({D}.fields[{i}].static_default) : r.{c});")
                elif f.kind == "enum":
                    w(f"  b.Set{c}(r.{c}.String().empty() ? {pkg}::Default{enum_type(f)} : r.{c});")
                else:
                    w(f"  b.Set{c}(r.{c});")
            elif f.kind in ("string", "text") and not f.optional:
                w(f"  if (r.{c}.empty()) return std::nullopt;")
                w(f"  b.Set{c}(r.{c});")
            elif f.kind == "enum" and not f.optional:
                w(f"  if (r.{c}.String().empty()) return std::nullopt;")
                w(f"  b.Set{c}(r.{c});")
            else:
                w(f"  b.Set{c}(r.{c});")
        w("  return b;")
        w("}")
        w(f"{n}CreateBulk::{n}CreateBulk(Config c, std::vector<{n}Create> builders, Error err)")
        w("    : config_(std::move(c)), builders_(std::move(builders)), err_(std::move(err)) {}")
        w(f"Result<std::vector<std::shared_ptr<{n}>>> {n}CreateBulk::SaveAll(const Context& ctx, bool consume) {{")
        w("  std::vector<CreateBase*> ptrs;")
        w("  ptrs.reserve(builders_.size());")
        w("  for (auto& b : builders_) ptrs.push_back(&b);")
        w(f"  CreateBulkBase bulk({D}, config_, std::move(ptrs), err_);")
        w("  bulk.conflict() = conflict_;")
        w("  bulk.set_consume(consume);")
        w("  auto r = bulk.SaveBase(ctx);")
        w("  if (!r.ok()) return r.error();")
        w(f"  std::vector<std::shared_ptr<{n}>> out;")
        w("  out.reserve(r->size());")
        w(f"  for (auto& x : *r) out.push_back(std::static_pointer_cast<{n}>(std::move(x)));")
        w("  return out;")
        w("}")
        w(f"{n}Update::{n}Update(Config c) : UpdateBase({D}, std::move(c), OpUpdate) {{}}")
        w(f"{n}UpdateOne::{n}UpdateOne(Config c, Uuid id) : UpdateBase({D}, c, OpUpdateOne) {{")
        w("  m_->SetID(id);")
        w("  Config cfg = m_->config();")
        w("  auto* self = m_.get();")
        w("  m_->SetOldLoader([cfg, id, self](const Context& ctx) -> Result<EntityPtr> {")
        w('    if (self->done()) return NewError("querying old values post mutation is not allowed");')
        w(f"    auto r = {n}Client(cfg).Get(ctx, id);")
        w("    if (!r.ok()) return r.error();")
        w("    return EntityPtr(*r);")
        w("  });")
        w("}")
        w(f"{n}UpdateOne::{n}UpdateOne(Config c, std::shared_ptr<const {n}> record) : UpdateBase({D}, c, OpUpdateOne) {{")
        w("  m_->SetID(record->ID);")
        w(f"  m_->SetOldEntity(std::const_pointer_cast<{n}>(record));")
        w("}")
        w(f"Result<std::shared_ptr<{n}>> {n}UpdateOne::Save(const Context& ctx) {{")
        w("  auto r = SaveOne(ctx);")
        w("  if (!r.ok()) return r.error();")
        w(f"  return std::static_pointer_cast<{n}>(*r);")
        w("}")
        w(f"{n}UpdateOne& {n}UpdateOne::UpdateOne{n}(const {n}& r) {{")
        for i, f in enumerate(e.fields):
            if i == 0 or f.immutable:
                continue
            c = f.camel
            if f.nillable:
                w(f"  if (r.{c}) Set{c}(*r.{c});")
            else:
                w(f"  Set{c}(r.{c});")
        w("  return *this;")
        w("}")
        w(f"{n}DeleteOne::{n}DeleteOne(Config c, Uuid id) : d_(std::move(c), OpDeleteOne) {{")
        w("  d_.mutation().SetID(id);")
        w(f"  d_.Where({pkg}::ID(id));")
        w("}")
        w("")

    def gen_query_impl(self, e, w):
        n, pkg = e.name, e.package
        D = f"{n}Descriptor()"
        Q = f"{n}Query"
        w(f"{Q}::{Q}(Config c) : QueryBase({D}, std::move(c)) {{}}")
        for j, ed in enumerate(e.edges):
            t = ed.to.name
            w(f"{Q}& {Q}::With{ed.camel}(std::function<void({t}Query&)> opts) {{")
            w(f"  auto q = std::make_shared<{t}Query>(config_);")
            w("  if (opts) opts(*q);")
            w(f"  SetWith({j}, q);")
            w("  return *this;")
            w("}")
            w(f"{t}Query {Q}::Query{ed.camel}() const {{")
            w(f"  {t}Query q(config_);")
            w(f"  static_cast<QueryBase&>(q) = *Traverse({j});")
            w("  return q;")
            w("}")
        w(f"Result<std::shared_ptr<{n}>> {Q}::First(const Context& ctx) {{")
        w("  auto r = FirstBase(ctx);")
        w("  if (!r.ok()) return r.error();")
        w(f"  return std::static_pointer_cast<{n}>(*r);")
        w("}")
        w(f"std::shared_ptr<{n}> {Q}::FirstX(const Context& ctx) {{")
        w("  auto r = First(ctx);")
        w("  if (!r.ok() && !IsNotFound(r.error())) Throw(r.error());")
        w("  return r.ok() ? *r : nullptr;")
        w("}")
        w(f"Uuid {Q}::FirstIDX(const Context& ctx) {{")
        w("  auto r = FirstID(ctx);")
        w("  if (!r.ok() && !IsNotFound(r.error())) Throw(r.error());")
        w("  return r.ok() ? *r : Uuid();")
        w("}")
        w(f"Result<std::shared_ptr<{n}>> {Q}::Only(const Context& ctx) {{")
        w("  auto r = OnlyBase(ctx);")
        w("  if (!r.ok()) return r.error();")
        w(f"  return std::static_pointer_cast<{n}>(*r);")
        w("}")
        w(f"Result<std::vector<std::shared_ptr<{n}>>> {Q}::All(const Context& ctx) {{")
        w("  auto r = AllBase(ctx);")
        w("  if (!r.ok()) return r.error();")
        w(f"  std::vector<std::shared_ptr<{n}>> out;")
        w("  out.reserve(r->size());")
        w(f"  for (auto& x : *r) out.push_back(std::static_pointer_cast<{n}>(x));")
        w("  return out;")
        w("}")
        w(f"SelectBuilder {Q}::Select(std::vector<std::string> fields) const {{")
        w(f"  auto q = std::make_shared<{Q}>(*this);")
        w("  q->AddFields(fields);")
        w("  return SelectBuilder(q, false);")
        w("}")
        w(f"SelectBuilder {Q}::GroupBy(std::vector<std::string> fields) const {{")
        w(f"  auto q = std::make_shared<{Q}>(*this);")
        w("  q->ReplaceFields(std::move(fields));")
        w("  return SelectBuilder(q, true);")
        w("}")
        w(f"SelectBuilder {Q}::Aggregate(std::vector<AggregateFn> fns) const {{")
        w(f"  SelectBuilder s(std::make_shared<{Q}>(*this), false);")
        w("  s.Aggregate(std::move(fns));")
        w("  return s;")
        w("}")
        w(f"{Q} {Q}::Clone() const {{ return *this; }}")
        w("")

    def gen_client_impl(self, e, w):
        n, pkg = e.name, e.package
        C = f"{n}Client"
        w(f"{C} Client::{n}() const {{ return {C}(config_); }}")
        w(f"{C} Tx::{n}() const {{ return {C}(config_); }}")
        w(f"Result<std::shared_ptr<{n}>> {C}::Get(const Context& ctx, Uuid id) const {{")
        w(f"  {n}Query q = Query();")
        w("  auto r = q.OnlyByID(ctx, id);")
        w("  if (!r.ok()) return r.error();")
        w(f"  return std::static_pointer_cast<{n}>(std::move(*r));")
        w("}")
        for j, ed in enumerate(e.edges):
            t = ed.to.name
            w(f"{t}Query {C}::Query{ed.camel}(const {n}& r) const {{")
            w(f"  {t}Query q(config_);")
            w(f"  static_cast<QueryBase&>(q) = *QueryBase::FromRow({n}Descriptor(), config_, r.ID, {j});")
            w("  return q;")
            w("}")
        w("")

    # ---------------------------------------------------------------- tables
    def gen_tables(self):
        L = []
        w = L.append
        w("// Generated from the entity declarations. Do not edit.")
        w('#include "data/entity.h"')
        w("")
        w("namespace nq::data {")
        w("")
        for nme in self.names:
            w(f"const EntityDesc& {nme}Descriptor();")
        w("")
        w("const std::vector<const EntityDesc*>& Entities() {")
        w("  static const std::vector<const EntityDesc*> all = {")
        for nme in self.names:
            w(f"      &{nme}Descriptor(),")
        w("  };")
        w("  return all;")
        w("}")
        w("")
        w("const std::vector<TableDesc>& Tables() {")
        w("  static const std::vector<TableDesc> tables = [] {")
        w("    std::vector<TableDesc> ts;")
        ondel = {"SET NULL": "OnDelete::SetNull", "NO ACTION": "OnDelete::NoAction", "CASCADE": "OnDelete::Cascade"}
        for t in self.m.tables:
            w("    {")
            w("      TableDesc t;")
            w(f"      t.name = {cstr(t.name)};")
            if t.entity is not None:
                w(f"      t.entity = {self.index[t.entity.name]};")
            for c in t.columns:
                w("      {")
                w("        ColumnDesc c;")
                w(f"        c.name = {cstr(c.name)};")
                w(f"        c.kind = {KIND_ENUM[c.kind]};")
                if c.field is not None:
                    w(f"        c.shape = {SHAPE_ENUM[c.field.shape]};")
                if c.nullable:
                    w("        c.nullable = true;")
                if c.unique:
                    w("        c.unique = true;")
                if c.size:
                    w(f"        c.size = {c.size};")
                if c.values:
                    w("        c.enum_values = {" + ", ".join(cstr(v) for v in c.values) + "};")
                if c.has_default:
                    w("        c.has_default = true;")
                    w(f"        c.default_value = {value_literal(c.field, c.default)};")
                w("        t.columns.push_back(std::move(c));")
                w("      }")
            w("      t.primary_key = {" + ", ".join(cstr(p) for p in t.primary_key) + "};")
            for fk in t.foreign_keys:
                w(f"      t.foreign_keys.push_back(ForeignKeyDesc{{{cstr(fk.symbol)}, {cstr(fk.column)}, "
                  f"{cstr(fk.ref_table)}, \"id\", {ondel[fk.on_delete]}}});")
            for name, uniq, cols in t.indexes:
                w(f"      t.indexes.push_back(IndexDesc{{{cstr(name)}, {'true' if uniq else 'false'}, "
                  "{" + ", ".join(cstr(c) for c in cols) + "}});")
            w("      ts.push_back(std::move(t));")
            w("    }")
        w("    return ts;")
        w("  }();")
        w("  return tables;")
        w("}")
        w("")
        w("}  // namespace nq::data")
        w("")
        self.write("data/gen/tables.cc", "\n".join(L))


def ids_name(ed):
    """AddNodeIDs for edge `nodes`: the singular form of the edge, then IDs."""
    c = ed.camel
    if c.endswith("ies") and not c.endswith("ties"):
        s = c[:-3] + "y"
    elif c.endswith("sses") or c.endswith("xes") or c.endswith("ches") or c.endswith("shes"):
        s = c[:-2]
    elif c.endswith("s") and not c.endswith("ss"):
        s = c[:-1]
    else:
        s = c
    return s + "IDs"


def main():
    schema_dir, out = sys.argv[1], sys.argv[2]
    try:
        m = model.Model(schema_dir)
    except model.ModelError as ex:
        print(f"entgen: {ex}", file=sys.stderr)
        return 1
    probs = m.check_counts(strict=False)
    if probs:
        for p in probs:
            print(f"entgen: {p}", file=sys.stderr)
        return 1
    Gen(m, out).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
