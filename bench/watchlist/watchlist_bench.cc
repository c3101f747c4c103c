// The watch-list matcher against a hand-written loop on one SQLite file:
// 10,000 created nodes of one tenant, 50 active lists (=, CONTAINS and
// MATCHES) in the three consortia the tenant belongs to.
//   BM_Matcher    each node offered to the graph's follow-up queue as a
//                 creation does (in runs the queue can hold) and drained
//                 through the matcher: node read, memberships, lists,
//                 evaluation from the cache of compiled expressions, a row
//                 per hit; the queue's drops are reported
//   BM_HandLoop   the same nodes read by raw SQL, the same expressions
//                 evaluated directly (plain comparisons and substring search,
//                 RE2's set matcher for the patterns), the same rows
//                 inserted by raw SQL
// Both write the same number of rows (a counter of each); run.sh prints the
// ratio of their node rates, goal at least 0.5.
#include "../consortium/must.h"
#include "core/context.h"
#include "data/client.h"
#include "data/migrate/migrate.h"
#include "data/driver/time_text.h"
#include "data/gen/bolo.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "graph/followups.h"
#include "watchlist/matcher.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <re2/set.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace nq::watchlist {
namespace {

// The fixture inserts nodes in batches of 1,000, so kNodes must stay a multiple of that.
constexpr int kNodes = 10000, kLists = 50;

using consortium::Must;
// Passes a failure on to the Result overload, so both kinds of call fail in the same way; the int
// is never read.
void Must(Error e, const char* what) {
  if (e) Must(Result<int>(e), what);
}

// The same condition in parts, for the hand-written loop, while the matcher gets it as the text
// that TextOf builds. The id is known only once the list is saved.
struct List {
  Uuid id;
  std::string op, field, literal;  // field "value" or "tags"
};

// Two connections to one file: db is the data layer's, raw serves the hand-written loop and the
// counting and clearing of match rows in both benchmarks.
struct Fixture {
  std::string path;
  data::Client db;
  sqlite3* raw = nullptr;
  Uuid tenant;
  std::vector<Uuid> nodes;
  std::vector<List> lists;
};

// The expression of list k: 17 of each operator (16 patterns).
List ListOf(int k) {
  // The values run from v0 to v176 in steps of 11. All lie below the 200 values the nodes cycle
  // through, so each of these lists hits 10,000 / 200 = 50 nodes.
  if (k < 17) return {{}, "=", "value", "v" + std::to_string(k * 11)};
  // The comma ends the number, so "apt1," does not also hit apt10 to apt19. Each of these lists
  // hits 200 nodes.
  if (k < 34) return {{}, "CONTAINS", "tags", "apt" + std::to_string(k - 17) + ","};
  // The $ does the same at the end of the tags: fin1$ misses fin11. Each pattern hits 500 nodes,
  // so all the lists together give 17*50 + 17*200 + 16*500 = 12,250 rows.
  return {{}, "MATCHES", "tags", "fin" + std::to_string(k - 34) + "$"};
}
// Gives, for example, value = "v11" or tags MATCHES /fin1$/. Nothing is escaped, so a literal must
// hold no quote or slash.
std::string TextOf(const List& l) {
  return l.op == "MATCHES" ? l.field + " MATCHES /" + l.literal + "/" : l.field + " " + l.op + " \"" + l.literal + "\"";
}

// Built on the first call and shared by both benchmarks, which call it before their timed loops so
// that the set-up is not measured.
Fixture& F() {
  static Fixture* f = [] {
    auto* x = new Fixture;
    x->path = (std::filesystem::temp_directory_path() / ("nq_watchlist_bench_" + std::to_string(::getpid()) + ".db"))
                  .string();
    const Context ctx = Context::Background();
    x->db = Must(data::Client::Open("sqlite3", x->path), "open");
    Must(x->db.Schema().Create(ctx), "migrate");
    x->tenant = Must(x->db.Tenant().Create().SetName("watcher").Save(ctx), "tenant")->ID;
    // The lists are created by this second tenant, so the tenant that owns the nodes is tied to
    // them by its consortium memberships alone.
    const Uuid other = Must(x->db.Tenant().Create().SetName("poster").Save(ctx), "tenant")->ID;
    std::vector<Uuid> consortia;
    for (int c = 0; c < 3; ++c) {
      const std::string name = "c" + std::to_string(c);
      consortia.push_back(Must(x->db.Consortium().Create().SetName(name).SetSlug(name).SetDescription("").Save(ctx),
                               "consortium")->ID);
      Must(x->db.ConsortiumMembership().Create().SetRole("member").SetConsortiumID(consortia.back())
               .SetTenantID(x->tenant).SetJoinedAt(Time::Now()).SetRevokedAt(Time()).Exec(ctx),
           "membership");
    }
    for (int k = 0; k < kLists; ++k) {
      List l = ListOf(k);
      l.id = Must(x->db.Bolo().Create().SetTitle("list " + std::to_string(k)).SetQuery(TextOf(l)).SetTLP("green")
                      .SetStatus("active").SetConsortiumID(consortia[k % 3]).SetCreatorTenantID(other).Save(ctx),
                  "bolo")->ID;
      x->lists.push_back(l);
    }
    // One transaction spans all the batches, so the nodes are committed once.
    auto tx = Must(x->db.BeginTx(ctx), "begin");
    for (int start = 0; start < kNodes; start += 1000) {
      std::vector<data::GraphNodeCreate> ns;
      for (int i = start; i < start + 1000; ++i) {
        auto b = tx->GraphNode().Create();
        // Node 211, for example, has value v11 and tags "apt11,fin11", and so hits three lists: k
        // = 1, 28 and 45.
        b.SetTypeName("hbi").SetOrgID(x->tenant).SetTLP(i % 2 ? "amber" : "white")
            .SetProperties(nlohmann::json{{"value", "v" + std::to_string(i % 200)},
                                          {"hash_type", i % 2 ? "sha256" : "md5"},
                                          {"tags", "apt" + std::to_string(i % 50) + ",fin" + std::to_string(i % 20)}});
        ns.push_back(std::move(b));
      }
      for (const auto& n : Must(tx->GraphNode().CreateBulk(std::move(ns)).Save(ctx), "nodes")) x->nodes.push_back(n->ID);
    }
    Must(tx->Commit(), "commit");
    if (sqlite3_open(x->path.c_str(), &x->raw) != SQLITE_OK) std::exit(1);
    sqlite3_busy_timeout(x->raw, 5000);
    sqlite3_exec(x->raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    return x;
  }();
  return *f;
}

// A count(*) gives one row even over an empty table, so no matches comes back as 0.
int64_t MatchRows(Fixture& f) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.raw, "SELECT count(*) FROM bolo_matches", -1, &st, nullptr);
  sqlite3_step(st);
  const int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

// Run after each iteration, so that the next starts from an empty table and MatchRows counts one
// iteration's rows, not a running total.
void ClearMatches(Fixture& f) { sqlite3_exec(f.raw, "DELETE FROM bolo_matches", nullptr, nullptr, nullptr); }

void BM_Matcher(benchmark::State& state) {
  Fixture& f = F();
  Matcher matcher(f.db);
  graph::FollowupQueue queue;
  // The handler holds the matcher by reference, so the matcher is declared before the queue and
  // outlives it.
  queue.AddHandler([&](const Context&, const graph::NodeFollowup& n) { matcher.RunMatchersBackground(n); });
  const Context ctx = Context::Background();
  int64_t rows = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < f.nodes.size();) {
      // Fills the queue up to its capacity, then drains it, since offering all nodes at once could
      // overflow it. The second condition ends a shorter last run.
      for (size_t n = 0; n < graph::FollowupQueue::kDefaultCapacity && at < f.nodes.size(); ++n, ++at) {
        graph::OfferFollowup(&queue, graph::NodeFollowup::Kind::kMatch, f.tenant, Uuid(), f.nodes[at]);
      }
      queue.Drain(ctx);
    }
    state.PauseTiming();
    rows = MatchRows(f);
    ClearMatches(f);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  // The item count below assumes every node was handled, so the node rate holds only while this is
  // 0.
  state.counters["dropped"] = static_cast<double>(queue.Dropped());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNodes);
}
BENCHMARK(BM_Matcher)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandLoop(benchmark::State& state) {
  Fixture& f = F();
  // The expressions, compiled once.
  RE2::Options o;
  o.set_log_errors(false);
  RE2::Set patterns(o, RE2::UNANCHORED);
  std::vector<const List*> by_pattern, plain;
  for (const auto& l : f.lists) {
    if (l.op == "MATCHES") {
      // Add numbers the patterns from 0 in the order added. Pushing to by_pattern in the same step
      // keeps the two aligned, so index 11 is list k = 45.
      if (patterns.Add(l.literal, nullptr) < 0) std::exit(1);
      by_pattern.push_back(&l);
    } else {
      plain.push_back(&l);
    }
  }
  // The set must be compiled before Match, and takes no more patterns afterwards.
  if (!patterns.Compile()) std::exit(1);
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(f.raw, "SELECT tlp, type_name, semantic_label, properties FROM graph_nodes WHERE id = ?", -1,
                     &read, nullptr);
  sqlite3_prepare_v2(f.raw,
                     "INSERT INTO bolo_matches (id, matched_at, bolo_id, matched_node_id, matched_by_tenant_id, "
                     "notified) VALUES (?, ?, ?, ?, ?, 0)",
                     -1, &insert, nullptr);
  const std::string tenant = f.tenant.String();
  std::vector<int> hits;
  int64_t rows = 0;
  for (auto _ : state) {
    for (const Uuid& node : f.nodes) {
      const std::string id = node.String();
      // SQLITE_STATIC makes no copy, so id must stay alive and unchanged while bound; the insert
      // below uses it too.
      sqlite3_bind_text(read, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      if (sqlite3_step(read) != SQLITE_ROW) std::exit(1);
      const auto* props_text = reinterpret_cast<const char*>(sqlite3_column_text(read, 3));
      // Parsed before the reset, which invalidates props_text. With exceptions off, malformed JSON
      // gives a discarded value, in which text() finds no key and returns "".
      const nlohmann::json props = nlohmann::json::parse(props_text ? props_text : "null", nullptr, false);
      sqlite3_reset(read);
      auto text = [&](const char* key) {
        auto it = props.find(key);
        return it != props.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string value = text("value"), tags = text("tags");
      std::vector<const List*> matched;
      for (const List* l : plain) {
        const std::string& v = l->field == "value" ? value : tags;
        if (l->op == "=" ? v == l->literal : v.find(l->literal) != std::string::npos) matched.push_back(l);
      }
      hits.clear();
      // One pass over the tags tests all 16 patterns and fills hits with the indices that matched.
      // Only tags is searched, so a MATCHES list on another field would need its own set.
      if (patterns.Match(tags, &hits)) {
        for (int h : hits) matched.push_back(by_pattern[h]);
      }
      for (const List* l : matched) {
        const std::string row = Uuid::New().String(), bolo = l->id.String();
        char at[data::driver::kTimeTextSize];
        // The text is bound with the length returned here, so it need not end in a null byte.
        const size_t at_len = data::driver::SortableText(Time::Now(), at);
        sqlite3_bind_text(insert, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, at, static_cast<int>(at_len), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, bolo.data(), static_cast<int>(bolo.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, tenant.data(), static_cast<int>(tenant.size()), SQLITE_STATIC);
        // No transaction is open on this connection, so each inserted row is a commit of its own.
        if (sqlite3_step(insert) != SQLITE_DONE) std::exit(1);
        sqlite3_reset(insert);
      }
    }
    // Counting and clearing stay outside the timing, as in BM_Matcher, so the two rates compare
    // the same work.
    state.PauseTiming();
    rows = MatchRows(f);
    ClearMatches(f);
    state.ResumeTiming();
  }
  sqlite3_finalize(read);
  sqlite3_finalize(insert);
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNodes);
}
BENCHMARK(BM_HandLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nq::watchlist

BENCHMARK_MAIN();
