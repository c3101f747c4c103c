// Two measurements in one run.
//
// 1. Compute: the sketch of a 10,000-node, 30,000-edge subgraph under one lens
//    (three Weisfeiler-Lehman iterations) beside networkx's
//    weisfeiler_lehman_graph_hash of the same graph (node label = the lens's
//    first label, edge attribute = the edge type, 3 iterations), timed inside
//    python3 without the load. Goal: at least 10 times networkx's rate.
// 2. Score: POST /signature/score/ on a running nqdb holding 1,000 stored
//    signatures of the tenant, beside a hand-written loop over the same
//    database that reads the same rows by raw SQL (sqlite3 / libpq), decodes
//    their bundles and scores them against the same computation (handed in
//    ready: the loop does not resolve the selection). Goal: the route at
//    least 30 % of the loop's rate, on SQLite and PostgreSQL (with
//    NQ_TEST_PG_DSN and NQ_TEST_PG_PORT).
#include "http_probe.h"
#include "nqdb_process.h"
#include "signature/sketch.h"
#include "support/listen_port.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace nq::signature {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times each call of f by itself and returns the middle of the sorted times, so a single slow run
// does not shift the result. The callers pass odd counts: 7 runs give index 3, with three times on
// either side. An even count would give the upper of the two middle times, and runs must be at
// least 1.
template <class F>
double Median(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(Seconds(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Goes through the shell, so cmd must already be quoted as the shell needs it. Standard output is
// what gets collected; standard error goes where this process's own goes. A non-zero exit status
// throws, with the collected output in the message.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error(cmd + " failed: " + out);
  return out;
}

void ComputeBeside() {
  // A fixed seed, with plain remainders instead of library distributions, gives the same graph on
  // each run, so results of two runs can be compared.
  std::mt19937 rng(42);
  const int kNodes = 10000, kEdges = 30000;
  const std::vector<std::string> urls{"url", "domain", "ip"}, hashes{"md5", "sha256"};
  const std::vector<std::string> edge_types{"forms", "resolves_to", "drops", "uses"};
  std::vector<Node> nodes;
  for (int i = 0; i < kNodes; ++i) {
    Node n{"n" + std::to_string(i), "", json::object()};
    // The remainder spreads the types evenly: 2,500 each of nbi, hbi and technique. The last
    // quarter is one cluster, n3, and 2,499 events.
    switch (i % 4) {
      case 0: n.TypeName = "nbi"; n.Properties["indicator_type"] = urls[rng() % urls.size()]; break;
      case 1: n.TypeName = "hbi"; n.Properties["hash_type"] = hashes[rng() % hashes.size()]; break;
      case 2: n.TypeName = "technique"; n.Properties["external_id"] = "T" + std::to_string(1000 + rng() % 100); break;
      default: n.TypeName = i == 3 ? "cluster" : "event"; break;
    }
    nodes.push_back(std::move(n));
  }
  std::vector<Edge> edges;
  while (edges.size() < static_cast<size_t>(kEdges)) {
    const int a = static_cast<int>(rng() % kNodes), b = static_cast<int>(rng() % kNodes);
    // A self-loop is drawn again without being counted, so the graph ends with exactly 30,000
    // edges. Repeated pairs are kept.
    if (a == b) continue;
    edges.push_back({nodes[a].ID, nodes[b].ID, edge_types[rng() % edge_types.size()]});
  }
  const Lens lens = BuiltinLens(kTradecraft);
  json file{{"nodes", json::array()}, {"edges", json::array()}};
  // The label is worked out here and written beside the id, so the Python side starts from the
  // same node labels without knowing the lens's rules.
  for (const auto& n : nodes) file["nodes"].push_back({n.ID, BaseLabel(lens, n.TypeName, n.Properties)});
  for (const auto& e : edges) file["edges"].push_back({e.FromID, e.ToID, e.TypeName});
  const std::string path = std::filesystem::temp_directory_path() / ("nq-sig-bench-" + std::to_string(getpid()) + ".json");
  std::ofstream(path) << file.dump();
  const double ours = Median(7, [&] { (void)Compute(nodes, edges, lens, ""); });
  // stod reads the seconds from the start of the script's output, so the script must print the
  // number first; it throws when no number stands there.
  const double theirs = std::stod(Run("/usr/bin/python3 " + std::string(NQ_NETWORKX_WL) + " " + path + " 3"));
  std::filesystem::remove(path);
  // Rates are the inverse of the times, so the ratio of rates is theirs / ours: 0.01 s against 0.5
  // s is 100 against 2 graphs/s, a ratio of 50x.
  std::printf("compute (10,000 nodes, 30,000 edges, one lens): %.1f graphs/s (%.1f ms); networkx WL hash: %.2f graphs/s "
              "(%.0f ms); ratio %.1fx (goal 10x)\n",
              1 / ours, ours * 1000, 1 / theirs, theirs * 1000, theirs / ours);
}

// ---- the score route ------------------------------------------------------

struct Server {
  // db is set for PostgreSQL and stays empty on SQLite; file is the other way round, and the
  // cleanup in ScoreBeside relies on that.
  std::string backend, db;
  uint16_t port = 0;
  std::unique_ptr<e2e::NqdbProcess> proc;
  std::string file;  // SQLite
  // Holds the session id from the login, which Post sends with each request.
  probe::Headers h;
};

// NQ_TEST_PG_PORT must be set, since a std::string cannot be built from a null pointer. main
// checks it before it starts the PostgreSQL half.
std::string PgDsn(const std::string& db) {
  return "host=127.0.0.1 port=" + std::string(std::getenv("NQ_TEST_PG_PORT")) + " user=nqtest dbname=" + db;
}

void Psql(const std::string& db, const std::string& sql) {
  PGconn* c = PQconnectdb(PgDsn(db).c_str());
  PGresult* r = PQexec(c, sql.c_str());
  PQclear(r);
  PQfinish(c);
}

// The order matters: the database or directory must exist before the process starts, and the login
// needs a server that is ready. The session it yields is stored in the result, so Post works as
// soon as this returns.
Server Start(const std::string& backend) {
  Server s;
  s.backend = backend;
  s.port = e2e::FreePort();
  std::vector<std::string> args{"serve", "--test", "--port", std::to_string(s.port), "--metrics-port", "0",
                                "--admin-email", "ops@example.com", "--admin-password", "Correct-Horse-9"};
  if (backend == "postgres") {
    s.db = "sig_bench_" + std::to_string(getpid());
    // Sent over the maintenance database, as the new one cannot be connected to yet. The process
    // id in the name keeps runs at the same time apart.
    Psql("postgres", "CREATE DATABASE " + s.db);
    args.insert(args.end(), {"--db-host", "127.0.0.1", "--db-port", std::getenv("NQ_TEST_PG_PORT"), "--db-username",
                             "nqtest", "--db-name", s.db, "--db-sslmode", "disable"});
  }
  std::string dir;
  if (backend == "sqlite") {
    dir = std::filesystem::temp_directory_path() / ("nq-sig-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    s.file = dir + "/nq.db";
    args.insert(args.end(), {"--sqlite-dsn", s.file});
  }
  s.proc = std::make_unique<e2e::NqdbProcess>(args, e2e::Env{}, dir);
  if (!s.proc->WaitReady(s.port, std::chrono::seconds(30))) throw std::runtime_error("nqdb did not start");
  probe::Reply in = probe::Fetch(s.port, "POST", "/api/v1/login/", {{"Content-Type", "application/json"}},
                                 json{{"email", "ops@example.com"}, {"password", "Correct-Horse-9"}}.dump());
  s.h = {{"sessionid", json::parse(in.body).value("sessionid", "")}, {"Content-Type", "application/json"}};
  return s;
}

// Throws unless the status is exactly the wanted one, so a failed request cannot pass as a fast
// one in the timings. The reply must be JSON even where the caller drops it.
json Post(const Server& s, const std::string& path, const json& body, int want) {
  probe::Reply r = probe::Fetch(s.port, "POST", "/api/v1" + path, s.h, body.dump(), std::chrono::seconds(60));
  if (r.status != want) throw std::runtime_error(path + ": " + std::to_string(r.status) + " " + r.body);
  return json::parse(r.body);
}

// The hand-written side: the tenant's live signatures read by raw SQL, every
// bundle decoded and scored against the computation, the best 20 kept.
size_t HandLoop(const Server& s, const std::string& tenant, const Bundle& live) {
  struct Row {
    std::string id, name, gsig, sketches;
  };
  std::vector<Row> rows;
  const char* sql = "SELECT id, name, gsig, sketches FROM graph_signatures WHERE graph_signature_tenant = $1 AND NOT archived";
  if (s.backend == "sqlite") {
    sqlite3* db = nullptr;
    // Each call opens and closes its own connection, so connecting and preparing are part of the
    // loop's measured time. Read-only is enough here, and the running server keeps the same file
    // open.
    sqlite3_open_v2(s.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name, gsig, sketches FROM graph_signatures WHERE graph_signature_tenant = ?1 AND NOT archived", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, tenant.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Copies the text at once, because SQLite's pointer is good only until the next step or
      // finalize.
      auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
      rows.push_back({col(0), col(1), col(2), col(3)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  } else {
    PGconn* c = PQconnectdb(PgDsn(s.db).c_str());
    const char* params[] = {tenant.c_str()};
    // With no parameter types given, the server infers the type of $1 from the column; the final 0
    // asks for text results, which the string copies below need.
    PGresult* r = PQexecParams(c, sql, 1, nullptr, params, nullptr, nullptr, 0);
    for (int i = 0; i < PQntuples(r); ++i) {
      rows.push_back({PQgetvalue(r, i, 0), PQgetvalue(r, i, 1), PQgetvalue(r, i, 2), PQgetvalue(r, i, 3)});
    }
    // The values belong to the result, so it is cleared only after the rows have been copied.
    PQclear(r);
    PQfinish(c);
  }
  std::vector<std::pair<double, std::string>> ranked;
  json out = json::array();
  for (const auto& row : rows) {
    auto b = BundleFromJson(json::parse(row.sketches));
    // A row whose bundle does not decode is left out of both the ranking and the answer.
    if (!b) continue;
    double best = 0;
    auto scores = ScoreBundles(live, *b);
    for (const auto& l : scores) best = std::max(best, l.score);
    // The score is negated so that an ascending sort puts the best first: 0.9 and 0.4 become -0.9
    // and -0.4. Equal scores fall back to the id, in ascending order.
    ranked.emplace_back(-best, row.id);
    out.push_back({{"signature_id", row.id}, {"name", row.name}, {"gsig", row.gsig}, {"best_score", best},
                   {"scores", ScoresJson(scores)}});
  }
  std::sort(ranked.begin(), ranked.end());
  if (ranked.size() > 20) ranked.resize(20);
  // Adding the parity of the text's length makes the result depend on the dump, so that work
  // cannot be dropped. With 20 ranked rows this gives 20 or 21; with none the text is "[]", of
  // length 2, and the result is 0, which the caller tests for.
  return ranked.size() + out.dump().size() % 2;  // the answer is built as the route builds it
}

// Fills a fresh server through its own API, checks both sides once untimed, then times them over
// the same stored rows and the same query.
void ScoreBeside(const std::string& backend) {
  Server s = Start(backend);
  std::mt19937 rng(7);
  // 40 nodes of mixed types in 5 clusters; each signature one random selection of 3 to 12.
  std::vector<std::string> ids, clusters;
  // The clusters come first because the edges below need their ids.
  for (int i = 0; i < 5; ++i) {
    clusters.push_back(Post(s, "/graph/nodes", {{"type_name", "cluster"}, {"properties", {{"name", "c" + std::to_string(i)}}}}, 201)["id"]);
  }
  for (int i = 0; i < 35; ++i) {
    // Odd i gives nbi and even i hbi, with a second remainder choosing the subtype: 3 is a url, 5
    // a domain, 4 a sha256 and 6 an md5.
    json body = i % 2 ? json{{"type_name", "nbi"}, {"properties", {{"value", "n" + std::to_string(i) + ".example"}, {"indicator_type", i % 3 ? "domain" : "url"}}}}
                      : json{{"type_name", "hbi"}, {"properties", {{"value", "h" + std::to_string(i)}, {"hash_type", i % 4 ? "md5" : "sha256"}}}};
    ids.push_back(Post(s, "/graph/nodes", body, 201)["id"]);
  }
  for (const std::string& id : ids) {
    Post(s, "/graph/edges", {{"type_name", "forms"}, {"from_node_id", id}, {"to_node_id", clusters[rng() % 5]}}, 201);
  }
  // The clusters join the pool only after the edges are made, so no edge starts at a cluster, yet
  // selections can draw from all 40 nodes.
  ids.insert(ids.end(), clusters.begin(), clusters.end());
  // Draws 3 to 12 different ids, trying again on a repeat. The loop ends because the pool of 40 is
  // larger than the largest selection.
  auto pick = [&] {
    std::vector<std::string> sel;
    const size_t n = 3 + rng() % 10;
    while (sel.size() < n) {
      const std::string& id = ids[rng() % ids.size()];
      if (std::find(sel.begin(), sel.end(), id) == sel.end()) sel.push_back(id);
    }
    return sel;
  };
  for (int i = 0; i < 1000; ++i) Post(s, "/signature/", {{"name", "sig " + std::to_string(i)}, {"node_ids", pick()}}, 201);
  const std::vector<std::string> query = pick();
  // Done once, outside the timing: the hand loop gets these sketches ready, while the score route
  // is given the node ids.
  const json comp = Post(s, "/signature/compute/", {{"node_ids", query}}, 200);
  const Bundle live = *BundleFromJson(comp["sketches"]);
  const json made = Post(s, "/signature/score/", {{"node_ids", query}}, 200);
  // 20 is also the number HandLoop keeps, so this confirms that the two sides return lists of
  // equal length before anything is timed.
  if (made["matches"].size() != 20) throw std::runtime_error("score answered " + made.dump().substr(0, 200));
  // The hand loop filters by tenant, so the id is read from the row of the account that made the
  // signatures.
  const std::string tenant = [&] {
    if (backend == "sqlite") {
      sqlite3* db = nullptr;
      sqlite3_open_v2(s.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT user_tenant FROM users WHERE email = 'ops@example.com'", -1, &st, nullptr);
      sqlite3_step(st);
      std::string t(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
      sqlite3_close(db);
      return t;
    }
    PGconn* c = PQconnectdb(PgDsn(s.db).c_str());
    PGresult* r = PQexec(c, "SELECT user_tenant FROM users WHERE email = 'ops@example.com'");
    std::string t = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
    return t;
  }();
  // An untimed pass first: a loop that read no rows would otherwise be timed as a very fast one.
  if (HandLoop(s, tenant, live) == 0) throw std::runtime_error("the hand loop found nothing");
  const int kRuns = 15;
  const double route = Median(kRuns, [&] { (void)Post(s, "/signature/score/", {{"node_ids", query}}, 200); });
  const double hand = Median(kRuns, [&] { (void)HandLoop(s, tenant, live); });
  // The share is route rate over loop rate, which equals hand / route in times: 30 ms by hand
  // against 60 ms for the route is 50 %.
  std::printf("score (%s, 1,000 stored signatures): route %.1f req/s (%.1f ms); hand loop %.1f/s (%.1f ms); route / loop "
              "%.0f %% (goal 30 %%)\n",
              backend.c_str(), 1 / route, route * 1000, 1 / hand, hand * 1000, 100 * hand / route);
  // The server is stopped before its directory or database is removed, so it is not still writing
  // there.
  s.proc->Stop(SIGTERM);
  if (!s.file.empty()) std::filesystem::remove_all(std::filesystem::path(s.file).parent_path());
  // FORCE ends sessions still connected, which would otherwise make the drop fail. It is sent from
  // another database because PostgreSQL cannot drop the one a session is connected to.
  if (backend == "postgres") Psql("postgres", "DROP DATABASE IF EXISTS " + s.db + " WITH (FORCE)");
}

}  // namespace
}  // namespace nq::signature

int main(int argc, char** argv) {
  // Any other word, or none, runs both halves.
  const std::string only = argc > 1 ? argv[1] : "";  // "compute" or "score": one half alone
  try {
    if (only != "score") nq::signature::ComputeBeside();
    if (only == "compute") return 0;
    nq::signature::ScoreBeside("sqlite");
    // Without the variable the PostgreSQL half is skipped and the run still succeeds.
    if (std::getenv("NQ_TEST_PG_PORT")) nq::signature::ScoreBeside("postgres");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signature_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
