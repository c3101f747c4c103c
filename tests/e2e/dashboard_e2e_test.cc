// The tenant dashboard and the platform administrator's overview, users and
// organisations, on both databases, with rows seeded straight into the tables
// no route fills yet.
#include "org_e2e_helpers.h"
#include "seed_rows.h"

#include "core/time.h"
#include "core/uuid.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
// One day in nanoseconds, the unit that Time's arithmetic takes. The int64_t operand keeps the
// product, 86,400,000,000,000, from being computed in int, where it would overflow.
constexpr int64_t kDay = int64_t{86400} * 1000000000;

// A JSON text as an SQL literal inside the shell command the Sql helper runs.
std::string J(const json& j) {
  // The text passes through two parsers. The double quote is escaped for the shell and the single
  // quote doubled for SQL, so {"a":"it's"} becomes '{\"a\":\"it''s\"}'. Other characters go
  // through unchanged.
  std::string text = j.dump();
  std::string out = "'";
  for (char ch : text) {
    if (ch == '"') out += "\\\"";
    else if (ch == '\'') out += "''";
    else out += ch;
  }
  return out + "'";
}

class DashboardE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skipped or failed base SetUp only returns from itself, so starting the server has to be
    // prevented here.
    if (IsSkipped() || HasFatalFailure()) return;
    Start({});
  }
  // Kept apart from SetUp so that a test can start again with another environment. It renews
  // everything tied to one server: the seeder, the session and the administrator's ids.
  void Start(Env env) {
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"}, std::move(env));
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    seed_ = std::make_unique<Seeder>(*s_);
    admin_ = SignIn(*s_);
    admin_id_ = s_->Sql("SELECT id FROM users WHERE email='" + std::string(kAdminEmail) + "'");
    tenant_ = s_->Sql("SELECT user_tenant FROM users WHERE email='" + std::string(kAdminEmail) + "'");
  }
  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  // Parses into ordered_json, so the key order of the reply survives for Keys and for comparisons
  // of whole dumps. It uses EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  ojson Get(const probe::Headers& h, const std::string& path) {
    probe::Reply r = Call(h, "GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return ojson::parse(r.body, nullptr, false);
  }
  // Returns the new tenant's id, as the other insert helpers with a result do for their rows.
  std::string NewTenant(const std::string& name, int64_t balance = 0) {
    return seed_->Insert("tenants", {{"name", Seeder::Q(name)}, {"nqx_balance", std::to_string(balance)}});
  }
  // The entries of `more` are finished SQL literals, quotes included. Type, properties, owner and
  // both times overwrite entries of the same name, while tlp is only filled in when the caller
  // gave none.
  std::string Node(const std::string& tenant, const std::string& type, const json& props, const Time& at,
                   std::map<std::string, std::string> more = {}) {
    more["type_name"] = Seeder::Q(type);
    more["properties"] = J(props);
    more["graph_node_org"] = Seeder::Q(tenant);
    more["created_at"] = seed_->T(at);
    more["updated_at"] = seed_->T(at);
    if (!more.count("tlp")) more["tlp"] = "'amber'";
    return seed_->Insert("graph_nodes", more);
  }
  std::string Insight(const std::string& tenant, const std::string& title, const Time& at,
                      std::map<std::string, std::string> more = {}) {
    more["title"] = Seeder::Q(title);
    // An empty tenant leaves the owner column out altogether, which is how the insight without an
    // owner is made.
    if (!tenant.empty()) more["insight_tenant"] = Seeder::Q(tenant);
    more["created_at"] = seed_->T(at);
    return seed_->Insert("insights", more);
  }
  std::string Consortium(const std::string& name) {
    return seed_->Insert("consortia", {{"name", Seeder::Q(name)}, {"slug", Seeder::Q(name)}});
  }
  // The joined_at of a day ago makes this an admitted membership rather than a pending one.
  void Member(const std::string& consortium, const std::string& tenant, const std::string& role = "member") {
    seed_->Insert("consortium_memberships", {{"consortium_memberships", Seeder::Q(consortium)},
                                             {"consortium_membership_tenant", Seeder::Q(tenant)},
                                             {"role", Seeder::Q(role)},
                                             {"joined_at", seed_->T(Time::Now().Add(-kDay))}});
  }
  // An empty tenant stores a NULL owner. The reward is written in the table's own unit, which the
  // tenant dashboard divides by 100.
  std::string Bounty(const std::string& tenant, const std::string& status, double reward, bool high = false,
                     const Time& at = Time::Now()) {
    return seed_->Insert("bounties", {{"bounty_tenant", tenant.empty() ? "NULL" : Seeder::Q(tenant)},
                                      {"status", Seeder::Q(status)},
                                      {"reward_amount", std::to_string(reward)},
                                      {"high_priority", seed_->B(high)},
                                      {"created_at", seed_->T(at)}});
  }
  // A quality of 0 stands for not rated: the administrator's average leaves such rows out.
  void Submission(const std::string& bounty, const std::string& status, int quality = 0) {
    seed_->Insert("bounty_responses", {{"bounty_response_bounty", Seeder::Q(bounty)},
                                       {"status", Seeder::Q(status)},
                                       {"quality_score", std::to_string(quality)}});
  }

  // Declared before seed_, which is built on it, so that the seeder is destroyed first.
  std::unique_ptr<BackendServer> s_;
  std::unique_ptr<Seeder> seed_;
  probe::Headers admin_;
  std::string admin_id_, tenant_;
};

std::vector<std::string> Keys(const ojson& j) { return KeyOrder(j); }

TEST_P(DashboardE2E, AnEmptyTenantGetsZerosEmptyListsAndSevenDaysEndingToday) {
  // A tenant of its own, so that rows belonging to the administrator's organisation cannot show up
  // in the figures.
  const std::string other = NewTenant("empty-org");
  AddOperator(*s_, Uuid::New().String(), "empty@example.com", other);
  ojson d = Get(SignIn(*s_, "empty@example.com"), "/dashboard/");
  // The comparisons cover the order of the keys as well as their names.
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"graph", "bounties", "submissions", "insights", "detections",
                                                "recent_nodes", "recent_insights", "series_7d"}));
  EXPECT_EQ(Keys(d["graph"]), (std::vector<std::string>{"total_nodes", "total_edges", "nodes_last_24h", "edges_last_24h",
                                                         "nodes_last_7d", "clusters", "hbi", "nbi"}));
  EXPECT_EQ(Keys(d["bounties"]), (std::vector<std::string>{"total", "open", "closed", "total_value_usd", "high_priority"}));
  EXPECT_EQ(Keys(d["submissions"]), (std::vector<std::string>{"total", "pending", "approved", "rejected", "approval_rate"}));
  EXPECT_EQ(Keys(d["insights"]),
            (std::vector<std::string>{"total", "last_24h", "last_7d", "from_consortium", "from_consortium_last_7d"}));
  EXPECT_EQ(Keys(d["detections"]), (std::vector<std::string>{"org", "org_last_7d", "mine", "mine_last_7d"}));
  for (const char* group : {"graph", "bounties", "submissions", "insights", "detections"}) {
    // Comparing the dumped text demands a plain 0, so null or 0.0 would fail. This includes the
    // approval rate, which has nothing to divide by here.
    for (const auto& [k, v] : d[group].items()) EXPECT_EQ(v.dump(), "0") << group << "." << k;
  }
  // Empty lists must arrive as [] and not as null.
  EXPECT_EQ(d["recent_nodes"].dump(), "[]");
  EXPECT_EQ(d["recent_insights"].dump(), "[]");
  for (const char* series : {"consortium_insights", "detection_hits"}) {
    // Points run from the oldest to the newest: index 6 is today and index 0 six days earlier,
    // both as UTC dates. Days without rows are present with a count of 0.
    const auto& pts = d["series_7d"][series];
    ASSERT_EQ(pts.size(), 7u) << series;
    EXPECT_EQ(pts[6]["date"], Time::Now().UTC().DateKey());
    EXPECT_EQ(pts[0]["date"], Time::Now().UTC().Add(-6 * kDay).DateKey());
    for (const auto& p : pts) EXPECT_EQ(p["count"], 0);
  }
}

TEST_P(DashboardE2E, FiguresLabelsAndTheSharedCache) {
  const Time now = Time::Now();
  const std::string peer = NewTenant("peer-org");
  // The tenant shares the first consortium with the peer and is no member of the second, which
  // supplies the cases that must stay hidden.
  const std::string shared = Consortium("dash-share"), foreign = Consortium("dash-foreign");
  Member(shared, tenant_);
  Member(shared, peer);
  Member(foreign, peer);
  const std::string operator_id = Uuid::New().String();
  AddOperator(*s_, operator_id, "analyst@example.com", tenant_);

  // Nodes: labels, an archived node (counted), a draft (never), a detection
  // of yesterday 23:59 UTC by the analyst.
  Node(tenant_, "hbi", {{"description", std::string(81, 'x')}}, now.Add(-3 * kDay));
  // One second ago, created by the analyst. It has no name, so its label has to be put together
  // from artifact_type and content.
  Node(tenant_, "detection", {{"content", "rule-x"}, {"artifact_type", "yara"}}, now.Add(-1000000000),
       {{"graph_node_created_by", Seeder::Q(operator_id)}});
  // Midnight UTC less 60 seconds. This must land in yesterday's bucket, index 5, however recent it
  // is when the test runs.
  const Time yesterday_late = now.UTC().Truncate(kDay).Add(-60 * 1000000000LL);
  Node(tenant_, "detection", {{"name", "late"}}, yesterday_late, {{"graph_node_created_by", Seeder::Q(operator_id)}});
  // The value is a number and not text, so the label has to come from the name instead. Though
  // archived, the node still counts among the two nbi.
  Node(tenant_, "nbi", {{"value", 5}, {"name", "APT-X"}}, now.Add(-10 * kDay), {{"archived", seed_->B(true)}});
  Node(tenant_, "cluster", {{"title", "c"}}, now.Add(-20 * kDay));
  Node(tenant_, "hbi", {{"name", "draft"}}, now, {{"draft", seed_->B(true)}});
  // The peer's node is left out of the tenant's own graph and only appears in the breakdown for
  // the consortium.
  Node(peer, "hbi", {{"name", "peer-shared"}}, now, {{"graph_node_consortium", Seeder::Q(shared)}});
  Node(tenant_, "nbi", {{"name", "mine-shared"}}, now, {{"graph_node_consortium", Seeder::Q(shared)}});

  // The rewards add up to 1500, which the tenant dashboard reports as 15. The canceled bounty
  // below counts in the total but neither as open nor as closed.
  const std::string b1 = Bounty(tenant_, "open", 1250, true), b2 = Bounty(tenant_, "closed", 250);
  Bounty(tenant_, "canceled", 0);
  Submission(b1, "approved");
  Submission(b1, "rejected");
  Submission(b2, "pending");

  // Four of these six count: the two own ones, the peer's in the shared consortium and the one
  // without an owner. The archived one and the one in the foreign consortium do not.
  Insight(tenant_, "own", now.Add(-2 * kDay));
  Insight(tenant_, "own in consortium", now, {{"insight_consortium", Seeder::Q(shared)}});
  Insight(tenant_, "archived", now, {{"archived", seed_->B(true)}});
  // Twelve hours ago may be today or yesterday depending on when the test runs, so the series
  // check further down adds up both days.
  Insight(peer, "from peer", now.Add(-kDay / 2), {{"insight_consortium", Seeder::Q(shared)}});
  Insight(peer, "peer elsewhere", now, {{"insight_consortium", Seeder::Q(foreign)}});
  Insight("", "no owner", now, {{"insight_consortium", Seeder::Q(shared)}});

  probe::Reply raw = Call(admin_, "GET", "/dashboard/");
  ASSERT_EQ(raw.status, 200) << raw.body;
  // Checked on the raw text to pin how numbers are written. The rate is one approved out of all
  // three submissions, the pending one included, and 15 comes without a decimal point.
  EXPECT_NE(raw.body.find("\"approval_rate\":33.33333333333333"), std::string::npos) << raw.body;
  EXPECT_NE(raw.body.find("\"total_value_usd\":15,"), std::string::npos) << raw.body;
  ojson d = ojson::parse(raw.body);
  // The analyst's two detections, the two nbi, the hbi and the cluster; the draft and the peer's
  // node are missing.
  EXPECT_EQ(d["graph"]["total_nodes"], 6) << d["graph"].dump();
  EXPECT_EQ(d["graph"]["hbi"], 1);
  EXPECT_EQ(d["graph"]["nbi"], 2);
  EXPECT_EQ(d["graph"]["clusters"], 1);
  // The hbi of three days ago, both detections and mine-shared; the other two are 10 and 20 days
  // old.
  EXPECT_EQ(d["graph"]["nodes_last_7d"], 4);
  EXPECT_EQ(d["bounties"].dump(), R"({"total":3,"open":1,"closed":1,"total_value_usd":15,"high_priority":1})");
  EXPECT_EQ(d["submissions"]["total"], 3);
  EXPECT_EQ(d["submissions"]["pending"], 1);
  EXPECT_EQ(d["insights"]["total"], 4) << d["insights"].dump();
  // Only the peer's insight. The tenant's own insight in the consortium and the one without an
  // owner are in the total but not in this figure.
  EXPECT_EQ(d["insights"]["from_consortium"], 1);
  // Own in consortium, from peer and no owner; the plain own one is two days old.
  EXPECT_EQ(d["insights"]["last_24h"], 3);
  EXPECT_EQ(d["detections"]["org"], 2);
  EXPECT_EQ(d["detections"]["mine"], 0) << "the administrator created none";
  const auto& hits = d["series_7d"]["detection_hits"];
  EXPECT_EQ(hits[5]["count"], 1) << hits.dump();
  EXPECT_EQ(hits[6]["count"], 1) << hits.dump();
  EXPECT_EQ(d["series_7d"]["consortium_insights"][6]["count"].get<int>() +
                d["series_7d"]["consortium_insights"][5]["count"].get<int>(),
            1);
  std::set<std::string> labels;
  for (const auto& n : d["recent_nodes"]) {
    labels.insert(n["label"]);
    EXPECT_EQ(Keys(n), (std::vector<std::string>{"id", "type_name", "label", "created_at"}));
    EXPECT_EQ(n["created_at"].get<std::string>().find('.'), std::string::npos) << "whole seconds";
  }
  // The description of 81 letters is cut to 77 plus an ellipsis.
  EXPECT_TRUE(labels.count(std::string(77, 'x') + "\u2026"));
  EXPECT_TRUE(labels.count("yara: rule-x"));
  EXPECT_TRUE(labels.count("APT-X"));
  EXPECT_FALSE(labels.count("draft"));
  for (const auto& i : d["recent_insights"]) EXPECT_NE(i["title"], "archived");

  // The analyst shares the tenant's computation, with its own counts.
  Node(tenant_, "hbi", {{"name", "after"}}, now);
  ojson mine = Get(SignIn(*s_, "analyst@example.com"), "/dashboard/");
  // Without the cache this would be 7, because a node was added just before. The test therefore
  // relies on the administrator's earlier request having filled the tenant's entry.
  EXPECT_EQ(mine["graph"]["total_nodes"], 6) << "the cached overview";
  EXPECT_EQ(mine["detections"]["mine"], 2);
  EXPECT_EQ(mine["detections"]["mine_last_7d"], 2);
  // The analyst's personal counts must not have slipped into the copy that both users share.
  EXPECT_EQ(Get(admin_, "/dashboard/")["detections"]["mine"], 0);

  // The breakdown: the tenant's, a consortium's (every member's nodes), refusals.
  EXPECT_EQ(Get(admin_, "/dashboard/indicator-breakdown/?consortium=").dump(),
            R"({"total_nodes":7,"nbi":2,"hbi":2,"nodes_last_7d":5})");
  // Both members' nodes count: the peer's hbi and the tenant's nbi. The call before it, with an
  // empty consortium, gave the tenant's own 7 nodes, including the one the cached overview lacks.
  EXPECT_EQ(Get(admin_, "/dashboard/indicator-breakdown/?consortium=" + shared).dump(),
            R"({"total_nodes":2,"nbi":1,"hbi":1,"nodes_last_7d":2})");
  // A malformed id is told apart from a well-formed one whose consortium the tenant does not
  // belong to.
  Expect(*s_, admin_,
         {{"GET", "/api/v1/dashboard/indicator-breakdown/?consortium=abc", "", 400, "invalid consortium id"},
          {"GET", "/api/v1/dashboard/indicator-breakdown/?consortium=" + foreign, "", 403,
           "not a member of this consortium"}});
  Expect(*s_, {}, {{"GET", "/api/v1/dashboard/", "", 401, "not authenticated"}});
}

TEST_P(DashboardE2E, AFailingComputationAnswersItsQueryAndIsNotKept) {
  // A fresh tenant has no cached overview that could hide the failure.
  const std::string other = NewTenant("broken-org");
  AddOperator(*s_, Uuid::New().String(), "broken@example.com", other);
  probe::Headers h = SignIn(*s_, "broken@example.com");
  // Renaming the table makes the queries on it fail while keeping its rows, and the later rename
  // restores it as it was.
  s_->Sql("ALTER TABLE insights RENAME TO insights_gone");
  probe::Reply r = Call(h, "GET", "/dashboard/");
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string text = ErrorText(r);
  // Only the part from the first ": " onwards is fixed, as the text before it names the query that
  // failed.
  EXPECT_EQ(text.substr(text.find(": ")), ": query failed") << text;
  // The error is the sole member, so no half-finished figures are sent along.
  EXPECT_EQ(json::parse(r.body).size(), 1u);
  s_->Sql("ALTER TABLE insights_gone RENAME TO insights");
  EXPECT_EQ(Call(h, "GET", "/dashboard/").status, 200) << "nothing was kept";

  // Without the consortium lookup the overview is answered, but not kept.
  const std::string lone = NewTenant("lone-org");
  AddOperator(*s_, Uuid::New().String(), "lone@example.com", lone);
  probe::Headers l = SignIn(*s_, "lone@example.com");
  // The sign-in above comes before this rename, so only the dashboard request meets the missing
  // table.
  s_->Sql("ALTER TABLE consortium_memberships RENAME TO memberships_gone");
  probe::Reply blind = Call(l, "GET", "/dashboard/");
  EXPECT_EQ(blind.status, 200) << blind.body;
  s_->Sql("ALTER TABLE memberships_gone RENAME TO consortium_memberships");
  Node(lone, "hbi", {{"name", "later"}}, Time::Now());
  // An overview kept from the blind request would still say 0, so the 1 proves that it was
  // computed again.
  EXPECT_EQ(Get(l, "/dashboard/")["graph"]["total_nodes"], 1);
}

TEST_P(DashboardE2E, AdministratorOverview) {
  const Time now = Time::Now();
  const std::string rich = NewTenant("rich", 1200), mid = NewTenant("mid", 500);
  // Puts the administrator's tenant below mid with 500 and rich with 1200, which fixes its place
  // in the ordering check.
  s_->Sql("UPDATE tenants SET nqx_balance = 0 WHERE id = '" + tenant_ + "'");
  const std::string b = Bounty(rich, "open", 100);
  Bounty(rich, "draft", 200);
  Bounty(mid, "closed", 300);
  // Approved rows carry the ratings 4, 0 and 0, and the rejected one 2. Leaving out the zeros, the
  // average is (4 + 2) / 2 = 3.
  for (int i = 0; i < 3; ++i) Submission(b, "approved", i == 0 ? 4 : 0);
  Submission(b, "rejected", 2);
  // One empty status and five "accepted", neither of them approved or rejected; all six are
  // reported as pending.
  for (int i = 0; i < 6; ++i) Submission(b, i == 0 ? "" : "accepted");
  seed_->Insert("nqx_transactions", {{"amount", "999"}, {"reason", "'bounty_payout'"}, {"direction", "'debit'"}, {"nqx_transaction_tenant", Seeder::Q(rich)}});
  seed_->Insert("nqx_transactions", {{"amount", "500"}, {"reason", "'purchase'"}, {"direction", "'credit'"}, {"nqx_transaction_tenant", Seeder::Q(rich)}});
  seed_->Insert("nqx_transactions", {{"amount", "250"}, {"reason", "'purchase'"}, {"direction", "'credit'"}, {"nqx_transaction_tenant", Seeder::Q(rich)}});
  // Created 23 hours ago, just inside the 24-hour window. Of the three nodes it is the only one to
  // count, since the next is a draft and the last is amber.
  Node(tenant_, "hbi", {{"name", "white"}}, now.Add(-kDay + 3600 * 1000000000LL), {{"tlp", "'white'"}});
  Node(tenant_, "hbi", {{"name", "white draft"}}, now, {{"tlp", "'white'"}, {"draft", seed_->B(true)}});
  Node(tenant_, "hbi", {{"name", "amber"}}, now);
  const std::string gone = Uuid::New().String();
  // No actor is stored here, whereas the next row names the administrator.
  const std::string orphan = seed_->Insert("audit_logs", {{"action", "'update'"}, {"resource_type", "'User'"}, {"resource_id", Seeder::Q(gone)},
                               {"payload", "'{}'"}, {"ledger_tx_id", "0"}});
  const std::string acted = seed_->Insert("audit_logs", {{"action", "'create'"}, {"resource_type", "'User'"}, {"resource_id", Seeder::Q(gone)},
                               {"payload", "'{}'"}, {"ledger_tx_id", "0"}, {"audit_log_actor", Seeder::Q(admin_id_)},
                               {"created_at", seed_->T(now.Add(1000000000))}});
  s_->Sql("UPDATE platform_configs SET platform_fee_pct = 15");

  probe::Reply raw = Call(admin_, "GET", "/admin/dashboard/");
  ASSERT_EQ(raw.status, 200) << raw.body;
  // Here the rate is taken over decided submissions only: 3 of 4, not 3 of 10. This differs from
  // the tenant dashboard, which divides by all of them.
  EXPECT_NE(raw.body.find("\"approval_rate\":75,"), std::string::npos) << raw.body;
  ojson d = ojson::parse(raw.body);
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"users", "bounties", "submissions", "revenue", "graph", "orgs",
                                                "recent_activity", "time_series"}));
  EXPECT_EQ(d["submissions"].dump(),
            R"({"total":10,"approved":3,"rejected":1,"pending":6,"approval_rate":75,"avg_quality":3})");
  // The draft's reward is included: 100 + 200 + 300 = 600, and 200 on average. The amounts appear
  // as stored, without the division by 100 of the tenant dashboard.
  EXPECT_EQ(d["bounties"].dump(),
            R"({"total":3,"open":1,"closed":1,"draft":1,"total_value_usd":600,"avg_value_usd":200,"high_priority":0})");
  // Purchases are 500 + 250 = 750. The estimate is 15 percent of the 999 paid out, 149.85, cut to
  // 149 rather than rounded.
  EXPECT_EQ(d["revenue"].dump(),
            R"({"total_nqx_purchased":750,"total_nqx_paid_out":999,"platform_fee_pct":15,"est_platform_revenue":149,"transaction_count":3})");
  EXPECT_EQ(d["graph"]["tlp_white_nodes_total"], 1);
  EXPECT_EQ(d["graph"]["tlp_white_nodes_24h"], 1);
  EXPECT_EQ(Keys(d["users"]), (std::vector<std::string>{"total", "enabled", "admins", "operators", "researchers",
                                                          "verified", "active_30d", "new_this_month"}));
  // Compared with a live count because start-up creates users of its own; the SQL helper returns
  // text, hence the conversion.
  EXPECT_EQ(std::to_string(d["users"]["admins"].get<int>()), s_->Sql("SELECT count(*) FROM users WHERE role_type = 'admin'"));
  EXPECT_EQ(std::to_string(d["users"]["total"].get<int>()), s_->Sql("SELECT count(*) FROM users"));
  // Organisations by balance, lowest first.
  std::vector<std::string> order;
  for (const auto& o : d["orgs"]) {
    // Keeps only the three known organisations, so others in the list do not disturb the order.
    if (o["id"] == tenant_ || o["id"] == rich || o["id"] == mid) order.push_back(o["name"]);
    EXPECT_EQ(Keys(o), (std::vector<std::string>{"id", "name", "nqx_balance", "user_count", "bounty_count"}));
    if (o["id"] == rich) { EXPECT_EQ(o["bounty_count"], 2); }
    if (o["id"] == tenant_) { EXPECT_GE(o["user_count"].get<int>(), 1); }
  }
  ASSERT_EQ(order.size(), 3u);
  // With mid and rich in these places, the administrator's tenant with its balance of 0 must be
  // the first.
  EXPECT_EQ(order[1], "mid");
  EXPECT_EQ(order[2], "rich");
  // The newest audit rows; one whose actor is gone has no actor_email.
  ASSERT_GE(d["recent_activity"].size(), 2u);
  const ojson& activity = d["recent_activity"];
  EXPECT_EQ(Keys(activity[0]).front(), "id");
  int seen = 0;
  for (const auto& a : activity) {
    if (a["id"] == orphan) {
      // The actor_email key is left out entirely, not sent as null or empty.
      EXPECT_EQ(Keys(a), (std::vector<std::string>{"id", "action", "resource_type", "created_at"}));
      ++seen;
    }
    if (a["id"] == acted) {
      EXPECT_EQ(a.value("actor_email", ""), kAdminEmail);
      ++seen;
    }
  }
  // Makes sure that both rows were actually met; otherwise the loop could pass without checking
  // either.
  EXPECT_EQ(seen, 2) << activity.dump();
  // 91 days under TZ=UTC, purchases of one day summed, other reasons left out.
  const auto& ts = d["time_series"];
  EXPECT_EQ(Keys(ts), (std::vector<std::string>{"user_signups", "bounties_created", "submissions", "revenue"}));
  // Today and the 90 days before it, so index 90 is today.
  ASSERT_EQ(ts["revenue"].size(), 91u);
  EXPECT_EQ(ts["revenue"][90].dump(), "{\"date\":\"" + now.UTC().DateKey() + "\",\"amount\":750}");
  // All ten submissions count whatever their status, and so do the three bounties, draft included.
  EXPECT_EQ(ts["submissions"][90]["count"], 10);
  EXPECT_EQ(ts["bounties_created"][90]["count"], 3);

  // Without a configuration row the fee and the estimate are 0.
  s_->Sql("DELETE FROM platform_configs");
  // The deletion shows in the very next reply, so the fee is not carried over from the request
  // above.
  ojson bare = Get(admin_, "/admin/dashboard/");
  EXPECT_EQ(bare["revenue"]["platform_fee_pct"].dump(), "0");
  EXPECT_EQ(bare["revenue"]["est_platform_revenue"], 0);
}

TEST_P(DashboardE2E, SeriesDaysFollowEachOtherInAZoneWithDaylightSaving) {
  // SetUp has already started a server without TZ; it is stopped before Start brings up the one
  // running in the Berlin zone.
  s_.reset();
  Start({{"TZ", "Europe/Berlin"}});
  ojson d = Get(admin_, "/admin/dashboard/");
  const auto& pts = d["time_series"]["user_signups"];
  // The length is only bounded here, where the UTC test demands exactly 91, since a change of
  // clocks within the period can shift its first day.
  ASSERT_GE(pts.size(), 90u);
  ASSERT_LE(pts.size(), 92u);
  for (size_t i = 1; i < pts.size(); ++i) {
    auto a = Time::ParseFlexible(pts[i - 1]["date"].get<std::string>());
    auto b = Time::ParseFlexible(pts[i]["date"].get<std::string>());
    ASSERT_TRUE(a.ok() && b.ok());
    // Dates without a time must differ by exactly 24 hours. A day repeated at the clock change
    // would give 0 and a skipped one twice kDay.
    EXPECT_EQ(b->Sub(*a), kDay) << pts[i]["date"];
  }
  // The series ends on the UTC date even though the server runs in another zone.
  EXPECT_EQ(pts[pts.size() - 1]["date"], Time::Now().UTC().DateKey());
}

INSTANTIATE_TEST_SUITE_P(Backends, DashboardE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
