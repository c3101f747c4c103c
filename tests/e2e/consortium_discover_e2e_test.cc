// Consortium activity, contributions, discovery and joining against the real
// nqdb on each database, with the fake broker as the federation broker: the
// activity feed and its bounds, contribution counts and ranks, the discovery
// list merged with the broker's directory and its cache, joining by
// visibility, the join-request approval race, the directory row following
// visibility changes and dissolution, and invitations registered with and
// looked up at the broker.
#include "e2e_session.h"
#include "support/fake_broker.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <ctime>
#include <future>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;
using testsupport::FakeBroker;

// This constant carries its own SQL quotes, so it is concatenated straight into a statement. The
// tenant ids below have none, and the statements that use them add the quotes.
const std::string kThen = "'2026-01-01T00:00:00Z'";
const std::string kBeta = "00000000-0000-4000-8000-0000000000b0";
const std::string kGamma = "00000000-0000-4000-8000-0000000000c0";
const std::string kPublicURL = "http://nq.example";

// Exceptions are off: a body that is not JSON becomes a discarded value instead of throwing here.
json Body(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

// An RFC 3339 time `seconds` before now, in UTC.
std::string SecondsAgo(long seconds) {
  const std::time_t t = std::time(nullptr) - seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The Z is a literal in the format, which is right because gmtime_r filled the fields in UTC.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Fixture giving each test a fresh broker, a server on the database named by the parameter, and
// three signed-in sessions. admin_ acts for tenant A, which owns what NewConsortium creates; b_
// and c_ are organisation admins of Beta and Gamma. Tests drive the HTTP API, then check the
// result from outside through the database and the broker's record of requests.
class ConsortiumDiscoverE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before anything is started.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.ready());
    // The broker has to be up first because its URL is one of the server's arguments. The public
    // URL comes back later as origin_public_url in published directory rows.
    s_ = std::make_unique<BackendServer>(
        GetParam(), std::vector<std::string>{"--test", "--broker-url=" + broker_.URL(), "--public-url=" + kPublicURL});
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    // Signed requests verify once the installation's key is registered.
    ASSERT_TRUE(Eventually([&] { return !Signed("/pki/register").empty(); })) << broker_.Requests().dump();
    // The administrator's tenant is read from the database because its id, unlike those of Beta
    // and Gamma, is not fixed by this test.
    tenant_a_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    // The administrator as a platform administrator (a tenant-wide "a").
    const std::string admin_id = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
    s_->Sql("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, "
            "role_assignment_user) VALUES ('00000000-0000-4000-8000-0000000000e1', " + kThen + ", " + kThen +
            ", 'white', false, 'tenant', '" + tenant_a_ + "', 'rwa', '" + admin_id + "')");
    s_->Sql(std::string("UPDATE users SET role_type = 'admin' WHERE email = '") + kAdminEmail + "'");
    // Signing in comes after both role writes, so the session begins with the platform rights in
    // place.
    admin_ = SignIn(*s_);
    // The tenants are inserted before the operators that name them as their tenant.
    for (const auto& [id, name] : {std::pair{kBeta, "Beta"}, {kGamma, "Gamma"}}) {
      s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id + "', " + kThen + ", " + kThen +
              ", '" + name + "')");
    }
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBeta);
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000c1", "c-admin@example.com", kGamma);
    // Promoted before signing in, as with the administrator. Tests that expect a 403 for b_ or c_
    // therefore show that being an organisation admin elsewhere is not enough.
    s_->Sql("UPDATE users SET org_role = 'org_admin' WHERE email IN ('b-admin@example.com', 'c-admin@example.com')");
    b_ = SignIn(*s_, "b-admin@example.com");
    c_ = SignIn(*s_, "c-admin@example.com");
  }

  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    // Paths passed to Call leave out the /api/v1 prefix, while the tables given to Expect spell it
    // out.
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  std::string NewConsortium(const std::string& name, const std::string& visibility = "private") {
    // Tenant A becomes the owner and first active member, which is why a newly published row
    // reports one active member.
    probe::Reply r = Call(admin_, "POST", "/consortium/", json{{"name", name}, {"visibility", visibility}}.dump());
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. If a
    // failed creation answers an object without an id, the caller gets an empty string.
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r).value("id", "");
  }
  // `h`'s tenant admitted by invitation.
  void Admit(const std::string& consortium, const probe::Headers& h) {
    // Admission takes three calls: the owner creates the invitation, the invitee accepts it by its
    // token, and the owner approves it by its invite_id. Token and id are not interchangeable in
    // these paths.
    const json inv = Body(Call(admin_, "POST", "/consortium/" + consortium + "/invites/", "{}"));
    // A failed assertion here leaves this helper but not the calling test, which carries on with
    // the tenant not admitted.
    ASSERT_EQ(Call(h, "POST", "/consortium/invites/" + inv.value("token", "") + "/accept/").status, 200);
    ASSERT_EQ(Call(admin_, "POST", "/consortium/" + consortium + "/invites/" + inv.value("invite_id", "") + "/approve/")
                  .status,
              201);
  }
  // The broker requests to `path` whose signature verified.
  std::vector<json> Signed(const std::string& path, const std::string& method = "") {
    std::vector<json> out;
    for (const auto& r : broker_.Requests()) {
      // An empty method matches any method. The broker's order is kept, so callers can index the
      // result, and requests answered with an error status count too as long as their signature
      // verified.
      if (r["path"] == path && r["verified"] == true && (method.empty() || r["method"] == method)) out.push_back(r);
    }
    return out;
  }
  json Directory() { return Body(Call(admin_, "GET", "/consortium/discover/")); }
  std::string Sql(const std::string& q) { return s_->Sql(q); }

  // Declared before the server, so it is destroyed after it: the server never outlives the broker
  // it talks to.
  FakeBroker broker_;
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_, b_, c_;
  std::string tenant_a_;
};

TEST_P(ConsortiumDiscoverE2E, ActivityFeedBoundsAndEntries) {
  const std::string id = NewConsortium("Feed");
  // With the creation, this yields four entries: two member_joined (the owner and Beta), one
  // invite_sent and one invite_accepted.
  Admit(id, b_);
  // Two share requests, one still pending and one decided.
  for (const auto& [rid, status, decided] :
       {std::tuple{"00000000-0000-4000-8000-00000000d001", "pending", false},
        std::tuple{"00000000-0000-4000-8000-00000000d002", "approved", true}}) {
    // The false value is written as (1=0), an expression both databases accept. The undecided row
    // leaves its three decision columns NULL; both rows share one creation time, which the cut-off
    // check below relies on.
    Sql(std::string("INSERT INTO consortium_share_requests (id, created_at, updated_at, tlp, archived, "
                    "requester_tenant_id, node_id, cluster_id, consortium_id, request_status, decided_by_user_id, "
                    "decided_at, reason, expires_at) VALUES ('") + rid + "', '2026-02-01T00:00:00Z', " + kThen +
        ", 'white', (1=0), '" + kBeta + "', 'n-1', 'k-1', '" + id + "', '" + status + "', " +
        (decided ? "'decider'" : "NULL") + ", " + (decided ? "'2026-02-02T00:00:00Z'" : "NULL") + ", " +
        (decided ? "'fine'" : "NULL") + ", '2027-01-01T00:00:00Z')");
  }
  probe::Reply r = Call(admin_, "GET", "/consortium/" + id + "/activity/");
  ASSERT_EQ(r.status, 200) << r.body;
  json all = Body(r);
  std::multiset<std::string> types;
  for (const auto& e : all) types.insert(e["type"].get<std::string>());
  // Seven entries in all. The pending request gives one share_submitted, while the approved one
  // gives a share_submitted and a share_approved. A multiset keeps the repeated types that a set
  // would merge.
  EXPECT_EQ(types, (std::multiset<std::string>{"member_joined", "member_joined", "invite_sent", "invite_accepted",
                                                "share_submitted", "share_submitted", "share_approved"}))
      << all.dump();
  // Newest first. Comparing the text orders the times as long as they share one UTC format, and
  // equality is allowed because the two submissions have the same time.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1]["at"].get<std::string>(), all[i]["at"].get<std::string>());
  for (const auto& e : all) {
    if (e["type"] == "share_approved") {
      EXPECT_EQ(e["actor"], "decider");
      // The whole object is compared, so an additional key in the details would fail as well.
      EXPECT_EQ(e["details"], (json{{"cluster_id", "k-1"}, {"reason", "fine"}}));
    }
    if (e["type"] == "invite_sent") { EXPECT_EQ(e["details"], (json{{"approved", true}, {"pending", true}})); }
    if (e["type"] == "member_joined") { EXPECT_TRUE(e.contains("actor")) << e.dump(); }
    // An acceptance carries no actor key at all, in contrast to member_joined above.
    if (e["type"] == "invite_accepted") { EXPECT_FALSE(e.contains("actor")) << e.dump(); }
  }
  // The limit's bounds and the strict cut-off.
  for (const auto& [query, expect] : std::vector<std::pair<std::string, size_t>>{
           {"limit=1", 1}, {"limit=0", all.size()}, {"limit=-1", all.size()}, {"limit=201", all.size()},
           {"limit=abc", all.size()}, {"limit=200", all.size()}, {"since=not-a-time", all.size()},
           {"since=2026-02-01T00:00:00Z", 1}, {"since=2026-02-02T00:00:00Z", 0}}) {
    // A limit outside 1 to 200, or one that is not a number, is ignored and not refused: the
    // answer is still 200 with the seven entries. An unreadable since is treated the same way.
    probe::Reply q = Call(admin_, "GET", "/consortium/" + id + "/activity/?" + query);
    ASSERT_EQ(q.status, 200) << query;
    // Members and invitations happened now, after both share times.
    const size_t now_entries = all.size() - 3;
    // For the two real cut-offs the table counts share entries alone. With seven entries, four are
    // from now; since=2026-02-01 adds the approval of the 2nd, giving 5, and drops both
    // submissions because they lie exactly on the cut-off. since=2026-02-02 drops the approval
    // too, giving 4.
    const size_t want = query.rfind("since=2026", 0) == 0 ? now_entries + expect : expect;
    EXPECT_EQ(Body(q).size(), want) << query << ": " << q.body;
  }
  // The limit is applied after sorting, so a single entry has to be the newest one.
  EXPECT_EQ(Body(Call(admin_, "GET", "/consortium/" + id + "/activity/?limit=1"))[0], all[0]);
  Expect(*s_, c_,
         {{"GET", "/api/v1/consortium/" + id + "/activity/", "", 403, "not a member of this consortium"},
          {"GET", "/api/v1/consortium/x/activity/", "", 400, "invalid consortium id"}},
         "gamma");
}

TEST_P(ConsortiumDiscoverE2E, ContributionsCountRankAndWindow) {
  const std::string id = NewConsortium("Counts");
  Admit(id, b_);
  Admit(id, c_);
  // Counts by organisation: A 5, Beta 5, Gamma 2, none 1; two of A's are old.
  int n = 0;
  // The counter gives each node its own id, starting with one that ends in 0e0001. created_at
  // decides whether a node is in a window, so it is the time that varies; an empty organisation is
  // stored as NULL.
  auto add = [&](const std::string& org, const std::string& at) {
    char nid[48];
    std::snprintf(nid, sizeof nid, "00000000-0000-4000-8000-0000000e%04d", ++n);
    Sql(std::string("INSERT INTO graph_nodes (id, created_at, updated_at, tlp, archived, type_name, draft, "
                    "graph_node_org, graph_node_consortium) VALUES ('") + nid + "', '" + at + "', " + kThen + ", 'white', (1=0), 'ip', (1=0), " +
        (org.empty() ? "NULL" : "'" + org + "'") + ", '" + id + "')");
  };
  // An hour ago lies inside the shortest window, 7 days, while the old date lies outside the
  // longest, 90 days. The three bounded windows therefore see the same nodes.
  const std::string recent = SecondsAgo(3600);
  const std::string old = "2020-01-01T00:00:00Z";
  for (int i = 0; i < 3; ++i) add(tenant_a_, recent);
  for (int i = 0; i < 2; ++i) add(tenant_a_, old);
  for (int i = 0; i < 5; ++i) add(kBeta, recent);
  for (int i = 0; i < 2; ++i) add(kGamma, recent);
  // A node without an organisation counts in the total but is no contributor: the total is 13 with
  // three contributors, or 11 once A's two old nodes are left out.
  add("", recent);
  struct Want {
    const probe::Headers* who;
    std::string window;
    int my, total, rank, contributors, next;
  };
  // A rank is one more than the number of organisations with a strictly higher count. Over all
  // time A and Beta tie at 5 and both rank first, so Gamma with 2 is third. The last figure is the
  // count of the next organisation above, not the gap: Gamma sees 5 over all time, and 3 (A's
  // recent count) within 90 days. A leader sees 0.
  for (const auto& w : std::vector<Want>{{&admin_, "all", 5, 13, 1, 3, 0},   // tied first with Beta
                                         {&b_, "all", 5, 13, 1, 3, 0},
                                         {&c_, "all", 2, 13, 3, 3, 5},
                                         {&admin_, "", 3, 11, 2, 3, 5},     // 30 days by default
                                         {&admin_, "7d", 3, 11, 2, 3, 5},
                                         {&c_, "90d", 2, 11, 3, 3, 3}}) {
    // An empty window leaves the parameter out altogether, which exercises the default.
    probe::Reply r = Call(*w.who, "GET", "/consortium/me/contribution/" + (w.window.empty() ? "" : "?window=" + w.window));
    ASSERT_EQ(r.status, 200) << r.body;
    const json list = Body(r);
    ASSERT_EQ(list.size(), 1u) << r.body;
    const json& k = list[0];
    // Parsed again as ordered_json because plain json sorts its keys, which would hide a change in
    // the order of the reply's fields.
    EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(r.body)[0]),
              (std::vector<std::string>{"consortium_id", "consortium_name", "consortium_slug", "my_count", "total_count",
                                        "my_rank", "total_contributors", "next_up_count"}));
    EXPECT_EQ(k["consortium_id"], id);
    EXPECT_EQ(std::vector<int>({k["my_count"], k["total_count"], k["my_rank"], k["total_contributors"],
                                k["next_up_count"]}),
              std::vector<int>({w.my, w.total, w.rank, w.contributors, w.next}))
        << w.window << ": " << k.dump();
  }
  // A member without nodes in the window: zeros of its own, the others' totals.
  Sql("UPDATE graph_nodes SET created_at = '" + old + "' WHERE graph_node_org = '" + kGamma + "'");
  // Rank 0 means unranked, not last. Gamma's nodes are now all old, so two contributors remain,
  // and next_up_count is 0 although others have nodes.
  const json k = Body(Call(c_, "GET", "/consortium/me/contribution/?window=7d"))[0];
  EXPECT_EQ(std::vector<int>({k["my_count"], k["my_rank"], k["next_up_count"], k["total_contributors"]}),
            std::vector<int>({0, 0, 0, 2}))
      << k.dump();
  // The window names are matched exactly, including case, and an unknown one is refused instead of
  // falling back to the default.
  for (const char* bad : {"7D", "1d", "week"}) {
    probe::Reply r = Call(admin_, "GET", std::string("/consortium/me/contribution/?window=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(ErrorText(r), "window must be one of 7d, 30d, 90d, all");
  }
}

TEST_P(ConsortiumDiscoverE2E, DiscoveryMergesTheDirectoryThroughItsCache) {
  const std::string open = NewConsortium("Open", "public_auto_join");
  const std::string asks = NewConsortium("Asks", "public");
  // The id is not kept because the private consortium matters by its absence: it must add neither
  // a publish request nor a discovery row.
  NewConsortium("Hidden");
  // The creations publish their rows in the background, signed.
  ASSERT_TRUE(Eventually([&] { return Signed("/consortium/publish").size() == 2; }));
  // The two rows are sent in the background and may arrive in either order, so the checks on the
  // first one stick to fields that are the same for both.
  const json published = json::parse(Signed("/consortium/publish")[0]["body"].get<std::string>());
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(Signed("/consortium/publish")[0]["body"].get<std::string>())),
            (std::vector<std::string>{"id", "origin_tenant_id", "origin_public_url", "name", "slug", "description",
                                      "visibility", "active_members", "origin_created_at"}));
  EXPECT_EQ(published["origin_public_url"], kPublicURL);
  EXPECT_EQ(published["active_members"], 1);
  // The directory as the broker serves it: a local id (dropped), a bad id
  // (dropped) and a consortium of another installation.
  const std::string remote = "3a9c1f2e-8d4b-4e6a-9b1c-5f7e2d3c4b5a";
  // The first row reuses a local id under another name. If the broker's copy won over the
  // database, the name check below would find "stale copy".
  broker_.Control("directory", {{"rows",
                                 {{{"id", open}, {"name", "stale copy"}},
                                  {{"id", "not-a-uuid"}, {"name", "bad"}},
                                  {{"id", remote}, {"origin_tenant_id", "t"}, {"origin_public_url", "https://far.example"},
                                   {"name", "Far"}, {"slug", "far"}, {"description", "d"}, {"visibility", "public"},
                                   {"active_members", 7}, {"origin_created_at", "2025-05-05T00:00:00Z"}}}}});
  // Fetches are compared with this baseline, so any that happened earlier do not matter.
  const size_t fetches = Signed("/consortium/directory").size();
  json rows = Directory();
  // Three rows: the two local public ones and the remote one. The private consortium, the
  // duplicate and the malformed id are missing.
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  std::map<std::string, json> by_id;
  for (const auto& r : rows) by_id[r["id"]] = r;
  EXPECT_EQ(by_id[open]["origin"], "local");
  EXPECT_EQ(by_id[open]["name"], "Open");
  EXPECT_FALSE(by_id[open].contains("origin_public_url"));
  EXPECT_EQ(by_id[open]["active_members"], 1);
  EXPECT_FALSE(by_id[open]["owner_tenant"].get<std::string>().empty());
  EXPECT_EQ(by_id[asks]["visibility"], "public");
  // Comparing the whole object fixes the mapping of a federated row: origin_created_at becomes
  // created_at, owner_tenant stays blank, and the broker's origin_tenant_id is not passed on.
  EXPECT_EQ(by_id[remote], (json{{"id", remote}, {"name", "Far"}, {"slug", "far"}, {"description", "d"},
                                 {"visibility", "public"}, {"owner_tenant", ""}, {"active_members", 7},
                                 {"created_at", "2025-05-05T00:00:00Z"}, {"origin", "federated"},
                                 {"origin_public_url", "https://far.example"}}));
  EXPECT_EQ(rows[2]["id"], remote);  // local rows first
  EXPECT_EQ(Signed("/consortium/directory").size(), fetches + 1);
  // Within the cache's time the broker is not asked again.
  broker_.Control("directory", {{"rows", json::array()}});
  // The broker's directory is empty by now, so a third row can come from the cache alone.
  EXPECT_EQ(Directory().size(), 3u);
  EXPECT_EQ(Signed("/consortium/directory").size(), fetches + 1);
  // A visibility change invalidates the cache; a failed fetch then leaves
  // local rows only.
  ASSERT_EQ(Call(admin_, "PUT", "/consortium/" + asks + "/visibility/", R"({"visibility":"public"})").status, 200);
  ASSERT_TRUE(Eventually([&] { return Signed("/consortium/publish").size() == 3; }));
  broker_.Control("script", {{"method", "GET"}, {"path", "/consortium/directory"},
                             {"responses", {{{"status", 500}, {"body", "down"}}}}});
  // Repeated because the cached three rows may be served until the invalidation takes effect. Two
  // rows are left once the scripted 500 has been hit.
  ASSERT_TRUE(Eventually([&] { return Directory().size() == 2; }));
  // One more fetch than before: the failed one is not retried within the request.
  EXPECT_EQ(Signed("/consortium/directory").size(), fetches + 2);
}

TEST_P(ConsortiumDiscoverE2E, JoiningByVisibilityAndTheApprovalRace) {
  const std::string open = NewConsortium("Open", "public_auto_join");
  const std::string asks = NewConsortium("Asks", "public");
  const std::string hidden = NewConsortium("Hidden");
  // Open: active at once; again: the same row.
  probe::Reply j = Call(b_, "POST", "/consortium/" + open + "/join/");
  ASSERT_EQ(j.status, 200) << j.body;
  // The zero time stands for a membership that is still pending, so any other value shows that
  // this one is active.
  EXPECT_NE(Body(j)["joined_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(Body(Call(b_, "POST", "/consortium/" + open + "/join/"))["id"], Body(j)["id"]);
  // Two joins of one tenant at once make one row.
  auto f1 = std::async(std::launch::async, [&] { return Call(c_, "POST", "/consortium/" + asks + "/join/"); });
  // The async policy forces a thread per call. The default policy could defer both until get(),
  // and the joins would then run one after the other.
  auto f2 = std::async(std::launch::async, [&] { return Call(c_, "POST", "/consortium/" + asks + "/join/"); });
  const probe::Reply r1 = f1.get(), r2 = f2.get();
  // One caller is answered 200 and the other 202, whichever wins, and both are given the same
  // membership id.
  EXPECT_EQ(std::set<int>({r1.status, r2.status}), (std::set<int>{200, 202})) << r1.body << r2.body;
  EXPECT_EQ(Body(r1)["id"], Body(r2)["id"]);
  // The replies alone could hide a second row, so the rows are counted in the table itself.
  EXPECT_EQ(Sql("SELECT count(*) FROM consortium_memberships WHERE consortium_memberships = '" + asks +
                "' AND consortium_membership_tenant = '" + kGamma + "'"),
            "1");
  const std::string mid = Body(r1)["id"];
  // The pending row confers nothing and shows in discovery's counts as such.
  EXPECT_EQ(Call(c_, "GET", "/consortium/" + asks + "/").status, 404);
  probe::Reply list = Call(admin_, "GET", "/consortium/" + asks + "/join-requests/");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(Body(list).size(), 1u);
  EXPECT_EQ(Body(list)[0]["edges"]["tenant"]["name"], "Gamma");
  // The three refused joins are kept apart: an existing private consortium answers 403, an unknown
  // id 404 and a malformed id 400.
  Expect(*s_, b_,
         {{"POST", "/api/v1/consortium/" + hidden + "/join/", "", 403, "this consortium is invite-only"},
          {"POST", "/api/v1/consortium/3a9c1f2e-8d4b-4e6a-9b1c-5f7e2d3c4b5a/join/", "", 404, "consortium not found"},
          {"POST", "/api/v1/consortium/x/join/", "", 400, "invalid consortium id"},
          {"GET", "/api/v1/consortium/" + asks + "/join-requests/", "", 403,
           "only the consortium owner can view join requests"},
          {"POST", "/api/v1/consortium/" + asks + "/members/" + mid + "/approve/", "", 403,
           "only the consortium owner can approve join requests"},
          {"PUT", "/api/v1/consortium/" + asks + "/visibility/", R"({"visibility":"private"})", 403,
           "only the consortium owner can change visibility"}},
         "beta");
  // The membership id in the second row is real but belongs to another consortium. The 404 shows
  // that it is looked up within the consortium named in the path.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/consortium/" + asks + "/members/x/approve/", "", 400, "invalid membership id"},
          {"POST", "/api/v1/consortium/" + open + "/members/" + mid + "/approve/", "", 404, "membership not found"}},
         "owner");
  // Two approvals at once: one fills joined_at, the other is refused.
  auto a1 = std::async(std::launch::async,
                       [&] { return Call(admin_, "POST", "/consortium/" + asks + "/members/" + mid + "/approve/"); });
  auto a2 = std::async(std::launch::async,
                       [&] { return Call(admin_, "POST", "/consortium/" + asks + "/members/" + mid + "/approve/"); });
  const probe::Reply p1 = a1.get(), p2 = a2.get();
  EXPECT_EQ(std::multiset<int>({p1.status, p2.status}), (std::multiset<int>{200, 400})) << p1.body << p2.body;
  // Either call may lose the race, so the refused reply is picked by its status.
  EXPECT_EQ(ErrorText(p1.status == 400 ? p1 : p2), "membership is already active");
  EXPECT_EQ(Call(c_, "GET", "/consortium/" + asks + "/").status, 200);
  // The approved row leaves the list of requests, which is then an empty array and not null.
  EXPECT_EQ(Body(Call(admin_, "GET", "/consortium/" + asks + "/join-requests/")), json::array());
}

TEST_P(ConsortiumDiscoverE2E, VisibilityAndDissolutionMoveTheDirectoryRow) {
  const std::string id = NewConsortium("Moves");
  // An owner that is no platform administrator may only make it private.
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000a1", "a-op@example.com");
  const probe::Headers op = SignIn(*s_, "a-op@example.com");
  // The right to promote is checked apart from ownership, hence the 403 for a valid value. Values
  // are case-sensitive, so PUBLIC is a bad request.
  Expect(*s_, op,
         {{"PUT", "/api/v1/consortium/" + id + "/visibility/", R"({"visibility":"public"})", 403,
           "only platform admins can promote a consortium to public visibility"},
          {"PUT", "/api/v1/consortium/" + id + "/visibility/", R"({"visibility":"PUBLIC"})", 400,
           "visibility must be one of: private, public, public_auto_join"}},
         "operator");
  EXPECT_EQ(Call(op, "PUT", "/consortium/" + id + "/visibility/", R"({"visibility":"private"})").status, 200);
  // Making it private asks the broker to withdraw the row even though none was ever published.
  // This is the first of the two withdrawals counted in this test.
  ASSERT_TRUE(Eventually([&] { return Signed("/consortium/unpublish/" + id).size() == 1; }));
  // Public: published with its count of active members; the row is the broker's.
  // The broker is down at first: the delivery task sends the row again.
  broker_.Control("script", {{"method", "POST"}, {"path", "/consortium/publish"},
                             {"responses", {{{"status", 503}, {"body", "busy"}}}}});
  probe::Reply up = Call(admin_, "PUT", "/consortium/" + id + "/visibility/", R"({"visibility":"public_auto_join"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Body(up)["visibility"], "public_auto_join");
  // Two requests for one change: the one answered 503 and the one sent again.
  ASSERT_TRUE(Eventually([&] { return Signed("/consortium/publish").size() == 2; }));
  // The row sent again has to carry the same content as the first, not a reduced or older one.
  for (const auto& sent : Signed("/consortium/publish")) {
    EXPECT_EQ(json::parse(sent["body"].get<std::string>())["origin_tenant_id"], tenant_a_);
    EXPECT_EQ(json::parse(sent["body"].get<std::string>())["visibility"], "public_auto_join");
  }
  // attempts counts failures, so a delivery that succeeds after one 503 ends as delivered|1. One
  // that succeeds at once ends as delivered|0, as in the last test.
  EXPECT_TRUE(Eventually([&] {
    return Sql("SELECT delivery_state || '|' || attempts FROM peer_deliveries WHERE kind = 'directory_publish' AND "
               "consortium_id = '" + id + "'") == "delivered|1";
  }));
  // Dissolving the public consortium withdraws its row.
  ASSERT_EQ(Call(admin_, "DELETE", "/consortium/" + id + "/").status, 204);
  // The second withdrawal, after the one caused by the change to private.
  EXPECT_TRUE(Eventually([&] { return Signed("/consortium/unpublish/" + id).size() == 2; }));
}

TEST_P(ConsortiumDiscoverE2E, InvitationsRegisteredAndLookedUpAtTheBroker) {
  const std::string id = NewConsortium("Across");
  const auto invite = [&] { return Body(Call(admin_, "POST", "/consortium/" + id + "/invites/", "{}")); };
  // Registered under the token's hash, signed, within the wait.
  const json ok = invite();
  EXPECT_EQ(ok["broker_registration_status"], "ok") << ok.dump();
  EXPECT_FALSE(ok.contains("broker_registration_error"));
  ASSERT_EQ(Signed("/invite/register").size(), 1u);
  const json reg = json::parse(Signed("/invite/register")[0]["body"].get<std::string>());
  unsigned char d[SHA256_DIGEST_LENGTH];
  const std::string token = ok["token"];
  // The hash covers the token's characters as sent to the invitee, without decoding them first.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  std::string hash;
  // Two digits per byte keep leading zeros: the value 10 becomes 0a, so the text is 64 characters
  // long.
  for (unsigned char c : d) hash += fmt::format("{:02x}", c);
  EXPECT_EQ(reg["token_hash"], hash);
  EXPECT_EQ(reg["invite_id"], ok["invite_id"]);
  EXPECT_EQ(reg["consortium_id"], id);
  EXPECT_EQ(reg["passphrase_hash"], "");
  // A refusal within the wait, and a broker slower than it: the invitation stands.
  broker_.Control("script", {{"method", "POST"}, {"path", "/invite/register"},
                             {"responses", {{{"status", 400}, {"body", "nope"}}, {{"status", 201}, {"delay_ms", 2600}}}}});
  // Uses the first scripted reply. The broker's status and body are passed on in the error text.
  const json failed = invite();
  EXPECT_EQ(failed["broker_registration_status"], "error");
  EXPECT_EQ(failed["broker_registration_error"], "broker returned status 400: nope");
  // Uses the second scripted reply. It comes after 2.6 seconds, longer than the server waits, so
  // the invitation is answered without knowing the outcome.
  const json slow = invite();
  EXPECT_EQ(slow["broker_registration_status"], "timeout");
  // All three invitations are stored, whatever became of their registration.
  EXPECT_EQ(Sql("SELECT count(*) FROM consortium_invites WHERE consortium_invites = '" + id + "'"), "3");
  // A broker that is down answers the error, and the registration is sent
  // again by the delivery task once it is back.
  ASSERT_TRUE(Eventually([&] { return Signed("/invite/register").size() == 3; }));
  broker_.Control("script", {{"method", "POST"}, {"path", "/invite/register"},
                             {"responses", {{{"status", 503}, {"body", "busy"}}}}});
  const json down = invite();
  EXPECT_EQ(down["broker_registration_status"], "error");
  EXPECT_EQ(down["broker_registration_error"], "broker returned status 503: busy");
  // Three earlier requests, the one answered 503 and the one sent again make five, so index 4
  // below is the repeated one.
  ASSERT_TRUE(Eventually([&] { return Signed("/invite/register").size() == 5; }));
  EXPECT_EQ(json::parse(Signed("/invite/register")[4]["body"].get<std::string>())["invite_id"], down["invite_id"]);
  EXPECT_TRUE(Eventually([&] {
    return Sql("SELECT delivery_state || '|' || attempts FROM peer_deliveries WHERE kind = 'invite_registration' AND "
               "subject_id = '" + down["invite_id"].get<std::string>() + "'") == "delivered|1";
  }));
  // A 400 is final: the registration is marked failed after one attempt, whereas the 503 above was
  // tried again.
  EXPECT_EQ(Sql("SELECT delivery_state || '|' || attempts FROM peer_deliveries WHERE kind = 'invite_registration' AND "
                "subject_id = '" + failed["invite_id"].get<std::string>() + "'"),
            "failed|1");
  // A token this installation does not hold is looked up at the broker:
  // a rejection or an expiry is asked once, an unreachable broker three times.
  const std::string stranger(64, 'a');
  std::string stranger_hash;
  SHA256(reinterpret_cast<const unsigned char*>(stranger.data()), stranger.size(), d);
  for (unsigned char c : d) stranger_hash += fmt::format("{:02x}", c);
  // The broker is asked by the token's hash, in the same form in which invitations are registered,
  // so the token itself is not part of this path.
  const std::string path = "/invite/" + stranger_hash;
  struct Case {
    json script;
    int status;
    std::string error, code;
    size_t calls;
  };
  // Signed returns all requests so far, so the expected count adds up over the cases: 1, then 2,
  // then 5.
  size_t seen = 0;
  // A 403 from the broker is reported as 502, since it concerns this installation's credentials
  // and not the caller's rights. A 410 becomes an ordinary 404 without an error code. Three 503
  // replies use up the attempts.
  for (const auto& c : std::vector<Case>{
           {{{{"status", 403}}}, 502, "broker rejected this instance's credentials", "broker_unauthorized", 1},
           {{{{"status", 410}}}, 404, "invite not found or expired", "", 1},
           {{{{"status", 503}}, {{"status", 503}}, {{"status", 503}}}, 502, "could not reach broker",
            "broker_unreachable", 3}}) {
    broker_.Control("script", {{"method", "GET"}, {"path", path}, {"responses", c.script}});
    probe::Reply r = Call(b_, "POST", "/consortium/invites/" + stranger + "/accept/");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorText(r), c.error);
    EXPECT_EQ(Body(r).value("error_code", ""), c.code) << r.body;
    seen += c.calls;
    EXPECT_EQ(Signed(path).size(), seen);
  }
  // Unreachable twice, then found: accepted through the relay to the inviting
  // installation, which keeps the consortium and a pending membership.
  const json peer = broker_.NewPeer();
  // The peer is known to the broker, which is what lets the test find a message to it in opened
  // form below.
  const std::string origin = peer["tenant_id"], remote = "3a9c1f2e-8d4b-4e6a-9b1c-5f7e2d3c4b5a";
  const std::string invite_id = "4b0d2f3e-8d4b-4e6a-9b1c-5f7e2d3c4b5a";
  const json record = {{"invite_id", invite_id}, {"consortium_id", remote}, {"consortium_name", "Far Ring"},
                       {"consortium_description", "far"}, {"passphrase_hash", ""}, {"origin_tenant_id", origin},
                       {"expires_at", "2030-01-01T00:00:00Z"}};
  // Success comes on the third reply, the last attempt the server makes, so failures before it
  // must not end the lookup early.
  broker_.Control("script", {{"method", "GET"}, {"path", path},
                             {"responses", {{{"status", 503}}, {{"status", 503}}, {{"status", 200}, {"body", record.dump()}}}}});
  // (The installation's own tenant accepts: the broker relays only in the signer's name.)
  probe::Reply r = Call(admin_, "POST", "/consortium/invites/" + stranger + "/accept/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["invite_id"], invite_id);
  EXPECT_EQ(Signed(path).size(), seen + 3);
  json opened;
  // The acceptance is relayed apart from the reply, so the broker's sent messages are polled until
  // one for the inviting tenant shows up opened.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : broker_.Control("sent")) {
      if (m["recipient_tenant_id"] == origin && m.contains("opened_b64")) {
        opened = m;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(opened["sender_tenant_id"], tenant_a_);
  EXPECT_EQ(opened["consortium_id"], "");
  // The remote consortium is stored here under its original id, with the name from the broker's
  // record, and is private.
  EXPECT_EQ(Sql("SELECT visibility || '|' || name FROM consortia WHERE id = '" + remote + "'"), "private|Far Ring");
  // A joined_at before 1970 picks out the zero time of a pending membership. Its note holds the id
  // of the inviting tenant.
  EXPECT_EQ(Sql("SELECT note FROM consortium_memberships WHERE consortium_memberships = '" + remote +
                "' AND consortium_membership_tenant = '" + tenant_a_ + "' AND joined_at < '1970-01-01T00:00:00Z'"),
            origin);
}

// An approved invitation is told to the invitee's installation through the
// outbox: the notice is queued with the membership and delivered once; to a
// tenant the broker does not know it fails at once and shows as failed.
TEST_P(ConsortiumDiscoverE2E, AnApprovalNoticeGoesThroughTheOutbox) {
  const std::string peer = broker_.NewPeer()["tenant_id"];
  // The local tenant takes the id of the broker's peer, so a notice addressed to that tenant has a
  // recipient the broker knows.
  s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + peer + "', " + kThen + ", " + kThen +
          ", 'Peer')");
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000d1", "p-admin@example.com", peer);
  s_->Sql("UPDATE users SET org_role = 'org_admin' WHERE email = 'p-admin@example.com'");
  const probe::Headers p = SignIn(*s_, "p-admin@example.com");
  const std::string ring = NewConsortium("Notice Ring");
  Admit(ring, p);
  Admit(ring, b_);  // Beta has no key at the broker
  // Joins the delivery state and the number of failed attempts for one recipient, limited to this
  // consortium's approval notices.
  const auto state = [&](const std::string& to) {
    return Sql("SELECT delivery_state || '|' || attempts FROM peer_deliveries WHERE kind = 'member_approved' AND "
               "consortium_id = '" + ring + "' AND recipient_tenant_id = '" + to + "'");
  };
  ASSERT_TRUE(Eventually([&] { return state(peer) == "delivered|0"; })) << state(peer);
  // Unlike a 503, an unknown recipient is not tried again: one failed attempt ends the delivery.
  ASSERT_TRUE(Eventually([&] { return state(kBeta) == "failed|1"; })) << state(kBeta);
  std::vector<json> notices;
  for (const auto& m : broker_.Control("sent")) {
    if (m["recipient_tenant_id"] != peer || !m.contains("opened_b64")) continue;
    // The message is base64, whose alphabet has no single quote, so it can stand between quotes on
    // the shell's command line. Output that is not JSON gives a discarded value.
    const json msg = json::parse(ShellOut("printf '%s' '" + m["opened_b64"].get<std::string>() + "' | base64 -d"),
                                 nullptr, false);
    // The object check comes first because value() throws on any other kind of JSON. Other
    // messages to the peer are passed over.
    if (msg.is_object() && msg.value("type", "") == "consortium_member_approved") notices.push_back(msg);
  }
  // One notice for one approval: a second delivery would fail here even though the outbox row
  // already says delivered.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["consortium_id"], ring);
  EXPECT_EQ(notices[0]["consortium_name"], "Notice Ring");
  EXPECT_EQ(notices[0]["invitee_tenant_id"], peer);
  EXPECT_TRUE(notices[0].contains("signature"));
}

// Runs the whole suite once per database. The parameter selects the backend in SetUp and also
// serves as the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Backends, ConsortiumDiscoverE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& i) { return i.param; });

}  // namespace
}  // namespace nq::e2e
