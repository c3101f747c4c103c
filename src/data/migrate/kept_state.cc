#include "data/migrate/kept_state.h"

namespace nq::data::migrate {

namespace {

// ---- node counts (graph_nodes) ------------------------------------------------
//
// The key columns are declared without a type, so they hold each value as
// graph_nodes stored it and compare with a bound value as its columns do.
// Rows with a NULL key never match a list's filter and are not kept.

#define NQ_NODE_KEY_SET(R)                                                                               \
  R ".graph_node_org IS NOT NULL AND " R ".type_name IS NOT NULL AND " R ".archived IS NOT NULL AND " R \
    ".draft IS NOT NULL AND " R ".tlp IS NOT NULL"
#define NQ_NODE_KEY_MATCH(R)                                                                                \
  "graph_node_org = " R ".graph_node_org AND type_name = " R ".type_name AND archived = " R \
  ".archived AND draft = " R ".draft AND tlp = " R ".tlp"

constexpr const char* kCountsTable =
    "CREATE TABLE graph_node_counts (graph_node_org, type_name, archived, draft, tlp, "
    "n INTEGER NOT NULL, UNIQUE (graph_node_org, type_name, archived, draft, tlp))";

constexpr const char* kAddNode =
    "INSERT INTO graph_node_counts (graph_node_org, type_name, archived, draft, tlp, n) "
    "SELECT NEW.graph_node_org, NEW.type_name, NEW.archived, NEW.draft, NEW.tlp, 1 WHERE " NQ_NODE_KEY_SET("NEW")
    " ON CONFLICT (graph_node_org, type_name, archived, draft, tlp) DO UPDATE SET n = n + 1;";
constexpr const char* kTakeNode = "UPDATE graph_node_counts SET n = n - 1 WHERE " NQ_NODE_KEY_MATCH("OLD") ";";

#define NQ_COUNT_NODES                                                                            \
  "SELECT graph_node_org, type_name, archived, draft, tlp, COUNT(*) FROM graph_nodes WHERE " NQ_NODE_KEY_SET( \
      "graph_nodes") " GROUP BY graph_node_org, type_name, archived, draft, tlp"
#define NQ_KEPT_NODES \
  "SELECT graph_node_org, type_name, archived, draft, tlp, n FROM graph_node_counts WHERE n <> 0"

constexpr const char* kRecountNodes =
    "INSERT INTO graph_node_counts (graph_node_org, type_name, archived, draft, tlp, n) " NQ_COUNT_NODES;
// A row when the kept counts are not those of the nodes (a row of zero is
// what a delete leaves, and counts nothing).
constexpr const char* kNodeCountsDiffer = "SELECT 1 FROM (" NQ_KEPT_NODES " EXCEPT " NQ_COUNT_NODES
                                          ") UNION ALL SELECT 1 FROM (" NQ_COUNT_NODES " EXCEPT " NQ_KEPT_NODES
                                          ") LIMIT 1";

#undef NQ_COUNT_NODES
#undef NQ_KEPT_NODES

#undef NQ_NODE_KEY_SET
#undef NQ_NODE_KEY_MATCH

// ---- node counts on PostgreSQL (append-only) ----------------------------------
//
// PostgreSQL writers run at once, and a counter row per key would make every
// writer of a tenant wait for the others (and, with several keys in one
// transaction, could deadlock them). So each write statement only adds rows:
// a statement trigger per kind of write adds one row per key it changed, with
// the change of that key's count, and a count is the sum of its key's rows.
// The rows are folded now and then (kPgFold), in one statement that takes a
// key's rows out and puts their sum in, so every snapshot sums the same count
// before and after it.

#define NQ_PG_KEY "graph_node_org, type_name, archived, draft, tlp"
#define NQ_PG_KEY_SET                                                                                              \
  "graph_node_org IS NOT NULL AND type_name IS NOT NULL AND archived IS NOT NULL AND draft IS NOT NULL AND tlp IS " \
  "NOT NULL"

// The rows of a transition table, one count each (`SIGN`: 1 or -1).
#define NQ_PG_ROWS(TABLE, SIGN) "SELECT " NQ_PG_KEY ", " SIGN " AS d FROM " TABLE " WHERE " NQ_PG_KEY_SET

#define NQ_PG_ADD_DELTAS(ROWS)                                                                                     \
  "INSERT INTO graph_node_counts (" NQ_PG_KEY ", n) SELECT " NQ_PG_KEY ", SUM(d) FROM (" ROWS ") AS r GROUP BY " \
  NQ_PG_KEY " HAVING SUM(d) <> 0"

// Folds, the count afresh and a truncate take turns on this lock, one per
// schema (each holds a database of its own).
#define NQ_PG_LOCK_KEY "hashtext('graph_node_counts'), hashtext(current_schema())"

struct PgFunction {
  const char* name;
  const char* body;  // as pg_proc.prosrc holds it
};
struct PgTrigger {
  const char* name;
  const char* event;
  int type;               // pg_trigger.tgtype: a statement trigger after this event
  const char* old_table;  // its transition tables ("": none)
  const char* new_table;
  const char* function;
};

const PgFunction kPgFunctions[] = {
    {"graph_node_counts_add", "BEGIN " NQ_PG_ADD_DELTAS(NQ_PG_ROWS("graph_node_counts_new", "1")) "; RETURN NULL; END"},
    {"graph_node_counts_take",
     "BEGIN " NQ_PG_ADD_DELTAS(NQ_PG_ROWS("graph_node_counts_old", "-1")) "; RETURN NULL; END"},
    {"graph_node_counts_move",
     "BEGIN " NQ_PG_ADD_DELTAS(NQ_PG_ROWS("graph_node_counts_old", "-1") " UNION ALL " NQ_PG_ROWS(
         "graph_node_counts_new", "1")) "; RETURN NULL; END"},
    // After the fold in progress, if any (whose rows a delete begun before
    // its commit would not see).
    {"graph_node_counts_clear",
     "BEGIN PERFORM pg_advisory_xact_lock(" NQ_PG_LOCK_KEY "); DELETE FROM graph_node_counts; RETURN NULL; END"},
};

const PgTrigger kPgTriggers[] = {
    {kPgNodeCountTriggers[0], "INSERT", 4, "", "graph_node_counts_new", "graph_node_counts_add"},
    {kPgNodeCountTriggers[1], "DELETE", 8, "graph_node_counts_old", "", "graph_node_counts_take"},
    {kPgNodeCountTriggers[2], "UPDATE", 16, "graph_node_counts_old", "graph_node_counts_new", "graph_node_counts_move"},
    {kPgNodeCountTriggers[3], "TRUNCATE", 32, "", "", "graph_node_counts_clear"},
};

constexpr const char* kPgTable =
    "CREATE TABLE IF NOT EXISTS graph_node_counts (graph_node_org uuid NOT NULL, type_name character varying NOT "
    "NULL, archived boolean NOT NULL, draft boolean NOT NULL, tlp character varying NOT NULL, n bigint NOT NULL)";
constexpr const char* kPgIndexName = "graph_node_counts_key";
constexpr const char* kPgIndex =
    "CREATE INDEX IF NOT EXISTS graph_node_counts_key ON graph_node_counts (graph_node_org, archived, type_name, draft, "
    "tlp)";

#define NQ_PG_COUNT_NODES \
  "SELECT " NQ_PG_KEY ", COUNT(*) AS n FROM graph_nodes WHERE " NQ_PG_KEY_SET " GROUP BY " NQ_PG_KEY
#define NQ_PG_KEPT_NODES \
  "SELECT " NQ_PG_KEY ", CAST(SUM(n) AS BIGINT) AS n FROM graph_node_counts GROUP BY " NQ_PG_KEY " HAVING SUM(n) <> 0"

// Counted afresh in one statement (one snapshot), after the fold in progress.
const char* const kPgRecount[] = {
    "SELECT pg_advisory_xact_lock(" NQ_PG_LOCK_KEY ")",
    "WITH gone AS (DELETE FROM graph_node_counts) INSERT INTO graph_node_counts (" NQ_PG_KEY ", n) " NQ_PG_COUNT_NODES,
};
constexpr const char* kPgDiffers = "SELECT 1 FROM (" NQ_PG_KEPT_NODES " EXCEPT " NQ_PG_COUNT_NODES
                                   ") AS a UNION ALL SELECT 1 FROM (" NQ_PG_COUNT_NODES " EXCEPT " NQ_PG_KEPT_NODES
                                   ") AS b LIMIT 1";

// Each key with more than one row: its rows out and their sum in, in one
// statement, so a snapshot sees either the rows or the sum. Rows a writer
// adds meanwhile are not in the statement's snapshot and stay; a row another
// fold took first is skipped and not summed here. Folds take turns (the one
// that does not get the lock does nothing), so two never wait on each
// other's rows.
constexpr const char* kPgFold =
    "WITH turn AS (SELECT pg_try_advisory_xact_lock(" NQ_PG_LOCK_KEY ") AS mine), "
    "k AS (SELECT " NQ_PG_KEY " FROM graph_node_counts WHERE (SELECT mine FROM turn) GROUP BY " NQ_PG_KEY
    " HAVING COUNT(*) > 1), "
    "gone AS (DELETE FROM graph_node_counts c USING k WHERE c.graph_node_org = k.graph_node_org AND c.type_name = "
    "k.type_name AND c.archived = k.archived AND c.draft = k.draft AND c.tlp = k.tlp RETURNING c.graph_node_org, "
    "c.type_name, c.archived, c.draft, c.tlp, c.n) "
    "INSERT INTO graph_node_counts (" NQ_PG_KEY ", n) SELECT " NQ_PG_KEY ", SUM(n) FROM gone GROUP BY " NQ_PG_KEY
    " HAVING SUM(n) <> 0";

#undef NQ_PG_COUNT_NODES
#undef NQ_PG_KEPT_NODES
#undef NQ_PG_KEY
#undef NQ_PG_KEY_SET
#undef NQ_PG_ROWS
#undef NQ_PG_ADD_DELTAS
#undef NQ_PG_LOCK_KEY

std::string PgLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

PostgresKept DeclarePostgres() {
  PostgresKept k;
  // Servers migrating at once take turns (two replacing a function at once
  // would fail).
  k.make = {kPgRecount[0], kPgTable, kPgIndex};
  for (const auto& f : kPgFunctions) {
    k.make.push_back(std::string("CREATE OR REPLACE FUNCTION ") + f.name +
                     "() RETURNS trigger LANGUAGE plpgsql AS $$" + f.body + "$$");
  }
  for (const auto& t : kPgTriggers) {
    std::string referencing;
    if (*t.old_table) referencing += std::string(" OLD TABLE AS ") + t.old_table;
    if (*t.new_table) referencing += std::string(" NEW TABLE AS ") + t.new_table;
    k.make.push_back(std::string("CREATE OR REPLACE TRIGGER ") + t.name + " AFTER " + t.event + " ON graph_nodes" +
                     (referencing.empty() ? "" : " REFERENCING" + referencing) + " FOR EACH STATEMENT EXECUTE FUNCTION " +
                     t.function + "()");
  }
  // The catalogs alone: the table and index there, each function's body and
  // each trigger (its event, transition tables and function, enabled) as
  // declared.
  std::string bodies, triggers;
  for (const auto& f : kPgFunctions) {
    bodies += std::string(bodies.empty() ? "" : " OR ") + "(oid = to_regproc(" + PgLiteral(f.name) +
              ")::oid AND prosrc = " + PgLiteral(f.body) + ")";
  }
  for (const auto& t : kPgTriggers) {
    triggers += std::string(triggers.empty() ? "" : " OR ") + "(tgname = " + PgLiteral(t.name) +
                " AND tgfoid = to_regproc(" + PgLiteral(t.function) + ")::oid AND tgtype = " + std::to_string(t.type) +
                " AND COALESCE(tgoldtable::text, '') = " + PgLiteral(t.old_table) +
                " AND COALESCE(tgnewtable::text, '') = " + PgLiteral(t.new_table) + ")";
  }
  k.in_place = std::string("SELECT to_regclass('graph_node_counts') IS NOT NULL AND to_regclass('") + kPgIndexName +
               "') IS NOT NULL AND (SELECT COUNT(*) FROM pg_proc WHERE " + bodies +
               ") = " + std::to_string(std::size(kPgFunctions)) +
               " AND (SELECT COUNT(*) FROM pg_trigger WHERE tgrelid = to_regclass('graph_nodes') AND tgenabled = 'O' "
               "AND (" + triggers + ")) = " + std::to_string(std::size(kPgTriggers));
  k.differs = kPgDiffers;
  k.recount.assign(std::begin(kPgRecount), std::end(kPgRecount));
  return k;
}

// ---- node degrees (graph_edges) -------------------------------------------------
//
// The key columns have the types of the graph_edges columns they come from,
// so a value is stored as there and compares with a bound value or another
// table's column as those columns do. A row holds the counts of one node for
// one key: edges with a NULL in the key never match a count's conditions and
// are not kept.

#define NQ_EDGE_KEY_SET(R) \
  R ".graph_edge_org IS NOT NULL AND " R ".archived IS NOT NULL AND " R ".draft IS NOT NULL AND " R ".tlp IS NOT NULL"
#define NQ_EDGE_KEY_MATCH(R) \
  "graph_edge_org = " R ".graph_edge_org AND archived = " R ".archived AND draft = " R ".draft AND tlp = " R ".tlp"

constexpr const char* kDegreesTable =
    "CREATE TABLE graph_node_degrees (node uuid NOT NULL, graph_edge_org uuid NOT NULL, "
    "archived bool NOT NULL, draft bool NOT NULL, tlp text NOT NULL, out_n INTEGER NOT NULL DEFAULT 0, "
    "in_n INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (node, graph_edge_org, archived, draft, tlp)) WITHOUT ROWID";

constexpr const char* kBatchTable = "CREATE TABLE graph_node_degrees_batch (id INTEGER PRIMARY KEY CHECK (id = 1))";

// One count up for each end of the NEW row, one down for each end of the OLD
// one (a row whose counts reach nothing goes).
#define NQ_ADD_END(END, COUNT)                                                                                \
  "INSERT INTO graph_node_degrees (node, graph_edge_org, archived, draft, tlp, " COUNT ") "                  \
  "SELECT NEW." END ", NEW.graph_edge_org, NEW.archived, NEW.draft, NEW.tlp, 1 WHERE NEW." END                \
  " IS NOT NULL AND " NQ_EDGE_KEY_SET("NEW") " ON CONFLICT (node, graph_edge_org, archived, draft, tlp) DO " \
  "UPDATE SET " COUNT " = " COUNT " + 1;"
#define NQ_TAKE_END(END, COUNT)                                                                          \
  "UPDATE graph_node_degrees SET " COUNT " = " COUNT " - 1 WHERE node = OLD." END " AND " NQ_EDGE_KEY_MATCH( \
      "OLD") ";"

constexpr const char* kAddNewEnds = NQ_ADD_END("graph_node_outbound_edges", "out_n")
    NQ_ADD_END("graph_node_inbound_edges", "in_n");
constexpr const char* kTakeOldEnds = NQ_TAKE_END("graph_node_outbound_edges", "out_n")
    NQ_TAKE_END("graph_node_inbound_edges", "in_n")
    "DELETE FROM graph_node_degrees WHERE node IN (OLD.graph_node_outbound_edges, OLD.graph_node_inbound_edges) "
    "AND " NQ_EDGE_KEY_MATCH("OLD") " AND out_n = 0 AND in_n = 0;";

constexpr const char* kEdgeKeyColumns =
    "graph_node_outbound_edges, graph_node_inbound_edges, graph_edge_org, archived, draft, tlp";
constexpr const char* kEdgeKeyChanged =
    "OLD.graph_node_outbound_edges IS NOT NEW.graph_node_outbound_edges OR OLD.graph_node_inbound_edges IS NOT "
    "NEW.graph_node_inbound_edges OR OLD.graph_edge_org IS NOT NEW.graph_edge_org OR OLD.archived IS NOT "
    "NEW.archived OR OLD.draft IS NOT NEW.draft OR OLD.tlp IS NOT NEW.tlp";

#define NQ_END_ROWS(END, OUT, IN)                                                                            \
  "SELECT " END " AS node, graph_edge_org, archived, draft, tlp, " OUT " AS o, " IN " AS i FROM graph_edges " \
  "WHERE " END " IS NOT NULL AND " NQ_EDGE_KEY_SET("graph_edges")

constexpr const char* kRecountDegrees =
    "INSERT INTO graph_node_degrees (node, graph_edge_org, archived, draft, tlp, out_n, in_n) "
    "SELECT node, graph_edge_org, archived, draft, tlp, SUM(o), SUM(i) FROM (" NQ_END_ROWS(
        "graph_node_outbound_edges", "1", "0") " UNION ALL " NQ_END_ROWS("graph_node_inbound_edges", "0",
                                                                         "1") ") "
    "GROUP BY node, graph_edge_org, archived, draft, tlp";

#undef NQ_END_ROWS
#undef NQ_ADD_END
#undef NQ_TAKE_END
#undef NQ_EDGE_KEY_SET
#undef NQ_EDGE_KEY_MATCH

std::vector<KeptTable> Declare() {
  using S = std::string;
  std::vector<KeptTable> t;
  t.push_back({kNodeCountsTable,
               kCountsTable,
               {{kNodeCountTriggers[0], "graph_nodes",
                 S("CREATE TRIGGER graph_node_counts_ai AFTER INSERT ON graph_nodes BEGIN ") + kAddNode + " END"},
                {kNodeCountTriggers[1], "graph_nodes",
                 S("CREATE TRIGGER graph_node_counts_ad AFTER DELETE ON graph_nodes BEGIN ") + kTakeNode + " END"},
                {kNodeCountTriggers[2], "graph_nodes",
                 S("CREATE TRIGGER graph_node_counts_au AFTER UPDATE OF graph_node_org, type_name, archived, draft, "
                   "tlp ON graph_nodes WHEN OLD.graph_node_org IS NOT NEW.graph_node_org OR OLD.type_name IS NOT "
                   "NEW.type_name OR OLD.archived IS NOT NEW.archived OR OLD.draft IS NOT NEW.draft OR OLD.tlp IS "
                   "NOT NEW.tlp BEGIN ") +
                     kTakeNode + " " + kAddNode + " END"}},
               {"DELETE FROM graph_node_counts", kRecountNodes},
               kNodeCountsDiffer});
  // Before the degree triggers, which read it.
  t.push_back({kEdgeBatchTable, kBatchTable, {}, {}, {}});
  t.push_back({kNodeDegreesTable,
               kDegreesTable,
               {{kNodeDegreeTriggers[0], "graph_edges",
                 S("CREATE TRIGGER graph_node_degrees_ai AFTER INSERT ON graph_edges WHEN NOT EXISTS (SELECT 1 FROM ") +
                     kEdgeBatchTable + ") BEGIN " + kAddNewEnds + " END"},
                {kNodeDegreeTriggers[1], "graph_edges",
                 S("CREATE TRIGGER graph_node_degrees_ad AFTER DELETE ON graph_edges BEGIN ") + kTakeOldEnds + " END"},
                {kNodeDegreeTriggers[2], "graph_edges",
                 S("CREATE TRIGGER graph_node_degrees_au AFTER UPDATE OF ") + kEdgeKeyColumns + " ON graph_edges WHEN " +
                     kEdgeKeyChanged + " BEGIN " + kTakeOldEnds + " " + kAddNewEnds + " END"}},
               {"DELETE FROM graph_node_degrees", kRecountDegrees},
               {}});
  return t;
}

}  // namespace

const std::vector<KeptTable>& KeptTables() {
  static const std::vector<KeptTable> k = Declare();
  return k;
}

const PostgresKept& PostgresKeptState() {
  static const PostgresKept k = DeclarePostgres();
  return k;
}

const char* PostgresNodeCountsFold() { return kPgFold; }

}  // namespace nq::data::migrate
