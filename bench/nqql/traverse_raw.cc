// Hand-written traversals: one recursive statement per walk, prepared once
// per connection. The expansion walks levels with UNION (a node may be
// reached again at a later level, as recursive SQL does) and answers the
// reached nodes and the edges among them in one statement. The shortest path
// walks simple paths breadth first and stops at the first one that reaches
// the target (both databases run the recursion only as far as the LIMIT
// pulls), then loads that path's nodes and edges. Simple paths are not
// deduplicated by node, so their number grows with the degree to the power of
// the depth: the walk deepens its bound one edge at a time (1, 2, ... 10) and
// the first bound that reaches the target gives a shortest path, so no level
// past the target's is ever expanded.
#include "traverse_raw.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace nq::bench {

// std::exit does not unwind the stack, so local objects are not destroyed. A caller can treat the
// line after Die as reached only on success.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "nqql_traverse_bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {

enum class Dialect { SQLite, Postgres };

// Placeholders are written $1, $2, ...; SQLite reads them as ?1, ?2, ...
std::string ForDialect(std::string sql, Dialect d) {
  // Every dollar sign in the text is replaced, so the SQL may use it for placeholders only. The
  // numbers survive: $2 becomes ?2, which stays one parameter however often it appears and is
  // bound once.
  if (d == Dialect::SQLite) {
    for (auto& c : sql) {
      if (c == '$') c = '?';
    }
  }
  return sql;
}

// The far end of edge e seen from walk row w.
const char* kFar =
    "CASE WHEN e.graph_node_outbound_edges = w.id THEN e.graph_node_inbound_edges "
    "ELSE e.graph_node_outbound_edges END";

// UNION drops duplicate (id, depth) pairs, not duplicate ids, so the depth bound is what ends the
// recursion on a cycle. With one edge A-B and depth 2 the walk holds (A,0), (B,1), (A,2), and
// reached reduces that to A and B. Depth 0 leaves just the seed and its self-loops.
std::string ExpandSql(Dialect d) {
  // Used inside the walk and again for the final edge list, so both queries must alias graph_edges
  // as e. The second use also brings in edges the walk never crossed, such as one between two
  // nodes on the last level.
  std::string live_edge = "e.graph_edge_org = $2 AND NOT e.archived AND NOT e.draft";
  std::string sql =
      "WITH RECURSIVE walk(id, depth) AS ("
      " SELECT n.id, 0 FROM graph_nodes n"
      "  WHERE n.id = $1 AND n.graph_node_org = $2 AND NOT n.archived AND NOT n.draft"
      " UNION"
      " SELECT n.id, w.depth + 1 FROM walk w"
      "  JOIN graph_edges e ON (e.graph_node_outbound_edges = w.id OR e.graph_node_inbound_edges = w.id)"
      "  JOIN graph_nodes n ON n.id = " +
      std::string(kFar) + "  WHERE w.depth < $3 AND " + live_edge +
      "   AND n.graph_node_org = $2 AND NOT n.archived AND NOT n.draft),"
      " reached AS (SELECT DISTINCT id FROM walk)"
      " SELECT 'n', n.id, n.type_name, n.tlp, n.properties, n.created_at, n.updated_at, NULL, NULL"
      "  FROM graph_nodes n WHERE n.id IN (SELECT id FROM reached)"
      " UNION ALL"
      " SELECT 'e', e.id, e.type_name, e.tlp, e.properties, e.created_at, e.updated_at,"
      "  e.graph_node_outbound_edges, e.graph_node_inbound_edges"
      "  FROM graph_edges e WHERE e.graph_node_outbound_edges IN (SELECT id FROM reached)"
      "  AND e.graph_node_inbound_edges IN (SELECT id FROM reached) AND " +
      live_edge;
  return ForDialect(sql, d);
}

// Each walk row carries its own history as comma-separated id text. The casts give both halves of
// the recursion the same text columns, as PostgreSQL requires. A node already in the history is
// refused, which keeps paths simple and stops cycles and self-loops. The substring test is exact
// because UUID texts have equal length and contain no comma.
std::string PathSql(Dialect d) {
  const std::string pos = d == Dialect::SQLite ? "instr" : "strpos";
  std::string sql =
      "WITH RECURSIVE walk(id, depth, nodes, edges) AS ("
      " SELECT n.id, 0, CAST(n.id AS TEXT), CAST('' AS TEXT) FROM graph_nodes n"
      "  WHERE n.id = $1 AND n.graph_node_org = $2 AND NOT n.archived AND NOT n.draft"
      " UNION ALL"
      " SELECT n.id, w.depth + 1, w.nodes || ',' || CAST(n.id AS TEXT),"
      "  w.edges || CASE WHEN w.edges = '' THEN '' ELSE ',' END || CAST(e.id AS TEXT)"
      "  FROM walk w"
      "  JOIN graph_edges e ON (e.graph_node_outbound_edges = w.id OR e.graph_node_inbound_edges = w.id)"
      "  JOIN graph_nodes n ON n.id = " +
      std::string(kFar) +
      "  WHERE w.depth < $4 AND e.graph_edge_org = $2 AND NOT e.archived AND NOT e.draft AND NOT n.draft"
      "   AND " +
      pos +
      "(w.nodes, CAST(n.id AS TEXT)) = 0)"
      " SELECT nodes, edges FROM walk WHERE id = $3 LIMIT 1";
  return ForDialect(sql, d);
}

// The node and edge rows of a path ($1: its node and edge ids in one list,
// as the dialect takes it).
std::string PathRowsSql(Dialect d) {
  // Both halves of the statement test their ids against the same mixed list, so the node half
  // picks out the node ids and the edge half the edge ids. The NULL pair pads node rows to the
  // nine columns of edge rows, which UNION ALL needs.
  const std::string in_list = d == Dialect::SQLite ? "IN (SELECT value FROM json_each($1))"
                                                   : "= ANY(string_to_array($1, ',')::uuid[])";
  std::string sql =
      "SELECT 'n', n.id, n.type_name, n.tlp, n.properties, n.created_at, n.updated_at, NULL, NULL"
      " FROM graph_nodes n WHERE n.id " +
      in_list +
      " AND n.graph_node_org = $2 AND NOT n.archived AND NOT n.draft"
      " UNION ALL"
      " SELECT 'e', e.id, e.type_name, e.tlp, e.properties, e.created_at, e.updated_at,"
      "  e.graph_node_outbound_edges, e.graph_node_inbound_edges"
      " FROM graph_edges e WHERE e.id " +
      in_list;
  return ForDialect(sql, d);
}

// The rows of one table by id ($1: the ids in one list, as the dialect takes
// them), as the walks answer them.
std::string RowsByIdSql(Dialect d, bool edges) {
  // The two variants run as separate statements, so node rows need no padding: they have seven
  // columns and edge rows nine. The drains ask the result for its column count and handle both.
  const std::string in_list = d == Dialect::SQLite ? "IN (SELECT value FROM json_each($1))"
                                                   : "= ANY(string_to_array($1, ',')::uuid[])";
  const std::string sql =
      edges ? "SELECT 'e', id, type_name, tlp, properties, created_at, updated_at, graph_node_outbound_edges,"
              " graph_node_inbound_edges FROM graph_edges WHERE id " + in_list
            : "SELECT 'n', id, type_name, tlp, properties, created_at, updated_at FROM graph_nodes WHERE id " + in_list;
  return ForDialect(sql, d);
}

std::string JoinIds(const std::vector<Uuid>& ids, bool json) {
  std::string out = json ? "[" : "";
  for (const auto& id : ids) {
    // The opening bracket counts as one character in JSON form, hence the two thresholds for "an
    // id has already been written". No ids give [] in JSON form, which json_each expands to no
    // rows.
    if (out.size() > (json ? 1 : 0)) out += ',';
    out += json ? "\"" + id.String() + "\"" : id.String();
  }
  if (json) out += "]";
  return out;
}

RawAnswer Add(RawAnswer a, RawAnswer b) { return RawAnswer{a.nodes + b.nodes, a.edges + b.edges}; }

// For "a,b" the pieces are cut at 0 and 2, then start becomes 4 and the loop ends. Empty input
// gives no pieces, and a trailing comma adds no empty one.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Counts rows by their first column ('n' or 'e'), keeping every cell.
struct RowSink {
  RawAnswer answer;
  std::vector<std::string> cells;
  // Anything other than 'n' counts as an edge, so a new row kind in the SQL would need its own
  // branch here.
  void Row(char kind) { (kind == 'n' ? answer.nodes : answer.edges)++; }
};

class SqliteGraph : public RawGraph {
 public:
  SqliteGraph(const std::string& path, const Uuid& tenant) : tenant_(tenant.String()) {
    // NOMUTEX drops SQLite's own locking on this connection, so one object must not be used by two
    // threads at once. READONLY means the file must already exist.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Die("sqlite open " + path);
    }
    expand_ = Prepare(ExpandSql(Dialect::SQLite));
    path_ = Prepare(PathSql(Dialect::SQLite));
    rows_ = Prepare(PathRowsSql(Dialect::SQLite));
    node_rows_ = Prepare(RowsByIdSql(Dialect::SQLite, false));
    edge_rows_ = Prepare(RowsByIdSql(Dialect::SQLite, true));
  }
  ~SqliteGraph() override {
    // Statements are finalized before the connection that owns them is closed.
    for (sqlite3_stmt* st : {expand_, path_, rows_, node_rows_, edge_rows_}) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  RawAnswer Expand(const Uuid& seed, int depth) override {
    const std::string s = seed.String();
    Text(expand_, 1, s);
    Text(expand_, 2, tenant_);
    sqlite3_bind_int(expand_, 3, depth);
    return Drain(expand_);
  }

  RawAnswer Path(const Uuid& from, const Uuid& to) override {
    const std::string f = from.String(), t = to.String();
    Text(path_, 1, f);
    Text(path_, 2, tenant_);
    Text(path_, 3, t);
    std::string nodes, edges;
    // Bindings survive sqlite3_reset, so only the bound changes between rounds. For a target three
    // edges away, bounds 1 and 2 give no row and bound 3 gives four node ids and three edge ids.
    // When both ends are the same live node, the depth 0 row matches at bound 1 with no edges.
    for (int bound = 1; bound <= 10 && nodes.empty(); ++bound) {
      sqlite3_bind_int(path_, 4, bound);
      if (sqlite3_step(path_) == SQLITE_ROW) {
        nodes = Column(path_, 0);
        edges = Column(path_, 1);
      }
      // The reset must follow the two column copies, since it invalidates their memory, and
      // precede the next bind, which SQLite refuses on a statement still in progress.
      sqlite3_reset(path_);
    }
    if (nodes.empty()) return {};
    std::string list = "[";
    for (const auto& id : Split(nodes + (edges.empty() ? "" : "," + edges))) {
      list += (list.size() > 1 ? ",\"" : "\"") + id + "\"";
    }
    list += "]";
    Text(rows_, 1, list);
    Text(rows_, 2, tenant_);
    return Drain(rows_);
  }

  RawAnswer Fetch(const std::vector<Uuid>& nodes, const std::vector<Uuid>& edges) override {
    Text(node_rows_, 1, JoinIds(nodes, true));
    Text(edge_rows_, 1, JoinIds(edges, true));
    // The order in which the two drains run is unspecified, which is harmless because each has its
    // own statement and parameters.
    return Add(Drain(node_rows_), Drain(edge_rows_));
  }

 private:
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      Die(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
    return st;
  }
  static void Text(sqlite3_stmt* st, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Fetch depends on it: the string from
    // JoinIds is gone before the statement is stepped.
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static std::string Column(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    // The text is requested before its byte count, so the count is that of the UTF-8 form. A NULL
    // cell, such as the edge columns of a node row, becomes an empty string.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
  }
  RawAnswer Drain(sqlite3_stmt* st) {
    RowSink sink;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int n = sqlite3_column_count(st);
      // Column 0 holds the row kind and goes to the counter, so the kept cells start at column 1.
      for (int i = 1; i < n; ++i) sink.cells.push_back(Column(st, i));
      sink.Row(Column(st, 0)[0]);
    }
    if (rc != SQLITE_DONE) Die(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    // Leaves the statement ready for the binds of the next call.
    sqlite3_reset(st);
    return sink.answer;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *expand_ = nullptr, *path_ = nullptr, *rows_ = nullptr, *node_rows_ = nullptr, *edge_rows_ = nullptr;
  std::string tenant_;
};

class PostgresGraph : public RawGraph {
 public:
  PostgresGraph(const std::string& conninfo, const Uuid& tenant) : tenant_(tenant.String()) {
    conn_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) Die(std::string("postgres connect: ") + PQerrorMessage(conn_));
    Prepare("expand", ExpandSql(Dialect::Postgres));
    Prepare("path", PathSql(Dialect::Postgres));
    Prepare("rows", PathRowsSql(Dialect::Postgres));
    Prepare("node_rows", RowsByIdSql(Dialect::Postgres, false));
    Prepare("edge_rows", RowsByIdSql(Dialect::Postgres, true));
  }
  ~PostgresGraph() override { PQfinish(conn_); }

  RawAnswer Expand(const Uuid& seed, int depth) override {
    const std::string s = seed.String(), d = std::to_string(depth);
    // The array holds bare pointers, so the strings behind them must be named locals or members
    // that outlive Run. Depth travels as text, and the server reads it as the type it inferred for
    // $3.
    const char* values[] = {s.c_str(), tenant_.c_str(), d.c_str()};
    return Drain(Run("expand", 3, values));
  }

  RawAnswer Path(const Uuid& from, const Uuid& to) override {
    const std::string f = from.String(), t = to.String();
    std::string nodes, edges;
    for (int bound = 1; bound <= 10 && nodes.empty(); ++bound) {
      const std::string b = std::to_string(bound);
      const char* values[] = {f.c_str(), tenant_.c_str(), t.c_str(), b.c_str()};
      PGresult* r = Run("path", 4, values);
      if (PQntuples(r) > 0) {
        // PQgetvalue points into the result, so both values are copied into strings before PQclear
        // frees it.
        nodes = PQgetvalue(r, 0, 0);
        edges = PQgetvalue(r, 0, 1);
      }
      PQclear(r);
    }
    if (nodes.empty()) return {};
    const std::string list = nodes + (edges.empty() ? "" : "," + edges);
    const char* row_values[] = {list.c_str(), tenant_.c_str()};
    return Drain(Run("rows", 2, row_values));
  }

  RawAnswer Fetch(const std::vector<Uuid>& nodes, const std::vector<Uuid>& edges) override {
    const std::string n = JoinIds(nodes, false), e = JoinIds(edges, false);
    const char* node_values[] = {n.c_str()};
    const char* edge_values[] = {e.c_str()};
    // Each Run returns with its whole result already in client memory, so the connection is free
    // for the other statement whichever goes first.
    return Add(Drain(Run("node_rows", 1, node_values)), Drain(Run("edge_rows", 1, edge_values)));
  }

 private:
  void Prepare(const char* name, const std::string& sql) {
    // No parameter types are given, so the server infers them from use, for example a UUID where
    // $1 is compared with a UUID column.
    PGresult* r = PQprepare(conn_, name, sql.c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string("postgres prepare: ") + PQerrorMessage(conn_));
    PQclear(r);
  }
  // The caller owns the returned result and must clear it: Drain does so for its argument, while
  // Path clears its own. Zero rows still count as PGRES_TUPLES_OK and do not end the run.
  PGresult* Run(const char* name, int n, const char* const* values) {
    PGresult* r = PQexecPrepared(conn_, name, n, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(std::string("postgres exec: ") + PQerrorMessage(conn_));
    return r;
  }
  static RawAnswer Drain(PGresult* r) {
    RowSink sink;
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i) {
      for (int c = 1; c < cols; ++c) {
        // A NULL has length 0 here and is kept as an empty string, the same as in the SQLite
        // drain.
        sink.cells.emplace_back(PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c)));
      }
      sink.Row(PQgetvalue(r, i, 0)[0]);
    }
    PQclear(r);
    return sink.answer;
  }

  PGconn* conn_ = nullptr;
  std::string tenant_;
};

}  // namespace

// A failed open or prepare ends the process inside the constructor, so the returned pointer is
// never null.
std::unique_ptr<RawGraph> OpenRawSqliteGraph(const std::string& path, const Uuid& tenant) {
  return std::make_unique<SqliteGraph>(path, tenant);
}

std::unique_ptr<RawGraph> OpenRawPostgresGraph(const std::string& conninfo, const Uuid& tenant) {
  return std::make_unique<PostgresGraph>(conninfo, tenant);
}

}  // namespace nq::bench
