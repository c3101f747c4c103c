// A TLP:WHITE pass of 500 indicators over a tenant with 100,000 nodes on one
// SQLite file, beside the same 500 value-match queries written by hand:
//   pass       RunOnce against the fake broker: the delta (500 signed
//              indicators, half of whose values the tenant holds), 500
//              signature checks, 500 value matches, 250 nodes and 250 edges,
//              the tenant update; the nodes of the previous pass are removed
//              and the cursor reset outside the timing
//   matches    the pass's 500 value matches alone, through the data layer
//   raw_match  the same 500 value matches as one prepared statement of sqlite3
// run.sh prints the three, the matches beside the hand-written ones, and the
// share of the pass that the matches take.
#include "../consortium/must.h"
#include "core/context.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/services.h"
#include "data/client.h"
#include "data/gen/graph_edge.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/migrate/migrate.h"
#include "support/fake_broker.h"
#include "tlpwhite/syncer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace nq::tlpwhite {
namespace {

constexpr int kNodes = 100000, kIndicators = 500;

using consortium::Must;
void Must(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
    std::exit(1);
  }
}

// The held values are spread over the table, so a match stops early or late.
std::string Held(int i) { return fmt::format("host-{:06d}.example", (i * 7919) % (kNodes / 2) * 2); }

struct Fixture {
  std::string path;
  data::Client db;
  sqlite3* raw = nullptr;
  testsupport::FakeBroker broker;
  net::HttpClient http;
  events::Hub hub;
  Services svc;
  std::unique_ptr<Syncer> syncer;
  Uuid tenant;
  std::vector<std::pair<std::string, std::string>> matches;  // (type, value) of each indicator
};

Fixture* fixture = nullptr;  // made by the first case, ended by main

Fixture& F() {
  if (!fixture) fixture = [] {
    auto* x = new Fixture;
    if (!x->broker.ready()) std::exit(1);
    x->path = (std::filesystem::temp_directory_path() / ("nq_tlpwhite_bench_" + std::to_string(::getpid()) + ".db")).string();
    const Context ctx = Context::Background();
    x->db = Must(data::Client::Open("sqlite3", x->path), "open");
    Must(x->db.Schema().Create(ctx), "migrate");
    x->tenant = Must(x->db.Tenant().Create().SetName("bench").Save(ctx), "tenant")->ID;
    auto tx = Must(x->db.BeginTx(ctx), "begin");
    for (int start = 0; start < kNodes; start += 1000) {
      std::vector<data::GraphNodeCreate> ns;
      for (int i = start; i < start + 1000; ++i) {
        auto b = tx->GraphNode().Create();
        if (i % 2 == 0) {
          b.SetTypeName("nbi").SetProperties(nlohmann::json{{"value", fmt::format("host-{:06d}.example", i)},
                                                            {"indicator_type", "domain"}, {"source", "seed"}});
        } else {
          b.SetTypeName("hbi").SetProperties(nlohmann::json{{"value", fmt::format("{:064x}", i)},
                                                            {"hash_type", "sha256"}, {"source", "seed"}});
        }
        b.SetTLP("white").SetOrgID(x->tenant);
        ns.push_back(std::move(b));
      }
      Must(tx->GraphNode().CreateBulk(std::move(ns)).Save(ctx), "nodes");
    }
    Must(tx->Commit(), "commit");

    nlohmann::json indicators = nlohmann::json::array();
    for (int i = 0; i < kIndicators; ++i) {
      const std::string value = i % 2 == 0 ? Held(i) : fmt::format("new-{:06d}.example", i);
      indicators.push_back({{"tx_id", i + 1}, {"id", "b-" + std::to_string(i)}, {"kind", "domain"},
                            {"value", value}, {"source", "bench"}});
      x->matches.emplace_back("nbi", value);
    }
    x->broker.Control("tlpwhite/indicators", nlohmann::json{{"indicators", indicators}});
    x->svc.db = &x->db;
    x->svc.http = &x->http;
    x->svc.hub = &x->hub;
    x->syncer = std::make_unique<Syncer>(x->svc, [](std::string_view) {});
    if (sqlite3_open_v2(x->path.c_str(), &x->raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
    return x;
  }();
  return *fixture;
}

// Back to the state before the first pass: no feed nodes, cursor 0.
void Reset(Fixture& x) {
  const Context ctx = Context::Background();
  namespace gn = data::graphnode;
  Must(x.db.GraphEdge().Delete().Where(data::graphedge::TypeName.EQ("forms")).Exec(ctx), "delete edges");
  Must(x.db.GraphNode()
           .Delete()
           .Where({gn::SourceSystemField.EQ(gn::SourceSystemTLPWhiteSyncer), gn::TypeName.EQ("nbi")})
           .Exec(ctx),
       "delete nodes");
  Must(x.db.Tenant().UpdateOneID(x.tenant).SetTLPWhiteLastSyncTx(0).Exec(ctx), "reset cursor");
}

void BM_Pass(benchmark::State& state) {
  Fixture& x = F();
  for (auto _ : state) {
    state.PauseTiming();
    Reset(x);
    state.ResumeTiming();
    auto r = Must(x.syncer->RunOnce(Context::Background(), x.broker.URL(), x.tenant), "pass");
    if (r.ingested != kIndicators / 2) {
      std::fprintf(stderr, "pass ingested %lld\n", static_cast<long long>(r.ingested));
      std::exit(1);
    }
  }
  state.SetItemsProcessed(state.iterations() * kIndicators);
}

// The pass's own value matches alone, through the data layer.
void BM_Matches(benchmark::State& state) {
  Fixture& x = F();
  Reset(x);
  int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& [type, value] : x.matches) {
      found += Must(NodeExistsForValue(Context::Background(), x.db, type, value, x.tenant), "match") ? 1 : 0;
    }
  }
  if (found != kIndicators / 2) {
    std::fprintf(stderr, "matches found %lld\n", static_cast<long long>(found));
    std::exit(1);
  }
  state.SetItemsProcessed(state.iterations() * kIndicators);
}

void BM_RawMatch(benchmark::State& state) {
  Fixture& x = F();
  Reset(x);
  sqlite3_stmt* s = nullptr;
  const char* sql =
      "SELECT count(*) FROM (SELECT 1 FROM graph_nodes WHERE type_name = ?1 AND graph_node_org = ?2 "
      "AND instr(properties, ?3) > 0 LIMIT 1)";
  if (sqlite3_prepare_v2(x.raw, sql, -1, &s, nullptr) != SQLITE_OK) std::exit(1);
  const std::string tenant = x.tenant.String();
  int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& [type, value] : x.matches) {
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, type.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, tenant.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, value.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) found += sqlite3_column_int64(s, 0);
    }
  }
  sqlite3_finalize(s);
  if (found != kIndicators / 2) {
    std::fprintf(stderr, "raw matches found %lld\n", static_cast<long long>(found));
    std::exit(1);
  }
  state.SetItemsProcessed(state.iterations() * kIndicators);
}

BENCHMARK(BM_Pass)->Name("pass")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Matches)->Name("matches")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawMatch)->Name("raw_match")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace nq::tlpwhite

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops the fake broker and removes the database file.
  if (auto* f = nq::tlpwhite::fixture) {
    sqlite3_close(f->raw);
    (void)f->db.Close();
    const std::string path = f->path;
    delete f;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
  return 0;
}
