// graph_bench seed <db> <tenant> <actor> <nodes> <edges> [batch rows]
//   Creates the nodes ("hbi", tlp white) and edges ("leads_to" between random
//   nodes) through the graph stores, plus one hub node with 50 edges: the
//   first tenth (at most 2000) one at a time (CreateNode, CreateEdge), the rest
//   in batches (CreateNodes, CreateEdges) sized by time as the importers size
//   them (BatchPacer), or of [batch rows] each, the node batches in one
//   transaction held across them (HeldWrite) as the JSON import writes them,
//   the edge batches in ten rounds that take turns between a transaction per
//   batch, as the resumable imports write them (call_edges_per_s), and one
//   transaction held across them (edges_per_s).
//   Then copies node and edge rows raw (one prepared INSERT in one transaction) into a scratch database: a
//   template row again and again with fresh ids, and (raw_same_edges_per_s) every edge row as stored.
//   Last, writes as many unvalidated nodes (CreateNodesRaw) in rounds that take
//   turns between a transaction per batch and one held across the batches
//   (HeldWrite): raw_batched_nodes_per_s and raw_held_nodes_per_s.
//   Prints the rates and the ids run.sh reads with.
// graph_bench rawinsert <db> <rows> [<copy> <ids file> [<cache KiB>]]
//   Only the raw copy of node rows: rows per second. With <copy> and <ids
//   file>: besides, the node rows of <db> whose ids the file lists (one a
//   line) written again, the same rows with their own ids in the file's
//   order, into <copy>, a copy of <db> taken before they were written there,
//   with the table's indexes and a page cache of <cache KiB> (default 16 MiB,
//   the server's writer connection's): raw_same_nodes_per_s.
// graph_bench raw <db> <seconds> <threads> <node id> <hub id> <tenant>
//   Runs the raw SQL of the three reads, one connection per thread, and prints
//   reads per second of each.
// A <db> holding "=" is a PostgreSQL conninfo: seed then skips the raw copies
// (run.sh times them with INSERT ... SELECT) and raw reads go through libpq.
#include "core/context.h"
#include "core/uuid.h"
#include "data/client.h"
#include "graph/batch.h"
#include "graph/edge_store.h"
#include "graph/node_store.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nq::Uuid;

// A conninfo ("host=... dbname=...") rather than a SQLite file.
bool IsPostgres(const std::string& db) { return db.find('=') != std::string::npos; }

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "graph_bench: %s\n", what.c_str());
  std::exit(1);
}

Uuid ParseOrDie(const char* s) {
  auto id = Uuid::Parse(s);
  if (!id.ok()) Die(std::string("bad id ") + s);
  return *id;
}

sqlite3* OpenRaw(const std::string& path) {
  // As the server does: without SQLite's allocation statistics, whose lock
  // every allocation of every connection takes.
  static const bool memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)memstatus_off;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("open " + path);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) Die(sql + ": " + (err ? err : "?"));
}

// INSERT INTO `table` VALUES (?, ...) with `cols` parameters, prepared on `db`.
sqlite3_stmt* PrepareInsert(sqlite3* db, const std::string& table, int cols) {
  std::string sql = "INSERT INTO " + table + " VALUES (";
  for (int i = 0; i < cols; ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  return ins;
}

// Rows written raw: the table's own DDL in a scratch file (its foreign keys
// unchecked), with its indexes when `indexed`, one prepared INSERT in one
// transaction (no triggers). `n` rows, every column bound from a template
// row with a fresh id; or, with `same_rows`, every row the table holds, in
// the order they were written, read before the clock starts. Rows per second.
double RawInsert(const std::string& path, const std::string& table, int n, bool indexed = false,
                 bool same_rows = false) {
  sqlite3* src = OpenRaw(path);
  std::vector<std::string> ddls;
  sqlite3_stmt* ddl = nullptr;
  sqlite3_prepare_v2(src,
                     "SELECT sql FROM sqlite_master WHERE tbl_name = ?1 AND type IN ('table', 'index') AND sql IS NOT NULL "
                     "ORDER BY type = 'index'",
                     -1, &ddl, nullptr);
  sqlite3_bind_text(ddl, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(ddl) == SQLITE_ROW) ddls.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(ddl, 0)));
  sqlite3_finalize(ddl);
  if (ddls.empty()) Die("no table " + table);
  if (!indexed) ddls.resize(1);
  sqlite3_stmt* rows_of = nullptr;
  sqlite3_prepare_v2(src, ("SELECT * FROM " + table + (same_rows ? " ORDER BY rowid" : " LIMIT 1")).c_str(), -1,
                     &rows_of, nullptr);
  if (sqlite3_step(rows_of) != SQLITE_ROW) Die("no row of " + table + " to copy");
  const int cols = sqlite3_column_count(rows_of);
  std::vector<sqlite3_value*> rows;  // same_rows: cols values a row
  if (same_rows) {
    do {
      for (int c = 0; c < cols; ++c) rows.push_back(sqlite3_value_dup(sqlite3_column_value(rows_of, c)));
    } while (sqlite3_step(rows_of) == SQLITE_ROW);
    n = static_cast<int>(rows.size() / cols);
  }

  const std::string scratch = path + ".raw";
  std::remove(scratch.c_str());
  sqlite3* dst = OpenRaw(scratch);
  Exec(dst, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  for (const std::string& d : ddls) Exec(dst, d);
  sqlite3_stmt* ins = PrepareInsert(dst, table, cols);
  const auto t0 = Clock::now();
  Exec(dst, "BEGIN");
  for (int r = 0; r < n; ++r) {
    if (same_rows) {
      for (int c = 0; c < cols; ++c) sqlite3_bind_value(ins, c + 1, rows[size_t(r) * cols + c]);
    } else {
      for (int c = 0; c < cols; ++c) sqlite3_bind_value(ins, c + 1, sqlite3_column_value(rows_of, c));
      const std::string id = Uuid::New().String();
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(ins) != SQLITE_DONE) Die(sqlite3_errmsg(dst));
    sqlite3_reset(ins);
  }
  Exec(dst, "COMMIT");
  const double secs = Seconds(t0);
  sqlite3_finalize(ins);
  sqlite3_finalize(rows_of);
  sqlite3_close(dst);
  sqlite3_close(src);
  std::remove(scratch.c_str());
  for (sqlite3_value* v : rows) sqlite3_value_free(v);
  return n / secs;
}

// The rows of `table` in `path` whose ids `ids_file` lists (one a line),
// written again in that order, each with its own id, into `table` of `into`:
// a copy of `path` taken before those rows were written, so the table is in
// the state their import found it in, with all its indexes. The rows are read
// before the clock starts; one prepared INSERT in one transaction, no
// triggers, the same settings as the copies above but the page cache of the
// server's writer connection (`cache_kib`), so that the import's connection
// has no larger cache than the comparator. Rows per second.
double RawInsertSame(const std::string& path, const std::string& into, const std::string& ids_file,
                     const std::string& table, int cache_kib) {
  std::vector<std::string> ids;
  {
    FILE* f = std::fopen(ids_file.c_str(), "r");
    if (!f) Die("open " + ids_file);
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      std::string id(line);
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
      if (!id.empty()) ids.push_back(std::move(id));
    }
    std::fclose(f);
  }
  if (ids.empty()) Die("no ids in " + ids_file);
  sqlite3* src = OpenRaw(path);
  sqlite3_stmt* get = nullptr;
  if (sqlite3_prepare_v2(src, ("SELECT * FROM " + table + " WHERE id = ?1").c_str(), -1, &get, nullptr) != SQLITE_OK) {
    Die(sqlite3_errmsg(src));
  }
  const int cols = sqlite3_column_count(get);
  std::vector<sqlite3_value*> rows;  // cols values a row
  rows.reserve(ids.size() * cols);
  for (const std::string& id : ids) {
    sqlite3_bind_text(get, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(get) != SQLITE_ROW) Die("no row " + id + " in " + table);
    for (int c = 0; c < cols; ++c) rows.push_back(sqlite3_value_dup(sqlite3_column_value(get, c)));
    sqlite3_reset(get);
  }
  sqlite3_finalize(get);
  sqlite3_close(src);

  sqlite3* dst = OpenRaw(into);
  Exec(dst, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-" + std::to_string(cache_kib));
  sqlite3_stmt* ins = PrepareInsert(dst, table, cols);
  const auto t0 = Clock::now();
  Exec(dst, "BEGIN");
  for (size_t r = 0; r < ids.size(); ++r) {
    for (int c = 0; c < cols; ++c) sqlite3_bind_value(ins, c + 1, rows[r * cols + c]);
    if (sqlite3_step(ins) != SQLITE_DONE) Die(sqlite3_errmsg(dst));
    sqlite3_reset(ins);
  }
  Exec(dst, "COMMIT");
  const double secs = Seconds(t0);
  sqlite3_finalize(ins);
  sqlite3_close(dst);
  for (sqlite3_value* v : rows) sqlite3_value_free(v);
  return ids.size() / secs;
}

int Seed(int argc, char** argv) {
  if (argc < 7) Die("seed <db> <tenant> <actor> <nodes> <edges>");
  const std::string path = argv[2];
  const Uuid tenant = ParseOrDie(argv[3]), actor = ParseOrDie(argv[4]);
  const int nodes = std::atoi(argv[5]), edges = std::atoi(argv[6]);
  // Batches sized by time as the importers size them, or of a fixed size.
  nq::graph::BatchPacer pacer;
  const size_t fixed_rows = argc > 7 ? std::strtoul(argv[7], nullptr, 10) : 0;
  auto batch_rows = [&] { return fixed_rows ? fixed_rows : pacer.rows(); };
  auto client = nq::data::Client::Open(IsPostgres(path) ? "postgres" : "sqlite3", path);
  if (!client.ok()) Die("open: " + client.error().Message());
  const nq::Context ctx = nq::Context::Background();

  std::vector<Uuid> ids;
  ids.reserve(nodes + 1);
  const int singles = std::min(2000, nodes / 10);
  auto node_of = [&](int i) {
    nq::graph::NewNode n;
    n.type_name = "hbi";
    n.tlp = "white";
    n.properties = {{"value", "sha-" + std::to_string(i)}, {"hash_type", "sha256"}};
    n.actor = actor;
    n.tenant = tenant;
    return n;
  };
  auto t0 = Clock::now();
  for (int i = 0; i < singles; ++i) {
    auto node = nq::graph::CreateNode(ctx, *client, node_of(i));
    if (!node.ok()) Die("create node: " + node.error().Message());
    ids.push_back((*node)->ID);
  }
  const double single_node_rate = singles / Seconds(t0);
  t0 = Clock::now();
  {
    nq::graph::HeldWrite held(ctx, *client);
    for (int i = singles; i < nodes;) {
      std::vector<nq::graph::NewNode> batch;
      for (const size_t n = batch_rows(); i < nodes && batch.size() < n; ++i) batch.push_back(node_of(i));
      if (held.Due()) {
        if (nq::Error e = held.Commit()) Die("commit: " + e.Message());
      }
      pacer.Start(batch.size());
      auto made = nq::graph::CreateNodes(held, batch);
      pacer.Done();
      for (auto& node : made) {
        if (!node.ok()) Die("create node: " + node.error().Message());
        ids.push_back((*node)->ID);
      }
    }
    if (nq::Error e = held.Commit()) Die("commit: " + e.Message());
  }
  const double node_rate = (nodes - singles) / Seconds(t0);

  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  auto edge_of = [&](const Uuid& from, const Uuid& to) {
    nq::graph::NewEdge e;
    e.actor = actor;
    e.tenant = tenant;
    e.from = from;
    e.to = to;
    e.type_name = "leads_to";
    return e;
  };
  auto edge = [&](const Uuid& from, const Uuid& to) {
    auto made = nq::graph::CreateEdge(ctx, *client, edge_of(from, to));
    if (!made.ok()) Die("create edge: " + made.error().Message());
  };
  const int edge_singles = std::min(2000, edges / 10);
  pacer = nq::graph::BatchPacer();  // edges come at a rate of their own
  t0 = Clock::now();
  for (int i = 0; i < edge_singles; ++i) edge(ids[pick(rng)], ids[pick(rng)]);
  const double single_edge_rate = edge_singles / Seconds(t0);
  // Batched edges in ten rounds that take turns on the same growing table:
  // each batch its own transaction (CreateEdges on the client), or one
  // transaction held across the batches (HeldWrite), as the node batches.
  double edge_secs[2] = {0, 0};
  int edge_counts[2] = {0, 0};
  {
    nq::graph::BatchPacer pacers[2];
    const int rest = edges - edge_singles;
    for (int r = 0, i = edge_singles; r < 10; ++r) {
      const int mode = r % 2, end = edge_singles + (r == 9 ? rest : rest / 10 * (r + 1));
      nq::graph::HeldWrite held(ctx, *client);
      const auto t = Clock::now();
      const int first = i;
      while (i < end) {
        std::vector<nq::graph::NewEdge> batch;
        for (const size_t n = fixed_rows ? fixed_rows : pacers[mode].rows(); i < end && batch.size() < n; ++i) {
          batch.push_back(edge_of(ids[pick(rng)], ids[pick(rng)]));
        }
        if (mode == 1 && held.Due()) {
          if (nq::Error e = held.Commit()) Die("commit: " + e.Message());
        }
        pacers[mode].Start(batch.size());
        auto all = mode ? nq::graph::CreateEdges(held, batch) : nq::graph::CreateEdges(ctx, *client, batch);
        pacers[mode].Done();
        for (auto& made : all) {
          if (!made.ok()) Die("create edge: " + made.error().Message());
        }
      }
      if (nq::Error e = held.Commit()) Die("commit: " + e.Message());
      edge_secs[mode] += Seconds(t);
      edge_counts[mode] += i - first;
    }
  }
  const double edge_rate = edge_counts[1] / edge_secs[1];
  const double call_edge_rate = edge_counts[0] / edge_secs[0];
  const Uuid hub = ids[0];
  for (int i = 1; i <= 50; ++i) edge(hub, ids[(i * 7919) % ids.size()]);

  const bool pg = IsPostgres(path);
  const double raw_rate = pg ? 0 : RawInsert(path, "graph_nodes", nodes);
  const double raw_indexed_rate = pg ? 0 : RawInsert(path, "graph_nodes", nodes, true);
  const double raw_edge_rate = pg ? 0 : RawInsert(path, "graph_edges", edges);
  const double raw_indexed_edge_rate = pg ? 0 : RawInsert(path, "graph_edges", edges, true);
  const double raw_same_edge_rate = pg ? 0 : RawInsert(path, "graph_edges", 0, true, true);

  // Unvalidated node batches (CreateNodesRaw, as the CSV import writes), in
  // rounds that take turns: each batch its own transaction, or one
  // transaction held across the batches (HeldWrite), on the same growing
  // tables. Each round writes a tenth of `nodes`.
  double rate_raw_batched = 0, rate_raw_held = 0;
  {
    const int round = std::max(1, nodes / 10);
    double secs[2] = {0, 0};
    nq::graph::BatchPacer pacers[2];
    for (int r = 0; r < 10; ++r) {
      const int mode = r % 2;
      nq::graph::HeldWrite held(ctx, *client);
      auto t = Clock::now();
      for (int i = 0; i < round;) {
        std::vector<nq::graph::RawNode> batch;
        for (const size_t n = pacers[mode].rows(); i < round && batch.size() < n; ++i) {
          batch.push_back({"hbi", "white", {{"value", "raw-" + std::to_string(r) + "-" + std::to_string(i)}}});
        }
        if (mode == 1 && held.Due()) {
          if (nq::Error e = held.Commit()) Die("commit: " + e.Message());
        }
        pacers[mode].Start(batch.size());
        auto made = mode ? nq::graph::CreateNodesRaw(held, batch, actor, tenant)
                         : nq::graph::CreateNodesRaw(ctx, *client, batch, actor, tenant);
        pacers[mode].Done();
        for (auto& m : made) {
          if (!m.ok()) Die("create raw node: " + m.error().Message());
        }
      }
      if (nq::Error e = held.Commit()) Die("commit: " + e.Message());
      secs[mode] += Seconds(t);
    }
    rate_raw_batched = 5 * round / secs[0];
    rate_raw_held = 5 * round / secs[1];
  }
  std::printf("raw_batched_nodes_per_s=%.0f\nraw_held_nodes_per_s=%.0f\n", rate_raw_batched, rate_raw_held);
  std::printf("single_nodes_per_s=%.0f\nsingle_edges_per_s=%.0f\nraw_edges_per_s=%.0f\n", single_node_rate,
              single_edge_rate, raw_edge_rate);
  std::printf("raw_same_edges_per_s=%.0f\ncall_edges_per_s=%.0f\n", raw_same_edge_rate, call_edge_rate);
  std::printf("raw_indexed_nodes_per_s=%.0f\nraw_indexed_edges_per_s=%.0f\n", raw_indexed_rate,
              raw_indexed_edge_rate);
  std::printf("nodes_per_s=%.0f\nedges_per_s=%.0f\nraw_nodes_per_s=%.0f\nnode_id=%s\nhub_id=%s\n", node_rate,
              edge_rate, raw_rate, ids[ids.size() / 2].String().c_str(), hub.String().c_str());
  return 0;
}

struct RawRead {
  const char* name;
  const char* sql;   // ?1 node id, ?2 tenant
};

// The reads the routes make, written by hand: the node with its edges; the
// first 50 visible nodes of a type with the total; the hub's edges with their
// other ends, and each end's live edges of the tenant counted both ways (the
// answer's degrees).
const RawRead kReads[] = {
    {"node", "SELECT n.*, (SELECT COUNT(*) FROM graph_edges e WHERE e.graph_node_outbound_edges = n.id OR "
             "e.graph_node_inbound_edges = n.id) FROM graph_nodes n WHERE n.id = ?1"},
    {"list", "SELECT * FROM graph_nodes WHERE graph_node_org = ?2 AND type_name = 'hbi' AND archived = 0 "
             "ORDER BY created_at DESC LIMIT 50"},
    {"neighbours", "SELECT e.*, n.*, "
                   "(SELECT COUNT(*) FROM graph_edges d WHERE d.graph_node_outbound_edges = n.id AND "
                   "d.graph_edge_org = ?2 AND d.archived = 0 AND d.draft = 0), "
                   "(SELECT COUNT(*) FROM graph_edges d WHERE d.graph_node_inbound_edges = n.id AND "
                   "d.graph_edge_org = ?2 AND d.archived = 0 AND d.draft = 0) "
                   "FROM graph_edges e JOIN graph_nodes n ON n.id = "
                   "CASE WHEN e.graph_node_outbound_edges = ?1 THEN e.graph_node_inbound_edges ELSE "
                   "e.graph_node_outbound_edges END WHERE e.graph_node_outbound_edges = ?1 OR "
                   "e.graph_node_inbound_edges = ?1"},
};

// The same reads in PostgreSQL's dialect.
const RawRead kPgReads[] = {
    {"node", "SELECT n.*, (SELECT COUNT(*) FROM graph_edges e WHERE e.graph_node_outbound_edges = n.id OR "
             "e.graph_node_inbound_edges = n.id) FROM graph_nodes n WHERE n.id = $1"},
    {"list", "SELECT * FROM graph_nodes WHERE graph_node_org = $2 AND type_name = 'hbi' AND NOT archived "
             "ORDER BY created_at DESC LIMIT 50"},
    {"neighbours", "SELECT e.*, n.*, "
                   "(SELECT COUNT(*) FROM graph_edges d WHERE d.graph_node_outbound_edges = n.id AND "
                   "d.graph_edge_org = $2 AND NOT d.archived AND NOT d.draft), "
                   "(SELECT COUNT(*) FROM graph_edges d WHERE d.graph_node_inbound_edges = n.id AND "
                   "d.graph_edge_org = $2 AND NOT d.archived AND NOT d.draft) "
                   "FROM graph_edges e JOIN graph_nodes n ON n.id = "
                   "CASE WHEN e.graph_node_outbound_edges = $1 THEN e.graph_node_inbound_edges ELSE "
                   "e.graph_node_outbound_edges END WHERE e.graph_node_outbound_edges = $1 OR "
                   "e.graph_node_inbound_edges = $1"},
};

// One read repeated for `secs` over a libpq connection of its own, as a
// prepared statement whose rows are all fetched; gives the number of reads.
long RunPgRead(const std::string& conninfo, const RawRead& r, const std::string& id, const std::string& tenant,
               double secs) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("postgres connect: ") + PQerrorMessage(c));
  // Both parameters are ids; the list names only the second, so the types
  // are given rather than inferred.
  const bool with_tenant = std::string(r.sql).find("$2") != std::string::npos;
  constexpr Oid kUuid = 2950;
  const Oid types[] = {kUuid, kUuid};
  PGresult* prep = PQprepare(c, "read", r.sql, with_tenant ? 2 : 1, types);
  if (PQresultStatus(prep) != PGRES_COMMAND_OK) Die(std::string("postgres prepare: ") + PQerrorMessage(c));
  PQclear(prep);
  const char* params[] = {id.c_str(), tenant.c_str()};
  long n = 0;
  const auto t0 = Clock::now();
  while (Seconds(t0) < secs) {
    PGresult* res = PQexecPrepared(c, "read", with_tenant ? 2 : 1, params, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) Die(std::string("postgres read: ") + PQerrorMessage(c));
    PQclear(res);
    ++n;
  }
  PQfinish(c);
  return n;
}

// One read repeated for `secs` over a SQLite connection of its own.
long RunSqliteRead(const std::string& path, const RawRead& r, const std::string& id, const std::string& tenant,
                   double secs) {
  sqlite3* db = OpenRaw(path);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, r.sql, -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  long n = 0;
  const auto t0 = Clock::now();
  while (Seconds(t0) < secs) {
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_bind_parameter_count(st) >= 2) sqlite3_bind_text(st, 2, tenant.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    ++n;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

int Raw(int argc, char** argv) {
  if (argc < 8) Die("raw <db> <seconds> <threads> <node id> <hub id> <tenant>");
  const std::string path = argv[2];
  const double secs = std::atof(argv[3]);
  const int threads = std::atoi(argv[4]);
  const bool pg = IsPostgres(path);
  for (const RawRead& r : pg ? std::span<const RawRead>(kPgReads) : std::span<const RawRead>(kReads)) {
    const std::string id = std::string(r.name) == "neighbours" ? argv[6] : argv[5];
    const std::string tenant = argv[7];
    std::atomic<long> total{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        total += pg ? RunPgRead(path, r, id, tenant, secs) : RunSqliteRead(path, r, id, tenant, secs);
      });
    }
    for (auto& t : ts) t.join();
    std::printf("raw_%s_per_s=%.0f\n", r.name, total / secs);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seed") return Seed(argc, argv);
  if (mode == "raw") return Raw(argc, argv);
  if (mode == "rawinsert" && argc >= 4) {
    std::printf("raw_nodes_per_s=%.0f\nraw_indexed_nodes_per_s=%.0f\n", RawInsert(argv[2], "graph_nodes", std::atoi(argv[3])),
                RawInsert(argv[2], "graph_nodes", std::atoi(argv[3]), true));
    if (argc >= 6) {
      const int cache_kib = argc > 6 ? std::atoi(argv[6]) : 16 << 10;
      std::printf("raw_same_nodes_per_s=%.0f\n", RawInsertSame(argv[2], argv[4], argv[5], "graph_nodes", cache_kib));
    }
    return 0;
  }
  Die("usage: graph_bench seed|raw|rawinsert ...");
}
