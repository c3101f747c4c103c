// Appends and verified reads of the ledger beside raw SQLite inserts of the
// same key/value rows, with the same durability (WAL, synchronous=FULL): one
// transaction per row as the ledger commits, and 100 rows per transaction.
#include "ledger/client.h"
#include "ledger/embedded.h"
#include "ledger/store.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <random>
#include <string>

namespace {

using namespace nq;
using namespace nq::ledger;

const std::string kValue(256, 'v');  // about the size of a signed event's JSON

// The prefix is 43 characters and the number follows without padding, so Key(7) is 44 bytes and
// Key(10000) is 48. Key size therefore grows slightly as a run gets longer.
std::string Key(int64_t i) { return "share:0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9:" + std::to_string(i); }

std::string TempDir() {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not a
  // pointer to a literal. The return value points into this array, and the std::string copies it
  // before the array goes out of scope.
  char tmpl[] = "/tmp/nq-ledger-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Owns a fresh directory for one benchmark run. It is declared before the stores that live in it,
// so that it is destroyed after them and the files are deleted only once they are closed.
struct Scratch {
  Scratch() : dir(TempDir()) {}
  ~Scratch() {
    // The error_code overload reports a failed removal here instead of throwing, since an
    // exception leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// One iteration is one transaction of range(0) rows. The commit is inside the timed loop, so with
// Arg(1) each row pays for its own commit and with Arg(100) a hundred rows share one.
void BM_SqliteInsertPerTx(benchmark::State& state) {
  Scratch s;
  sqlite3* db = nullptr;
  sqlite3_open((s.dir + "/raw.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE kv(id INTEGER PRIMARY KEY, key BLOB NOT NULL, value BLOB NOT NULL)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO kv(key, value) VALUES(?1, ?2)", -1, &ins, nullptr);
  int64_t i = 0;
  const size_t batch = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Without an explicit transaction each insert would commit by itself, and the batch size would
    // make no difference. IMMEDIATE takes the write lock here and not at the first insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t j = 0; j < batch; ++j) {
      std::string k = Key(++i);
      // The binding outlives k, which dies at the end of this pass, so SQLite is told to take its
      // own copy. kValue lives as long as the program and is bound without one.
      sqlite3_bind_blob(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A stepped statement must be reset before it can be bound again for the next row.
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Counts rows, not transactions: 5 iterations of 100 rows are 500 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(ins);
  sqlite3_close(db);
}
// Wall-clock time is used because waiting for the disk does not show in the thread's CPU time.
BENCHMARK(BM_SqliteInsertPerTx)->Arg(1)->Arg(100)->UseRealTime();

void BM_SqliteSelectById(benchmark::State& state) {
  Scratch s;
  sqlite3* db = nullptr;
  sqlite3_open((s.dir + "/raw.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE kv(id INTEGER PRIMARY KEY, key BLOB, value BLOB)", nullptr,
               nullptr, nullptr);
  // One transaction around the whole fill spares the untimed setup 10,000 separate commits. The
  // table is new and id is left out of the insert, so SQLite numbers the rows 1 to 10000.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO kv(key, value) VALUES(?1, ?2)", -1, &ins, nullptr);
  for (int64_t i = 1; i <= 10000; ++i) {
    std::string k = Key(i);
    sqlite3_bind_blob(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT key, value FROM kv WHERE id = ?1", -1, &sel, nullptr);
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    // Remainders 0 to 9999 become ids 1 to 10000, so each lookup hits an existing row. The fixed
    // seed repeats the same sequence of ids in each run.
    sqlite3_bind_int64(sel, 1, static_cast<sqlite3_int64>(rng() % 10000 + 1));
    if (sqlite3_step(sel) != SQLITE_ROW) state.SkipWithError("select failed");
    // The blob pointer is valid only until the statement is stepped or reset, so it is used before
    // the reset below.
    benchmark::DoNotOptimize(sqlite3_column_blob(sel, 1));
    sqlite3_reset(sel);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(sel);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteSelectById)->UseRealTime();

void BM_StoreAppend(benchmark::State& state) {
  Scratch s;
  auto db = Database::Open(s.dir + "/bench.ledger", "bench");
  if (!db.ok()) return state.SkipWithError(db.error().Message().c_str());
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    // The last argument is the number of Set calls made before this one: 0 for the first, 2 for
    // the third.
    auto p = (*db)->Set(Key(i), kValue, static_cast<uint64_t>(i - 1));
    if (!p.ok()) state.SkipWithError(p.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAppend)->UseRealTime();

void BM_StoreProvenRead(benchmark::State& state) {
  Scratch s;
  auto db = Database::Open(s.dir + "/bench.ledger", "bench");
  if (!db.ok()) return state.SkipWithError(db.error().Message().c_str());
  const int64_t n = state.range(0);
  for (int64_t i = 1; i <= n; ++i) (void)(*db)->Set(Key(i), kValue, 0);
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    // The first argument is drawn from 1 to n, the range of the keys written above; the second
    // stays at n for each read.
    auto p = (*db)->Get(rng() % static_cast<uint64_t>(n) + 1, static_cast<uint64_t>(n));
    if (!p.ok()) state.SkipWithError(p.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreProvenRead)->Arg(10000)->UseRealTime();

// Runs a server in a scratch directory for one benchmark. Member order matters: scratch exists
// before the constructor body starts the server in it, and is destroyed after the server. A failed
// start leaves server null.
struct Served {
  Served() {
    auto s = StartEmbedded(scratch.dir + "/server", "bench", "bench-password");
    if (s.ok()) server = std::move(*s);
  }
  // Dereferences server, so callers check it first. Returns null when the client can't be opened,
  // which lets them handle both failures with one test.
  std::unique_ptr<Client> Connect() {
    ClientOptions o;
    o.address = server->GRPCHost;
    o.port = server->GRPCPort;
    // Keeping the client's state in the scratch directory means that no state carries over from
    // one run to the next.
    o.state_dir = scratch.dir;
    auto c = Client::Open(Context::Background(), o, "bench", "bench-password", "defaultdb");
    return c.ok() ? std::move(*c) : nullptr;
  }
  Scratch scratch;
  std::unique_ptr<EmbeddedServer> server;
};

void BM_ClientVerifiedSet(benchmark::State& state) {
  Served s;
  auto c = s.server ? s.Connect() : nullptr;
  if (!c) return state.SkipWithError("no server");
  int64_t i = 0;
  for (auto _ : state) {
    auto h = c->VerifiedSet(Context::Background(), Key(++i), kValue);
    if (!h.ok()) state.SkipWithError(h.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientVerifiedSet)->UseRealTime();

void BM_ClientVerifiedRead(benchmark::State& state) {
  Served s;
  auto c = s.server ? s.Connect() : nullptr;
  if (!c) return state.SkipWithError("no server");
  const int64_t n = state.range(0);
  {
    // Filled through the store's own connection would bypass the trusted
    // state; through the client it is one verified set each.
    for (int64_t i = 1; i <= n; ++i) (void)c->VerifiedSet(Context::Background(), Key(i), kValue);
  }
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto e = c->VerifiedGet(Context::Background(), static_cast<int64_t>(rng() % static_cast<uint64_t>(n)) + 1);
    if (!e.ok()) state.SkipWithError(e.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientVerifiedRead)->Arg(2000)->UseRealTime();

// The floor of one call: a round trip that reads only the tree's root.
void BM_ClientCurrentState(benchmark::State& state) {
  Served s;
  auto c = s.server ? s.Connect() : nullptr;
  if (!c) return state.SkipWithError("no server");
  for (auto _ : state) {
    // Nothing is written beforehand, so these calls meet a ledger as it stands after startup.
    auto st = c->CurrentState(Context::Background());
    if (!st.ok()) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientCurrentState)->UseRealTime();

// The rates above come from separate stretches of time, in which the disk's
// flush latency may differ. Here each iteration does one of each, so the rates
// are compared under the same conditions: a raw insert in its own
// transaction, a store append, a verified set and a verified read through the
// client (counters: operations per second of each).
void BM_SideBySide(benchmark::State& state) {
  Served s;
  auto c = s.server ? s.Connect() : nullptr;
  if (!c) return state.SkipWithError("no server");
  sqlite3* db = nullptr;
  // The raw database and the separate store below sit in the same scratch directory as the
  // server's data, so all of them share one filesystem.
  sqlite3_open((s.scratch.dir + "/raw.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE kv(id INTEGER PRIMARY KEY, key BLOB NOT NULL, value BLOB NOT NULL)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO kv(key, value) VALUES(?1, ?2)", -1, &ins, nullptr);
  auto store = Database::Open(s.scratch.dir + "/side.ledger", "side");
  if (!store.ok()) return state.SkipWithError(store.error().Message().c_str());
  using Clock = std::chrono::steady_clock;
  // The braces matter: a duration without an initializer would hold an indeterminate value, and
  // these are summed into.
  Clock::duration raw{}, appended{}, set{}, read{};
  // Advanced once per iteration, before the four operations. The client has by then written Key(0)
  // and i - 1 further keys, so a read drawn from 1 to i finds its entry even when it runs before
  // this iteration's set.
  int64_t i = 0;
  std::mt19937_64 rng(7);
  // Captured by reference and assigned before the operations run, so the three writes of an
  // iteration use the same key.
  std::string k;
  // The order turns each iteration, so that no operation always pays for the
  // journal commit that the one before it left behind.
  const std::function<void()> ops[4] = {
      [&] {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(ins, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_reset(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      },
      [&] {
        if (!(*store)->Set(k, kValue, static_cast<uint64_t>(i - 1)).ok()) state.SkipWithError("store append failed");
      },
      [&] {
        if (!c->VerifiedSet(Context::Background(), k, kValue).ok()) state.SkipWithError("verified set failed");
      },
      [&] {
        // A transaction that exists: the first is written before any read.
        if (!c->VerifiedGet(Context::Background(), static_cast<int64_t>(rng() % static_cast<uint64_t>(i)) + 1).ok()) {
          state.SkipWithError("verified read failed");
        }
      },
  };
  // Must stay in the order of ops, since one index selects both the operation and its total.
  Clock::duration* spent[4] = {&raw, &appended, &set, &read};
  (void)c->VerifiedSet(Context::Background(), Key(0), kValue);
  for (auto _ : state) {
    k = Key(++i);
    for (int j = 0; j < 4; ++j) {
      // For i = 1 the order is 1, 2, 3, 0 and for i = 4 it is 0, 1, 2, 3. Each operation still
      // runs exactly once per iteration.
      const int op = static_cast<int>((i + j) % 4);
      auto t0 = Clock::now();
      ops[op]();
      *spent[op] += Clock::now() - t0;
    }
  }
  // Divides by the time spent in one operation alone, not by the benchmark's total: 500 iterations
  // with 2 s in an operation give 250 per second.
  auto rate = [&](Clock::duration d) {
    return static_cast<double>(state.iterations()) / std::chrono::duration<double>(d).count();
  };
  state.counters["raw_insert_per_s"] = rate(raw);
  state.counters["store_append_per_s"] = rate(appended);
  state.counters["verified_set_per_s"] = rate(set);
  state.counters["verified_read_per_s"] = rate(read);
  sqlite3_finalize(ins);
  sqlite3_close(db);
}
BENCHMARK(BM_SideBySide)->UseRealTime();

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
