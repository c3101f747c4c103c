// Two measurements in one run, on SQLite and (with NQ_TEST_PG_DSN and
// NQ_TEST_PG_PORT) PostgreSQL, against a running nqdb.
//
// 1. Import: POST /detection/import/ of 2,000 alerts of 5 matches each (three
//    indicators the tenant holds, two new ones) into a tenant holding 10,000
//    and then 100,000 indicators, beside the same rows (the detection nodes,
//    the new indicators and the "detects" edges) inserted by raw SQL, one
//    prepared INSERT each, no look-up. Goals: the route at least 25 % of the
//    raw rows per second, and its rate at 100,000 indicators within 1.3x of
//    its rate at 10,000.
// 2. Rule feed: GET /detection/rules/ over 50,000 detection nodes with rule
//    content, beside the same query written by hand (the same columns, the
//    levels of the administrator's clearance, white, newest first), its properties decoded, filtered and
//    written as the same JSON answer. Goal: the route at least 40 % of the
//    hand-written rate.
// The seeds go in by raw SQL, in transactions of 500-row INSERTs.
#include "core/time.h"
#include "core/uuid.h"
#include "http_probe.h"
#include "nqdb_process.h"
#include "support/listen_port.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace nq::detection {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// An alert carries kHeld + kNew = 5 matches. RawRate's LIMIT 3, its match_count of 5 and the
// printed "2,000 alerts of 5 matches" are written out as literals, so they have to change together
// with these constants.
constexpr int kAlerts = 2000, kHeld = 3, kNew = 2, kRules = 50000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Statements with text parameters ($1..$n) on either database; a NULL is an
// empty optional.
class Raw {
 public:
  // Server owns either implementation through a unique_ptr<Raw>, so deleting through the base has
  // to reach the derived destructor that closes the connection.
  virtual ~Raw() = default;
  virtual void Exec(const std::string& sql, const std::vector<std::string>& args) = 0;
  // Each row comes back as strings in the order of the selected columns; a NULL column reads as an
  // empty string on both databases.
  virtual std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& args) = 0;
  virtual std::string Now() = 0;  // a time as the database's column holds it
  // Used in two ways: bound as a text argument by the inserts, and spliced into the SQL text by
  // HandFeed, so it has to be a valid literal as well.
  virtual const char* False() = 0;
};

// One connection with a cache of prepared statements keyed by the exact SQL text. Exec and Query
// both go through Bind, step the statement and then reset it, so a repeated INSERT is parsed only
// once and the timed loops measure execution.
class RawSqlite : public Raw {
 public:
  explicit RawSqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path);
    // The nqdb process has the same file open. A write that meets its lock retries for up to 10
    // seconds instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
    // SQLite keeps this setting per connection and leaves it off by default; with it on, the raw
    // inserts pay for foreign key checks too.
    Exec("PRAGMA foreign_keys = ON", {});
  }
  ~RawSqlite() override {
    // Statements go before the connection: sqlite3_close refuses to close a handle that still has
    // unfinalized statements.
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  void Exec(const std::string& sql, const std::vector<std::string>& args) override {
    sqlite3_stmt* st = Bind(sql, args);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql.substr(0, 80));
    // Without the reset the cached statement could not take new bindings on its next use.
    sqlite3_reset(st);
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& args) override {
    sqlite3_stmt* st = Bind(sql, args);
    std::vector<std::vector<std::string>> rows;
    const int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row(n);
      for (int i = 0; i < n; ++i) {
        // A NULL column gives a null pointer and leaves the string empty. The text is fetched
        // before its byte count, because the count refers to the converted text.
        if (auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i))) {
          row[i].assign(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(st);
    return rows;
  }
  std::string Now() override { return Time::Now().SortableUTC(); }
  const char* False() override { return "0"; }

 private:
  sqlite3_stmt* Bind(const std::string& sql, const std::vector<std::string>& args) {
    // A reference into the map, so the prepare below writes the handle straight into the cache. A
    // new entry starts as null, and a failed prepare leaves it null, so the same SQL would be
    // prepared again on the next call.
    sqlite3_stmt*& st = cache_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + ": " + sql.substr(0, 80));
    }
    // Cached statements keep their bindings across a reset, and the old ones point into the
    // argument vector of an earlier call.
    sqlite3_clear_bindings(st);
    for (size_t i = 0; i < args.size(); ++i) {
      // Parameters count from 1. SQLITE_STATIC makes no copy, so the strings in args must outlive
      // the stepping; Exec and Query hold to this by finishing with the statement before they
      // return to the caller that owns the vector.
      sqlite3_bind_text64(st, static_cast<int>(i) + 1, args[i].data(), args[i].size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    return st;
  }
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// The PostgreSQL counterpart: one libpq connection on which each distinct SQL text becomes a named
// server-side statement. Exec and Query share Run and differ only in whether the rows are copied
// out.
class RawPg : public Raw {
 public:
  explicit RawPg(const std::string& dsn) : c_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
  }
  ~RawPg() override { PQfinish(c_); }
  void Exec(const std::string& sql, const std::vector<std::string>& args) override { (void)Run(sql, args, false); }
  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& args) override {
    return Run(sql, args, true);
  }
  std::string Now() override { return Time::Now().UTC().RFC3339(); }
  const char* False() override { return "false"; }

 private:
  std::vector<std::vector<std::string>> Run(const std::string& sql, const std::vector<std::string>& args, bool rows) {
    auto it = names_.find(sql);
    if (it == names_.end()) {
      // Names run s0, s1, s2 and so on. They stay unique because entries are never removed, and a
      // text is entered only after its prepare has succeeded.
      const std::string name = "s" + std::to_string(names_.size());
      // No parameter types are given, so the server infers them from the columns; that is how
      // times, ids and booleans can all be passed as text.
      PGresult* p = PQprepare(c_, name.c_str(), sql.c_str(), 0, nullptr);
      const bool ok = PQresultStatus(p) == PGRES_COMMAND_OK;
      PQclear(p);
      if (!ok) throw std::runtime_error(std::string(PQerrorMessage(c_)) + ": " + sql.substr(0, 80));
      it = names_.emplace(sql, name).first;
    }
    std::vector<const char*> values;
    for (const auto& a : args) values.push_back(a.c_str());
    // Null lengths and formats mean that each value is a NUL-terminated text string, and the final
    // 0 asks for text results. The pointers in values refer to args, which lives through the call.
    PGresult* r = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0);
    const auto status = PQresultStatus(r);
    // A statement without a result set ends in PGRES_COMMAND_OK and a SELECT in PGRES_TUPLES_OK,
    // even when it finds no rows.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string e = PQerrorMessage(c_);
      PQclear(r);
      throw std::runtime_error(e + ": " + sql.substr(0, 80));
    }
    std::vector<std::vector<std::string>> out;
    if (rows) {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j), PQgetlength(r, i, j));
        out.push_back(std::move(row));
      }
    }
    PQclear(r);
    return out;
  }
  PGconn* c_;
  std::map<std::string, std::string> names_;
};

// "$1, $2, ..." for SQLite as "?1, ?2, ...".
std::string Params(bool pg, int from, int n) {
  // Numbering starts at `from`, so several rows can share one statement: Params(true, 14, 3) gives
  // "$14, $15, $16".
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::string(pg ? "$" : "?") + std::to_string(from + i);
  return s;
}

// The argument lists in Seed and RawRate follow this order position by position, and the count
// below sets the number of placeholders per row. A new column has to be added in all of these
// places.
constexpr const char* kNodeCols =
    "id, created_at, updated_at, tlp, archived, type_name, properties, verdict, draft, source_system, graph_node_org, "
    "semantic_label, graph_node_created_by";
constexpr int kNodeColCount = 13;
// RawRate binds its arguments in this order; the last two are the detection node (outbound) and
// the indicator (inbound).
constexpr const char* kEdgeCols =
    "id, created_at, updated_at, tlp, archived, type_name, verdict, draft, graph_edge_org, graph_node_outbound_edges, "
    "graph_node_inbound_edges";
constexpr int kEdgeColCount = 11;

// Everything one database's run shares: the nqdb process, a direct connection to the same
// database, and the session headers. `db` is set only for PostgreSQL and `file` only for SQLite;
// Stop picks its clean-up accordingly.
struct Server {
  std::string backend, db, file;
  uint16_t port = 0;
  std::unique_ptr<e2e::NqdbProcess> proc;
  std::unique_ptr<Raw> raw;
  probe::Headers h;
  std::string tenant, user;
  bool pg() const { return backend == "postgres"; }
};

// NQ_TEST_PG_PORT must be set, as a std::string cannot be built from a null pointer; main checks
// for it before it runs PostgreSQL.
std::string PgDsn(const std::string& db) {
  return "host=127.0.0.1 port=" + std::string(std::getenv("NQ_TEST_PG_PORT")) + " user=nqtest dbname=" + db;
}

// The order matters: the database or directory is made first, then nqdb is started and awaited,
// and only then does the login happen and the raw connection open, because the query for the user
// needs the tables and the administrator to exist.
Server Start(const std::string& backend) {
  Server s;
  s.backend = backend;
  s.port = e2e::FreePort();
  std::vector<std::string> args{"serve", "--test", "--port", std::to_string(s.port), "--metrics-port", "0",
                                "--admin-email", "ops@example.com", "--admin-password", "Correct-Horse-9"};
  std::string dir;
  if (s.pg()) {
    s.db = "det_bench_" + std::to_string(getpid());
    // A temporary connection to the "postgres" database, closed at the end of the statement. A
    // database name cannot be a bound parameter, so it is concatenated.
    RawPg("" + PgDsn("postgres")).Exec("CREATE DATABASE " + s.db, {});
    args.insert(args.end(), {"--db-host", "127.0.0.1", "--db-port", std::getenv("NQ_TEST_PG_PORT"), "--db-username",
                             "nqtest", "--db-name", s.db, "--db-sslmode", "disable"});
  } else {
    dir = std::filesystem::temp_directory_path() / ("nq-det-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    s.file = dir + "/nq.db";
    args.insert(args.end(), {"--sqlite-dsn", s.file});
  }
  s.proc = std::make_unique<e2e::NqdbProcess>(args, e2e::Env{}, dir);
  if (!s.proc->WaitReady(s.port, std::chrono::seconds(60))) throw std::runtime_error("nqdb did not start");
  probe::Reply in = probe::Fetch(s.port, "POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
                                 json{{"email", "ops@example.com"}, {"password", "Correct-Horse-9"}}.dump());
  // ImportRate and the rule requests send these headers, so they all act as the administrator who
  // has just logged in.
  s.h = {{"sessionid", json::parse(in.body).value("sessionid", "")}, {"Content-Type", "application/json"}};
  if (s.pg()) {
    s.raw = std::make_unique<RawPg>(PgDsn(s.db));
  } else {
    s.raw = std::make_unique<RawSqlite>(s.file);
  }
  // The seeds must belong to the tenant the session works in, or the import would not find them as
  // held. at() throws if the user is absent.
  auto who = s.raw->Query("SELECT user_tenant, id FROM users WHERE email = 'ops@example.com'", {});
  s.tenant = who.at(0).at(0);
  s.user = who.at(0).at(1);
  return s;
}

// The raw connection closes first, then the process stops, and only then is the storage removed.
// Removing the parent directory also takes any journal files SQLite keeps beside the database. The
// DROP runs from "postgres" because a database cannot be dropped over a connection to itself;
// FORCE ends sessions still attached.
void Stop(Server& s) {
  s.raw.reset();
  s.proc->Stop(SIGTERM);
  if (!s.file.empty()) std::filesystem::remove_all(std::filesystem::path(s.file).parent_path());
  if (s.pg()) RawPg(PgDsn("postgres")).Exec("DROP DATABASE IF EXISTS " + s.db + " WITH (FORCE)", {});
}

// Seed values depend on the index alone, so Alerts can name held indicators without querying for
// them.
std::string SeedDomain(int i) { return "seed-" + std::to_string(i) + ".example"; }
std::string SeedHash(int i) {
  // 64 hex digits, the length of a SHA-256, plus the terminator; 255 becomes 62 zeros followed by
  // "ff".
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

// Seed rows [from, to) of `kind` ("indicator" alternates domains and hashes,
// "detection" rule nodes), in transactions of 500-row INSERTs.
void Seed(Server& s, const std::string& kind, int from, int to) {
  // A full chunk binds 500 * 13 = 6,500 parameters, which stays below PostgreSQL's limit of 65,535
  // per statement. Raising the chunk size or the column count moves towards that limit.
  const int kChunk = 500;
  // One transaction takes 20 chunks, or 10,000 rows: seeding 10,000 to 100,000 makes 9
  // transactions of 20 INSERTs. Full chunks have identical SQL text and so reuse one prepared
  // statement.
  for (int start = from; start < to; start += 20 * kChunk) {
    s.raw->Exec("BEGIN", {});
    for (int c = start; c < std::min(to, start + 20 * kChunk); c += kChunk) {
      const int n = std::min(kChunk, to - c);
      std::string sql = "INSERT INTO graph_nodes (" + std::string(kNodeCols) + ") VALUES ";
      std::vector<std::string> args;
      const std::string now = s.raw->Now();
      for (int i = 0; i < n; ++i) {
        // The index within the whole seed, not the chunk. Its parity picks domain or hash, and
        // Alerts relies on the same rule.
        const int k = c + i;
        std::string type, props, label;
        if (kind == "detection") {
          type = "detection";
          label = "rule " + std::to_string(k);
          props = json{{"artifact_type", k % 2 ? "yara" : "sigma"},
                       {"content", "rule r" + std::to_string(k) + " { strings: $a = \"x\" condition: $a }"},
                       {"source", "bench"},
                       {"semantic_label", label},
                       {"matched_at", "2026-01-01T00:00:00Z"},
                       {"match_count", 0},
                       {"matches", "[]"}}
                      .dump();
        } else if (k % 2 == 0) {
          type = "nbi";
          props = json{{"value", SeedDomain(k)}, {"indicator_type", "domain"}, {"source", "seed"}}.dump();
        } else {
          type = "hbi";
          props = json{{"value", SeedHash(k)}, {"hash_type", "sha256"}, {"source", "seed"}}.dump();
        }
        // Uses the size of args before this row's values are added: row 0 takes parameters 1 to
        // 13, row 1 takes 14 to 26.
        sql += (i ? ", (" : "(") + Params(s.pg(), static_cast<int>(args.size()) + 1, kNodeColCount) + ")";
        // Rules at white: the administrator's clearance.
        args.insert(args.end(), {Uuid::New().String(), now, now, kind == "detection" ? "white" : "green", s.raw->False(), type, props, "unknown",
                                 s.raw->False(), "manual", s.tenant, label, s.user});
      }
      s.raw->Exec(sql, args);
    }
    s.raw->Exec("COMMIT", {});
  }
  // Refreshes the planner's statistics, which would otherwise still describe the table as it was
  // before the bulk load.
  if (s.pg()) s.raw->Exec("ANALYZE graph_nodes", {});
}

// A request body with the number of indicators the import must report as created; ImportRate
// checks the reply against it.
struct Alert {
  json body;
  int new_values = 0;
};

// Alert i of a run: three values the tenant holds (below `held`) and two new
// to it (unique to the run and the alert).
std::vector<Alert> Alerts(const std::string& run, int held) {
  std::vector<Alert> out;
  for (int i = 0; i < kAlerts; ++i) {
    json matches = json::array();
    for (int j = 0; j < kHeld; ++j) {
      // Spreads the look-ups over the whole seed. With held = 10,000, alert 1 and j = 1 give 7919
      // + 104729 = 112648, so index 2648, an even one and thus a domain. The three indices of an
      // alert differ for both seed sizes, so it names three distinct held values.
      const int k = static_cast<int>((static_cast<int64_t>(i) * 7919 + j * 104729) % held);
      if (k % 2 == 0) {
        matches.push_back({{"type", "nbi"}, {"indicator_type", "domain"}, {"value", SeedDomain(k)}});
      } else {
        matches.push_back({{"type", "hbi"}, {"hash_type", "sha256"}, {"value", SeedHash(k)}});
      }
    }
    for (int j = 0; j < kNew; ++j) {
      matches.push_back({{"type", "nbi"}, {"indicator_type", "domain"},
                         {"value", run + "-" + std::to_string(i) + "-" + std::to_string(j) + ".example"}});
    }
    out.push_back({json{{"rule_name", "bench " + std::to_string(i)},
                        {"engine", "sigma"},
                        {"content", "title: bench"},
                        {"source_system", "bench"},
                        {"matches", matches}},
                   kNew});
  }
  return out;
}

// Rows per second of the import route: the detection nodes, the indicators
// it made and the edges it wrote.
double ImportRate(Server& s, const std::vector<Alert>& alerts) {
  int64_t rows = 0;
  const auto t0 = Clock::now();
  for (const Alert& a : alerts) {
    probe::Reply r = probe::Fetch(s.port, "POST", "/api/v1/detection/import/", s.h, a.body.dump(), std::chrono::seconds(60));
    if (r.status != 201) throw std::runtime_error("import: " + std::to_string(r.status) + " " + r.body);
    json j = json::parse(r.body);
    // A rate counts only if the route did the expected work, so three matched and two created
    // nodes are required for each alert. An alert with five edges then counts 1 + 2 + 5 = 8 rows,
    // as in RawRate.
    if (j["matched_nodes"] != kHeld || j["created_nodes"] != a.new_values) throw std::runtime_error("import: " + r.body);
    rows += 1 + j["created_nodes"].get<int64_t>() + j["edges_created"].get<int64_t>();
  }
  return static_cast<double>(rows) / Seconds(Clock::now() - t0);
}

// The same rows inserted raw: per alert the detection node, the new
// indicators and an edge to each of the five indicators.
double RawRate(Server& s, const std::vector<Alert>& alerts) {
  const std::string node_sql = "INSERT INTO graph_nodes (" + std::string(kNodeCols) + ") VALUES (" +
                               Params(s.pg(), 1, kNodeColCount) + ")";
  const std::string edge_sql = "INSERT INTO graph_edges (" + std::string(kEdgeCols) + ") VALUES (" +
                               Params(s.pg(), 1, kEdgeColCount) + ")";
  // The held indicators the edges point at: any node of the tenant will do.
  const auto held = s.raw->Query("SELECT id FROM graph_nodes WHERE type_name = 'nbi' LIMIT 3", {});
  int64_t rows = 0;
  const auto t0 = Clock::now();
  // No BEGIN surrounds the loop, so each INSERT commits on its own.
  for (const Alert& a : alerts) {
    const std::string now = s.raw->Now(), det = Uuid::New().String();
    json props{{"artifact_type", "sigma"}, {"content", "title: bench"}, {"source", "bench"},
               {"semantic_label", a.body["rule_name"]}, {"matched_at", Time::Now().UTC().RFC3339()},
               {"match_count", 5}, {"matches", a.body["matches"].dump()}};
    s.raw->Exec(node_sql, {det, now, now, "green", s.raw->False(), "detection", props.dump(), "unknown", s.raw->False(),
                           "manual", s.tenant, a.body["rule_name"], s.user});
    ++rows;
    std::vector<std::string> ends;
    for (const auto& h : held) ends.push_back(h[0]);
    for (int j = 0; j < a.new_values; ++j) {
      // Alerts puts the held matches first, so the new ones sit at indices 3 and 4.
      const auto& m = a.body["matches"][kHeld + j];
      const std::string id = Uuid::New().String();
      json p{{"value", m["value"]}, {"source", "detection-import"}, {"indicator_type", "domain"}};
      s.raw->Exec(node_sql, {id, now, now, "green", s.raw->False(), "nbi", p.dump(), "unknown", s.raw->False(),
                             "manual", s.tenant, "", s.user});
      ends.push_back(id);
      ++rows;
    }
    // Edges come last because they refer to the detection and indicator rows inserted above.
    for (const std::string& to : ends) {
      s.raw->Exec(edge_sql, {Uuid::New().String(), now, now, "white", s.raw->False(), "detects", "unknown",
                             s.raw->False(), s.tenant, det, to});
      ++rows;
    }
  }
  return static_cast<double>(rows) / Seconds(Clock::now() - t0);
}

// The rule feed by hand: the route's query, decoded, filtered and answered
// in the same form. Its number of rules.
size_t HandFeed(Server& s) {
  const std::string sql =
      "SELECT id, created_at, updated_at, tlp, semantic_label, properties FROM graph_nodes WHERE graph_node_org = " +
      std::string(s.pg() ? "$1" : "?1") + " AND type_name = 'detection' AND draft = " + s.raw->False() +
      " AND tlp IN ('white') ORDER BY created_at DESC";
  auto rows = s.raw->Query(sql, {s.tenant});
  json rules = json::array();
  // Rewrites the database's own time text as RFC 3339 in whole seconds, going through the Unix
  // time; text that does not parse is passed on unchanged.
  auto second = [&](const std::string& t) {
    auto parsed = Time::ParseFlexible(t);
    return parsed.ok() ? Time::FromUnix(parsed->Unix()).UTC().RFC3339() : t;
  };
  for (const auto& r : rows) {
    // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
    // object, so the row is skipped. Rows without non-empty string content are skipped as well,
    // and neither kind counts.
    json p = json::parse(r[5], nullptr, false);
    if (!p.is_object()) continue;
    auto c = p.find("content");
    if (c == p.end() || !c->is_string() || c->get_ref<const std::string&>().empty()) continue;
    auto e = p.find("artifact_type");
    rules.push_back({{"id", r[0]},
                     {"name", r[4]},
                     {"engine", e != p.end() && e->is_string() ? e->get<std::string>() : ""},
                     {"content", *c},
                     {"tlp", r[3]},
                     {"created_at", second(r[1])},
                     {"updated_at", second(r[2])}});
  }
  // Taken before the array is moved into the answer.
  const size_t n = rules.size();
  const std::string answer = json{{"rules", std::move(rules)}, {"count", n}}.dump();
  // Reading the answer keeps the serialisation part of the measured work.
  return answer.empty() ? 0 : n;
}

template <class F>
double Median(int runs, F&& f) {
  // Needs at least one run. With 7 runs the result is t[3], the fourth fastest; an even count
  // would give the upper of the two middle values.
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(Seconds(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void RunOn(const std::string& backend, const std::string& only) {
  Server s = Start(backend);
  if (only != "rules") {
    // The steps build on each other: the second seed adds 90,000 rows to the first 10,000, and the
    // raw run comes last, against the same large table as the second import.
    Seed(s, "indicator", 0, 10000);
    const double at10k = ImportRate(s, Alerts("a", 10000));
    Seed(s, "indicator", 10000, 100000);
    const double at100k = ImportRate(s, Alerts("b", 100000));
    const double raw = RawRate(s, Alerts("c", 100000));
    std::printf("import (%s, 2,000 alerts of 5 matches): %.0f rows/s at 10,000 indicators, %.0f rows/s at 100,000; "
                "raw SQL %.0f rows/s; route / raw %.0f %% (goal 25 %%); 10,000 / 100,000 %.2fx (goal <= 1.3x)\n",
                backend.c_str(), at10k, at100k, raw, 100 * at100k / raw, at10k / at100k);
  }
  if (only != "import") {
    Seed(s, "detection", 0, kRules);
    // The hand-written count is the reference: the route must return as many rules before either
    // side is timed, so both do comparable work.
    const size_t want = HandFeed(s);
    probe::Reply first = probe::Fetch(s.port, "GET", "/api/v1/detection/rules/", s.h, "", std::chrono::seconds(120));
    if (first.status != 200 || json::parse(first.body)["count"] != want) {
      throw std::runtime_error("rules: " + std::to_string(first.status) + " " + first.body.substr(0, 200));
    }
    const int kRuns = 7;
    const double route = Median(kRuns, [&] {
      probe::Reply r = probe::Fetch(s.port, "GET", "/api/v1/detection/rules/", s.h, "", std::chrono::seconds(120));
      if (r.status != 200) throw std::runtime_error("rules: " + r.body.substr(0, 200));
    });
    const double hand = Median(kRuns, [&] { (void)HandFeed(s); });
    // The goal is stated as a rate, so the times are divided the other way round: 500 ms for the
    // route and 250 ms by hand give 50 %.
    std::printf("rule feed (%s, %zu rules): route %.0f ms, by hand %.0f ms; route / hand %.0f %% (goal 40 %%)\n",
                backend.c_str(), want, route * 1000, hand * 1000, 100 * hand / route);
  }
  Stop(s);
}

}  // namespace
}  // namespace nq::detection

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";  // "import" or "rules": one half alone
  // Text other than the two names runs both databases; to choose a database but keep both halves,
  // pass an empty first argument.
  const std::string backend = argc > 2 ? argv[2] : "";  // "sqlite" or "postgres": one database alone
  try {
    if (backend != "postgres") nq::detection::RunOn("sqlite", only);
    // Without NQ_TEST_PG_PORT the PostgreSQL run is skipped silently, even when it was asked for
    // by name.
    if (backend != "sqlite" && std::getenv("NQ_TEST_PG_PORT")) nq::detection::RunOn("postgres", only);
  } catch (const std::exception& e) {
    // An exception from either run ends the program, so a failure on SQLite means PostgreSQL is
    // not tried.
    std::fprintf(stderr, "detections_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
