#include "data/migrate/migrate.h"

#include "core/utf8.h"
#include "data/driver/casefold.h"
#include "data/migrate/kept_state.h"
#include "data/migrate/live_schema.h"
#include "data/sql/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

namespace nq::data::migrate {

namespace {

using driver::Dialect;
using sql::Quote;

std::string StringLiteral(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

// The static default of a column as an SQL literal.
std::string Literal(const ColumnDesc& c) {
  const Value& v = c.default_value;
  if (auto* s = std::get_if<std::string>(&v)) return StringLiteral(*s);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* x = std::get_if<double>(&v)) return fmt::format("{}", *x);
  if (auto* u = std::get_if<Uuid>(&v)) return StringLiteral(u->String());
  return "NULL";
}

bool NumericCast(std::string_view cast) {
  for (const char* t : {"integer", "bigint", "smallint", "numeric", "real", "double precision"}) {
    if (cast == t) return true;
  }
  return false;
}

// A default as PostgreSQL reports it ("'white'::character varying",
// "'-1'::bigint", "0.8", "false"), reduced to the literal form Literal writes.
std::string ReportedDefault(std::string_view s) {
  if (!s.empty() && s.front() == '\'') {
    std::string lit;
    size_t i = 1;
    for (; i < s.size(); ++i) {
      if (s[i] == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          lit += '\'';
          ++i;
          continue;
        }
        break;
      }
      lit += s[i];
    }
    std::string_view rest = i + 1 <= s.size() ? s.substr(i + 1) : std::string_view{};
    if (rest.substr(0, 2) == "::" && NumericCast(rest.substr(2))) return lit;
    return StringLiteral(lit);
  }
  std::string out(s);
  if (auto p = out.find("::"); p != std::string::npos) out.resize(p);
  while (out.size() >= 2 && out.front() == '(' && out.back() == ')') out = out.substr(1, out.size() - 2);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* OnDeleteText(OnDelete o) {
  switch (o) {
    case OnDelete::SetNull: return "SET NULL";
    case OnDelete::NoAction: return "NO ACTION";
    case OnDelete::Cascade: return "CASCADE";
  }
  return "NO ACTION";
}

// A column definition. In CREATE TABLE it is the registry's column; added to
// an existing SQLite table it loses what SQLite refuses there (see the header).
std::string ColumnDef(Dialect d, const ColumnDesc& c, bool in_create) {
  std::string s = Quote(c.name) + " " + ColumnType(d, c);
  bool sqlite_add = !in_create && d == Dialect::SQLite;
  if (!c.nullable && !(sqlite_add && !c.has_default)) s += " NOT NULL";
  if (c.has_default) s += " DEFAULT " + Literal(c);
  if (c.unique && !sqlite_add) s += " UNIQUE";
  return s;
}

std::string FkClause(const ForeignKeyDesc& fk) {
  return "CONSTRAINT " + Quote(fk.symbol) + " FOREIGN KEY (" + Quote(fk.column) + ") REFERENCES " +
         Quote(fk.ref_table) + " (" + Quote(fk.ref_column) + ") ON DELETE " + OnDeleteText(fk.on_delete);
}

std::string IndexStmt(const TableDesc& t, const IndexDesc& ix) {
  std::string s = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quote(ix.name) + " ON " +
                  Quote(t.name) + " (";
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    if (i) s += ", ";
    s += Quote(ix.columns[i]);
  }
  return s + ")";
}

std::string UniqueKeyName(const TableDesc& t, const ColumnDesc& c) { return t.name + "_" + c.name + "_key"; }

std::string AlterColumn(const TableDesc& t, const ColumnDesc& c) {
  return "ALTER TABLE " + Quote(t.name) + " ALTER COLUMN " + Quote(c.name);
}

// The body of PostgreSQL's nq_fold: a translate over the folding table, which
// depends on no locale or collation of the database (its lower() would).
const std::string& FoldFunctionBody() {
  static const std::string body = [] {
    std::string from, to;
    for (const auto& [a, b] : driver::FoldPairs()) {
      utf8::Append(from, a);
      utf8::Append(to, b);
    }
    return "SELECT translate($1, " + StringLiteral(from) + ", " + StringLiteral(to) + ")";
  }();
  return body;
}

std::string FoldFunctionStatement() {
  return std::string("CREATE OR REPLACE FUNCTION ") + driver::kFoldFunction +
         "(text) RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $nqfold$" + FoldFunctionBody() +
         "$nqfold$";
}

struct Planner {
  Dialect d;
  const LiveSchema& live;
  std::vector<std::string> out;
  std::vector<std::string> late;  // PostgreSQL foreign keys, once every table exists
  bool rebuilt = false;           // a SQLite table was rebuilt: check every foreign key before committing
  std::set<std::string> rebuilt_tables;  // SQLite: the tables rebuilt, which lost their triggers

  void CreateTable(const TableDesc& t) {
    std::string s = "CREATE TABLE " + Quote(t.name) + " (";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) s += ", ";
      s += ColumnDef(d, t.columns[i], true);
    }
    s += ", PRIMARY KEY (";
    for (size_t i = 0; i < t.primary_key.size(); ++i) {
      if (i) s += ", ";
      s += Quote(t.primary_key[i]);
    }
    s += ")";
    for (const auto& fk : t.foreign_keys) {
      if (d == Dialect::SQLite) {
        s += ", " + FkClause(fk);
      } else {
        late.push_back("ALTER TABLE " + Quote(t.name) + " ADD " + FkClause(fk));
      }
    }
    out.push_back(s + ")");
    for (const auto& ix : t.indexes) out.push_back(IndexStmt(t, ix));
  }

  void AddColumn(const TableDesc& t, const ColumnDesc& c) {
    std::string s = "ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnDef(d, c, false);
    if (d == Dialect::SQLite) {
      for (const auto& fk : t.foreign_keys) {
        if (fk.column != c.name) continue;
        s += " CONSTRAINT " + Quote(fk.symbol) + " REFERENCES " + Quote(fk.ref_table) + " (" + Quote(fk.ref_column) +
             ") ON DELETE " + OnDeleteText(fk.on_delete);
      }
    }
    out.push_back(std::move(s));
    if (c.unique && d == Dialect::SQLite) {
      out.push_back("CREATE UNIQUE INDEX " + Quote(UniqueKeyName(t, c)) + " ON " + Quote(t.name) + " (" +
                    Quote(c.name) + ")");
    }
  }

  // PostgreSQL only: type, default and nullability of a column that exists.
  void AlignColumn(const TableDesc& t, const ColumnDesc& c, const LiveColumn& lc) {
    std::string type = ColumnType(d, c);
    if (lc.type != type) {
      out.push_back(AlterColumn(t, c) + " TYPE " + type + " USING " + Quote(c.name) + "::" + type);
    }
    if (c.has_default) {
      std::string want = Literal(c);
      if (!lc.default_text || ReportedDefault(*lc.default_text) != want) {
        out.push_back(AlterColumn(t, c) + " SET DEFAULT " + want);
      }
    } else if (lc.default_text) {
      out.push_back(AlterColumn(t, c) + " DROP DEFAULT");
    }
    if (!c.nullable && lc.nullable) {
      if (c.has_default) {
        out.push_back("UPDATE " + Quote(t.name) + " SET " + Quote(c.name) + " = " + Literal(c) + " WHERE " +
                      Quote(c.name) + " IS NULL");
      }
      out.push_back(AlterColumn(t, c) + " SET NOT NULL");
    } else if (c.nullable && !lc.nullable) {
      out.push_back(AlterColumn(t, c) + " DROP NOT NULL");
    }
  }

  void AddUniqueKey(const TableDesc& t, const ColumnDesc& c) {
    std::string name = UniqueKeyName(t, c);
    if (live.indexes.count(name)) return;  // a key of that name covers something else: leave it
    if (d == Dialect::SQLite) {
      out.push_back("CREATE UNIQUE INDEX " + Quote(name) + " ON " + Quote(t.name) + " (" + Quote(c.name) + ")");
    } else {
      out.push_back("ALTER TABLE " + Quote(t.name) + " ADD CONSTRAINT " + Quote(name) + " UNIQUE (" +
                    Quote(c.name) + ")");
    }
  }

  // SQLite: whether the table must be rebuilt, which SQLite's ALTER TABLE
  // cannot do in place: an existing column's type, nullability or default
  // differs from the registry, a foreign key is missing or different, or a
  // missing column is required without a static default.
  bool NeedsRebuild(const TableDesc& t, const LiveTable& lt) const {
    for (const auto& c : t.columns) {
      auto it = lt.columns.find(c.name);
      if (it == lt.columns.end()) {
        if (!c.nullable && !c.has_default) return true;
        continue;
      }
      const LiveColumn& lc = it->second;
      // SQLite reports some declared types in capitals ("TEXT", "REAL").
      if (!SameText(lc.type, ColumnType(d, c)) || lc.nullable != c.nullable) return true;
      if (lc.default_text != (c.has_default ? std::optional<std::string>(Literal(c)) : std::nullopt)) return true;
    }
    for (const auto& fk : t.foreign_keys) {
      if (!lt.columns.count(fk.column)) continue;  // added with its key
      auto it = lt.fks.find(fk.column);
      if (it == lt.fks.end() || it->second.ref_table != fk.ref_table || it->second.on_delete != OnDeleteText(fk.on_delete)) {
        return true;
      }
    }
    return false;
  }

  // SQLite's documented way to change a table: make the new table, copy the
  // rows, drop the old table and give the new one its name, then make the
  // indexes again; the migration runs with foreign keys off and checks them
  // all before it commits. Columns the registry does not know are kept with
  // their type, nullability and default; a required column with a static
  // default takes it where a row holds NULL; a required column without one
  // fails the copy when the table has rows.
  void Rebuild(const TableDesc& t, const LiveTable& lt) {
    const std::string tmp = "_nq_new_" + t.name;
    std::string s = "CREATE TABLE " + Quote(tmp) + " (";
    std::string into, from;
    auto copy = [&](const std::string& col, const std::string& expr) {
      if (!into.empty()) into += ", ", from += ", ";
      into += Quote(col);
      from += expr;
    };
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const ColumnDesc& c = t.columns[i];
      if (i) s += ", ";
      s += ColumnDef(d, c, true);
      if (!lt.columns.count(c.name)) continue;
      copy(c.name, !c.nullable && c.has_default ? "COALESCE(" + Quote(c.name) + ", " + Literal(c) + ")" : Quote(c.name));
    }
    for (const auto& name : lt.column_order) {
      if (std::any_of(t.columns.begin(), t.columns.end(), [&](const ColumnDesc& c) { return c.name == name; })) continue;
      const LiveColumn& lc = lt.columns.at(name);
      s += ", " + Quote(name) + (lc.type.empty() ? "" : " " + lc.type);
      if (!lc.nullable) s += " NOT NULL";
      if (lc.default_text) s += " DEFAULT " + *lc.default_text;
      copy(name, Quote(name));
    }
    s += ", PRIMARY KEY (";
    for (size_t i = 0; i < t.primary_key.size(); ++i) {
      if (i) s += ", ";
      s += Quote(t.primary_key[i]);
    }
    s += ")";
    for (const auto& fk : t.foreign_keys) s += ", " + FkClause(fk);
    out.push_back(s + ")");
    out.push_back("INSERT INTO " + Quote(tmp) + " (" + into + ") SELECT " + from + " FROM " + Quote(t.name));
    out.push_back("DROP TABLE " + Quote(t.name));
    out.push_back("ALTER TABLE " + Quote(tmp) + " RENAME TO " + Quote(t.name));
    // The table's indexes as they were (the unique keys of registry columns
    // now sit in the table), then the registry's that were missing.
    for (const auto& [name, sql] : lt.index_sql) {
      bool key = std::any_of(t.columns.begin(), t.columns.end(),
                             [&](const ColumnDesc& c) { return c.unique && name == UniqueKeyName(t, c); });
      if (!key) out.push_back(sql);
    }
    for (const auto& ix : t.indexes) {
      if (!lt.index_sql.count(ix.name)) out.push_back(IndexStmt(t, ix));
    }
    rebuilt = true;
    rebuilt_tables.insert(t.name);
  }

  void ExtendTable(const TableDesc& t, const LiveTable& lt) {
    if (d == Dialect::SQLite && NeedsRebuild(t, lt)) {
      Rebuild(t, lt);
      return;
    }
    for (const auto& c : t.columns) {
      auto it = lt.columns.find(c.name);
      if (it == lt.columns.end()) {
        AddColumn(t, c);
        continue;
      }
      if (d == Dialect::Postgres) AlignColumn(t, c, it->second);
      if (c.unique && !lt.unique_columns.count(c.name)) AddUniqueKey(t, c);
    }
    for (const auto& ix : t.indexes) {
      if (!live.indexes.count(ix.name)) out.push_back(IndexStmt(t, ix));
    }
    // SQLite cannot add a foreign key to a column that exists; AddColumn
    // carries the key of a new column.
    if (d == Dialect::Postgres) {
      for (const auto& fk : t.foreign_keys) {
        if (!live.foreign_keys.count(fk.symbol)) late.push_back("ALTER TABLE " + Quote(t.name) + " ADD " + FkClause(fk));
      }
    }
  }
};

}  // namespace

std::string ColumnType(Dialect d, const ColumnDesc& c) {
  bool pg = d == Dialect::Postgres;
  switch (c.kind) {
    case Kind::Uuid: return "uuid";
    case Kind::String: return pg ? "character varying" : "text";
    case Kind::Text: return "text";
    case Kind::Enum: return pg ? "character varying" : "text";
    case Kind::Int:
    case Kind::Int64:
    case Kind::Uint32: return pg ? "bigint" : "integer";
    case Kind::Float64: return pg ? "double precision" : "real";
    case Kind::Bool: return pg ? "boolean" : "bool";
    case Kind::Time: return pg ? "timestamp with time zone" : "datetime";
    // Text in SQLite: a "json" column would take numeric affinity and turn
    // a stored number into an integer.
    case Kind::Json: return pg ? "jsonb" : "text";
    case Kind::Bytes: return pg ? "bytea" : "blob";
  }
  return "text";
}

namespace {

// Indexes of our own beyond the registry's, for the hot paths of the graph
// (edges by end node and type, nodes by tenant, type and archived flag, the
// lookup of a node by its "value" property) and of the tenant's security
// log. Expression indexes differ by dialect; a rebuilt SQLite table keeps
// them with its other named indexes.
struct ExtraIndex {
  const char* table;
  const char* name;
  bool unique;
  const char* sqlite_terms;  // the parenthesised list's inside
  const char* pg_terms;
  const char* where = nullptr;  // a partial index's condition, the same in both dialects
};

constexpr const char* kEdgesFromSeen =
    "\"graph_node_outbound_edges\", \"type_name\", \"graph_edge_org\", \"archived\", \"draft\", \"tlp\"";
constexpr const char* kEdgesToSeen =
    "\"graph_node_inbound_edges\", \"type_name\", \"graph_edge_org\", \"archived\", \"draft\", \"tlp\"";

// Indexes of ours that a wider one above replaced: dropped where they exist.
constexpr const char* kRetiredIndexes[] = {"nq_graph_edges_from_type", "nq_graph_edges_to_type",
                                           "nq_graph_nodes_org_archived_type", "nq_graph_nodes_org_type_listed",
                                           "nq_graph_nodes_org_archived_created"};

// The node list's orders, each ending on the id so that a page comes from the
// index in order with no sort, whatever the tenant's size; the draft and TLP
// flags after them let the list's filters and its pages further down be read
// from the index alone.
constexpr const char* kNodesByType =
    "\"graph_node_org\", \"archived\", \"type_name\", \"created_at\" DESC, \"id\" DESC, \"draft\", \"tlp\"";
constexpr const char* kNodesByCreation =
    "\"graph_node_org\", \"archived\", \"created_at\", \"id\", \"draft\", \"tlp\"";
constexpr const char* kNodesByUpdate =
    "\"graph_node_org\", \"archived\", \"updated_at\", \"id\", \"draft\", \"tlp\"";

const std::vector<ExtraIndex>& ExtraIndexes() {
  static const std::vector<ExtraIndex> k = {
      // Edges by end node and type; the visibility columns after them let the
      // degree counts of a neighbourhood read the index alone.
      {"graph_edges", "nq_graph_edges_from_type_seen", false, kEdgesFromSeen, kEdgesFromSeen},
      {"graph_edges", "nq_graph_edges_to_type_seen", false, kEdgesToSeen, kEdgesToSeen},
      {"graph_edges", "nq_graph_edges_consortium", false, "\"graph_edge_consortium\"", "\"graph_edge_consortium\""},
      // A tenant's nodes in the list's orders: of one type newest or oldest
      // first, and every type by type then newest (kNodesByType); every type
      // by creation either way; by last change. The count of one type reads
      // the first alone.
      {"graph_nodes", "nq_graph_nodes_org_type_newest", false, kNodesByType, kNodesByType},
      {"graph_nodes", "nq_graph_nodes_org_created_id", false, kNodesByCreation, kNodesByCreation},
      {"graph_nodes", "nq_graph_nodes_org_updated_id", false, kNodesByUpdate, kNodesByUpdate},
      {"graph_nodes", "nq_graph_nodes_consortium", false, "\"graph_node_consortium\"", "\"graph_node_consortium\""},
      {"graph_nodes", "nq_graph_nodes_org_type_value", false,
       "\"graph_node_org\", \"type_name\", json_extract(\"properties\", '$.value')",
       "\"graph_node_org\", \"type_name\", (\"properties\" ->> 'value')"},
      // A tenant's node by its STIX id (the feeds' already-held test).
      {"graph_nodes", "nq_graph_nodes_org_stix_id", false,
       "\"graph_node_org\", json_extract(\"properties\", '$.stix_id')",
       "\"graph_node_org\", (\"properties\" ->> 'stix_id')"},
      // Inventory nodes by their key, and vulnerabilities by their CVE id (the
      // imports' and the vulnerability intake's look-ups).
      {"graph_nodes", "nq_graph_nodes_org_type_inventory_key", false,
       "\"graph_node_org\", \"type_name\", json_extract(\"properties\", '$.inventory_key')",
       "\"graph_node_org\", \"type_name\", (\"properties\" ->> 'inventory_key')"},
      {"graph_nodes", "nq_graph_nodes_org_type_cve_id", false,
       "\"graph_node_org\", \"type_name\", json_extract(\"properties\", '$.cve_id')",
       "\"graph_node_org\", \"type_name\", (\"properties\" ->> 'cve_id')"},
      // A node received from a peer, by the sender's node id (relay ingestion).
      {"graph_nodes", "nq_graph_nodes_org_type_source_node", false,
       "\"graph_node_org\", \"type_name\", json_extract(\"properties\", '$.source_node_id')",
       "\"graph_node_org\", \"type_name\", (\"properties\" ->> 'source_node_id')"},
      // A tenant's security log, newest first: the page without a sort, the
      // count from the index alone.
      {"security_events", "nq_security_events_tenant_created", false,
       "\"security_event_tenant\", \"created_at\"", "\"security_event_tenant\", \"created_at\""},
      // A consortium's activity, newest first by each of its times: the feed
      // reads its latest rows of each from the index.
      {"consortium_memberships", "nq_consortium_memberships_joined", false,
       "\"consortium_memberships\", \"joined_at\"", "\"consortium_memberships\", \"joined_at\""},
      {"consortium_memberships", "nq_consortium_memberships_revoked", false,
       "\"consortium_memberships\", \"revoked_at\"", "\"consortium_memberships\", \"revoked_at\""},
      {"consortium_invites", "nq_consortium_invites_created", false, "\"consortium_invites\", \"created_at\"",
       "\"consortium_invites\", \"created_at\""},
      {"consortium_invites", "nq_consortium_invites_accepted", false, "\"consortium_invites\", \"accepted_at\"",
       "\"consortium_invites\", \"accepted_at\""},
      {"consortium_share_requests", "nq_consortium_share_requests_created", false,
       "\"consortium_id\", \"created_at\"", "\"consortium_id\", \"created_at\""},
      {"consortium_share_requests", "nq_consortium_share_requests_decided", false,
       "\"consortium_id\", \"decided_at\"", "\"consortium_id\", \"decided_at\""},
      // One schema record per tenant: concurrent first uses cannot make two.
      {"graph_schemas", "nq_graph_schemas_one_per_tenant", true, "\"graph_schema_tenant\"", "\"graph_schema_tenant\""},
      // One pending share request per insight, tenant and target: two first
      // downloads at once queue one request.
      {"insight_share_requests", "nq_insight_share_requests_one_pending", true,
       "\"insight_id\", \"requester_tenant_id\", \"target\"", "\"insight_id\", \"requester_tenant_id\", \"target\"",
       "\"request_status\" = 'pending'"},
      // A public slug names one insight of an organisation, revoked ones included.
      {"insights", "nq_insights_tenant_public_slug", true, "\"insight_tenant\", \"public_slug\"",
       "\"insight_tenant\", \"public_slug\"", "\"public_slug\" IS NOT NULL AND \"public_slug\" <> ''"},
      // A payment session is credited once and a transfer debited once: their
      // ledger rows are unique by reference. The plain index serves the
      // already-booked look-up of any reason.
      {"nqx_transactions", "nq_nqx_transactions_one_booking", true, "\"ref_id\"", "\"ref_id\"",
       "\"reason\" IN ('purchase', 'stripe_payout') AND \"ref_id\" IS NOT NULL"},
      {"nqx_transactions", "nq_nqx_transactions_ref", false, "\"ref_id\"", "\"ref_id\""},
  };
  return k;
}

std::string ExtraIndexStatement(Dialect d, const ExtraIndex& ix) {
  return std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quote(ix.name) + " ON " +
         Quote(ix.table) + " (" + (d == Dialect::Postgres ? ix.pg_terms : ix.sqlite_terms) + ")" +
         (ix.where ? std::string(" WHERE ") + ix.where : std::string());
}

// SQLite: the kept tables and their triggers (kept_state.h) brought in line
// with their declarations, for the tables of `tables`: what is missing is
// created, what differs from its declaration is dropped and created again
// (a trigger of a table rebuilt above is gone with it), and a table any of
// whose parts changed, or whose counts differ from a fresh count, is counted
// afresh. A batch mark left in place (kEdgeBatchTable) is removed and the
// degrees counted afresh.
Error PlanKeptState(const Context& ctx, driver::Conn& conn, const LiveSchema& live,
                    const std::vector<TableDesc>& tables, const std::set<std::string>& rebuilt_tables,
                    const std::vector<KeptTable>& declared, std::vector<std::string>& out) {
  if (conn.dialect() != Dialect::SQLite) return Error();
  auto registered = [&](const char* name) {
    return std::any_of(tables.begin(), tables.end(), [&](const TableDesc& t) { return t.name == name; });
  };
  auto live_sql = [&](const char* name) -> const std::string* {
    auto it = live.object_sql.find(name);
    return it == live.object_sql.end() ? nullptr : &it->second;
  };
  bool mark_left = false;
  if (live_sql(kEdgeBatchTable)) {
    auto rs = conn.Query(ctx, std::string("SELECT 1 FROM ") + kEdgeBatchTable + " LIMIT 1", {});
    if (!rs.ok()) return rs.error();
    mark_left = !rs->rows.empty();
  }
  std::vector<const KeptTable*> kept;
  for (const KeptTable& k : KeptTables()) kept.push_back(&k);
  for (const KeptTable& k : declared) kept.push_back(&k);
  for (const KeptTable* kp : kept) {
    const KeptTable& k = *kp;
    if (!std::all_of(k.triggers.begin(), k.triggers.end(), [&](const KeptTrigger& t) { return registered(t.table); })) {
      continue;
    }
    bool changed = false;
    const std::string* table_sql = live_sql(k.name);
    if (!table_sql || *table_sql != k.sql) {
      if (table_sql) out.push_back("DROP TABLE " + Quote(k.name));
      out.push_back(k.sql);
      changed = true;
    }
    for (const KeptTrigger& t : k.triggers) {
      const std::string* trigger_sql = live_sql(t.name);
      if (trigger_sql && *trigger_sql == t.sql && !rebuilt_tables.count(t.table)) continue;
      if (trigger_sql) out.push_back("DROP TRIGGER IF EXISTS " + Quote(t.name));
      out.push_back(t.sql);
      changed = true;
    }
    if (k.name == std::string_view(kEdgeBatchTable) && mark_left && !changed) {
      out.push_back(std::string("DELETE FROM ") + kEdgeBatchTable);
    }
    if (k.recount.empty()) continue;
    if (!changed && k.name == std::string_view(kNodeDegreesTable) && mark_left) changed = true;
    if (!changed && !k.differs.empty()) {
      auto rs = conn.Query(ctx, k.differs, {});
      if (!rs.ok()) return rs.error();
      changed = !rs->rows.empty();
    }
    if (changed) out.insert(out.end(), k.recount.begin(), k.recount.end());
  }
  return Error();
}

// PostgreSQL: its kept node counts (kept_state.h), when graph_nodes is among
// `tables`: made and counted afresh unless every part is in place as
// declared, then counted afresh when the counts differ from a fresh count.
Error PlanPostgresKeptState(const Context& ctx, driver::Conn& conn, const std::vector<TableDesc>& tables,
                            std::vector<std::string>& out) {
  if (std::none_of(tables.begin(), tables.end(), [](const TableDesc& t) { return t.name == "graph_nodes"; })) {
    return Error();
  }
  const PostgresKept& k = PostgresKeptState();
  auto in_place = conn.Query(ctx, k.in_place, {});
  if (!in_place.ok()) return in_place.error();
  const bool there = in_place->rows.size() == 1 && !in_place->rows[0].empty() &&
                     std::get_if<bool>(&in_place->rows[0][0]) && *std::get_if<bool>(&in_place->rows[0][0]);
  if (there) {
    auto differs = conn.Query(ctx, k.differs, {});
    if (!differs.ok()) return differs.error();
    if (differs->rows.empty()) return Error();
  } else {
    out.insert(out.end(), k.make.begin(), k.make.end());
  }
  out.insert(out.end(), k.recount.begin(), k.recount.end());
  return Error();
}

struct PlanResult {
  std::vector<std::string> statements;
  bool check_foreign_keys = false;
};

Result<PlanResult> MakePlan(const Context& ctx, driver::Conn& conn, const std::vector<TableDesc>& tables,
                            const Options& opts) {
  auto live = ReadLiveSchema(ctx, conn);
  if (!live.ok()) return live.error();
  Planner p{conn.dialect(), *live, {}, {}, false, {}};
  for (const auto& t : tables) {
    auto it = live->tables.find(t.name);
    if (it == live->tables.end()) {
      p.CreateTable(t);
    } else {
      p.ExtendTable(t, it->second);
    }
  }
  for (const auto& ix : ExtraIndexes()) {
    bool wanted = std::any_of(tables.begin(), tables.end(), [&](const TableDesc& t) { return t.name == ix.table; });
    if (wanted && !live->indexes.count(ix.name)) p.out.push_back(ExtraIndexStatement(conn.dialect(), ix));
  }
  for (const char* name : kRetiredIndexes) {
    if (live->indexes.count(name)) p.out.push_back("DROP INDEX " + Quote(name));
  }
  if (conn.dialect() == Dialect::Postgres && live->fold_function != FoldFunctionBody()) {
    p.out.push_back(FoldFunctionStatement());
  }
  if (Error e = PlanKeptState(ctx, conn, *live, tables, p.rebuilt_tables, opts.kept, p.out)) return e;
  p.out.insert(p.out.end(), p.late.begin(), p.late.end());
  if (conn.dialect() == Dialect::Postgres) {
    if (Error e = PlanPostgresKeptState(ctx, conn, tables, p.out)) return e;
    p.out.insert(p.out.end(), opts.postgres_kept.begin(), opts.postgres_kept.end());
  }
  return PlanResult{std::move(p.out), p.rebuilt};
}

// "ent/migrate: foreign key check failed: ..." for the first rows whose
// reference has no row, or none.
Error CheckForeignKeys(const Context& ctx, driver::Conn& conn) {
  auto rs = conn.Query(ctx, "SELECT \"table\", rowid, parent FROM pragma_foreign_key_check LIMIT 5", {});
  if (!rs.ok()) return rs.error();
  if (rs->rows.empty()) return Error();
  std::string what;
  for (const auto& r : rs->rows) {
    if (!what.empty()) what += ", ";
    what += driver::CellText(r[0]) + " row " + driver::CellText(r[1]) + " refers to a missing " +
            driver::CellText(r[2]) + " row";
  }
  return NewError("ent/migrate: foreign key check failed: " + what);
}

}  // namespace

Result<std::vector<std::string>> Plan(const Context& ctx, driver::Conn& conn, const std::vector<TableDesc>& tables,
                                      const Options& opts) {
  auto p = MakePlan(ctx, conn, tables, opts);
  if (!p.ok()) return p.error();
  return std::move(p->statements);
}

Error Create(const Context& ctx, const Schema& s, const std::vector<TableDesc>& tables, Options kept) {
  if (!s.driver()) return NewError("ent/migrate: no database driver");
  // SQLite rebuilds tables, which needs foreign keys off on the migration's
  // connection (checked as a whole before the commit).
  driver::TxOptions opts;
  opts.foreign_keys_off = s.driver()->dialect() == Dialect::SQLite;
  auto tx = s.driver()->BeginTxWithOptions(ctx, opts);
  if (!tx.ok()) return tx.error();
  auto fail = [&](Error e) {
    (void)(*tx)->Rollback();
    return e;
  };
  auto plan = MakePlan(ctx, **tx, tables, kept);
  if (!plan.ok()) return fail(plan.error());
  for (const auto& stmt : plan->statements) {
    auto r = (*tx)->Exec(ctx, stmt, {});
    if (!r.ok()) return fail(r.error());
  }
  if (plan->check_foreign_keys) {
    if (Error e = CheckForeignKeys(ctx, **tx)) return fail(e);
  }
  return (*tx)->Commit();
}

Error Schema::Create(const Context& ctx, Options opts) const { return migrate::Create(ctx, *this, Tables(), opts); }

Error Schema::WriteTo(const Context& ctx, std::string& out, Options opts) const {
  if (!drv_) return NewError("ent/migrate: no database driver");
  auto plan = Plan(ctx, *drv_, Tables(), opts);
  if (!plan.ok()) return plan.error();
  for (const auto& s : *plan) out += s + ";\n";
  return Error();
}

}  // namespace nq::data::migrate
