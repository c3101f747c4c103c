// State that triggers keep inside every writing transaction, whoever writes:
// the node counts per tenant, type, archived and draft flag and TLP (graph_nodes) and,
// on SQLite, the node degrees (graph_edges). Declared here once, with the tables that
// hold it, the triggers that keep it and the statement that counts it afresh;
// the migration is their one owner (see migrate.h): it creates what is
// missing, replaces a table or trigger whose text differs from its
// declaration, and recounts whenever it changed anything of one (a rebuild of
// graph_nodes or graph_edges drops their triggers too). Nothing else creates
// or drops them.
//
// PostgreSQL writes concurrently, and a kept counter row per tenant and type
// would serialise every writer of that tenant (and, with several keys in one
// transaction, could deadlock them): there the node counts are append-only
// (PostgresKeptState below) and the degrees are counted in each read.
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
// PostgreSQL: the node counts in the same table, as rows of changes (no
// unique key: a key's count is the sum of its rows), added by one statement
// trigger per kind of write on graph_nodes from its transition tables, one
// row per key and statement, so writers never wait on one another's rows.
// The migration (after the tables, in its transaction) makes the table, its
// index, the trigger functions and the triggers whatever was there and counts
// afresh unless all of them are in place as declared; then it counts afresh
// only when the counts differ from a fresh count. So a table, trigger or row
// changed by hand is healed at the next start, and so is a copy made with
// triggers off (migrate-db).
struct PostgresKept {
  std::vector<std::string> make;     // the table, index, functions and triggers, whatever was there
  std::string in_place;              // one row, true when every one of them is as declared (reads the catalogs)
  std::string differs;               // a row when the counts differ from a fresh count
  std::vector<std::string> recount;  // empties the counts and counts afresh, after a fold in progress
};
const PostgresKept& PostgresKeptState();
inline constexpr std::array<const char*, 4> kPgNodeCountTriggers = {"graph_node_counts_ai", "graph_node_counts_ad",
                                                                    "graph_node_counts_au", "graph_node_counts_at"};
// One statement that folds the rows of each key into one, keeping every
// count exact at every moment, beside writers, readers and other folds; run
// now and then so that a count sums few rows (graph::FoldNodeCounts).
const char* PostgresNodeCountsFold();

// While this table holds its row, edges inserted in the transaction are not
// counted by graph_node_degrees_ai: a batch writer that inserts many edges
// adds their degrees itself in one statement (AddBatchDegrees in
// graph/node_degrees.h) and removes the row again before its transaction
// or savepoint ends.
inline constexpr const char* kEdgeBatchTable = "graph_node_degrees_batch";

}  // namespace nq::data::migrate
