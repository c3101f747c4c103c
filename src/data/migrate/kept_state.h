// State that triggers keep inside every writing transaction, whoever writes:
// the node counts per tenant, type, archived and draft flag and TLP (graph_nodes) and
// the node degrees (graph_edges). Declared here once, with the tables that
// hold it, the triggers that keep it and the statement that counts it afresh;
// the migration is their one owner (see migrate.h): it creates what is
// missing, replaces a table or trigger whose text differs from its
// declaration, and recounts whenever it changed anything of one (a rebuild of
// graph_nodes or graph_edges drops their triggers too). Nothing else creates
// or drops them.
//
// SQLite only: PostgreSQL counts the rows and edges in each read, and keeps
// no such state (a kept counter row per tenant and type would serialise
// every writer of that tenant on PostgreSQL, which writes concurrently).
#pragma once

#include "data/driver/driver.h"

#include <array>
#include <string>
#include <vector>

namespace nq::data::migrate {

struct KeptTrigger {
  const char* name;
  const char* table;  // the table it is on
  std::string sql;    // its CREATE statement, as SQLite stores it
};

struct KeptTable {
  const char* name;
  std::string sql;                     // its CREATE statement, as SQLite stores it
  std::vector<KeptTrigger> triggers;   // what keeps it
  std::vector<std::string> recount;    // empties it and counts it afresh; none: it holds no counts
  // A query that answers a row when the kept counts differ from a fresh
  // count, run at every migration where that is cheap (a hand edit of the
  // table is then healed); empty: the counts are trusted while the table
  // and its triggers are as declared.
  std::string differs;
};

// The declarations, in the order the migration creates them.
const std::vector<KeptTable>& KeptTables();

inline constexpr const char* kNodeCountsTable = "graph_node_counts";
inline constexpr std::array<const char*, 3> kNodeCountTriggers = {"graph_node_counts_ai", "graph_node_counts_ad",
                                                                  "graph_node_counts_au"};
inline constexpr const char* kNodeDegreesTable = "graph_node_degrees";
inline constexpr std::array<const char*, 3> kNodeDegreeTriggers = {"graph_node_degrees_ai", "graph_node_degrees_ad",
                                                                   "graph_node_degrees_au"};
// While this table holds its row, edges inserted in the transaction are not
// counted by graph_node_degrees_ai: a batch writer that inserts many edges
// adds their degrees itself in one statement (AddBatchDegrees in
// graph/node_degrees.h) and removes the row again before its transaction
// or savepoint ends.
inline constexpr const char* kEdgeBatchTable = "graph_node_degrees_batch";

}  // namespace nq::data::migrate
