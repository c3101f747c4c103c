// Feed ingestion into a tenant holding 100,000 nbi nodes, on SQLite (a WAL
// file) and on PostgreSQL (a schema of its own, when NQ_TEST_PG_DSN names a
// server). Three ways with the same 1,000 rows, half of whose values the
// tenant already holds:
//   feeds   a URLhaus poll of 500 URLs and a ThreatFox poll of 500 domains
//           against the fake feeds: fetch, decode, validate, the exact
//           already-held test, CreateNodeRaw of the new ones (no families:
//           the clustering is not part of the comparison)
//   hand    the same rows by hand: a prepared look-up on the indexed value,
//           then a prepared INSERT of the new ones (sqlite3 / libpq)
//   raw     the 1,000 rows inserted raw, one prepared INSERT each, no look-up
// The seeded tables are analysed first on PostgreSQL (as autovacuum would).
// Each runs three times on the same database (what a run added is deleted
// between runs); the median is reported in rows per second.
#include "core/context.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/serve_options.h"
#include "core/services.h"
#include "data/client.h"
#include "data/driver/driver.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/migrate/migrate.h"
#include "data/raw_store.h"
#include "e2e/fake_feeds.h"
#include "feeds/poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace nq::feeds {
namespace {

constexpr int kSeed = 100000, kPerFeed = 500, kRuns = 3;

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}
void Must(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    std::exit(1);
  }
}

std::string Domain(int i) { return fmt::format("host-{:06d}.example", i); }
std::string URL(int i) { return fmt::format("http://host-{:06d}.example/p", i); }
// Held values spread over the seed; new ones outside it.
int HeldIndex(int i) { return (i * 7919) % (kSeed / 2); }

struct Db {
  std::string name;
  data::Client data;
  std::unique_ptr<bench::RawStore> raw;
  Uuid tenant;
  std::function<void()> cleanup;
};

void Seed(Db& db) {
  const Context ctx = Context::Background();
  db.tenant = Must(db.data.Tenant().Create().SetName("bench").Save(ctx), "tenant")->ID;
  auto tx = Must(db.data.BeginTx(ctx), "begin");
  for (int start = 0; start < kSeed; start += 1000) {
    std::vector<data::GraphNodeCreate> ns;
    for (int i = start; i < start + 1000; ++i) {
      const int k = i / 2;
      nlohmann::json props = i % 2 == 0 ? nlohmann::json{{"value", Domain(k)}, {"indicator_type", "domain"}, {"source", "seed"}}
                                        : nlohmann::json{{"value", URL(k)}, {"indicator_type", "url"}, {"source", "seed"}};
      auto b = tx->GraphNode().Create();
      b.SetTypeName("nbi").SetProperties(props).SetTLP("white").SetOrgID(db.tenant);
      ns.push_back(std::move(b));
    }
    Must(tx->GraphNode().CreateBulk(std::move(ns)).Save(ctx), "seed nodes");
  }
  Must(tx->Commit(), "commit");
  // The planner's statistics of a table in use (autovacuum would gather them
  // some time after the seed): both sides run with them.
  if (db.name == "postgres") Must(db.data.config().driver->Exec(Context::Background(), "ANALYZE", {}), "analyze");
}

// What a run added: every node that is not of the seed.
void Clear(Db& db) {
  const bool pg = db.name == "postgres";
  const std::string src = pg ? "(properties ->> 'source')" : "json_extract(properties, '$.source')";
  Must(db.data.config().driver->Exec(Context::Background(), "DELETE FROM graph_nodes WHERE " + src + " <> 'seed'", {}),
       "clear");
}

std::unique_ptr<Db> OpenSqlite(const std::filesystem::path& dir) {
  auto db = std::make_unique<Db>();
  db->name = "sqlite";
  const std::string path = (dir / "feeds.db").string();
  db->data = Must(data::Client::Open("sqlite3", path), "open sqlite");
  Must(db->data.Schema().Create(Context::Background()), "migrate sqlite");
  db->raw = bench::OpenRawSqlite(path, "");
  db->cleanup = [dir] { std::filesystem::remove_all(dir); };
  return db;
}

std::unique_ptr<Db> OpenPostgres() {
  const char* dsn = std::getenv("NQ_TEST_PG_DSN");
  if (!dsn || !*dsn) return nullptr;
  auto db = std::make_unique<Db>();
  db->name = "postgres";
  auto admin = Must(data::driver::Open("postgres", dsn), "open postgres");
  const std::string schema = "bench_feeds_" + std::to_string(::getpid());
  Must(admin->Exec(Context::Background(), "CREATE SCHEMA " + schema, {}), "create schema");
  const std::string conninfo = std::string(dsn) + " options='-c search_path=" + schema + "'";
  db->data = Must(data::Client::Open("postgres", conninfo), "open postgres");
  Must(db->data.Schema().Create(Context::Background()), "migrate postgres");
  db->raw = bench::OpenRawPostgres(conninfo);
  db->cleanup = [admin, schema] {
    (void)admin->Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE", {});
    (void)admin->Close();
  };
  return db;
}

// The rows of both answers as the pollers store them (without the times).
std::vector<bench::NodeInput> Rows(const Uuid& tenant) {
  std::vector<bench::NodeInput> out;
  for (int i = 0; i < kPerFeed; ++i) {
    const std::string url = i % 2 == 0 ? URL(HeldIndex(i)) : fmt::format("http://new-{:06d}.example/x", i);
    out.push_back({"nbi", {{"value", url}, {"indicator_type", "url"}, {"source", "urlhaus"}}, tenant});
  }
  for (int i = 0; i < kPerFeed; ++i) {
    const std::string d = i % 2 == 0 ? Domain(HeldIndex(i)) : fmt::format("new-{:06d}.example", i);
    out.push_back({"nbi", {{"value", d}, {"indicator_type", "domain"}, {"source", "threatfox"}}, tenant});
  }
  return out;
}

void ServeAnswers(const e2e::FakeFeeds& fake, const std::vector<bench::NodeInput>& rows) {
  nlohmann::json urls = nlohmann::json::array(), iocs = nlohmann::json::array();
  for (int i = 0; i < kPerFeed; ++i) urls.push_back({{"url", rows[i].properties["value"]}, {"threat", ""}, {"tags", nullptr}});
  for (int i = kPerFeed; i < 2 * kPerFeed; ++i) {
    iocs.push_back({{"ioc_type", "domain"}, {"ioc", rows[i].properties["value"]}, {"malware", ""},
                    {"malware_printable", ""}, {"tags", nullptr}, {"confidence_level", 50}});
  }
  fake.Set("urlhaus", 200, {{"urls", urls}});
  fake.Set("threatfox", 200, {{"query_status", "ok"}, {"data", iocs}});
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median rows per second of `run` over kRuns, each on a cleared database.
double RowsPerSecond(Db& db, size_t rows, const std::function<int64_t()>& run, int64_t want_new) {
  std::vector<double> rates;
  for (int r = 0; r < kRuns; ++r) {
    Clear(db);
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t made = run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (made != want_new) {
      std::fprintf(stderr, "%s: a run made %lld rows, not %lld\n", db.name.c_str(), static_cast<long long>(made),
                   static_cast<long long>(want_new));
      std::exit(1);
    }
    rates.push_back(static_cast<double>(rows) / s);
  }
  return Median(rates);
}

void RunOn(Db& db, const e2e::FakeFeeds& fake) {
  Seed(db);
  const auto rows = Rows(db.tenant);
  ServeAnswers(fake, rows);
  ServeOptions opts;
  opts.urlhaus_url = fake.URL() + "/urlhaus";
  opts.threatfox_url = fake.URL() + "/threatfox";
  net::HttpClient http;
  events::Hub hub;
  Services svc;
  svc.options = &opts;
  svc.db = &db.data;
  svc.http = &http;
  svc.hub = &hub;
  Poller poller(svc);
  const Context ctx = Context::Background();

  const double feeds = RowsPerSecond(db, rows.size(), [&] {
    return poller.PollURLhaus(ctx, "", db.tenant).ingested + poller.PollThreatFox(ctx, "", db.tenant).ingested;
  }, kPerFeed);
  const double hand = RowsPerSecond(db, rows.size(), [&] {
    int64_t made = 0;
    for (const auto& r : rows) {
      if (db.raw->HasValue(r.type_name, r.org, r.properties["value"].get<std::string>())) continue;
      db.raw->Create(r);
      ++made;
    }
    return made;
  }, kPerFeed);
  const double raw = RowsPerSecond(db, rows.size(), [&] {
    for (const auto& r : rows) db.raw->Create(r);
    return static_cast<int64_t>(rows.size());
  }, static_cast<int64_t>(rows.size()));
  std::printf("%-9s %14.0f %14.0f %14.0f %12.0f%% %10.0f%%\n", db.name.c_str(), feeds, hand, raw, 100 * feeds / hand,
              100 * feeds / raw);
  Clear(db);
}

}  // namespace
}  // namespace nq::feeds

int main() {
  using namespace nq::feeds;
  nq::e2e::FakeFeeds fake;
  if (!fake.ready()) {
    std::fprintf(stderr, "the fake feeds did not start\n");
    return 1;
  }
  std::printf("rows per second, 1,000 rows (half held) over 100,000 nodes, median of %d runs\n", kRuns);
  std::printf("%-9s %14s %14s %14s %13s %11s\n", "database", "feeds", "hand check", "raw insert", "feeds/hand", "feeds/raw");
  const auto dir = std::filesystem::temp_directory_path() / ("nq_feeds_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto open : {std::function<std::unique_ptr<Db>()>([&] { return OpenSqlite(dir); }),
                    std::function<std::unique_ptr<Db>()>(OpenPostgres)}) {
    auto db = open();
    if (!db) continue;
    RunOn(*db, fake);
    (void)db->data.Close();
    db->raw.reset();
    db->cleanup();
  }
  return 0;
}
