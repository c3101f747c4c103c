#include "graph/read_generation.h"
#include "core/mutex.h"

#include "core/scheduler.h"
#include "core/strings.h"
#include "data/driver/driver.h"
#include "data/sql/builder.h"
#include "graph/adjacency.h"
#include "graph/node_degrees.h"
#include "graph/read_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

namespace nq::graph {

namespace {

namespace drv = data::driver;

constexpr const char* kReadCounter = "graph_read_generation";
constexpr const char* kAnswerCounter = "graph_answer_generation";
constexpr const char* kPgCounter = "graph_generation";
constexpr const char* kPgChanges = "graph_generation_changes";

const data::EntityDesc& EntityOfTable(const std::string& table) {
  for (const auto* d : data::Entities()) {
    if (d->table == table) return *d;
  }
  std::abort();  // the declarations below name only declared tables
}

// The tables of `reads`, once each, in the order first named; tables kept by
// triggers from another table (graph/node_counts, graph/node_degrees) are
// covered by that table (a fold of PostgreSQL's node counts moves their rows
// and changes no count).
std::vector<const data::EntityDesc*> TablesOf(const std::vector<CachedRead>& reads) {
  std::vector<const data::EntityDesc*> out;
  for (const auto& r : reads) {
    for (const auto& t : r.tables) {
      if (t == "graph_node_counts" || t == "graph_node_degrees") continue;
      const data::EntityDesc* d = &EntityOfTable(t);
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
  }
  return out;
}

// The cached rows' tables, and the answers' own.
const std::vector<const data::EntityDesc*>& RowTables() {
  static const auto tables = TablesOf(CachedReads());
  return tables;
}
const std::vector<const data::EntityDesc*>& AnswerTables() {
  static const auto tables = [] {
    std::vector<const data::EntityDesc*> out;
    for (const auto* d : TablesOf(TaggedReads())) {
      if (std::find(RowTables().begin(), RowTables().end(), d) == RowTables().end()) out.push_back(d);
    }
    return out;
  }();
  return tables;
}

// The columns whose change can change what a cached row shows or decides:
// every column but the sensitive ones (never shown), and the keys to other
// rows. Users are written at every sign-in, so a column that only the
// sign-in writes and no answer shows (the session id) bumps nothing.
std::string WatchedColumns(const data::EntityDesc& d) {
  std::string out;
  for (const auto& f : d.fields) {
    if (f.sensitive) continue;
    out += (out.empty() ? "" : ", ") + data::sql::Quote(f.name);
  }
  for (const auto& c : d.fk_columns) out += ", " + data::sql::Quote(c);
  return out;
}

using Triggers = std::vector<std::pair<std::string, std::string>>;  // name, what follows CREATE TRIGGER <name>

std::string Bump(const char* table) {
  return std::string(" BEGIN UPDATE ") + table + " SET n = n + 1 WHERE id = 1; END";
}

// SQLite: the triggers of one counter on each of `tables`: only the watched
// columns' updates count when `watched`.
Triggers CounterTriggers(const std::vector<const data::EntityDesc*>& tables, const char* counter,
                         const std::string& prefix, bool watched) {
  Triggers t;
  const std::string bump = Bump(counter);
  for (const auto* d : tables) {
    const std::string table = data::sql::Quote(d->table), name = prefix + d->table + "_";
    const std::string update = watched ? "AFTER UPDATE OF " + WatchedColumns(*d) : std::string("AFTER UPDATE");
    t.emplace_back(name + "ai", "AFTER INSERT ON " + table + bump);
    t.emplace_back(name + "au", update + " ON " + table + bump);
    t.emplace_back(name + "ad", "AFTER DELETE ON " + table + bump);
  }
  return t;
}

// The read counter's (watched columns of the cached rows' tables) and the
// answer counter's (every write of the graph's tables).
const Triggers& ReadTriggers() {
  static const Triggers out = CounterTriggers(RowTables(), kReadCounter, "graph_read_gen_", true);
  return out;
}
const Triggers& AnswerTriggers() {
  static const Triggers out = CounterTriggers(AnswerTables(), kAnswerCounter, "graph_answer_gen_", false);
  return out;
}

// PostgreSQL: one statement trigger per table and kind of write.
const Triggers& PgTriggers() {
  static const Triggers out = [] {
    Triggers t;
    const std::string run = " FOR EACH STATEMENT EXECUTE FUNCTION graph_generation_bump()";
    for (const auto* tables : {&RowTables(), &AnswerTables()}) {
      const bool watched = tables == &RowTables();
      for (const auto* d : *tables) {
        const std::string table = data::sql::Quote(d->table), name = "graph_gen_" + d->table + "_";
        t.emplace_back(name + "w", "AFTER INSERT OR DELETE OR TRUNCATE ON " + table + run);
        t.emplace_back(name + "u", "AFTER UPDATE" + (watched ? " OF " + WatchedColumns(*d) : std::string()) +
                                       " ON " + table + run);
      }
    }
    return t;
  }();
  return out;
}

// The quoted names of a list of triggers, for an IN list.
template <class List, class NameOf>
std::string NameList(const List& triggers, NameOf name_of) {
  std::string names;
  for (const auto& t : triggers) names += (names.empty() ? "'" : ", '") + std::string(name_of(t)) + "'";
  return names;
}
std::string NameList(const Triggers& triggers) {
  return NameList(triggers, [](const auto& t) { return t.first; });
}

// SQLite: the schema cookie, the read counter, how many of its triggers exist
// and how many of those that keep the node degrees, the answer counter and
// how many of its triggers exist, from one snapshot.
const std::string& SqliteGenerationQuery() {
  static const std::string q = [] {
    const std::string degrees = NameList(NodeDegreeTriggers(), [](const char* name) { return name; });
    const std::string count = "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (";
    return std::string("SELECT (SELECT schema_version FROM pragma_schema_version), (SELECT n FROM ") + kReadCounter +
           " WHERE id = 1), " + count + NameList(ReadTriggers()) + ")), " + count + degrees + ")), (SELECT n FROM " +
           kAnswerCounter + " WHERE id = 1), " + count + NameList(AnswerTriggers()) + "))";
  }();
  return q;
}

// SQLite: what an answer's tag reads once the triggers were counted at the
// schema cookie it gives.
const std::string& SqliteAnswerQuery() {
  static const std::string q = std::string("SELECT (SELECT schema_version FROM pragma_schema_version), (SELECT n FROM ") +
                               kReadCounter + " WHERE id = 1), (SELECT n FROM " + kAnswerCounter + " WHERE id = 1)";
  return q;
}

// PostgreSQL: the generation and how many of its triggers exist (enabled)
// on the tables this connection's search path names.
const std::string& PgGenerationQuery() {
  static const std::string q = [] {
    std::string tables;
    for (const auto* list : {&RowTables(), &AnswerTables()}) {
      for (const auto* d : *list) tables += (tables.empty() ? "'" : ", '") + data::sql::Quote(d->table) + "'::regclass";
    }
    return std::string("SELECT (SELECT n FROM ") + kPgCounter + " WHERE id = 1) + (SELECT count(*) FROM " +
           kPgChanges + "), (SELECT count(*) FROM pg_trigger WHERE tgrelid IN (" + tables + ") AND tgname IN (" +
           NameList(PgTriggers()) + ") AND tgenabled <> 'D')";
  }();
  return q;
}

struct SqliteGeneration {
  int64_t cookie = 0;
  std::optional<int64_t> reads;    // the read counter, when it and its triggers were all there
  bool degrees = false;
  std::optional<int64_t> answers;  // the answer counter, when it and its triggers were all there
};

std::optional<SqliteGeneration> ReadSqliteGeneration(const Context& ctx, drv::Driver& d) {
  auto r = d.Query(ctx, SqliteGenerationQuery(), {});
  if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != 6) return std::nullopt;
  const auto& row = r->rows[0];
  const auto* cookie = std::get_if<int64_t>(&row[0]);
  if (!cookie) return std::nullopt;
  auto counted = [&](size_t at, size_t of) {
    const auto* n = std::get_if<int64_t>(&row[at]);
    return n && *n == static_cast<int64_t>(of);
  };
  SqliteGeneration g{*cookie, std::nullopt, counted(3, NodeDegreeTriggers().size()), std::nullopt};
  if (const auto* n = std::get_if<int64_t>(&row[1]); n && counted(2, ReadTriggers().size())) g.reads = *n;
  if (const auto* n = std::get_if<int64_t>(&row[4]); n && counted(5, AnswerTriggers().size())) g.answers = *n;
  return g;
}

// SQLite: a counter table of one row, kept by its triggers; the migration
// sets the row up (and moves it on) whenever it made any of them afresh.
data::migrate::KeptTable Counter(const char* counter, const std::vector<const data::EntityDesc*>& tables,
                                 const Triggers& triggers) {
  const std::string c = counter;
  data::migrate::KeptTable k{counter,
                             "CREATE TABLE " + c + " (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL)",
                             {},
                             {"INSERT OR IGNORE INTO " + c + " (id, n) VALUES (1, 0)",
                              "UPDATE " + c + " SET n = n + 1 WHERE id = 1"},
                             "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM " + c + " WHERE id = 1)"};
  // CounterTriggers makes three triggers per table, in the tables' order.
  for (size_t i = 0; i < triggers.size(); ++i) {
    const auto& [name, body] = triggers[i];
    k.triggers.push_back({name.c_str(), tables[i / 3]->table.c_str(), "CREATE TRIGGER " + name + " " + body});
  }
  return k;
}

// PostgreSQL: the counter, its change rows, the function the statement
// triggers run and the triggers; servers starting at once take turns, and
// the generation moves on at every migration.
std::vector<std::string> PostgresState() {
  const std::string counter = kPgCounter, changes = kPgChanges;
  std::vector<std::string> out = {
      "SELECT pg_advisory_xact_lock(hashtext('graph_generation'))",
      "CREATE TABLE IF NOT EXISTS " + counter + " (id INTEGER PRIMARY KEY CHECK (id = 1), n BIGINT NOT NULL)",
      "INSERT INTO " + counter + " (id, n) VALUES (1, 0) ON CONFLICT (id) DO NOTHING",
      "CREATE TABLE IF NOT EXISTS " + changes + " (id BIGSERIAL PRIMARY KEY)",
      "CREATE OR REPLACE FUNCTION graph_generation_bump() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN INSERT INTO " + changes + " DEFAULT VALUES; RETURN NULL; END$$",
      "UPDATE " + counter + " SET n = n + 1 WHERE id = 1"};
  for (const auto& [name, body] : PgTriggers()) out.push_back("CREATE OR REPLACE TRIGGER " + name + " " + body);
  return out;
}

}  // namespace

const std::vector<CachedRead>& TaggedReads() {
  // Each route's statements (the viewer's memberships, the rows shown under
  // each node, the compatibility mark and the kept counts included) read
  // these tables and no other.
  static const std::vector<CachedRead> reads = {
      {"node",
       {"graph_nodes", "graph_edges", "consortia", "tenants", "users", "consortium_memberships", "graph_schemas",
        "graph_schema_versions"}},
      {"node list",
       {"graph_nodes", "graph_node_counts", "consortia", "tenants", "users", "consortium_memberships", "graph_schemas",
        "graph_schema_versions"}},
      {"neighbours",
       {"graph_nodes", "graph_edges", "graph_node_degrees", "consortia", "tenants", "users", "consortium_memberships"}},
      {"edge list", {"graph_edges", "graph_nodes", "consortia", "tenants", "consortium_memberships"}},
      {"edge", {"graph_edges", "graph_nodes", "consortia", "consortium_memberships"}},
  };
  return reads;
}

bool CacheableDatabase(const data::Client& db) {
  return db.valid() && db.dialect() == drv::Dialect::SQLite && db.config().driver &&
         !dynamic_cast<const data::TxDriver*>(db.config().driver.get());
}

const data::migrate::Options& MigrationOptions() {
  static const data::migrate::Options o = [] {
    data::migrate::Options out;
    out.kept.push_back(Counter(kReadCounter, RowTables(), ReadTriggers()));
    out.kept.push_back(Counter(kAnswerCounter, AnswerTables(), AnswerTriggers()));
    out.kept.push_back(AdjacencyChangeRecord());
    out.postgres_kept = PostgresState();
    for (auto& q : PostgresAdjacencyChangeRecord()) out.postgres_kept.push_back(std::move(q));
    return out;
  }();
  return o;
}

void ScheduleGenerationFold(scheduler::Scheduler& s, const data::Client& db) {
  if (!db.valid() || db.dialect() != drv::Dialect::Postgres) return;
  scheduler::Worker w;
  w.name = "graph generation fold";
  w.period = std::chrono::seconds(2);
  w.deadline = std::chrono::seconds(10);
  s.Add(w, [&db](const Context& ctx) {
    // One statement: a reader sees the rows or their count in the counter,
    // never neither nor both. Rows another fold took first are not returned.
    const std::string q = std::string("WITH d AS (DELETE FROM ") + kPgChanges +
                          " RETURNING 1), c AS (SELECT count(*) AS k FROM d) UPDATE " + kPgCounter +
                          " SET n = n + c.k FROM c WHERE id = 1 AND c.k > 0";
    (void)db.config().driver->Exec(ctx, q, {});  // a failed fold leaves the rows for the next
  });
}

std::optional<ReadGeneration> ReadRowsGeneration(const Context& ctx, const data::Client& db) {
  if (!CacheableDatabase(db)) return std::nullopt;
  auto g = ReadSqliteGeneration(ctx, *db.config().driver);
  if (!g || !g->reads) return std::nullopt;
  return ReadGeneration{g->cookie, *g->reads, g->degrees};
}

data::sql::Predicate AtReadGeneration(const ReadGeneration& g) {
  return [g](data::sql::Selector& s) {
    data::sql::Frag f;
    f.Raw(std::string("(SELECT n FROM ") + kReadCounter + " WHERE id = 1) = ")
        .Arg(g.n)
        .Raw(" AND (SELECT schema_version FROM pragma_schema_version) = ")
        .Arg(g.cookie);
    s.Where(std::move(f));
  };
}

AnswerTags::AnswerTags(std::string_view secret) : key_(secret) {}

std::optional<std::string> AnswerTags::Generation(const Context& ctx, const data::Client& db) {
  if (!db.valid() || dynamic_cast<const data::TxDriver*>(db.config().driver.get())) return std::nullopt;
  drv::Driver& d = *db.config().driver;
  if (db.dialect() == drv::Dialect::Postgres) {
    auto r = d.Query(ctx, PgGenerationQuery(), {});
    if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != 2) return std::nullopt;
    const auto* n = std::get_if<int64_t>(&r->rows[0][0]);
    const auto* triggers = std::get_if<int64_t>(&r->rows[0][1]);
    if (!n || !triggers || *triggers != static_cast<int64_t>(PgTriggers().size())) return std::nullopt;
    return std::to_string(*n);
  }
  auto r = d.Query(ctx, SqliteAnswerQuery(), {});
  if (!r.ok() || r->rows.size() != 1 || r->rows[0].size() != 3) return std::nullopt;
  const auto& row = r->rows[0];
  const auto* cookie = std::get_if<int64_t>(&row[0]);
  const auto* n = std::get_if<int64_t>(&row[1]);
  const auto* answers = std::get_if<int64_t>(&row[2]);
  if (!cookie || !n || !answers) return std::nullopt;
  nq::MutexLock lock(mu_);
  if (counted_cookie_ != *cookie) {
    // The schema changed since the triggers were counted: count them again
    // (with the counters, in one statement).
    if (missing_cookie_ == *cookie) return std::nullopt;
    lock.Unlock();
    auto full = ReadSqliteGeneration(ctx, d);
    lock.Lock();
    if (!full) return std::nullopt;
    if (!full->reads || !full->answers) {
      missing_cookie_ = full->cookie;
      return std::nullopt;
    }
    counted_cookie_ = full->cookie;
    return std::to_string(full->cookie) + "." + std::to_string(*full->reads) + "." + std::to_string(*full->answers);
  }
  return std::to_string(*cookie) + "." + std::to_string(*n) + "." + std::to_string(*answers);
}

std::string AnswerTags::Tag(std::string_view generation, std::string_view parts) const {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // fetched once: no lookup per tag
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const unsigned char sep = 0;
  const bool ok = c && sha256 && EVP_DigestInit_ex(c, sha256, nullptr) == 1 &&
                  EVP_DigestUpdate(c, key_.data(), key_.size()) == 1 && EVP_DigestUpdate(c, &sep, 1) == 1 &&
                  EVP_DigestUpdate(c, generation.data(), generation.size()) == 1 &&
                  EVP_DigestUpdate(c, &sep, 1) == 1 && EVP_DigestUpdate(c, parts.data(), parts.size()) == 1 &&
                  EVP_DigestFinal_ex(c, out, &n) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return std::string();
  return "W/\"" + strings::Hex(out, 16) + "\"";
}

}  // namespace nq::graph
