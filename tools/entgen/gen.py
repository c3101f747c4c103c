"""Generates what is each entity's own from the entity declarations: the
package namespace (names, column lists, enums, one descriptor per field and
edge), the record with its typed members, edges and JSON form, the named
setters of its builders, and the descriptor tables the engine runs on. The
queries, builders and clients are the templates of src/data/typed.h.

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


# Fields whose storage readers fill in place: (kinds, type, accessor).
SLOTS = [(("string", "text"), "std::string", "MutableText"), (("uuid",), "Uuid", "MutableUuid"),
         (("time",), "Time", "MutableTime")]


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


def to_ref(f, expr):
    """C++ expression turning a plain (non-optional) lvalue into a ValueRef."""
    k = f.kind
    if k == "enum":
        return f"ValueRef{{&{expr}.String()}}"
    if k in ("string", "text", "json", "bytes"):
        return f"ValueRef{{&{expr}}}"
    if k in ("int", "int64", "uint32"):
        return f"ValueRef{{static_cast<int64_t>({expr})}}"
    return f"ValueRef{{{expr}}}"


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


def literal_spec(f, v):
    """A static default as (LiteralKind, int, double, text) for the registry data."""
    k = f.kind
    if k in ("string", "text", "enum"):
        return "String", "0", "0", cstr(v)
    if k == "bool":
        return "Bool", "1" if v else "0", "0", "nullptr"
    if k in ("int", "int64", "uint32"):
        return "Int", str(int(v)), "0", "nullptr"
    if k == "float64":
        return "Double", "0", repr(float(v)), "nullptr"
    if k == "json":
        import json
        return "Json", "0", "0", cstr(json.dumps(v))
    if k == "uuid":
        return "Uuid", "0", "0", cstr(v)
    raise ValueError(f"{f.entity.name}.{f.name}: static default of kind {k}")


KIND_PARAM = KIND_ENUM


def field_descr_type(e, f):
    """The descriptor type of a field: Field<Entity, T, Kind, flags>."""
    pkg = e.package
    t = cpp_type(f, pkg)
    flags = []
    if f.optional:
        flags.append("kFieldOptional")
    if f.sealed:
        flags.append("kFieldSealed")
    fl = (", " + " | ".join(flags)) if flags else ""
    return f"Field<::nq::data::{e.name}, {t}, ::nq::data::{KIND_ENUM[f.kind]}{fl}>"


def field_descr_name(f):
    if f.name == "id":
        return "ID"
    if f.kind == "enum":
        return f"{f.camel}Field"
    return f.camel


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
        kinds = (("Client", "EntityClient"), ("Query", "TypedQuery"), ("Mutation", "TypedMutation"),
                 ("Create", "CreateBuilder"), ("CreateBulk", "CreateBulkBuilder"), ("Update", "UpdateBuilder"),
                 ("UpdateOne", "UpdateOneBuilder"), ("Delete", "DeleteBuilder"), ("DeleteOne", "DeleteOneBuilder"),
                 ("UpsertOne", "UpsertOne"), ("UpsertBulk", "UpsertBulk"), ("Upsert", "UpsertSet"))
        L = ["// Generated from the entity declarations. Do not edit.",
             "// The entities and the names of their typed clients, queries and builders.",
             "#pragma once", "",
             "namespace nq::data {", "namespace migrate {", "class Schema;", "}"]
        for _, t in kinds:
            L.append(f"template <class E> class {t};")
        for n in self.names:
            L.append(f"class {n};")
            for alias, t in kinds:
                L.append(f"using {n}{alias} = {t}<{n}>;")
        L += ["}  // namespace nq::data", ""]
        self.write("data/gen/client_fwd.h", "\n".join(L))
        L = ["// Generated: one accessor per entity."]
        for n in self.names:
            L.append(f"EntityClient<::nq::data::{n}> {n}() const;")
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
        w('#include "data/gen/client_fwd.h"')
        w('#include "data/typed.h"')
        w("")
        w("namespace nq::data {")
        w("")
        w(f"template <class B> struct {n}Setters;")
        w(f"const EntityDesc& {n}Descriptor();")
        w(f"template <> struct EntityTraits<{n}> {{")
        w(f"  static const EntityDesc& Desc() {{ return {n}Descriptor(); }}")
        w(f"  template <class B> using Setters = {n}Setters<B>;")
        w("};")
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
        w(f"using Pred = data::Pred<::nq::data::{n}>;")
        w(f"using OrderOption = data::OrderOpt<::nq::data::{n}>;")
        for f in e.fields:
            if f.kind != "enum":
                continue
            t = enum_type(f)
            w(f"class {t} {{")
            w(" public:")
            w("  static constexpr bool kEnumText = true;")
            w(f"  {t}() = default;")
            w(f"  explicit {t}(std::string v) : v_(std::move(v)) {{}}")
            w("  const std::string& String() const { return v_; }")
            w(f"  bool operator==(const {t}& o) const = default;")
            w(" private:")
            w("  std::string v_;")
            w("};")
            for v in f.values:
                w(f"inline const {t} {t}{camel(str(v))}{{{cstr(v)}}};")
            if f.has_default:
                w(f"inline const {t} Default{t} = {t}{camel(str(f.default))};")
            w(f"Error {t}Validator(const {t}& v);")
        # descriptors
        for i, f in enumerate(e.fields):
            w(f"inline constexpr {field_descr_type(e, f)} {field_descr_name(f)}{{{i}, {cstr(f.name)}}};")
        for j, ed in enumerate(e.edges):
            fi = e.fields.index(ed.field) if ed.field is not None else -1
            w(f"inline constexpr EdgeRef<::nq::data::{n}, ::nq::data::{ed.to.name}> {ed.camel}{{{j}, "
              f"{cstr(ed.name)}, {fi}, {'true' if ed.unique else 'false'}}};")
        w("inline Pred And(std::vector<Pred> ps) { return AndOf(std::move(ps)); }")
        w("inline Pred Or(std::vector<Pred> ps) { return OrOf(std::move(ps)); }")
        w("inline Pred Not(Pred p) { return NotOf(std::move(p)); }")
        w(f"}}  // namespace {pkg}")
        w("")
        # ---- edges struct
        if e.edges:
            w(f"struct {n}Edges {{")
            for ed in e.edges:
                if ed.unique:
                    w(f"  std::shared_ptr<::nq::data::{ed.to.name}> {ed.camel};")
                else:
                    w(f"  std::vector<std::shared_ptr<::nq::data::{ed.to.name}>> {ed.camel};")
            w(f"  std::array<bool, {len(e.edges)}> loadedTypes{{}};")
            for j, ed in enumerate(e.edges):
                if ed.unique:
                    w(f"  auto {ed.camel}OrErr() const {{ return ToOneOrErr({ed.camel}, loadedTypes[{j}], "
                      f"{cstr(ed.to.label)}, {cstr(ed.name)}); }}")
                else:
                    w(f"  auto {ed.camel}OrErr() const {{ return ToManyOrErr({ed.camel}, loadedTypes[{j}], "
                      f"{cstr(ed.name)}); }}")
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
        w("  const EntityDesc& Desc() const override { return EntityTraits<" + n + ">::Desc(); }")
        w("  ValueRef GetFieldRef(int i) const override;")
        w("  void SetField(int i, Value v) override;")
        if any(f.nillable for f in e.fields):
            w("  bool FieldPresent(int i) const override;")
        for kinds, t, fn in SLOTS:
            if any(f.kind in kinds for f in e.fields):
                w(f"  {t}* {fn}(int i) override;")
        if e.edges:
            w("  void ResetEdge(int e) override;")
            w("  void AddEdgeValue(int e, EntityPtr v) override;")
            w("  nlohmann::ordered_json EdgesJson() const override;")
        w(f"  // An update of this row, with the record as its old values.")
        w(f"  UpdateOneBuilder<{n}> Update() const;")
        for i, (col, o) in enumerate(e.fk_columns):
            w(f"  std::optional<Uuid> Fk{camel(col)}() const {{ return Fk({i}); }}")
        w("};")
        w(f"using {n}Ptr = std::shared_ptr<{n}>;")
        w("")
        self.gen_setters(e, w)
        w("}  // namespace nq::data")
        w("")
        self.write(f"data/gen/{snake(n)}.h", "\n".join(L))

    def gen_setters(self, e, w):
        """The named setters of the create and update builders, forwarding to
        the generic ones; each exists for the builders that offer it."""
        n, pkg = e.name, e.package
        C = "(B::kKind == BuilderKind::Create)"
        U = "(B::kKind != BuilderKind::Create)"
        w(f"template <class B>")
        w(f"struct {n}Setters {{")

        def fn(sig, body, when=None):
            req = f" requires {when}" if when else ""
            w(f"  B& {sig}{req} {{ return static_cast<B&>(*this).{body}; }}")

        for i, f in enumerate(e.fields):
            if i == 0:
                continue
            c, t, at = f.camel, cpp_type(f, pkg), arg_type(f, pkg)
            d = f"{pkg}::{field_descr_name(f)}"
            on_update = not f.immutable
            when = None if on_update else C
            fn(f"Set{c}({at} v)", f"Set({d}, v)", when)
            create_nillable = f.has_default or f.optional
            update_nillable = on_update and not f.update_default
            if f.kind != "json" and (create_nillable or update_nillable):
                if create_nillable and update_nillable:
                    nw = None
                elif create_nillable:
                    nw = C
                else:
                    nw = U
                fn(f"SetNillable{c}(const std::optional<{t}>& v)", f"SetNillable({d}, v)", nw)
            if on_update and f.optional:
                fn(f"Clear{c}()", f"Clear({d})", U)
            if on_update and f.kind in ("int", "int64", "uint32", "float64"):
                fn(f"Add{c}({t} v)", f"Add({d}, v)", U)
            if on_update and f.kind == "json" and f.shape in ("strings", "objects"):
                fn(f"Append{c}(const Json& items)", f"Append({d}, items)", U)
        for ed in e.edges:
            c = ed.camel
            d = f"{pkg}::{c}"
            to = f"::nq::data::{ed.to.name}"
            if ed.unique:
                bound = ed.field is not None
                when = C if (bound and ed.field.immutable) else None
                if not bound:
                    fn(f"Set{c}ID(Uuid id)", f"SetEdgeID({d}, id)")
                    fn(f"SetNillable{c}ID(const std::optional<Uuid>& id)", f"SetNillableEdgeID({d}, id)")
                fn(f"Set{c}(const {to}& v)", f"SetEdge({d}, v)", when)
                if not bound or ed.field.optional:
                    fn(f"Clear{c}()", f"ClearEdge({d})", U)
            else:
                ids = ids_name(ed)
                fn(f"Add{ids}(const std::vector<Uuid>& ids)", f"AddEdgeIDs({d}, ids)")
                fn(f"Add{c}(const std::vector<std::shared_ptr<{to}>>& vs)", f"AddEdges({d}, vs)")
                fn(f"Remove{ids}(const std::vector<Uuid>& ids)", f"RemoveEdgeIDs({d}, ids)", U)
                fn(f"Remove{c}(const std::vector<std::shared_ptr<{to}>>& vs)", f"RemoveEdges({d}, vs)", U)
                fn(f"Clear{c}()", f"ClearEdge({d})", U)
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
        if e.hooks:
            w('#include "data/schema_hooks.h"')
        w("")
        w("namespace nq::data {")
        w("")
        self.gen_descriptor(e, w)
        self.gen_package_impl(e, w)
        self.gen_record_impl(e, w)
        w(f"UpdateOneBuilder<{n}> {n}::Update() const {{")
        w(f"  return UpdateOneBuilder<{n}>(config(), std::make_shared<const {n}>(*this));")
        w("}")
        w(f"EntityClient<{n}> Client::{n}() const {{ return EntityClient<::nq::data::{n}>(config_); }}")
        w(f"EntityClient<{n}> Tx::{n}() const {{ return EntityClient<::nq::data::{n}>(config_); }}")
        w("}  // namespace nq::data")
        w("")
        self.write(f"data/gen/{snake(n)}.cc", "\n".join(L))

    def gen_package_impl(self, e, w):
        n, pkg = e.name, e.package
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
        w(f"}}  // namespace {pkg}")
        w("")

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
        w(f"    static_assert({len(e.edges)} <= EntityBase::kMaxEdges && {len(e.fk_columns)} <= EntityBase::kMaxFks);")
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
        w(f"    d->make_mutation = [] {{ return std::make_unique<TypedMutation<{n}>>(Config{{}}); }};")
        w(f"    d->make_query = [](const Config& c) -> std::shared_ptr<QueryBase> {{ return std::make_shared<TypedQuery<{n}>>(c); }};")
        enums = [(i, f) for i, f in enumerate(e.fields) if f.kind == "enum"]
        if enums:
            w("    d->enum_to_any = [](int i, const std::string& v) -> std::any {")
            w("      switch (i) {")
            for i, f in enums:
                w(f"        case {i}: return {e.package}::{enum_type(f)}(v);")
            w("      }")
            w("      return v;")
            w("    };")
            w("    d->enum_from_any = [](int i, const std::any& v) -> std::optional<std::string> {")
            w("      switch (i) {")
            for i, f in enums:
                w(f"        case {i}:")
                w(f"          if (auto* p = std::any_cast<{e.package}::{enum_type(f)}>(&v)) return p->String();")
                w("          break;")
            w("      }")
            w("      return std::nullopt;")
            w("    };")
        w("    CompileValidators(*d);")
        w("    return d;")
        w("  }();")
        w("  return *desc;")
        w("}")
        w("")

    def gen_record_impl(self, e, w):
        n, pkg = e.name, e.package
        w(f"ValueRef {n}::GetFieldRef(int i) const {{")
        w("  switch (i) {")
        for i, f in enumerate(e.fields):
            if f.nillable:
                w(f"    case {i}: return {f.camel} ? {to_ref(f, '(*' + f.camel + ')')} : ValueRef{{}};")
            else:
                w(f"    case {i}: return {to_ref(f, f.camel)};")
        w("  }")
        w("  return ValueRef{};")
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
        for kinds, t, fn in SLOTS:
            fs = [(i, f) for i, f in enumerate(e.fields) if f.kind in kinds]
            if not fs:
                continue
            w(f"{t}* {n}::{fn}(int i) {{")
            w("  switch (i) {")
            for i, f in fs:
                if f.nillable:
                    w(f"    case {i}: if (!{f.camel}) {f.camel}.emplace(); return &*{f.camel};")
                else:
                    w(f"    case {i}: return &{f.camel};")
            w("  }")
            w("  return nullptr;")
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
        if not e.edges:
            w("")
            return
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
        if e.edges:
            # Room for every edge up front: growing the member vector copies
            # the subtrees already in it.
            w(f"  j.get_ref<nlohmann::ordered_json::object_t&>().reserve({len(e.edges)});")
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
        # The registry as constant data; BuildTables makes the descriptors.
        ondel = {"SET NULL": "OnDelete::SetNull", "NO ACTION": "OnDelete::NoAction", "CASCADE": "OnDelete::Cascade"}
        names, cols, fks, idxs, tabs = [], [], [], [], []

        def run(items):
            first = len(names)
            names.extend(cstr(x) for x in items)
            return first, len(items)

        for t in self.m.tables:
            col_first = len(cols)
            for c in t.columns:
                shape = SHAPE_ENUM[c.field.shape] if c.field is not None else "JsonShape::None"
                ef, ec = run(c.values or [])
                dk, di, dd, dt = "None", "0", "0", "nullptr"
                if c.has_default:
                    dk, di, dd, dt = literal_spec(c.field, c.default)
                cols.append(f"    {{{cstr(c.name)}, {KIND_ENUM[c.kind]}, {shape}, {'true' if c.nullable else 'false'}, "
                            f"{'true' if c.unique else 'false'}, {c.size or 0}, {ef}, {ec}, LiteralKind::{dk}, {di}, "
                            f"{dd}, {dt}}},")
            pf, pc = run(t.primary_key)
            fk_first = len(fks)
            for fk in t.foreign_keys:
                fks.append(f"    {{{cstr(fk.symbol)}, {cstr(fk.column)}, {cstr(fk.ref_table)}, {ondel[fk.on_delete]}}},")
            idx_first = len(idxs)
            for name, uniq, icols in t.indexes:
                f0, n0 = run(icols)
                idxs.append(f"    {{{cstr(name)}, {'true' if uniq else 'false'}, {f0}, {n0}}},")
            ent = self.index[t.entity.name] if t.entity is not None else -1
            tabs.append(f"    {{{cstr(t.name)}, {ent}, {col_first}, {len(t.columns)}, {pf}, {pc}, {fk_first}, "
                        f"{len(t.foreign_keys)}, {idx_first}, {len(t.indexes)}}},")
        w("namespace {")
        w("constexpr const char* kNames[] = {")
        items = names or ["nullptr"]
        for i in range(0, len(items), 8):
            w("    " + ", ".join(items[i:i + 8]) + ",")
        w("};")
        w("constexpr ColumnSpec kColumns[] = {")
        L.extend(cols)
        w("};")
        w("constexpr ForeignKeySpec kForeignKeys[] = {")
        L.extend(fks or ["    {nullptr, nullptr, nullptr, OnDelete::SetNull},"])
        w("};")
        w("constexpr IndexSpec kIndexes[] = {")
        L.extend(idxs or ["    {nullptr, false, 0, 0},"])
        w("};")
        w("constexpr TableSpec kTables[] = {")
        L.extend(tabs)
        w("};")
        w("}  // namespace")
        w("")
        w("const std::vector<TableDesc>& Tables() {")
        w("  static const std::vector<TableDesc> tables = BuildTables(RegistrySpec{")
        w("      kTables, std::size(kTables), kColumns, kForeignKeys, kIndexes, kNames});")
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
