"""Reads the entity declarations (src/data/schema/*.yaml) and derives the whole
stored model from them: fields, edges with their storage (foreign-key column,
join table), table columns in order, foreign keys with their names and ON
DELETE actions, and named indexes. The C++ generator and the checks use it.

Declaration format (one file per entity):

  entity: GraphNode            # camel-case name; package = lower-case name
  table: graph_nodes           # optional: snake case of the name plus "s"
  mixin: node                  # the eight shared node fields come first
  fields:
    - {name: type_name, kind: string}
    - {name: verdict, kind: enum, values: [malicious, suspicious, unknown], optional: true, default: unknown}
  edges:
    - {name: org, to: Tenant, rel: m2o}
    - {name: outbound_edges, to: GraphEdge, rel: o2m}
  indexes:
    - {columns: [type_name, graph_node_org]}
  hooks: [observed_time]

Field keys: name, kind (uuid string text int int64 uint32 float64 bool time enum
json bytes), optional, nillable, immutable, unique, sensitive, sealed,
default (a value, or "now" / "uuid" / "nil_uuid" for generated ones: the builders
apply those and the registry records no column default), update_default (now),
values (enum), shape (json: object strings raw objects string_map
string_list_map labels), validator (not_empty | non_negative | {pattern: re}),
comment.

Edge keys: name, to, rel (m2o o2m m2m o2o), inverse_of (the name of the edge
on `to` whose storage this edge shares), required, field (the edge is bound to
that field's column), on_delete (cascade), through, comment.

through: <EdgeRecordEntity> makes a many-to-many edge run through the rows of
an edge-record entity instead of a join table of its own. The record has two
required many-to-one edges bound to uuid fields, one to each end; the edge
reads and writes the record's table over those two columns (no table, column
or foreign key of its own). Linking inserts a record with its defaults, and a
pair that exists already fails on the record's unique index; unlinking deletes
the record. An inverse through edge names the same record (or leaves it out).
"""

import os
import re
import sys

import yaml

KINDS = {"uuid", "string", "text", "int", "int64", "uint32", "float64", "bool", "time",
         "enum", "json", "bytes"}
SHAPES = {"object", "strings", "raw", "objects", "string_map", "string_list_map", "labels"}
RELS = {"m2o", "o2m", "m2m", "o2o"}
TEXT_SIZE = 2147483647

NODE_MIXIN = [
    {"name": "id", "kind": "uuid", "default": "uuid", "immutable": True},
    {"name": "created_at", "kind": "time", "default": "now", "immutable": True},
    {"name": "updated_at", "kind": "time", "default": "now", "update_default": "now"},
    {"name": "tlp", "kind": "string", "default": "white"},
    {"name": "status", "kind": "string", "optional": True},
    {"name": "archived", "kind": "bool", "default": False},
    {"name": "namespace", "kind": "string", "optional": True},
    {"name": "note", "kind": "string", "optional": True},
]


class ModelError(Exception):
    pass


def snake(name):
    """GraphNode -> graph_node, NQXTransaction -> nqx_transaction,
    WebAuthnCredential -> web_authn_credential."""
    out = []
    for i, c in enumerate(name):
        if c.isupper():
            prev_lower = i > 0 and (name[i - 1].islower() or name[i - 1].isdigit())
            next_lower = i + 1 < len(name) and name[i + 1].islower()
            prev_upper = i > 0 and name[i - 1].isupper()
            if i > 0 and (prev_lower or (prev_upper and next_lower)):
                out.append("_")
            out.append(c.lower())
        else:
            out.append(c)
    return "".join(out)


INITIALISMS = {"id", "ids", "url", "urls", "uri", "json", "api", "http", "https", "ip", "tls", "ttl",
               "uuid", "sql", "html", "cpu", "dns", "jwt", "mfa", "nqx", "otx", "sla", "smtp",
               "ssh", "sso", "tcp", "udp", "ui", "utf8", "xml", "yaml", "acl", "ascii", "eof",
               "guid", "lhs", "rhs", "qps", "ram", "rpc", "stix", "taxii", "tlp", "xsrf", "xss",
               "cve", "kev", "ioc", "mcp", "llm", "yara", "sha256", "md5", "sha1", "otp", "totp"}
# "ids" is written "IDs"
SPECIAL_CAMEL = {"ids": "IDs"}


def camel_word(p):
    if p in SPECIAL_CAMEL:
        return SPECIAL_CAMEL[p]
    if p in INITIALISMS:
        return p.upper()
    return p[:1].upper() + p[1:]


def camel(name):
    """type_name -> TypeName, catalog_id -> CatalogID, key_ids -> KeyIDs."""
    return "".join(camel_word(p) for p in name.split("_") if p)


class Field:
    def __init__(self, d, entity):
        self.entity = entity
        self.name = d["name"]
        self.kind = d["kind"]
        if self.kind not in KINDS:
            raise ModelError(f"{entity.name}.{self.name}: unknown kind {self.kind!r}")
        self.optional = bool(d.get("optional", False))
        self.nillable = bool(d.get("nillable", False))
        self.immutable = bool(d.get("immutable", False))
        self.unique = bool(d.get("unique", False))
        self.sealed = bool(d.get("sealed", False))
        self.sensitive = bool(d.get("sensitive", False)) or self.sealed
        self.default = d.get("default")
        self.has_default = "default" in d
        self.update_default = d.get("update_default")
        self.values = [str(v) for v in d.get("values", [])]
        self.shape = d.get("shape")
        self.validator = d.get("validator")
        self.comment = d.get("comment", "")
        self.size = TEXT_SIZE if self.kind == "text" else 0
        self.edge = None  # set when an edge is bound to this field
        for k in d:
            if k not in {"name", "kind", "optional", "nillable", "immutable", "unique", "sealed",
                         "sensitive", "default", "update_default", "values", "shape", "validator",
                         "comment"}:
                raise ModelError(f"{entity.name}.{self.name}: unknown key {k!r}")
        if self.kind == "enum" and not self.values:
            raise ModelError(f"{entity.name}.{self.name}: enum without values")
        if self.kind == "json" and self.shape not in SHAPES:
            raise ModelError(f"{entity.name}.{self.name}: json needs a shape in {sorted(SHAPES)}")
        if self.kind == "enum" and self.has_default and str(self.default) not in self.values:
            raise ModelError(f"{entity.name}.{self.name}: default not among the values")
        if self.nillable and not self.optional:
            raise ModelError(f"{entity.name}.{self.name}: nillable needs optional")
        if self.default in ("uuid", "nil_uuid") and self.kind != "uuid":
            raise ModelError(f"{entity.name}.{self.name}: {self.default} default needs a uuid field")
        if self.validator is not None:
            v = self.validator
            ok = v in ("not_empty", "non_negative") or (isinstance(v, dict) and "pattern" in v)
            if not ok:
                raise ModelError(f"{entity.name}.{self.name}: bad validator {v!r}")

    @property
    def camel(self):
        return camel(self.name)

    @property
    def generated_default(self):
        return (self.default == "now" and self.kind == "time") or \
            (self.default in ("uuid", "nil_uuid") and self.kind == "uuid")

    @property
    def static_default(self):
        return self.has_default and not self.generated_default


class Edge:
    def __init__(self, d, entity):
        self.entity = entity
        self.name = d["name"]
        self.to_name = d["to"]
        self.rel = d["rel"]
        if self.rel not in RELS:
            raise ModelError(f"{entity.name} edge {self.name}: unknown rel {self.rel!r}")
        if d.get("through") is not None and self.rel != "m2m":
            raise ModelError(f"{entity.name} edge {self.name}: through needs rel m2m")
        self.inverse_of = d.get("inverse_of")
        self.required = bool(d.get("required", False))
        self.field_name = d.get("field")
        self.on_delete_decl = d.get("on_delete")
        self.through_name = d.get("through")
        self.comment = d.get("comment", "")
        for k in d:
            if k not in {"name", "to", "rel", "inverse_of", "required", "field", "on_delete",
                         "through", "comment"}:
                raise ModelError(f"{entity.name} edge {self.name}: unknown key {k!r}")
        self.to = None
        self.through = None  # the edge-record entity of a through edge
        self.field = None
        self.owner = None  # the non-inverse edge that owns the storage (self when not inverse)
        # storage, set by resolve():
        self.table = None  # holding table
        self.column = None  # fk column (to-one/o2m) or None
        self.join_columns = None  # (owner_col, target_col) for m2m, in primary-key order

    @property
    def camel(self):
        return camel(self.name)

    @property
    def unique(self):
        """A to-one edge from this entity."""
        return self.rel in ("m2o", "o2o")

    @property
    def inverse(self):
        return self.inverse_of is not None


class Entity:
    def __init__(self, d, path):
        self.path = path
        self.name = d["entity"]
        self.package = self.name.lower()
        self.label = snake(self.name)
        self.table = d.get("table") or snake(self.name) + "s"
        self.mixin = d.get("mixin")
        for k in d:
            if k not in {"entity", "table", "mixin", "fields", "edges", "indexes", "hooks",
                         "comment"}:
                raise ModelError(f"{path}: unknown key {k!r}")
        fields = []
        if self.mixin == "node":
            fields += [dict(f) for f in NODE_MIXIN]
        elif self.mixin is not None:
            raise ModelError(f"{path}: unknown mixin {self.mixin!r}")
        fields += d.get("fields") or []
        self.fields = [Field(f, self) for f in fields]
        names = [f.name for f in self.fields]
        if len(set(names)) != len(names):
            raise ModelError(f"{self.name}: duplicate field names")
        if not self.fields or self.fields[0].name != "id" or self.fields[0].kind != "uuid":
            raise ModelError(f"{self.name}: the first field must be the uuid id")
        self.edges = [Edge(e, self) for e in (d.get("edges") or [])]
        self.index_decls = d.get("indexes") or []
        self.hooks = d.get("hooks") or []
        self.comment = d.get("comment", "")
        self.fk_columns = []  # (column, edge) of fk columns in this table that are not fields
        self.foreign_keys = []
        self.indexes = []
        self.columns = []

    def field(self, name):
        for f in self.fields:
            if f.name == name:
                return f
        return None

    def edge(self, name):
        for e in self.edges:
            if e.name == name:
                return e
        return None


def record_column(edge, end):
    """The column of a through edge's record that refers to `end`: the field
    bound to the record's one required many-to-one edge to that entity."""
    rec = edge.through
    found = [r for r in rec.edges if r.to is end and r.rel == "m2o"]
    if len(found) != 1 or found[0].field is None or not found[0].required:
        raise ModelError(f"{edge.entity.name}.{edge.name}: {rec.name} needs one required edge to "
                         f"{end.name} bound to a field")
    return found[0].field.name


class ForeignKey:
    def __init__(self, symbol, column, ref_table, on_delete, edge=None):
        self.symbol = symbol
        self.column = column
        self.ref_table = ref_table
        self.on_delete = on_delete
        self.edge = edge


class Column:
    def __init__(self, name, kind, nullable, unique=False, size=0, values=None, default=None,
                 has_default=False, field=None):
        self.name = name
        self.kind = kind
        self.nullable = nullable
        self.unique = unique
        self.size = size
        self.values = values or []
        self.default = default
        self.has_default = has_default
        self.field = field


class Table:
    def __init__(self, name, entity=None):
        self.name = name
        self.entity = entity
        self.columns = []
        self.primary_key = []
        self.foreign_keys = []
        self.indexes = []  # (name, unique, columns)


class Model:
    def __init__(self, schema_dir):
        self.schema_dir = schema_dir
        with open(os.path.join(schema_dir, "registry.yaml")) as f:
            self.registry = yaml.safe_load(f)["tables"]
        self.entities = {}
        for fn in sorted(os.listdir(schema_dir)):
            if not fn.endswith(".yaml") or fn == "registry.yaml":
                continue
            p = os.path.join(schema_dir, fn)
            with open(p) as f:
                d = yaml.safe_load(f)
            e = Entity(d, p)
            if e.name in self.entities:
                raise ModelError(f"{p}: entity {e.name} declared twice")
            self.entities[e.name] = e
        # registry order of the entity tables present
        self.order = []
        for r in self.registry:
            if r["entity"] and r["entity"] in self.entities:
                self.order.append(self.entities[r["entity"]])
        for e in self.entities.values():
            if e not in self.order:
                raise ModelError(f"{e.name}: not in registry.yaml")
        self.resolve()

    def ordered(self):
        return self.order

    def by_name(self):
        """Ascending byte order of names: the order of the client's entity clients."""
        return sorted(self.entities.values(), key=lambda e: e.name)

    def resolve(self):
        ents = self.entities
        for e in self.order:
            for ed in e.edges:
                if ed.to_name not in ents:
                    raise ModelError(f"{e.name}.{ed.name}: unknown target {ed.to_name}")
                ed.to = ents[ed.to_name]
                if ed.through_name is not None:
                    if ed.through_name not in ents:
                        raise ModelError(f"{e.name}.{ed.name}: unknown edge record {ed.through_name}")
                    ed.through = ents[ed.through_name]
                if ed.field_name:
                    f = e.field(ed.field_name)
                    if f is None or f.kind != "uuid":
                        raise ModelError(f"{e.name}.{ed.name}: bound field must be a uuid field")
                    ed.field = f
                    f.edge = ed
        # owners and storage
        for e in self.order:
            for ed in e.edges:
                if ed.inverse:
                    owner = ed.to.edge(ed.inverse_of)
                    if owner is None or owner.inverse or owner.to is not e:
                        raise ModelError(f"{e.name}.{ed.name}: bad inverse_of {ed.inverse_of}")
                    if ed.through is not None and ed.through is not owner.through:
                        raise ModelError(f"{e.name}.{ed.name}: through differs from {owner.name}'s")
                    ed.owner = owner
                    owner.back = ed
                else:
                    ed.owner = ed
        for e in self.order:
            for ed in e.edges:
                o = ed.owner
                src = o.entity  # entity declaring the owning edge
                tgt = o.to
                if o.rel == "m2m" and o.through is not None:
                    ed.table = o.through.table
                    ed.join_columns = (record_column(o, src), record_column(o, tgt))
                    continue
                if o.rel == "m2m":
                    jt = f"{snake(src.name)}_{o.name}"
                    c1, c2 = f"{snake(src.name)}_id", f"{snake(tgt.name)}_id"
                    if src is tgt:
                        raise ModelError("self m2m not supported")
                    ed.table = jt
                    ed.join_columns = (c1, c2)
                    continue
                # to-one storage
                if o.rel in ("m2o",):
                    holder = src
                elif o.rel == "o2m":
                    holder = tgt
                elif o.rel == "o2o":
                    holder = tgt  # the column sits in the table of the entity that receives the edge
                if ed.field is not None:
                    col = ed.field.name
                elif o.field is not None:
                    col = o.field.name
                elif getattr(o, "back", None) is not None and o.back.field is not None:
                    col = o.back.field.name
                else:
                    col = f"{snake(src.name)}_{o.name}"
                ed.table = holder.table
                ed.column = col
        # columns, fks, indexes per entity table
        for e in self.order:
            e.columns = [f.name for f in e.fields]
        self.tables = []
        tables_by_name = {}
        for e in self.order:
            t = Table(e.table, e)
            for f in e.fields:
                t.columns.append(Column(f.name, f.kind, f.optional, f.unique, f.size, f.values,
                                        f.default if f.static_default else None,
                                        f.static_default, f))
            t.primary_key = ["id"]
            self.tables.append(t)
            tables_by_name[t.name] = t
        # fk columns: grouped by owner entity in registry order, then owner's edge order
        fk_specs = []  # (holder table, column, ref entity, nullable, unique, cascade, symbol, owner edge)
        for src in self.order:
            for o in src.edges:
                if o.inverse or o.rel == "m2m":
                    continue
                tgt = o.to
                holder = src if o.rel == "m2o" else tgt
                ref = tgt if o.rel == "m2o" else src
                # the to-one side decides nullability
                to_one_side = o if o.rel == "m2o" else getattr(o, "back", None)
                required = bool(to_one_side.required) if to_one_side is not None else False
                if o.rel == "o2o" and to_one_side is None:
                    required = False
                bound_field = o.field or (getattr(o, "back", None).field
                                          if getattr(o, "back", None) is not None else None)
                cascade = (o.on_delete_decl == "cascade" or
                           (getattr(o, "back", None) is not None and
                            o.back.on_delete_decl == "cascade"))
                col = o.column if o.column else None
                symbol = f"{holder.table}_{ref.table}_{o.name}"
                fk_specs.append((holder, col, ref, required, o.rel == "o2o", cascade, symbol, o,
                                 bound_field))
        for holder, col, ref, required, unique, cascade, symbol, o, bound in fk_specs:
            t = tables_by_name[holder.table]
            if bound is None:
                if any(c.name == col for c in t.columns):
                    raise ModelError(f"{holder.name}: column {col} declared twice")
                t.columns.append(Column(col, "uuid", not required, unique))
                holder.fk_columns.append((col, o))
                nullable = not required
            else:
                nullable = bound.optional
                if required and bound.optional:
                    raise ModelError(f"{holder.name}.{bound.name}: required edge on optional field")
            on_delete = "CASCADE" if cascade else ("SET NULL" if nullable else "NO ACTION")
            t.foreign_keys.append(ForeignKey(symbol, col, ref.table, on_delete, o))
        # keep the foreign keys in column order
        for t in self.tables:
            pos = {c.name: i for i, c in enumerate(t.columns)}
            t.foreign_keys.sort(key=lambda fk: pos[fk.column])
        for e in self.order:
            t = tables_by_name[e.table]
            colnames = {c.name for c in t.columns}
            for idx in e.index_decls:
                cols = idx["columns"]
                for c in cols:
                    if c not in colnames:
                        raise ModelError(f"{e.name}: index column {c} is not a column")
                # A name of its own where the derived one would pass PostgreSQL's
                # 63-byte limit on identifiers.
                name = idx.get("name") or e.package + "_" + "_".join(cols)
                if len(name) > 63:
                    raise ModelError(f"{e.name}: index name {name} is longer than 63 bytes; give it a name")
                t.indexes.append((name, bool(idx.get("unique", False)), list(cols)))
        # join tables
        for src in self.order:
            for o in src.edges:
                if o.rel != "m2m" or o.inverse or o.through is not None:
                    continue
                jt = Table(o.table)
                c1, c2 = o.join_columns
                jt.columns = [Column(c1, "uuid", False), Column(c2, "uuid", False)]
                jt.primary_key = [c1, c2]
                jt.foreign_keys = [
                    ForeignKey(f"{o.table}_{c1}", c1, src.table, "CASCADE", o),
                    ForeignKey(f"{o.table}_{c2}", c2, o.to.table, "CASCADE", o),
                ]
                jt.join_edge = o
                self.tables.append(jt)
                tables_by_name[jt.name] = jt
        self.tables_by_name = tables_by_name
        # registry order for all tables present
        order = [r["table"] for r in self.registry]
        self.tables.sort(key=lambda t: order.index(t.name) if t.name in order else 10**6)
        for t in self.tables:
            if t.name not in order:
                raise ModelError(f"table {t.name} is not in registry.yaml")

    def check_counts(self, strict=False):
        """Compares the derived tables with the registry's expected counts."""
        problems = []
        have = {t.name: t for t in self.tables}
        for r in self.registry:
            t = have.get(r["table"])
            if t is None:
                if strict:
                    problems.append(f"{r['table']}: not declared")
                continue
            got = (len(t.columns), len(t.foreign_keys), len(t.indexes))
            want = (r["columns"], r["foreign_keys"], r["indexes"])
            if got != want:
                problems.append(f"{t.name}: columns/fks/indexes {got}, registry says {want}")
        return problems


def main():
    import argparse
    ap = argparse.ArgumentParser(description="check entity declarations")
    ap.add_argument("schema_dir")
    ap.add_argument("--strict", action="store_true", help="every registry table must be declared")
    ap.add_argument("--show", help="print the derived table")
    a = ap.parse_args()
    try:
        m = Model(a.schema_dir)
    except ModelError as ex:
        print(f"error: {ex}", file=sys.stderr)
        return 1
    if a.show:
        t = m.tables_by_name[a.show]
        for c in t.columns:
            print(f"  {c.name:40} {c.kind:8} {'NULL' if c.nullable else 'NOT NULL'}"
                  f"{' UNIQUE' if c.unique else ''}{' DEFAULT ' + repr(c.default) if c.has_default else ''}")
        for fk in t.foreign_keys:
            print(f"  FK {fk.symbol}: {fk.column} -> {fk.ref_table} ON DELETE {fk.on_delete}")
        for name, uniq, cols in t.indexes:
            print(f"  INDEX {name} {'UNIQUE ' if uniq else ''}{cols}")
    probs = m.check_counts(a.strict)
    for p in probs:
        print(p)
    n_cols = sum(len(t.columns) for t in m.tables)
    n_fk = sum(len(t.foreign_keys) for t in m.tables)
    n_idx = sum(len(t.indexes) for t in m.tables)
    acts = {}
    for t in m.tables:
        for fk in t.foreign_keys:
            acts[fk.on_delete] = acts.get(fk.on_delete, 0) + 1
    print(f"{len(m.entities)} entities, {len(m.tables)} tables, {n_cols} columns, {n_fk} foreign keys "
          f"{acts}, {n_idx} indexes")
    return 1 if probs else 0


if __name__ == "__main__":
    sys.exit(main())
