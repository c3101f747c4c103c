// Messages per second from the outbox to a consumer's ack, beside raw inserts
// of the same messages into the topic's table, in one run:
//  - raw_insert: each message published alone into the bus database's topic
//    table (what the relay does per row), nothing else;
//  - outbox_to_ack: each message written as an outbox row in its own local
//    transaction while the bus's relay forwards them and a subscription of
//    the bus acks them, timed until every message of the batch is acked.
// The local database is SQLite in a WAL file or PostgreSQL; the bus database
// is a database of its own on the server of NQ_TEST_PG_DSN (required).
#include "bus/bus.h"
#include "data/gen/outbox.h"
#include "data/migrate/migrate.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace nq::bus {
namespace {

constexpr int kBatch = 500;
const std::string kPayload = R"({"submission_id":"0b7c3a52-7a8e-4d4f-9a39-2f7f1b3f1c11","engine":"yara","rule_text":"rule x { condition: true }"})";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "outbox_bench: %s\n", what.c_str());
  std::exit(1);
}
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Fail(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void Must(Error e, const char* what) {
  if (e) Fail(std::string(what) + ": " + e.Message());
}

std::string PgDsn() {
  const char* d = std::getenv("NQ_TEST_PG_DSN");
  if (!d || !*d) Fail("NQ_TEST_PG_DSN is not set (the bus database is a PostgreSQL database)");
  return d;
}

// The bus database of this run, dropped at exit.
struct BusDb {
  std::shared_ptr<BusDB> admin, db;
  std::string name;
  BusDb() {
    const std::string dsn = PgDsn();
    name = "outbox_bench_" + std::to_string(::getpid());
    admin = Must(data::driver::Open("postgres", dsn), "open admin");
    Must(admin->Exec(Context::Background(), "CREATE DATABASE " + name, {}), "create bus database");
    db = Must(data::driver::Open("postgres", dsn + " dbname=" + name), "open bus database");
  }
  ~BusDb() {
    (void)db->Close();
    db.reset();
    (void)admin->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", {});
  }
};

BusDb& Bus() {
  static BusDb b;
  return b;
}

struct Local {
  data::Client client;
  std::function<void()> cleanup;
};

Local OpenLocal(const std::string& backend) {
  Local l;
  const Context ctx = Context::Background();
  if (!data::seal::HasKey()) data::seal::SetKey(std::vector<uint8_t>(32, 7));
  if (backend == "sqlite_wal") {
    auto dir = std::filesystem::temp_directory_path() / ("nq-outbox-bench-" + Uuid::New().String());
    std::filesystem::create_directories(dir);
    l.client = Must(data::Client::Open("sqlite3", (dir / "local.db").string()), "open sqlite");
    l.cleanup = [dir] { std::filesystem::remove_all(dir); };
  } else {
    const std::string schema = "outbox_bench_" + std::to_string(::getpid());
    auto admin = Must(data::driver::Open("postgres", PgDsn()), "open postgres");
    Must(admin->Exec(ctx, "CREATE SCHEMA " + schema, {}), "create schema");
    l.client = Must(data::Client::Open("postgres", PgDsn() + " options='-c search_path=" + schema + "'"), "open");
    l.cleanup = [admin, schema] { (void)admin->Exec(Context::Background(), "DROP SCHEMA " + schema + " CASCADE", {}); };
  }
  Must(l.client.Schema().Create(ctx), "schema create");
  return l;
}

void RawInsert(benchmark::State& st) {
  Publisher pub(Bus().db, busLogAdapter(Logger()));
  const std::string topic = "raw_" + std::to_string(st.range(0));
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) {
      Must(pub.Publish(topic, {Message{Uuid::New().String(), {{"nq_outbox_id", Uuid::New().String()}}, kPayload}}),
           "publish");
    }
  }
  st.counters["messages_per_s"] = benchmark::Counter(double(st.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

void OutboxToAck(benchmark::State& st, const std::string& backend) {
  Local local = OpenLocal(backend);
  scheduler::Scheduler workers;
  auto b = Must(Bus::New(&local.client, Bus().db, workers), "bus");
  std::atomic<int64_t> acked{0};
  const std::string topic = "outbox_" + backend;
  const Context ctx = Context::Background();
  Must(b->Subscribe(ctx, topic, "bench", [&](const Context&, const Message&) {
    acked.fetch_add(1);
    return Error();
  }), "subscribe");
  // The bus's own relay, polling often enough that it runs beside the
  // publishers as it does under load (a full batch is followed at once).
  Must(b->Start(ctx, RelayConfig{std::chrono::milliseconds(5), 0, 0}), "start relay");
  int64_t want = 0;
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) Must(b->PublishViaOutbox(ctx, topic, kPayload), "publish via outbox");
    want += kBatch;
    while (acked.load() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  st.counters["messages_per_s"] = benchmark::Counter(double(st.iterations()) * kBatch, benchmark::Counter::kIsRate);
  (void)b->Close();
  workers.Stop();
  local.cleanup();
}

void Register() {
  benchmark::RegisterBenchmark("raw_insert", RawInsert)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
  for (const std::string backend : {"sqlite_wal", "postgres"}) {
    benchmark::RegisterBenchmark(("outbox_to_ack/" + backend).c_str(),
                                 [backend](benchmark::State& st) { OutboxToAck(st, backend); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace nq::bus

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nq::bus::Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
