// Sharing insights into consortia and composing insights, against the real
// nqdb on each database: the share's refusals (memberships pending, revoked
// or missing, bodies, ids), the cascade's counts for an empty query, a
// mutation, a node listed twice and TLP red; unshare; TLP:RED insights kept
// from the consortium; the right to write for sharing and publishing; a share
// cut off by a kill, and one repeated;
// a cascaded node arriving at a second installation through the fake broker
// and staying there after unsharing; and compose on the fixture binary with
// its actions of both scopes (limits, refusals before anything is written,
// warnings, skipped, applied, failed and one run for two identical requests).
#include "two_installations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nq::e2e::sharing {
namespace {

using nlohmann::json;
using testsupport::FakeBroker;

const std::string kT0 = "'2026-01-01T00:00:00Z'";
const std::string kZeroTime = "'0001-01-01T00:00:00.000000000Z'";
const std::string kBeta = "00000000-0000-4000-8000-0000000000b0";
const std::string kMissing = "00000000-0000-4000-8000-00000000dead";
const std::string kNotMember = "caller tenant is not an active member of this consortium";

json Parsed(const probe::Reply& r) { return json::parse(r.body, nullptr, false); }

// An md5 value of its own for each number.
std::string Md5(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

class InsightShareE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    Exec("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + kBeta + "', " + kT0 + ", " + kT0 +
         ", 'Beta')");
    s_->Sql("UPDATE users SET tlp = 'red' WHERE email = '" + std::string(kAdminEmail) + "'");
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kBeta, "red");
    admin_ = SignIn(*s_);
    beta_ = SignIn(*s_, "b-admin@example.com");
    // The administrator's tenant: active in `joined_`, waiting in `pending_`,
    // revoked in `revoked_`, no row in `none_`.
    for (auto [id, name] : {std::pair{joined_, "joined"}, {pending_, "pending"}, {revoked_, "revoked"}, {none_, "none"}}) {
      Exec("INSERT INTO consortia (id, created_at, updated_at, name, slug, description) VALUES ('" + id + "', " + kT0 +
           ", " + kT0 + ", '" + name + "', '" + name + "', '')");
    }
    Membership(joined_, tenant_, kT0, kZeroTime);
    Membership(pending_, tenant_, kZeroTime, kZeroTime);
    Membership(revoked_, tenant_, kT0, "'2026-02-01T00:00:00Z'");
  }
  void Exec(const std::string& sql) {
    const std::string out = s_->Sql(sql);
    EXPECT_TRUE(out.empty() || out.rfind("INSERT", 0) == 0 || out.rfind("UPDATE", 0) == 0) << sql << ": " << out;
  }
  void Membership(const std::string& consortium, const std::string& tenant, const std::string& joined,
                  const std::string& revoked) {
    static int seq = 0;
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 700000 + ++seq);
    Exec("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
         "consortium_memberships, consortium_membership_tenant) VALUES ('" + std::string(id) + "', " + kT0 + ", " +
         kT0 + ", " + joined + ", " + revoked + ", 'member', '" + consortium + "', '" + tenant + "')");
  }
  std::string NewInsight(const probe::Headers& h, const std::string& query, const std::string& tlp = "white") {
    probe::Reply r = Call(h, "POST", "/insight/", json{{"title", "t"}, {"report", "r"}, {"query", query}, {"tlp", tlp}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Parsed(r).value("id", "");
  }
  std::string Hash(const std::string& value, const std::string& tlp) {
    return NewNode(json{{"type_name", "hbi"}, {"tlp", tlp}, {"properties", {{"value", value}, {"hash_type", "md5"}}}});
  }
  // The cascade of a share that is expected to succeed.
  json Cascade(const probe::Headers& h, const std::string& insight, const std::string& consortium) {
    probe::Reply r = Call(h, "POST", "/insight/" + insight + "/share/", json{{"consortium_id", consortium}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const json j = Parsed(r);
    EXPECT_EQ(j.value("status", ""), "shared") << r.body;
    const json c = j.value("cascade", json::object());
    EXPECT_EQ(c.value("nodes_total", -1), c.value("nodes_shared", 0) + c.value("nodes_awaiting_approval", 0) +
                                               c.value("nodes_skipped", 0) + c.value("nodes_failed", 0))
        << r.body;
    return c;
  }
  std::string ConsortiumOf(const std::string& insight) {
    return s_->Sql("SELECT coalesce(CAST(insight_consortium AS TEXT), '') FROM insights WHERE id = '" + insight + "'");
  }
  std::string Audits(const std::string& action, const std::string& insight) {
    return s_->Sql("SELECT count(*) FROM audit_logs WHERE action = '" + action + "' AND resource_id = '" + insight + "'");
  }

  std::string tenant_;
  const std::string joined_ = "00000000-0000-4000-8000-0000000c0001";
  const std::string pending_ = "00000000-0000-4000-8000-0000000c0002";
  const std::string revoked_ = "00000000-0000-4000-8000-0000000c0003";
  const std::string none_ = "00000000-0000-4000-8000-0000000c0004";
  probe::Headers beta_;
};

TEST_P(InsightShareE2E, RefusalsLeaveTheInsightAlone) {
  const std::string id = NewInsight(admin_, "");
  const std::string theirs = NewInsight(beta_, "");
  const std::string to = json{{"consortium_id", joined_}}.dump();
  const std::string unknown =
      "unknown field \"x\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";
  Expect(*s_, admin_,
         {
             {"POST", "/api/v1/insight/nope/share/", "not json", 400, "invalid insight id"},
             {"POST", "/api/v1/insight/" + id + "/share/", "", 400, "invalid request body"},
             {"POST", "/api/v1/insight/" + id + "/share/", R"({"x":1})", 400, unknown},
             {"POST", "/api/v1/insight/" + id + "/share/", "{}", 400, "invalid consortium_id"},
             {"POST", "/api/v1/insight/" + id + "/share/", R"({"consortium_id":"c"})", 400, "invalid consortium_id"},
             {"POST", "/api/v1/insight/" + id + "/share/", json{{"consortium_id", pending_}}.dump(), 400, kNotMember},
             {"POST", "/api/v1/insight/" + id + "/share/", json{{"consortium_id", revoked_}}.dump(), 400, kNotMember},
             {"POST", "/api/v1/insight/" + id + "/share/", json{{"consortium_id", none_}}.dump(), 400, kNotMember},
             {"POST", "/api/v1/insight/" + id + "/share/", json{{"consortium_id", kMissing}}.dump(), 400, kNotMember},
             {"POST", "/api/v1/insight/" + theirs + "/share/", to, 404, "not found"},
             {"POST", "/api/v1/insight/" + kMissing + "/share/", to, 404, "not found"},
             {"DELETE", "/api/v1/insight/nope/share/", "", 400, "invalid insight id"},
             {"DELETE", "/api/v1/insight/" + theirs + "/share/", "", 404, "not found"},
         });
  EXPECT_EQ(ConsortiumOf(id), "");
  EXPECT_EQ(Audits("share_consortium", id), "0");
  EXPECT_EQ(s_->Do("POST", "/api/v1/insight/" + id + "/share/", {}, to).status, 401);
}

TEST_P(InsightShareE2E, CascadeCountsAndUnshare) {
  // No query: shared, nothing offered, and the query marked unavailable.
  const std::string empty = NewInsight(admin_, "");
  EXPECT_EQ(Cascade(admin_, empty, joined_), (json{{"nodes_total", 0},
                                                   {"nodes_shared", 0},
                                                   {"nodes_awaiting_approval", 0},
                                                   {"nodes_skipped", 0},
                                                   {"nodes_failed", 0},
                                                   {"query_unavailable", true}}));
  EXPECT_EQ(ConsortiumOf(empty), joined_);
  EXPECT_EQ(Audits("share_consortium", empty), "1");

  // A mutation is not run: the cascade says why.
  const std::string mutation = NewInsight(admin_, R"(mutation { hbi.value = "zz" hbi.hash_type = "md5" })");
  json c = Cascade(admin_, mutation, joined_);
  EXPECT_EQ(c["query_unavailable"], true);
  ASSERT_EQ(c["failure_messages"].size(), 1u) << c.dump();
  const std::string line = c["failure_messages"][0];
  EXPECT_EQ(line.rfind("query did not execute: ", 0), 0u) << line;
  EXPECT_NE(line.find("write permission required"), std::string::npos) << line;
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes"), "0");

  // The query names the white node twice and finds the red and amber ones:
  // the red node is offered and skipped, the others staged, the white one
  // once.
  Hash(Md5(1), "white");
  Hash(Md5(2), "amber");
  Hash(Md5(3), "red");
  const std::string hashes = NewInsight(admin_, "hbi; hbi.value = \"" + Md5(1) + "\"");
  c = Cascade(admin_, hashes, joined_);
  EXPECT_EQ(c, (json{{"nodes_total", 3},
                     {"nodes_shared", 2},
                     {"nodes_awaiting_approval", 0},
                     {"nodes_skipped", 1},
                     {"nodes_failed", 0}}));
  // Sharing again into the same consortium runs the cascade again.
  EXPECT_EQ(Cascade(admin_, hashes, joined_)["nodes_total"], 3);
  EXPECT_EQ(Audits("share_consortium", hashes), "2");

  // Unshare: out of the consortium, again without complaint.
  for (int i = 0; i < 2; ++i) {
    probe::Reply r = Call(admin_, "DELETE", "/insight/" + hashes + "/share/");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"unshared"})");
  }
  EXPECT_EQ(ConsortiumOf(hashes), "");
  EXPECT_EQ(Audits("unshare_consortium", hashes), "2");
}

// A TLP:RED insight stays with its organisation: the share is refused as a
// red node's is, and a link stored earlier lets no other member read it.
TEST_P(InsightShareE2E, RedInsightsAreNeitherSharedNorReadByOtherMembers) {
  Membership(joined_, kBeta, kT0, kZeroTime);
  const std::string red = NewInsight(admin_, "", "red");
  const std::string amber = NewInsight(admin_, "", "amber");
  Expect(*s_, admin_,
         {{"POST", "/api/v1/insight/" + red + "/share/", json{{"consortium_id", joined_}}.dump(), 422,
           "TLP RED nodes cannot be shared across consortiums"}});
  EXPECT_EQ(ConsortiumOf(red), "");
  EXPECT_EQ(Audits("share_consortium", red), "0");
  Cascade(admin_, amber, joined_);

  Exec("UPDATE insights SET insight_consortium = '" + joined_ + "' WHERE id = '" + red + "'");
  Expect(*s_, beta_,
         {{"GET", "/api/v1/insight/" + red + "/", "", 404, "not found"},
          {"POST", "/api/v1/insight/" + red + "/fork/", "{}", 404, "source insight not found or not shared"}});
  EXPECT_EQ(Call(beta_, "GET", "/insight/" + amber + "/").status, 200);
  probe::Reply list = Call(beta_, "GET", "/insight/?source=shared");
  const json rows = Parsed(list)["rows"];
  std::set<std::string> listed;
  for (const auto& row : rows) listed.insert(row.value("id", ""));
  EXPECT_EQ(listed, std::set<std::string>{amber}) << list.body;
  EXPECT_EQ(Call(admin_, "GET", "/insight/" + red + "/").status, 200);
}

// A member who may only read changes no insight's way out of the
// organisation: share, unshare, publish, republish and revoke all need the
// right to write.
TEST_P(InsightShareE2E, ReadOnlyMembersNeitherShareNorPublish) {
  const std::string reader_id = "00000000-0000-4000-8000-0000000000a7";
  AddOperator(*s_, reader_id, "reader@example.com", tenant_, "red");
  Exec("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, permission, "
       "role_assignment_user) VALUES ('00000000-0000-4000-8000-0000000000e7', " + kT0 + ", " + kT0 +
       ", 'white', false, 'org_read', '" + tenant_ + "', 'r', '" + reader_id + "')");
  const probe::Headers reader = SignIn(*s_, "reader@example.com");
  const std::string id = NewInsight(admin_, "");
  Cascade(admin_, id, joined_);
  const std::string base = "/api/v1/insight/" + id;
  Expect(*s_, reader,
         {{"POST", base + "/share/", json{{"consortium_id", joined_}}.dump(), 403, "write permission required"},
          {"DELETE", base + "/share/", "", 403, "write permission required"},
          {"POST", base + "/publish/", "{}", 403, "write permission required"},
          {"POST", base + "/republish/", "{}", 403, "write permission required"},
          {"POST", base + "/revoke/", "{}", 403, "write permission required"}},
         "org_read member");
  EXPECT_EQ(ConsortiumOf(id), joined_);
  EXPECT_EQ(Audits("unshare_consortium", id), "0");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM insight_publication_events"), "0");
  EXPECT_EQ(Call(reader, "GET", "/insight/" + id + "/").status, 200);
}

// A share is one unit: the process killed while it offers thousands of
// nodes leaves the insight out of the consortium with no offer staged, and
// the share asked for again offers every node. Offers keep their ids from
// one share of an insight to the next, so a repeat stages nothing twice.
TEST_P(InsightShareE2E, AShareCutOffByAKillLeavesNothingAndARepeatIsRecognised) {
  // Enough nodes that the share takes most of a second. The kill comes a
  // while after the request; should the share have ended first (a fast
  // machine), its offers are cleared and the next try, on an insight of its
  // own, kills sooner.
  constexpr int kNodes = 6000;
  for (int from = 0; from < kNodes; from += 500) {
    json nodes = json::array();
    for (int i = from; i < from + 500; ++i) {
      nodes.push_back({{"type_name", "hbi"}, {"properties", {{"value", Md5(i)}, {"hash_type", "md5"}}}});
    }
    probe::Reply made = Call(admin_, "POST", "/graph/bulk", json{{"nodes", nodes}}.dump());
    ASSERT_EQ(made.status, 201) << made.body.substr(0, 300);
  }
  std::string all;
  for (int delay_ms : {500, 250, 120, 60, 30}) {
    const std::string insight = NewInsight(admin_, "hbi");
    auto cut = std::async(std::launch::async, [&] {
      return Call(admin_, "POST", "/insight/" + insight + "/share/", json{{"consortium_id", joined_}}.dump());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_TRUE(s_->Restart(SIGKILL)) << s_->process().Stderr();
    const probe::Reply lost = cut.get();
    admin_ = SignIn(*s_);
    if (lost.status == 200) {  // whole before the kill
      EXPECT_EQ(ConsortiumOf(insight), joined_);
      (void)s_->Sql("DELETE FROM peer_deliveries");
      continue;
    }
    EXPECT_EQ(ConsortiumOf(insight), "");
    EXPECT_EQ(s_->Sql("SELECT count(*) FROM peer_deliveries"), "0");
    EXPECT_EQ(Audits("share_consortium", insight), "0");
    all = insight;
    break;
  }
  ASSERT_FALSE(all.empty()) << "every share ended before its kill";

  // Two nodes shared twice in a row: the same two offers, staged once.
  const std::string two = NewInsight(admin_, "hbi.value = \"" + Md5(1) + "\" or hbi.value = \"" + Md5(2) + "\"");
  const std::string offers = "SELECT id FROM peer_deliveries ORDER BY id";
  EXPECT_EQ(Cascade(admin_, two, joined_).value("nodes_shared", 0), 2);
  const std::string first = s_->Sql(offers);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first.substr(0, 200);
  EXPECT_EQ(Cascade(admin_, two, joined_).value("nodes_shared", 0), 2);
  EXPECT_EQ(s_->Sql(offers), first);

  const json again = Cascade(admin_, all, joined_);
  EXPECT_EQ(again.value("nodes_total", 0), kNodes) << again.dump().substr(0, 300);
  EXPECT_EQ(again.value("nodes_shared", 0), kNodes);
  EXPECT_EQ(ConsortiumOf(all), joined_);
}

INSTANTIATE_TEST_SUITE_P(Backends, InsightShareE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

class InsightShareAcrossE2E : public BackendTest {
 protected:
  FakeBroker broker;
};

TEST_P(InsightShareAcrossE2E, ACascadedNodeArrivesAtThePeerAndStaysAfterUnsharing) {
  ASSERT_TRUE(broker.ready());
  TwoInstallations two(GetParam(), broker);
  ASSERT_TRUE(two.ready()) << two.Stderr();
  BackendServer& a = two.a();
  BackendServer& b = two.b();
  const std::string value = Md5(77);
  probe::Reply node = a.Do("POST", "/api/v1/graph/nodes", two.admin_a,
                           json{{"type_name", "hbi"}, {"properties", {{"value", value}, {"hash_type", "md5"}}}}.dump());
  ASSERT_EQ(node.status, 201) << node.body;
  probe::Reply made = a.Do("POST", "/api/v1/insight/", two.admin_a,
                           json{{"title", "across"}, {"report", "r"}, {"query", "hbi"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string insight = Parsed(made).value("id", "");
  probe::Reply shared = a.Do("POST", "/api/v1/insight/" + insight + "/share/", two.admin_a,
                             json{{"consortium_id", TwoInstallations::kConsortium}}.dump());
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(Parsed(shared)["cascade"]["nodes_shared"], 1) << shared.body;

  const std::string at_b = "graph_nodes WHERE graph_node_org = '" + two.tenant_b + "'";
  auto arrived = [&] { return b.Sql("SELECT count(*) FROM " + at_b) == "1"; };
  ASSERT_TRUE(Eventually(arrived, std::chrono::seconds(60))) << two.Stderr();
  EXPECT_EQ(json::parse(b.Sql("SELECT properties FROM " + at_b), nullptr, false).value("value", ""), value);

  probe::Reply out = a.Do("DELETE", "/api/v1/insight/" + insight + "/share/", two.admin_a);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(b.Sql("SELECT count(*) FROM " + at_b + " AND archived = false"), "1");
}

INSTANTIATE_TEST_SUITE_P(Backends, InsightShareAcrossE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Compose on the fixture binary: "tag" (node action, refuses the argument
// "bad"), "sandbox" (node action needing can_submit_samples) and "pin" (an
// insight action whose argument "fail" fails its run).
class ComposeE2E : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"}, Env{},
                                         NQDB_AUTOMATION_FIXTURE_BINARY);
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
    AddOperator(*s_, "00000000-0000-4000-8000-0000000000a1", "operator@example.com");
    operator_ = SignIn(*s_, "operator@example.com");
  }
  probe::Reply Compose(const probe::Headers& h, const json& body) {
    return s_->Do("POST", "/api/v1/insight/compose/", h, body.dump());
  }
  static json Hashes(int n) {
    json nodes = json::array();
    for (int i = 0; i < n; ++i) {
      nodes.push_back({{"type_name", "hbi"}, {"properties", {{"value", Md5(i)}, {"hash_type", "md5"}}}});
    }
    return nodes;
  }
  std::string Count(const std::string& table) { return s_->Sql("SELECT count(*) FROM " + table); }

  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_, operator_;
};

TEST_P(ComposeE2E, RefusalsComeBeforeAnythingIsWritten) {
  const json insight = {{"title", "t"}, {"report", "r"}};
  const json tag = {{"action", "tag"}, {"args", {"x"}}};
  struct Refusal {
    const probe::Headers* who;
    json body;
    int status;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {&admin_, {{"insight", insight}, {"nodes", Hashes(501)}}, 400, "too many nodes in one compose call (max 500)"},
      {&admin_, {{"insight", insight}, {"nodes", Hashes(2)}, {"actions", {tag, {{"action", "nope"}}}}}, 400,
       "unknown automation action: nope"},
      {&operator_, {{"insight", insight}, {"nodes", Hashes(2)}, {"actions", {tag, {{"action", "sandbox"}}}}}, 403,
       "not permitted to run sandbox (missing capability)"},
      {&admin_, {{"insight", insight}, {"nodes", Hashes(2)}, {"actions", {{{"action", "tag"}, {"args", {"bad"}}}}}}, 400,
       "unknown tag \"bad\""},
      {&admin_, {{"insight", {{"report", "r"}}}, {"nodes", Hashes(2)}, {"actions", {tag}}}, 400, "title is required"},
      {&admin_, {{"insight", insight}, {"extra", 1}}, 400,
       "unknown field \"extra\" \u2014 this endpoint does not accept it; it would previously have been ignored silently"},
  };
  for (const auto& r : refusals) {
    probe::Reply got = Compose(*r.who, r.body);
    EXPECT_EQ(got.status, r.status) << got.body;
    EXPECT_EQ(ErrorText(got), r.error);
  }
  EXPECT_EQ(Count("insights"), "0");
  EXPECT_EQ(Count("graph_nodes"), "0");
  EXPECT_EQ(Count("automation_runs"), "0");
  EXPECT_EQ(s_->Do("POST", "/api/v1/insight/compose/", {}, "{}").status, 401);
}

TEST_P(ComposeE2E, FiveHundredNodesLinkedAndActionsRun) {
  json nodes = Hashes(500);
  nodes[7] = {{"properties", {{"value", "no type"}}}};
  const json tag = {{"action", "tag"}, {"args", {"x"}}};
  probe::Reply r = Compose(admin_, {{"insight", {{"title", "Big"}, {"report", "r"}}},
                                    {"nodes", nodes},
                                    {"actions", {{{"action", "pin"}}, tag, tag, {{"action", "sandbox"}},
                                                 {{"action", "pin"}, {"args", {"fail"}}}}}});
  ASSERT_EQ(r.status, 201) << r.body;
  const json j = Parsed(r);
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"insight", "nodes_created", "node_ids", "actions", "warnings"}));
  const std::string insight = j["insight"].value("id", "");
  EXPECT_EQ(j["insight"]["title"], "Big");
  EXPECT_EQ(j["nodes_created"], 499);
  EXPECT_EQ(j["node_ids"].size(), 499u);
  EXPECT_EQ(j["warnings"], json::array({"node[7]: type_name is required"}));
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM insight_nodes WHERE insight_id = '" + insight + "'"), "499");

  const json& acts = j["actions"];
  ASSERT_EQ(acts.size(), 5u) << acts.dump();
  EXPECT_EQ(acts[0], (json{{"action", "pin"}, {"status", "applied"}}));
  // The same node action twice is one tracked run.
  EXPECT_EQ(acts[1]["status"], "dispatched");
  EXPECT_EQ(acts[1]["args"], json::array({"x"}));
  EXPECT_EQ(acts[2]["status"], "dispatched");
  EXPECT_EQ(acts[1]["run_id"], acts[2]["run_id"]);
  EXPECT_EQ(acts[3]["status"], "dispatched");
  EXPECT_NE(acts[3]["run_id"], acts[1]["run_id"]);
  EXPECT_EQ(acts[4], (json{{"action", "pin"}, {"args", {"fail"}}, {"status", "failed"},
                           {"error", "pin failed for 499 nodes"}}));
  EXPECT_EQ(Count("automation_runs"), "2");
  EXPECT_EQ(s_->Sql("SELECT trigger || ' ' || total_nodes FROM automation_runs WHERE id = '" +
                    acts[1].value("run_id", "") + "'"),
            "insight_compose 499");
}

TEST_P(ComposeE2E, WithoutNodesNodeActionsAreSkipped) {
  probe::Reply r = Compose(admin_, {{"insight", {{"title", "Bare"}, {"report", "r"}}},
                                    {"actions", {{{"action", "pin"}}, {{"action", "tag"}}}}});
  ASSERT_EQ(r.status, 201) << r.body;
  const json j = Parsed(r);
  EXPECT_EQ(j["nodes_created"], 0);
  EXPECT_EQ(j["node_ids"], json::array());
  EXPECT_EQ(j["warnings"], json::array());
  EXPECT_EQ(j["actions"], (json{{{"action", "pin"}, {"status", "applied"}},
                                {{"action", "tag"}, {"status", "skipped"},
                                 {"error", "no IOCs were imported for this action to run on"}}}));
  EXPECT_EQ(Count("automation_runs"), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, ComposeE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e::sharing
