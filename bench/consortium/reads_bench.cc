// The two read views of consortia against hand-written SQL of the same read
// on the same SQLite file:
//   activity/{ours,raw}       the newest 50 entries of the feed of a consortium
//                             with 1,000 members, 5,000 invitations and 20,000
//                             share requests
//   contributions/{ours,raw}  a tenant's counts and rank over 100,000 nodes of
//                             50 tenants in one consortium, window "all"
// run.sh prints ours/raw per case; the goal is at least 0.5.
#include "must.h"
#include "consortium/activity.h"

#include "core/context.h"
#include "data/client.h"
#include "data/migrate/migrate.h"
#include "data/gen/consortium.h"
#include "data/gen/consortium_invite.h"
#include "data/gen/consortium_membership.h"
#include "data/gen/consortium_share_request.h"
#include "data/gen/graph_node.h"
#include "data/gen/tenant.h"
#include "data/gen/user.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace nq::consortium {
namespace {

// Times two consortium reads, each through the library and through plain SQLite calls, on one
// temporary database file. F seeds the file on first use and hands every benchmark the same
// Fixture, with the data client for the library and a read-only connection for the raw reads. Each
// runs a raw statement and copies out every column, and RawActivity and RawContribution shape the
// rows into the library's own result types. Each benchmark checks a known figure after its loop,
// so a read that returns too little is reported as an error. The file is removed at the end of
// main.
constexpr int kMembers = 1000, kInvites = 5000, kShareRequests = 20000;
constexpr int kNodes = 100000, kNodeOrgs = 50;
// Times are offset in nanoseconds, so this turns a number of seconds into an offset.
constexpr int64_t kSecond = 1000000000;

// State shared by all benchmarks. feed is the consortium whose activity is listed, counted the one
// whose nodes are ranked, and me the tenant whose rank is asked for.
struct Fixture {
  std::string path;
  data::Client db;
  sqlite3* raw = nullptr;
  Uuid feed, counted, me;
};

// Builds the fixture on the first call and returns the same one afterwards. It is never deleted,
// so the reference still holds when main asks for the path after the benchmarks have shut down.
Fixture& F() {
  static Fixture* f = [] {
    auto* x = new Fixture;
    // The process id in the name keeps two runs at the same time off each other's file.
    x->path = (std::filesystem::temp_directory_path() / ("nq_consortium_reads_" + std::to_string(::getpid()) + ".db"))
                  .string();
    const Context ctx = Context::Background();
    x->db = Must(data::Client::Open("sqlite3", x->path), "open");
    // This call yields an Error and no value, so it is wrapped in a Result for Must to print it
    // and exit.
    if (Error e = x->db.Schema().Create(ctx)) Must(Result<int>(e), "migrate");
    x->feed = Must(x->db.Consortium().Create().SetName("feed").SetSlug("feed").SetDescription("").Save(ctx), "consortium")->ID;
    x->counted = Must(x->db.Consortium().Create().SetName("counted").SetSlug("counted").SetDescription("").Save(ctx), "consortium")->ID;
    // The base of the seeded times. The largest offset added to it is just under 100,000 seconds,
    // a little more than a day, so all of them stay in the past.
    const Time t0 = Time::Now().Add(-int64_t{86400} * 100 * kSecond);
    std::vector<Uuid> tenants;
    auto tx = Must(x->db.BeginTx(ctx), "begin");
    for (int i = 0; i < kMembers; ++i) {
      tenants.push_back(Must(tx->Tenant().Create().SetName("t" + std::to_string(i)).Save(ctx), "tenant")->ID);
    }
    // One of the first 50 tenants, as it has to own nodes. With 8 of the 1,275 shares dealt out
    // below it comes 43rd, behind the 42 tenants of higher index.
    x->me = tenants[7];
    const Uuid inviter = Must(tx->User().Create().SetEmail("a@x").SetUsername("a").SetFirstName("A").SetLastName("A")
                                  .SetPassword("h").SetEnabled(true).SetSessionExpire(Time::Now())
                                  .SetTenantID(tenants[0]).Save(ctx),
                              "user")->ID;
    std::vector<data::ConsortiumMembershipCreate> ms;
    for (int i = 0; i < kMembers; ++i) {
      auto b = tx->ConsortiumMembership().Create();
      // Every tenth member has left, 5,000 seconds after joining, which gives 100 departures, more
      // than the 50 entries asked for. The others carry the zero time, meaning not revoked.
      b.SetRole(i == 0 ? "owner" : "member").SetConsortiumID(x->feed).SetTenantID(tenants[i])
          .SetJoinedAt(t0.Add(i * kSecond)).SetRevokedAt(i % 10 == 0 ? t0.Add((i + 5000) * kSecond) : Time());
      ms.push_back(std::move(b));
    }
    for (int i = 0; i < kNodeOrgs; ++i) {
      auto b = tx->ConsortiumMembership().Create();
      b.SetRole("member").SetConsortiumID(x->counted).SetTenantID(tenants[i]).SetJoinedAt(t0).SetRevokedAt(Time());
      ms.push_back(std::move(b));
    }
    Must(tx->ConsortiumMembership().CreateBulk(std::move(ms)).Save(ctx), "memberships");
    // Rows go in by blocks of 1,000, and the inner loop always fills a whole block, so the totals
    // have to stay multiples of 1,000. The same holds for the share requests and the nodes.
    for (int start = 0; start < kInvites; start += 1000) {
      std::vector<data::ConsortiumInviteCreate> is;
      for (int i = start; i < start + 1000; ++i) {
        auto b = tx->ConsortiumInvite().Create();
        b.SetTokenHash("h" + std::to_string(i)).SetExpiresAt(t0).SetConsortiumID(x->feed).SetInvitedByID(inviter).SetPending(i % 2 == 0)
            .SetApproved(i % 4 == 0).SetAcceptedAt(i % 2 == 0 ? t0.Add(i * 3 * kSecond) : Time());
        is.push_back(std::move(b));
      }
      Must(tx->ConsortiumInvite().CreateBulk(std::move(is)).Save(ctx), "invites");
    }
    const std::string feed_text = x->feed.String();
    for (int start = 0; start < kShareRequests; start += 1000) {
      std::vector<data::ConsortiumShareRequestCreate> rs;
      for (int i = start; i < start + 1000; ++i) {
        auto b = tx->ConsortiumShareRequest().Create();
        const bool decided = i % 3 == 0;
        // Every fifth request goes to another consortium, so the feed owns 16,000 of the 20,000
        // and the filter on consortium_id has something to exclude.
        b.SetRequesterTenantID(tenants[i % kMembers].String()).SetNodeID("n" + std::to_string(i))
            .SetClusterID("k" + std::to_string(i % 50)).SetConsortiumID(i % 5 == 4 ? std::string("other") : feed_text)
            .SetRequestStatus(decided ? "approved" : "pending").SetExpiresAt(t0)
            .SetDecidedAt(decided ? t0.Add(i * 2 * kSecond) : Time()).SetDecidedByUserID(decided ? "u" : "")
            .SetReason(decided ? "ok" : "");
        rs.push_back(std::move(b));
      }
      Must(tx->ConsortiumShareRequest().CreateBulk(std::move(rs)).Save(ctx), "share requests");
    }
    for (int start = 0; start < kNodes; start += 1000) {
      std::vector<data::GraphNodeCreate> ns;
      for (int i = start; i < start + 1000; ++i) {
        auto b = tx->GraphNode().Create();
        // Organisation k holds about k + 1 shares of the nodes, so the counts differ.
        const int org = static_cast<int>((static_cast<int64_t>(i) * 7919) % (kNodeOrgs * (kNodeOrgs + 1) / 2));
        // Finds the tenant whose run of shares contains org. Tenant 0 owns share 0, tenant 1
        // shares 1 and 2, tenant 2 shares 3 to 5. For org 4, acc goes 0, 1, 3 and stops because 6
        // is past 4, leaving k at 2. The highest share, 1274, gives tenant 49.
        int k = 0, acc = 0;
        while (acc + k + 1 <= org) acc += ++k;
        b.SetTypeName("ip").SetOrgID(tenants[k]).SetConsortiumID(x->counted).SetCreatedAt(t0.Add(i * kSecond));
        ns.push_back(std::move(b));
      }
      Must(tx->GraphNode().CreateBulk(std::move(ns)).Save(ctx), "nodes");
    }
    if (Error e = tx->Commit()) Must(Result<int>(e), "commit");
    // Opened after the commit, so this connection sees the complete data.
    if (sqlite3_open_v2(x->path.c_str(), &x->raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
    return x;
  }();
  return *f;
}

// A NULL column reads as an empty string. The text is copied because SQLite's pointer lasts only
// until the statement moves on.
std::string Col(sqlite3_stmt* s, int i) {
  const auto* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// A stored time, as the server writes it on SQLite (RFC 3339 text).
Time TimeCol(sqlite3_stmt* s, int i) {
  const auto* t = sqlite3_column_text(s, i);
  // NULL, like text that does not parse, becomes the zero time, which sorts last in the feed.
  if (!t) return Time();
  auto r = Time::ParseRFC3339(reinterpret_cast<const char*>(t));
  return r.ok() ? *r : Time();
}

// Runs one statement with its arguments bound as text in order, the first to parameter 1, and
// calls row for each result row. The callback gets the live statement, so it must take what it
// needs before returning. A statement that does not prepare ends the run.
template <class Row>
void Each(sqlite3* db, const char* sql, const std::vector<std::string>& args, Row row) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    sqlite3_bind_text(s, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  std::vector<std::string> cells;
  while (sqlite3_step(s) == SQLITE_ROW) {
    // Every column of the row read, as the data layer reads its records.
    cells.clear();
    for (int i = 0, n = sqlite3_column_count(s); i < n; ++i) cells.push_back(Col(s, i));
    benchmark::DoNotOptimize(cells);
    row(s);
  }
  sqlite3_finalize(s);
}

// The same reads (each time column newest first, after the cut-off, up to
// the limit; every column of the rows, as the data layer reads them, with
// the tenant's by a join) and the same entries by hand.
std::vector<ActivityEntry> RawActivity(sqlite3* db, const Uuid& consortium, int limit) {
  std::vector<ActivityEntry> out;
  // The cut-off is the zero time as text, and the comparison with it is strict, so an event that
  // has not happened, such as the revocation of a current member, gives no entry.
  const std::string id = consortium.String(), zero = Time().SortableUTC();
  const std::string lim = " LIMIT " + std::to_string(limit);
  // Six reads, two per table, each with the full limit. An entry beyond the limit in its own read
  // already has that many newer ones ahead of it, so the newest 50 overall are among the at most
  // 300 collected.
  for (const bool joined : {true, false}) {
    const std::string col = joined ? "joined_at" : "revoked_at";
    // The columns the callback uses come first, so their indexes don't depend on the table layout
    // that the stars bring in. The LEFT JOIN keeps a membership without a tenant row, with an
    // empty name.
    Each(db,
         ("SELECT m." + col + ", m.role, t.name, m.*, t.* FROM consortium_memberships m LEFT JOIN tenants t ON t.id = "
          "m.consortium_membership_tenant WHERE m.consortium_memberships = ?1 AND m." + col + " > ?2 ORDER BY m." + col +
          " DESC" + lim).c_str(),
         {id, zero}, [&](sqlite3_stmt* s) {
           if (joined) {
             out.push_back({"member_joined", TimeCol(s, 0), Col(s, 2), {{"role", Col(s, 1)}}});
           } else {
             out.push_back({"member_left", TimeCol(s, 0), Col(s, 2), nullptr});
           }
         });
  }
  for (const bool sent : {true, false}) {
    const std::string col = sent ? "created_at" : "accepted_at";
    // In the WHERE clause consortium_invites is a column, the id of the consortium, although the
    // table has the same name.
    Each(db,
         ("SELECT " + col + ", approved, pending, * FROM consortium_invites WHERE consortium_invites = ?1 AND " + col +
          " > ?2 ORDER BY " + col + " DESC" + lim).c_str(),
         {id, zero}, [&](sqlite3_stmt* s) {
           if (sent) {
             out.push_back({"invite_sent", TimeCol(s, 0), "",
                            {{"approved", sqlite3_column_int(s, 1) != 0}, {"pending", sqlite3_column_int(s, 2) != 0}}});
           } else {
             out.push_back({"invite_accepted", TimeCol(s, 0), "", nullptr});
           }
         });
  }
  for (const bool submitted : {true, false}) {
    const std::string col = submitted ? "created_at" : "decided_at";
    Each(db,
         ("SELECT " + col + ", requester_tenant_id, cluster_id, node_id, request_status, decided_by_user_id, reason, "
          "* FROM consortium_share_requests WHERE consortium_id = ?1 AND " + col + " > ?2 ORDER BY " + col + " DESC" +
          lim).c_str(),
         {id, zero}, [&](sqlite3_stmt* s) {
           if (submitted) {
             out.push_back({"share_submitted", TimeCol(s, 0), Col(s, 1),
                            {{"cluster_id", Col(s, 2)}, {"node_id", Col(s, 3)}, {"status", Col(s, 4)}}});
           } else {
             // The kind is made from the stored status: approved gives share_approved.
             out.push_back({"share_" + Col(s, 4), TimeCol(s, 0), Col(s, 5),
                            {{"cluster_id", Col(s, 2)}, {"reason", Col(s, 6)}}});
           }
         });
  }
  // Only the part that is kept gets sorted, which is cheaper than ordering all the entries. With
  // fewer entries than the limit, all of them are kept.
  const size_t keep = std::min(out.size(), static_cast<size_t>(limit));
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    [](const ActivityEntry& a, const ActivityEntry& b) { return a.at > b.at; });
  out.resize(keep);
  return out;
}

void BM_Activity(benchmark::State& state, bool ours) {
  Fixture& f = F();
  const Context ctx = Context::Background();
  size_t n = 0;
  for (auto _ : state) {
    auto rows = ours ? ListActivity(ctx, f.db, f.feed, Time(), 50) : RawActivity(f.raw, f.feed, 50);
    n = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  // The seeded feed holds far more than 50 entries, so any other count means that the read or the
  // seeding is not what the benchmark is meant to time.
  if (n != 50) state.SkipWithError("the feed is short");
  state.SetItemsProcessed(state.iterations());
}

// The per-organisation counts of the consortium's nodes, ranked.
Contribution RawContribution(sqlite3* db, const Uuid& consortium, const Uuid& me) {
  Contribution k;
  k.consortium_id = consortium;
  std::vector<int64_t> counts;
  const std::string mine = me.String();
  Each(db, "SELECT graph_node_org, count(*) FROM graph_nodes WHERE graph_node_consortium = ? GROUP BY graph_node_org",
       {consortium.String()}, [&](sqlite3_stmt* s) {
         const int64_t n = sqlite3_column_int64(s, 1);
         k.total_count += n;
         // Nodes without an organisation form a NULL group: they count towards the total, but are
         // no contributor and take no rank.
         if (sqlite3_column_type(s, 0) == SQLITE_NULL) return;
         counts.push_back(n);
         if (Col(s, 0) == mine) k.my_count = n;
       });
  k.total_contributors = static_cast<int64_t>(counts.size());
  std::sort(counts.begin(), counts.end(), std::greater<>());
  // The first equal count decides, so tenants with the same count share the better rank. With
  // counts 9, 7, 7, 3 and 7 for this tenant, pos is 1, the rank 2 and the next one up 9. A tenant
  // without nodes is not found and ranks after all the others; the leader has 0 as the next one
  // up.
  const auto pos = std::find(counts.begin(), counts.end(), k.my_count) - counts.begin();
  k.my_rank = pos + 1;
  k.next_up_count = pos > 0 ? counts[static_cast<size_t>(pos - 1)] : 0;
  return k;
}

void BM_Contributions(benchmark::State& state, bool ours) {
  Fixture& f = F();
  const Context ctx = Context::Background();
  int64_t total = 0;
  for (auto _ : state) {
    if (ours) {
      auto list = Must(ContributionsForTenant(ctx, f.db, 0, f.me), "contributions");
      // The tenant is a member of both consortia, so the total is taken from the entry for counted
      // and any other entry leaves it unchanged.
      for (const auto& c : list) total = c.consortium_id == f.counted ? c.total_count : total;
      benchmark::DoNotOptimize(list);
    } else {
      auto c = RawContribution(f.raw, f.counted, f.me);
      total = c.total_count;
      benchmark::DoNotOptimize(c);
    }
  }
  // All seeded nodes belong to the one consortium, so both versions must arrive at exactly
  // 100,000.
  if (total != kNodes) state.SkipWithError("not every node counted");
  state.SetItemsProcessed(state.iterations());
}

// The part before the slash is the same for the two versions of a read, which pairs ours with raw
// when the ratio is worked out.
BENCHMARK_CAPTURE(BM_Activity, ours, true)->Name("activity/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Activity, raw, false)->Name("activity/raw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Contributions, ours, true)->Name("contributions/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Contributions, raw, false)->Name("contributions/raw")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nq::consortium

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes last because the benchmarks read from this file. If none has run, this call to F seeds
  // the database first, just to get the path.
  std::remove(nq::consortium::F().path.c_str());
  return 0;
}
