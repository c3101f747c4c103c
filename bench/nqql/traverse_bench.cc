// Traversal through the query executor (`Execute` of a query text) beside the
// same walk as hand-written recursive SQL, on SQLite and PostgreSQL, over one
// generated graph: NQ_BENCH_NODES nodes (100,000) and NQ_BENCH_EDGES random
// edges (1,000,000) of one tenant, drawn from a fixed seed.
//
// Cases: `from X depth 2`, `from X depth 3` and `path from A to B` for pairs
// four edges apart; and `X >> >> >>` (hop3), a chain of three outgoing steps,
// which has no hand-written SQL beside it (the executor walking in SQL, the
// index and igraph only). Each repetition walks once from every seed (pair) of a
// fixed list, so both sides see the same work. Before measuring, every case is run once
// on both sides and their answers (node and edge counts) must agree.
//
// NQ_BENCH_GRAPH_DIR (default /tmp/nq-nqql-graph) keeps the SQLite file and
// the edge list and cases for the in-memory side (igraph_bench.py); the
// PostgreSQL side loads the graph into NQ_TEST_PG_DSN unless it holds it.
// NQ_BENCH_VERIFY_ONLY=1 stops after the first pass (its times are printed).
//
// NQ_BENCH_WRITE_MS (when above 0) adds the expansions timed while a second
// thread writes a node and an edge to it through the data layer every that
// many milliseconds, with and without the index (".../nqql-writer",
// ".../index-writer"), and counts per walk how many read the index ("hits")
// or walked in SQL ("fallbacks") and how many rows were written ("writes").
// The rows written are deleted afterwards, and the index made current again,
// before the next benchmark.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "data/client.h"
#include "data/gen/all.h"
#include "data/intercept.h"
#include "data/migrate/migrate.h"
#include "graph/adjacency.h"
#include "graph/read_generation.h"
#include "nqql/exec.h"
#include "nqql/parse.h"
#include "traverse_raw.h"

namespace nq::bench {
namespace {

template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r.ok()) Die(what + ": " + r.error().Message());
  return std::move(*r);
}
void Must(const Error& e, const std::string& what) {
  if (e) Die(what + ": " + e.Message());
}

size_t EnvSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

const char* kNodeTypes[] = {"hbi", "nbi", "domain"};
const char* kEdgeTypes[] = {"related_to", "resolves_to", "communicates_with"};

struct Graph {
  Uuid tenant;
  std::vector<Uuid> ids;
  std::vector<uint32_t> from, to;
  std::vector<uint8_t> type;
  // Undirected adjacency (CSR) for choosing the path cases.
  std::vector<uint32_t> adj_start, adj;
};

Uuid DrawUuid(std::mt19937_64& rng) {
  std::array<uint8_t, 16> b{};
  for (int half = 0; half < 2; ++half) {
    uint64_t v = rng();
    for (int i = 0; i < 8; ++i) b[half * 8 + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

Graph Generate(size_t nodes, size_t edges) {
  std::mt19937_64 rng(20261218);
  Graph g;
  g.tenant = DrawUuid(rng);
  for (size_t i = 0; i < nodes; ++i) g.ids.push_back(DrawUuid(rng));
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(nodes - 1));
  while (g.from.size() < edges) {
    uint32_t a = pick(rng), b = pick(rng);
    if (a == b) continue;
    g.from.push_back(a);
    g.to.push_back(b);
    g.type.push_back(static_cast<uint8_t>(rng() % 3));
  }
  std::vector<uint32_t> deg(nodes + 1, 0);
  for (size_t i = 0; i < edges; ++i) ++deg[g.from[i]], ++deg[g.to[i]];
  g.adj_start.assign(nodes + 1, 0);
  for (size_t i = 0; i < nodes; ++i) g.adj_start[i + 1] = g.adj_start[i] + deg[i];
  g.adj.resize(2 * edges);
  std::vector<uint32_t> fill(g.adj_start.begin(), g.adj_start.end() - 1);
  for (size_t i = 0; i < edges; ++i) g.adj[fill[g.from[i]]++] = g.to[i], g.adj[fill[g.to[i]]++] = g.from[i];
  return g;
}

// Distances from `src` up to `limit` levels (-1: not reached).
std::vector<int> Levels(const Graph& g, uint32_t src, int limit) {
  std::vector<int> level(g.ids.size(), -1);
  std::vector<uint32_t> frontier{src};
  level[src] = 0;
  for (int d = 1; d <= limit && !frontier.empty(); ++d) {
    std::vector<uint32_t> next;
    for (uint32_t u : frontier) {
      for (uint32_t k = g.adj_start[u]; k < g.adj_start[u + 1]; ++k) {
        if (level[g.adj[k]] < 0) level[g.adj[k]] = d, next.push_back(g.adj[k]);
      }
    }
    frontier = std::move(next);
  }
  return level;
}

// Seeds and pairs per case; each repetition walks from every one once.
constexpr size_t kCases = 6;

struct Cases {
  std::vector<uint32_t> seeds;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // four edges apart
};

// Seeds at random; path pairs four edges apart whose search visits fewer
// nodes than the executor's visit limit before the last level.
Cases MakeCases(const Graph& g) {
  std::mt19937_64 rng(7);
  Cases c;
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(g.ids.size() - 1));
  for (size_t i = 0; i < kCases; ++i) c.seeds.push_back(pick(rng));
  while (c.pairs.size() < kCases) {
    const uint32_t src = pick(rng);
    auto level = Levels(g, src, 4);
    size_t ball3 = 0;
    std::vector<uint32_t> at4;
    for (uint32_t v = 0; v < level.size(); ++v) {
      if (level[v] >= 0 && level[v] <= 3) ++ball3;
      if (level[v] == 4) at4.push_back(v);
    }
    if (ball3 >= 10000 || at4.empty()) continue;
    c.pairs.emplace_back(src, at4[rng() % at4.size()]);
  }
  return c;
}

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

// Writes the graph through the data layer, 1,000 rows a statement.
void Load(const data::Client& db, const Graph& g) {
  Must(db.Tenant().Create().SetID(g.tenant).SetName("bench").Save(Ctx()), "tenant");
  auto tx = Must(db.BeginTx(Ctx()), "begin");
  const size_t chunk = 1000;
  auto nodes = tx->GraphNode();
  for (size_t start = 0; start < g.ids.size(); start += chunk) {
    std::vector<data::GraphNodeCreate> rows;
    for (size_t i = start; i < std::min(g.ids.size(), start + chunk); ++i) {
      auto b = nodes.Create();
      b.SetID(g.ids[i]).SetTypeName(kNodeTypes[i % 3]).SetTLP("white").SetOrgID(g.tenant)
          .SetProperties({{"value", "n" + std::to_string(i)}});
      rows.push_back(std::move(b));
    }
    Must(nodes.CreateBulk(std::move(rows)).Save(Ctx()), "nodes");
  }
  auto edges = tx->GraphEdge();
  for (size_t start = 0; start < g.from.size(); start += chunk) {
    std::vector<data::GraphEdgeCreate> rows;
    for (size_t i = start; i < std::min(g.from.size(), start + chunk); ++i) {
      auto b = edges.Create();
      b.SetTypeName(kEdgeTypes[g.type[i]]).SetTLP("white").SetOrgID(g.tenant).SetFromNodeID(g.ids[g.from[i]])
          .SetToNodeID(g.ids[g.to[i]]).SetProperties({{"weight", static_cast<int>(i % 10)}});
      rows.push_back(std::move(b));
    }
    Must(edges.CreateBulk(std::move(rows)).Save(Ctx()), "edges");
  }
  Must(tx->Commit(), "commit");
}

// Opens (and on first use fills) the database; answers the data client.
data::Client OpenGraph(const std::string& driver, const std::string& dsn, const Graph& g,
                       const std::function<void(const std::string&)>& exec) {
  auto db = Must(data::Client::Open(driver, dsn), "open " + driver);
  // With the graph's counters, whose generation the adjacency index follows.
  Must(db.Schema().Create(Ctx(), graph::MigrationOptions()), "migrate " + driver);
  auto have = Must(db.GraphEdge().Query().Count(Ctx()), "count edges");
  if (static_cast<size_t>(have) != g.from.size()) {
    if (have != 0) Die(driver + " holds another graph; remove it first");
    std::fprintf(stderr, "loading %zu nodes and %zu edges into %s ...\n", g.ids.size(), g.from.size(),
                 driver.c_str());
    Load(db, g);
    exec("ANALYZE");
    if (driver == "sqlite3") exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  data::intercept::HideDrafts(db);  // as serve installs it
  return db;
}

void SqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) {
    Die("sqlite: " + sql + ": " + sqlite3_errmsg(db));
  }
  sqlite3_close(db);
}

void PostgresExec(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die("postgres: " + sql + ": " + PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
}

// The in-memory side reads these: one "i j" line per edge (a file per size
// of graph, which cases.txt names); the cases.
void WriteForIgraph(const std::filesystem::path& dir, const Graph& g, const Cases& c) {
  const std::string edges = "edges-" + std::to_string(g.ids.size()) + "-" + std::to_string(g.from.size()) + ".txt";
  if (!std::filesystem::exists(dir / edges)) {
    std::ofstream out(dir / (edges + ".tmp"));
    out << g.ids.size() << "\n";
    for (size_t i = 0; i < g.from.size(); ++i) out << g.from[i] << ' ' << g.to[i] << '\n';
    out.close();
    std::filesystem::rename(dir / (edges + ".tmp"), dir / edges);
  }
  std::ofstream out(dir / "cases.txt");
  out << "edges " << edges << '\n';
  for (uint32_t s : c.seeds) out << "seed " << s << '\n';
  for (auto [a, b] : c.pairs) out << "pair " << a << ' ' << b << '\n';
}

struct Backend {
  std::string name;
  data::Client db;
  std::unique_ptr<RawGraph> raw;
  std::unique_ptr<graph::AnswerTags> tags = std::make_unique<graph::AnswerTags>("bench");
  std::unique_ptr<graph::AdjacencyIndex> index = std::make_unique<graph::AdjacencyIndex>(size_t{4} << 30, *tags);
  // Per case, the node and edge ids of each walk's answer (for the raw fetch).
  std::map<std::string, std::vector<std::pair<std::vector<Uuid>, std::vector<Uuid>>>> answers;
};

std::vector<Backend>& Backends() {
  static std::vector<Backend> b;
  return b;
}

Graph& TheGraph() {
  static Graph g;
  return g;
}
Cases& TheCases() {
  static Cases c;
  return c;
}

std::string Node(uint32_t i) {
  return std::string(kNodeTypes[i % 3]) + ".id = \"" + TheGraph().ids[i].String() + "\"";
}

// The query text of case `kind` for its i-th seed or pair.
std::string Query(const std::string& kind, size_t i) {
  const auto& c = TheCases();
  if (kind == "path") {
    auto [a, b] = c.pairs[i % c.pairs.size()];
    return "path from " + Node(a) + " to " + Node(b);
  }
  if (kind == "hop3") return Node(c.seeds[i % c.seeds.size()]) + " >> >> >>";
  return "from " + Node(c.seeds[i % c.seeds.size()]) + " depth " + (kind == "expand2" ? "2" : "3");
}

// With `index`, the walks read the tenant's adjacency index where they may.
nqql::Subgraph Answer(const data::Client& db, const std::string& text, graph::AdjacencyIndex* index = nullptr) {
  auto doc = Must(nqql::Parse(text), "parse");
  nqql::Caller caller{TheGraph().tenant, Uuid(), "white", false};
  caller.adjacency = index;
  // The walks are compared with the raw SQL's whole answers: no cap cuts them.
  caller.from_node_cap = SIZE_MAX;
  caller.bounds.max_visited = caller.bounds.max_bytes = caller.bounds.max_rows = SIZE_MAX;
  return Must(nqql::Execute(Ctx(), db, doc, caller), text);
}

RawAnswer RunExecutor(const data::Client& db, const std::string& text, graph::AdjacencyIndex* index = nullptr) {
  auto g = Answer(db, text, index);
  return RawAnswer{g.Nodes.size(), g.Edges.size()};
}

RawAnswer RunRaw(RawGraph& raw, const std::string& kind, size_t i) {
  const auto& c = TheCases();
  const auto& ids = TheGraph().ids;
  if (kind == "path") {
    auto [a, b] = c.pairs[i % c.pairs.size()];
    return raw.Path(ids[a], ids[b]);
  }
  return raw.Expand(ids[c.seeds[i % c.seeds.size()]], kind == "expand2" ? 2 : 3);
}

const char* kKinds[] = {"expand2", "expand3", "path", "hop3"};
// The hop chain has no hand-written SQL beside it: only the executor's own
// SQL walk, the index and igraph.
bool HasRaw(const std::string& kind) { return kind != "hop3"; }

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Runs every case once on both sides: their answers must agree. Prints the
// mean time per walk of this first (cold) pass.
void Verify(Backend& b) {
  for (const std::string kind : kKinds) {
    const size_t n = kind == "path" ? TheCases().pairs.size() : TheCases().seeds.size();
    double exec_ms = 0, sql_ms = 0, nodes = 0, edges = 0;
    for (size_t i = 0; i < n; ++i) {
      auto start = std::chrono::steady_clock::now();
      const RawAnswer x = RunExecutor(b.db, Query(kind, i));
      exec_ms += Ms(start);
      start = std::chrono::steady_clock::now();
      const RawAnswer y = HasRaw(kind) ? RunRaw(*b.raw, kind, i) : x;
      sql_ms += Ms(start);
      nodes += static_cast<double>(x.nodes);
      edges += static_cast<double>(x.edges);
      if (x.nodes != y.nodes || x.edges != y.edges || (kind == "path" && x.edges != 4)) {
        Die(b.name + " " + Query(kind, i) + ": executor " + std::to_string(x.nodes) + "/" +
            std::to_string(x.edges) + ", sql " + std::to_string(y.nodes) + "/" + std::to_string(y.edges));
      }
    }
    const double count = static_cast<double>(n);
    std::fprintf(stderr, "%s %s: %.1f nodes, %.1f edges a walk; first pass: executor %.1f ms, sql %.1f ms a walk\n",
                 b.name.c_str(), kind.c_str(), nodes / count, edges / count, exec_ms / count, sql_ms / count);
  }
  // The same walks through the index, which the first of them builds.
  for (const std::string kind : kKinds) {
    const size_t n = kind == "path" ? TheCases().pairs.size() : TheCases().seeds.size();
    for (size_t i = 0; i < n; ++i) {
      const auto x = Answer(b.db, Query(kind, i), b.index.get());
      const auto y = Answer(b.db, Query(kind, i));
      std::vector<Uuid> nodes, edges, sql_nodes, sql_edges;
      for (const auto& node : x.Nodes) nodes.push_back(node->ID);
      for (const auto& edge : x.Edges) edges.push_back(edge->ID);
      for (const auto& node : y.Nodes) sql_nodes.push_back(node->ID);
      for (const auto& edge : y.Edges) sql_edges.push_back(edge->ID);
      // The same rows (their order is held by the tests), and for the path
      // as many: of several shortest chains the database's order chooses.
      auto sorted = [](std::vector<Uuid> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      const bool same = kind == "path" ? nodes.size() == sql_nodes.size() && edges.size() == sql_edges.size()
                                       : sorted(nodes) == sorted(sql_nodes) && sorted(edges) == sorted(sql_edges);
      if (!same) Die(b.name + " " + Query(kind, i) + ": index and SQL walks differ");
      const RawAnswer fetched = b.raw->Fetch(nodes, edges);
      if (fetched.nodes != nodes.size() || fetched.edges != edges.size()) Die(b.name + ": raw fetch by id differs");
      b.answers[kind].emplace_back(std::move(nodes), std::move(edges));
    }
  }
  const graph::AdjacencyStats st = b.index->Stats();
  std::fprintf(stderr, "%s index: %zu bytes (%.1f MiB per million edges), built %llu time(s) in %.2f s\n",
               b.name.c_str(), st.bytes,
               static_cast<double>(st.bytes) / 1048576.0 / (static_cast<double>(TheGraph().from.size()) / 1e6),
               static_cast<unsigned long long>(st.builds), static_cast<double>(st.build_micros) / 1e6);
}

void BenchExecutor(benchmark::State& st, Backend* b, std::string kind) {
  size_t i = 0, nodes = 0;
  std::vector<std::string> texts;
  for (size_t k = 0; k < kCases; ++k) texts.push_back(Query(kind, k));
  for (auto _ : st) nodes += RunExecutor(b->db, texts[i++ % texts.size()]).nodes;
  st.counters["nodes"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kAvgIterations);
}

void BenchIndex(benchmark::State& st, Backend* b, std::string kind) {
  size_t i = 0, nodes = 0;
  std::vector<std::string> texts;
  for (size_t k = 0; k < kCases; ++k) texts.push_back(Query(kind, k));
  for (auto _ : st) nodes += RunExecutor(b->db, texts[i++ % texts.size()], b->index.get()).nodes;
  st.counters["nodes"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kAvgIterations);
}

// The raw fetch by id of each walk's answer rows: with igraph's walk, the
// limit of an answer that carries its rows.
void BenchFetch(benchmark::State& st, Backend* b, std::string kind) {
  size_t i = 0, nodes = 0;
  const auto& answers = b->answers.at(kind);
  for (auto _ : st) {
    const auto& [n, e] = answers[i++ % answers.size()];
    nodes += b->raw->Fetch(n, e).nodes;
  }
  st.counters["nodes"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kAvgIterations);
}

// `count` of the expansion, through the index.
void BenchCount(benchmark::State& st, Backend* b, std::string kind) {
  size_t i = 0;
  std::vector<std::string> texts;
  for (size_t k = 0; k < kCases; ++k) texts.push_back("count " + Query(kind, k));
  for (auto _ : st) (void)Answer(b->db, texts[i++ % texts.size()], b->index.get());
}

// A second client of the tenant: a node and an edge from a random node of
// the graph to it, committed every `every`, until stopped; then its rows are
// deleted again, so the graph stays the one generated.
class Writer {
 public:
  Writer(const data::Client& db, std::chrono::milliseconds every) : db_(db), thread_([this, every] { Run(every); }) {}
  ~Writer() { Stop(); }
  // Stops writing; the number of nodes and edges written.
  size_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return nodes_.size() + edges_.size();
  }
  void Remove() {
    if (!edges_.empty()) {
      Must(db_.GraphEdge().Delete().Where(data::graphedge::ID.In(edges_)).Exec(Ctx()), "delete edges");
    }
    if (!nodes_.empty()) {
      Must(db_.GraphNode().Delete().Where(data::graphnode::ID.In(nodes_)).Exec(Ctx()), "delete nodes");
    }
    nodes_.clear();
    edges_.clear();
  }

 private:
  void Run(std::chrono::milliseconds every) {
    std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const Graph& g = TheGraph();
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      next += every;
      std::this_thread::sleep_until(next);
      const Uuid node = DrawUuid(rng), edge = DrawUuid(rng);
      Must(db_.GraphNode().Create().SetID(node).SetTypeName("hbi").SetTLP("white").SetOrgID(g.tenant)
               .SetProperties({{"value", "w" + node.String()}}).Save(Ctx()),
           "writer node");
      nodes_.push_back(node);
      Must(db_.GraphEdge().Create().SetID(edge).SetTypeName("related_to").SetTLP("white").SetOrgID(g.tenant)
               .SetFromNodeID(g.ids[rng() % g.ids.size()]).SetToNodeID(node).SetProperties({{"weight", 1}})
               .Save(Ctx()),
           "writer edge");
      edges_.push_back(edge);
    }
  }
  const data::Client& db_;
  std::atomic<bool> stop_{false};
  std::vector<Uuid> nodes_, edges_;
  std::thread thread_;
};

std::chrono::milliseconds WriteEvery() {
  return std::chrono::milliseconds(EnvSize("NQ_BENCH_WRITE_MS", 0));
}

// The walks of `kind` while the writer writes, through the index or not.
void BenchUnderWriter(benchmark::State& st, Backend* b, std::string kind, bool with_index) {
  size_t i = 0, nodes = 0;
  std::vector<std::string> texts;
  for (size_t k = 0; k < kCases; ++k) texts.push_back(Query(kind, k));
  const graph::AdjacencyStats before = b->index->Stats();
  Writer writer(b->db, WriteEvery());
  for (auto _ : st) nodes += RunExecutor(b->db, texts[i++ % texts.size()], with_index ? b->index.get() : nullptr).nodes;
  const size_t writes = writer.Stop();
  const graph::AdjacencyStats after = b->index->Stats();
  writer.Remove();
  // The next benchmark finds the index current, as it would without this one.
  (void)b->index->Current(Ctx(), b->db, TheGraph().tenant);
  (void)b->index->Current(Ctx(), b->db, TheGraph().tenant);
  st.counters["nodes"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kAvgIterations);
  st.counters["hits"] =
      benchmark::Counter(static_cast<double>(after.hits - before.hits), benchmark::Counter::kAvgIterations);
  st.counters["fallbacks"] =
      benchmark::Counter(static_cast<double>(after.fallbacks - before.fallbacks), benchmark::Counter::kAvgIterations);
  st.counters["builds"] = static_cast<double>(after.builds - before.builds);
  st.counters["writes"] = static_cast<double>(writes);
}

void BenchRaw(benchmark::State& st, Backend* b, std::string kind) {
  size_t i = 0, nodes = 0;
  for (auto _ : st) nodes += RunRaw(*b->raw, kind, i++).nodes;
  st.counters["nodes"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kAvgIterations);
}

}  // namespace
}  // namespace nq::bench

int main(int argc, char** argv) {
  using namespace nq::bench;
  namespace fs = std::filesystem;
  benchmark::Initialize(&argc, argv);
  const fs::path dir = std::getenv("NQ_BENCH_GRAPH_DIR") ? std::getenv("NQ_BENCH_GRAPH_DIR") : "/tmp/nq-nqql-graph";
  fs::create_directories(dir);
  const size_t nodes = EnvSize("NQ_BENCH_NODES", 100000), edges = EnvSize("NQ_BENCH_EDGES", 1000000);
  TheGraph() = Generate(nodes, edges);
  TheCases() = MakeCases(TheGraph());
  WriteForIgraph(dir, TheGraph(), TheCases());

  const std::string file =
      (dir / ("graph-" + std::to_string(nodes) + "-" + std::to_string(edges) + ".db")).string();
  // NQ_BENCH_ONLY=sqlite or =postgres runs one backend (for profiling).
  const std::string only = std::getenv("NQ_BENCH_ONLY") ? std::getenv("NQ_BENCH_ONLY") : "";
  Backends().reserve(2);
  if (only.empty() || only == "sqlite") {
    auto db = OpenGraph("sqlite3", file, TheGraph(), [&](const std::string& s) { SqliteExec(file, s); });
    Backends().push_back({"sqlite", std::move(db), OpenRawSqliteGraph(file, TheGraph().tenant)});
  }
  const char* dsn = std::getenv("NQ_TEST_PG_DSN");
  if (dsn && *dsn && (only.empty() || only == "postgres")) {
    auto db = OpenGraph("postgres", dsn, TheGraph(), [&](const std::string& s) { PostgresExec(dsn, s); });
    Backends().push_back({"postgres", std::move(db), OpenRawPostgresGraph(dsn, TheGraph().tenant)});
  }
  for (auto& b : Backends()) {
    Verify(b);
    if (std::getenv("NQ_BENCH_VERIFY_ONLY")) continue;
    for (const std::string kind : kKinds) {
      benchmark::RegisterBenchmark((b.name + "/" + kind + "/nqql").c_str(), BenchExecutor, &b, kind)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(kCases)
          ->UseRealTime();
      benchmark::RegisterBenchmark((b.name + "/" + kind + "/index").c_str(), BenchIndex, &b, kind)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(kCases)
          ->UseRealTime();
      if (HasRaw(kind)) {
        benchmark::RegisterBenchmark((b.name + "/" + kind + "/sql").c_str(), BenchRaw, &b, kind)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kCases)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark((b.name + "/" + kind + "/fetch").c_str(), BenchFetch, &b, kind)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(kCases)
          ->UseRealTime();
      if (kind != "path" && kind != "hop3") {
        benchmark::RegisterBenchmark((b.name + "/" + kind + "/count").c_str(), BenchCount, &b, kind)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kCases)
            ->UseRealTime();
      }
      if (WriteEvery().count() > 0 && kind != "path" && kind != "hop3") {
        for (const bool with_index : {false, true}) {
          benchmark::RegisterBenchmark((b.name + "/" + kind + (with_index ? "/index-writer" : "/nqql-writer")).c_str(),
                                       BenchUnderWriter, &b, kind, with_index)
              ->Unit(benchmark::kMillisecond)
              ->MinTime(2.0)  // some hundred writes, whatever the walks take
              ->UseRealTime();
        }
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& b : Backends()) {
    b.raw.reset();
    (void)b.db.Close();
  }
  return 0;
}
