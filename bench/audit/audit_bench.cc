// Cluster updates per second on one database, three ways in one run:
//  - unaudited: a client without the audit hook;
//  - audited_request: the same updates through a client with the hook, timed
//    as the changing thread sees them (the trail is written behind it);
//  - audited_written: the same, timed until every audit row and ledger entry
//    of the batch is written (the writers' Stop drains the queue).
// Each iteration is a batch of kBatch updates, spread over kClusters rows.
// Backends: SQLite in a WAL file, and PostgreSQL when NQ_TEST_PG_DSN is set.
#include "audit/writer.h"
#include "core/services.h"
#include "data/gen/audit_log.h"
#include "data/gen/cluster.h"
#include "data/migrate/migrate.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nq::audit {
namespace {

constexpr int kBatch = 200;
constexpr int kClusters = 64;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "audit_bench: %s\n", what.c_str());
  std::exit(1);
}
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Fail(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

struct Db {
  std::string name;
  data::Client client;
  std::vector<Uuid> clusters;
  std::function<void()> cleanup;
};

Db Open(const std::string& name) {
  Db db;
  db.name = name;
  const Context ctx = Context::Background();
  if (name == "sqlite_wal") {
    auto dir = std::filesystem::temp_directory_path() / ("nq-audit-bench-" + Uuid::New().String());
    std::filesystem::create_directories(dir);
    db.client = Must(data::Client::Open("sqlite3", (dir / "audit.db").string()), "open sqlite");
    db.cleanup = [dir] { std::filesystem::remove_all(dir); };
  } else {
    const std::string schema = "audit_bench_" + std::to_string(::getpid());
    auto admin = Must(data::driver::Open("postgres", std::getenv("NQ_TEST_PG_DSN")), "open postgres");
    Must(admin->Exec(ctx, "CREATE SCHEMA " + schema, {}), "create schema");
    db.client = Must(data::Client::Open("postgres", std::string(std::getenv("NQ_TEST_PG_DSN")) +
                                                        " options='-c search_path=" + schema + "'"),
                     "open postgres");
    db.cleanup = [admin, schema] {
      (void)admin->Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE", {});
      (void)admin->Close();
    };
  }
  if (Error e = db.client.Schema().Create(ctx)) Fail("schema: " + e.Message());
  for (int i = 0; i < kClusters; ++i) {
    db.clusters.push_back(Must(db.client.Cluster().Create().SetRisk("high").SetName("c" + std::to_string(i))
                                   .SetResourceLevel("state").SetCategorization("apt").SetDestructive(false)
                                   .SetAliases(data::Json::array()).SetMotivations(data::Json::array())
                                   .SetDescription("d").Save(ctx),
                               "cluster")
                              ->ID);
  }
  return db;
}

void Updates(const data::Client& c, const Db& db, int64_t round) {
  const Context ctx = Context::Background();
  for (int i = 0; i < kBatch; ++i) {
    const Uuid& id = db.clusters[static_cast<size_t>(i) % db.clusters.size()];
    Must(c.Cluster().UpdateOneID(id).SetName("round " + std::to_string(round) + "/" + std::to_string(i)).Save(ctx),
         "update");
  }
}

enum class Mode { kUnaudited, kRequest, kWritten };

void BM_ClusterUpdates(benchmark::State& state, Db* db, Mode mode) {
  Services services;  // the no-op ledger; a logger that writes nowhere
  const logger::Logger quiet;
  services.log = &quiet;
  int64_t round = 0;
  const auto rows_before = Must(db->client.AuditLog().Query().Count(Context::Background()), "count");
  for (auto _ : state) {
    // A client of the same pool per batch, so each batch has writers of its own.
    data::Client c = data::Client::New({data::WithDriver(db->client.config().driver)});
    Writer writer(services);
    if (mode != Mode::kUnaudited) {
      Install(c, writer);
      writer.Start();
    }
    const auto start = std::chrono::steady_clock::now();
    Updates(c, *db, ++round);
    if (mode == Mode::kWritten) writer.Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    writer.Stop();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // 1 when every update left its audit row, 0 unaudited.
  const auto rows = Must(db->client.AuditLog().Query().Count(Context::Background()), "count") - rows_before;
  state.counters["rows_per_update"] = static_cast<double>(rows) / static_cast<double>(state.iterations() * kBatch);
}

}  // namespace
}  // namespace nq::audit

int main(int argc, char** argv) {
  using nq::audit::Mode;
  std::vector<std::string> names = {"sqlite_wal"};
  if (const char* dsn = std::getenv("NQ_TEST_PG_DSN"); dsn && *dsn) names.push_back("postgres");
  std::vector<std::unique_ptr<nq::audit::Db>> dbs;
  for (const auto& name : names) {
    dbs.push_back(std::make_unique<nq::audit::Db>(nq::audit::Open(name)));
    auto* db = dbs.back().get();
    const std::pair<const char*, Mode> modes[] = {
        {"unaudited", Mode::kUnaudited}, {"audited_request", Mode::kRequest}, {"audited_written", Mode::kWritten}};
    for (const auto& [label, mode] : modes) {
      benchmark::RegisterBenchmark(("cluster_update/" + name + "/" + label).c_str(), nq::audit::BM_ClusterUpdates, db,
                                   mode)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& db : dbs) {
    (void)db->client.Close();
    if (db->cleanup) db->cleanup();
  }
  return 0;
}
