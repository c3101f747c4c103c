// The publication snapshot of an insight whose query returns 10,000 nodes:
// built and hashed through the service (query, snapshot records, canonical
// bytes, SHA-256), beside the same rows read by one hand-written statement
// over sqlite3 on the same database file (WAL, as served) and the same
// canonical bytes hashed with OpenSSL's SHA-256; and the content hash alone
// (canonical writer and SHA-256) over that payload, in bytes per second, to
// set beside `openssl speed -evp sha256` at 16 KiB blocks. The query alone
// shows what of the snapshot's time the data layer's read takes.
#include "core/federation.h"
#include "data/client.h"
#include "data/migrate/migrate.h"
#include "data/gen/graph_node.h"
#include "data/gen/insight.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"
#include "insight/attribution.h"
#include "insight/publish.h"
#include "insight/publishing_client.h"
#include "nqql/exec.h"
#include "nqql/parse.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nq {
namespace {

// Has to stay a multiple of 500, the batch size of the seeding: 10000 / 500 = 20 full batches, and
// a remainder would not be inserted.
constexpr int kNodes = 10000;

// Hands out the value or throws with the name of the step, so seeding stops at the first failure.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void Must(Error e, const char* what) {
  if (e) throw std::runtime_error(std::string(what) + ": " + e.Message());
}

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

struct Fixture {
  std::filesystem::path dir;
  data::Client db;
  Uuid tenant, insight;
  sqlite3* raw = nullptr;
  sqlite3_stmt* rows = nullptr;
  std::unique_ptr<sharedinsightsvc::ClientInForce> client;
  std::unique_ptr<attribution::Key> key;
  std::string canonical;  // the snapshot's hashed bytes, for the hand-written side
  // The order matters: sqlite3_close refuses while a statement is still open, and the directory
  // goes last, after both connections to the file are closed. The null checks cover a fixture
  // whose seeding stopped half-way.
  ~Fixture() {
    if (rows) sqlite3_finalize(rows);
    if (raw) sqlite3_close(raw);
    (void)db.Close();
    // The error_code form keeps remove_all from throwing out of the destructor on a file system
    // error.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Dereferences client and key, so it may be called only after Seeded has set both.
  sharedinsight::Deps Deps() const { return {db, federation::NoLedger(), *client, *key}; }
};

Fixture& Seeded() {
  // Kept for the whole run and destroyed at normal exit, which is when the directory is removed.
  static std::unique_ptr<Fixture> made;
  if (made) return *made;
  made = std::make_unique<Fixture>();
  Fixture& x = *made;
  // The process id keeps two runs at the same time out of each other's files.
  x.dir = std::filesystem::temp_directory_path() / ("nq-snapshot-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(x.dir);
  const std::string path = (x.dir / "bench.db").string();
  x.db = Must(data::Client::Open("sqlite3", path), "open");
  Must(x.db.Schema().Create(Ctx()), "migrate");
  x.tenant = Must(x.db.Tenant().Create().SetName("Acme").SetSlug("acme").Save(Ctx()), "tenant")->ID;
  const Uuid author = Must(x.db.User().Create().SetEmail("a@acme.example").SetUsername("ana").SetFirstName("A")
                               .SetLastName("B").SetPassword("x").SetEnabled(true).SetSessionExpire(Time::Now())
                               .SetTenantID(x.tenant).Save(Ctx()),
                           "user")->ID;
  {
    auto tx = Must(x.db.BeginTx(Ctx()), "tx");
    data::Client c = tx->GetClient();
    std::vector<data::CreateBuilder<data::GraphNode>> batch;
    for (int i = 0; i < kNodes; ++i) {
      // Spreads i over the last three octets, so each node has its own address: i = 9999 gives
      // 10.0.39.15.
      const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                             std::to_string(i % 256);
      batch.push_back(c.GraphNode().Create().SetTypeName("nbi").SetTLP("white").SetOrgID(x.tenant).SetProperties(
          nlohmann::json{{"value", ip}, {"indicator_type", "ip"}, {"confidence", i % 100}, {"tags", {"seen", "c2"}}}));
      if (batch.size() == 500) {
        Must(c.GraphNode().CreateBulk(std::move(batch)).Exec(Ctx()), "nodes");
        batch.clear();
      }
    }
    Must(tx->Commit(), "commit nodes");
  }
  x.insight = Must(x.db.Insight().Create().SetTitle("Ten thousand").SetReport("r").SetQuery("nbi").SetTLP("white")
                       .SetTenantID(x.tenant).SetCreatorID(author).Save(Ctx()),
                   "insight")->ID;
  x.client = std::make_unique<sharedinsightsvc::ClientInForce>("https://pub.example");
  x.key = std::make_unique<attribution::Key>(attribution::Key::Random{});

  auto snap = Must(sharedinsight::Build(Ctx(), x.Deps(), "ferv", x.insight, x.tenant), "build");
  // The timings are given per kNodes items, so a snapshot with another node count would make them
  // wrong; this is checked once, before any loop runs.
  if (snap.payload.nodes.size() != kNodes) throw std::runtime_error("the query does not return every node");
  sharedinsightsvc::PublishRequest hashed = snap.payload;
  // The hash cannot cover itself, so its field is emptied before the payload is written out as the
  // bytes to hash.
  hashed.content_hash.clear();
  x.canonical = sharedinsightsvc::WriteJSON(hashed);

  // Without SQLITE_OPEN_CREATE a wrong path fails here instead of giving a new, empty database.
  if (sqlite3_open_v2(path.c_str(), &x.raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("sqlite3_open");
  }
  const char* q =
      "SELECT id, type_name, tlp, properties FROM graph_nodes WHERE graph_node_org = ?1 AND type_name = 'nbi' AND "
      "archived = 0 AND draft = 0 AND tlp IN ('white') ORDER BY id";
  if (sqlite3_prepare_v2(x.raw, q, -1, &x.rows, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(x.raw));
  return x;
}

void BM_SnapshotService(benchmark::State& state) {
  Fixture& f = Seeded();
  for (auto _ : state) {
    auto s = Must(sharedinsight::Build(Ctx(), f.Deps(), "ferv", f.insight, f.tenant), "build");
    benchmark::DoNotOptimize(s.content_hash);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_SnapshotByHand(benchmark::State& state) {
  Fixture& f = Seeded();
  // Declared outside the loop because SQLITE_STATIC makes SQLite keep the pointer without copying;
  // the bytes must last as long as the statement is stepped.
  const std::string tenant = f.tenant.String();
  for (auto _ : state) {
    // A statement that has been stepped must be reset before it can be bound again.
    sqlite3_reset(f.rows);
    sqlite3_bind_text(f.rows, 1, tenant.data(), static_cast<int>(tenant.size()), SQLITE_STATIC);
    std::vector<std::string> got;
    got.reserve(kNodes * 4);
    while (sqlite3_step(f.rows) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(f.rows, c));
        // The text is fetched first and its length in bytes after it, the order SQLite advises. A
        // NULL column gives a null pointer and length 0, which becomes an empty string.
        got.emplace_back(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(f.rows, c)));
      }
    }
    // 10,000 rows of 4 columns make 40,000 fields. The test also catches a read that broke off,
    // since the loop above ends on anything but a row.
    if (got.size() != kNodes * 4) throw std::runtime_error("rows");
    unsigned char md[SHA256_DIGEST_LENGTH];
    // Hashes the bytes prepared in Seeded, so writing the JSON is not part of this side's time.
    SHA256(reinterpret_cast<const unsigned char*>(f.canonical.data()), f.canonical.size(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

// The query alone, as the snapshot runs it: what the data layer's reading of
// 10,000 nodes costs before any snapshot work.
void BM_SnapshotQueryOnly(benchmark::State& state) {
  Fixture& f = Seeded();
  nqql::Caller caller;
  caller.tenant = f.tenant;
  caller.clearance = "white";
  for (auto _ : state) {
    // Parsing stays inside the loop, so the measured time includes it.
    auto doc = Must(nqql::Parse("nbi"), "parse");
    auto g = Must(nqql::ExecuteWithParams(Ctx(), f.db, doc, caller, nqql::Params()), "query");
    benchmark::DoNotOptimize(g.Nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_ContentHash(benchmark::State& state) {
  Fixture& f = Seeded();
  // Built once before the loop, which then times only the hashing.
  auto snap = Must(sharedinsight::Build(Ctx(), f.Deps(), "ferv", f.insight, f.tenant), "build");
  for (auto _ : state) benchmark::DoNotOptimize(sharedinsight::HashPayload(snap.payload));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.canonical.size()));
  state.counters["payload_bytes"] = static_cast<double>(f.canonical.size());
}

BENCHMARK(BM_SnapshotService)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotByHand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotQueryOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentHash)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nq

BENCHMARK_MAIN();
