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

}  // namespace nq::data::migrate
