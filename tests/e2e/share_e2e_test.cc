// Sharing nodes into a consortium against the real nqdb on each database:
// the share with its undo window, its dispatch to every other active member
// through the fake broker (each envelope opened with the peer's key and its
// event verified here), retraction, share requests with their approval,
// rejection, expiry and racing decisions, the graph's share links, the
// missed-data routes and the write-permission refusals.
#include "e2e_session.h"
#include "support/fake_broker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;
using testsupport::FakeBroker;

const std::string kT0 = "'2026-01-01T00:00:00Z'";
const std::string kZeroTime = "'0001-01-01T00:00:00.000000000Z'";
const std::string kBeta = "00000000-0000-4000-8000-0000000000b0";
const std::string kBetaAdmin = "00000000-0000-4000-8000-0000000000b1";
const std::string kAReader = "00000000-0000-4000-8000-0000000000a3";
const std::string kSeed = std::string(64, '7');
const std::string kNotPending = "pending share not found \u2014 already dispatched or invalid id";

std::string TenantOf(const BackendServer& s) {
  return s.Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
}

void Exec(const BackendServer& s, const std::string& sql) {
  const std::string out = s.Sql(sql);
  EXPECT_TRUE(out.empty() || out.rfind("INSERT", 0) == 0 || out.rfind("UPDATE", 0) == 0) << sql << ": " << out;
}

void AddTenant(const BackendServer& s, const std::string& id, const std::string& name) {
  Exec(s, "INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id + "', " + kT0 + ", " + kT0 + ", '" +
              name + "')");
}

// A membership row of `tenant`: active, or a join request still waiting.
void AddMembership(const BackendServer& s, const std::string& consortium, const std::string& tenant, bool joined) {
  static int seq = 0;
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 900000 + ++seq);
  Exec(s, "INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
          "consortium_memberships, consortium_membership_tenant) VALUES ('" + std::string(id) + "', " + kT0 + ", " +
              kT0 + ", " + (joined ? kT0 : kZeroTime) + ", " + kZeroTime + ", 'member', '" + consortium + "', '" +
              tenant + "')");
}

// The administrator's tenant with a consortium it owns, Beta (another tenant
// of this installation, an active member) with its administrator, and a
// read-only member of the administrator's tenant.
class ShareFixture {
 public:
  void SetUpServer(BackendServer& s) {
    s_ = &s;
    admin_ = SignIn(s);
    tenant_ = TenantOf(s);
    AddTenant(s, kBeta, "Beta");
    AddOperator(s, kBetaAdmin, "b-admin@example.com", kBeta);
    AddOperator(s, kAReader, "a-reader@example.com");
    s.Sql("UPDATE users SET org_role = 'org_admin' WHERE email = 'b-admin@example.com'");
    Exec(s, "INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, "
            "permission, role_assignment_user, user_role_assignments) VALUES ('00000000-0000-4000-8000-0000000000e1', " +
                kT0 + ", " + kT0 + ", 'white', (1=0), 'org_read', '" + tenant_ + "', 'r', '" + kAReader + "', '" +
                kAReader + "')");
    beta_ = SignIn(s, "b-admin@example.com");
    reader_ = SignIn(s, "a-reader@example.com");
    probe::Reply made = Call(admin_, "POST", "/consortium/", R"({"name":"Ring"})");
    ASSERT_EQ(made.status, 201) << made.body;
    consortium_ = json::parse(made.body)["id"];
    AddMembership(s, consortium_, kBeta, true);
  }

  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") const {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  std::string Node(const probe::Headers& h, const json& props, const std::string& tlp = "white",
                   const std::string& type = "hbi") const {
    probe::Reply r = Call(h, "POST", "/graph/nodes",
                          json{{"type_name", type}, {"tlp", tlp}, {"properties", props}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  std::string Hash(const std::string& v, const std::string& tlp = "white") const {
    return Node(admin_, {{"value", v}, {"hash_type", "sha256"}}, tlp);
  }
  std::string SharePath(const std::string& node) const {
    return "/consortium/" + consortium_ + "/share/node/" + node + "/";
  }
  std::string Field(const std::string& table, const std::string& col, const std::string& id) const {
    return s_->Sql("SELECT " + col + " FROM " + table + " WHERE id = '" + id + "'");
  }

  BackendServer* s_ = nullptr;
  probe::Headers admin_, beta_, reader_;
  std::string tenant_, consortium_;
};

// ---- with the fake broker ----

class ShareBrokerE2E : public BackendTest, public ShareFixture {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(broker_.ready());
    server_ = std::make_unique<BackendServer>(GetParam(),
                                              std::vector<std::string>{"--test", "--broker-url=" + broker_.URL()},
                                              Env{{"NQDB_E2E_SIGNING_SEED", kSeed}});
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    SetUpServer(*server_);
    // The installation registers its keys at start; the relay needs them.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& r : broker_.Requests()) {
        if (r["path"] == "/pki/register" && r["verified"] == true) return true;
      }
      return false;
    }));
  }
  // What the broker relayed, each opened with its peer's key.
  json Sent() const { return broker_.Control("sent"); }
  // The opened envelopes for `node` of one status.
  std::vector<json> Opened(const std::string& node, const std::string& status) const {
    std::vector<json> out;
    for (const auto& m : Sent()) {
      if (!m.contains("opened_b64")) continue;
      const std::string raw = Unbase64(m["opened_b64"]);
      json ev = json::parse(raw, nullptr, false);
      if (!ev.is_object() || !ev.contains("event")) continue;
      const json& p = ev["event"]["payload"];
      if (p.value("node_id", "") != node || p.value("status", "") != status) continue;
      out.push_back({{"recipient", m["recipient_tenant_id"]}, {"sender", m["sender_tenant_id"]},
                     {"consortium", m["consortium_id"]}, {"raw", raw}, {"event", ev}});
    }
    return out;
  }
  static std::string Unbase64(const std::string& b64) {
    return ShellOut("printf '%s' '" + b64 + "' | base64 -d");
  }
  // The event verifies with the installation's key, encoded by the checker.
  static void ExpectVerifies(const std::string& raw) {
    // A file of this process's own: the test's runs on both databases run
    // side by side and share the temporary directory.
    const std::string path = ::testing::TempDir() + "/share_event_" + std::to_string(::getpid()) + ".json";
    std::ofstream(path, std::ios::binary) << raw;
    EXPECT_EQ(ShellOut(std::string("/usr/bin/python3 -I ") + NQ_SHARE_EVENT_CHECK + " " + kSeed + " " + path + " 2>&1"),
              "ok");
    std::remove(path.c_str());
  }

  FakeBroker broker_;
  std::unique_ptr<BackendServer> server_;
};

TEST_P(ShareBrokerE2E, DispatchAfterTheWindowUndoAndRetraction) {
  // Two peers with keys at the broker, a third whose join request still
  // waits; Beta is a member without a key at the broker.
  const std::string p1 = broker_.NewPeer()["tenant_id"], p2 = broker_.NewPeer()["tenant_id"],
                    p3 = broker_.NewPeer()["tenant_id"];
  for (const auto& p : {p1, p2, p3}) AddTenant(*s_, p, "peer " + p);
  AddMembership(*s_, consortium_, p1, true);
  AddMembership(*s_, consortium_, p2, true);
  AddMembership(*s_, consortium_, p3, false);

  // Staged first and taken back in its window: never sent.
  const std::string undone = Hash("undone");
  probe::Reply staged = Call(admin_, "POST", SharePath(undone));
  ASSERT_EQ(staged.status, 202) << staged.body;
  const std::string undone_pending = json::parse(staged.body)["pending_id"];
  Expect(*s_, beta_, {{"POST", "/api/v1/consortium/share/" + undone_pending + "/undo/", "", 404, kNotPending}},
         "another tenant");
  EXPECT_EQ(Call(admin_, "POST", "/consortium/share/" + undone_pending + "/undo/").status, 204);
  Expect(*s_, admin_,
         {{"POST", "/api/v1/consortium/share/" + undone_pending + "/undo/", "", 404, kNotPending},
          {"POST", "/api/v1/consortium/share/nope/undo/", "", 400, "invalid pending_id"}});

  // Staged after it, edited in its window: sent as it was when shared.
  const std::string node = Node(admin_, {{"value", "before"}, {"hash_type", "sha256"}});
  probe::Reply r = Call(admin_, "POST", SharePath(node));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"pending_id", "undo_until", "node_id", "consortium_id", "shared_by"}));
  const json share = json::parse(r.body);
  EXPECT_EQ(share["node_id"], node);
  EXPECT_EQ(share["consortium_id"], consortium_);
  ASSERT_EQ(Call(admin_, "PUT", "/graph/nodes/" + node, R"({"properties":{"value":"after","hash_type":"sha256"}})")
                .status,
            200);

  ASSERT_TRUE(Eventually([&] { return Opened(node, "active").size() >= 2; })) << Sent().dump();
  const auto got = Opened(node, "active");
  ASSERT_EQ(got.size(), 2u) << Sent().dump();
  std::set<std::string> recipients;
  for (const auto& m : got) {
    recipients.insert(m["recipient"]);
    EXPECT_EQ(m["sender"], tenant_);
    EXPECT_EQ(m["consortium"], consortium_);
    const json& ev = m["event"]["event"];
    EXPECT_EQ(ev["type"], "share");
    EXPECT_EQ(ev["sender_id"], tenant_);
    EXPECT_EQ(ev["payload"]["properties"]["value"], "before");
    EXPECT_EQ(ev["payload"]["node_type_name"], "hbi");
    EXPECT_EQ(ev["payload"]["tlp"], "white");
    ExpectVerifies(m["raw"]);
  }
  EXPECT_EQ(recipients, (std::set<std::string>{p1, p2}));
  EXPECT_TRUE(Opened(undone, "active").empty());  // its deadline came first and found nothing

  // The retraction goes at once; the broker refuses its first envelope.
  broker_.Control("override", {{"method", "POST"}, {"path", "/relay/send"}, {"statuses", {503}}});
  Expect(*s_, admin_,
         {{"POST", "/api/v1" + SharePath(node) + "retract/", R"({"why":"x"})", 400,
           "unknown field \"why\" \u2014 this endpoint does not accept it; it would previously have been ignored "
           "silently"}});
  EXPECT_EQ(Field("graph_nodes", "status", node), "");
  probe::Reply gone = Call(admin_, "POST", SharePath(node) + "retract/", R"({"reason":"false positive"})");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(KeyOrder(gone), (std::vector<std::string>{"node_id", "consortium_id", "status", "reason", "notified",
                                                      "skipped", "retracted_by"}));
  const json ret = json::parse(gone.body);
  EXPECT_EQ(ret["status"], "retracted");
  EXPECT_EQ(ret["reason"], "false positive");
  EXPECT_EQ(ret["notified"], 1);
  EXPECT_EQ(ret["skipped"], 2);  // the refused envelope and Beta, which has no key at the broker
  EXPECT_EQ(Field("graph_nodes", "status", node), "retracted");
  EXPECT_EQ(s_->Sql("SELECT payload FROM audit_logs WHERE action = 'retract' AND resource_id = '" + node + "'"),
            R"({"consortium_id":")" + consortium_ + R"(","relayed":true,"notified":1,"skipped":2})");
  // The refused envelope is tried again by the delivery task and arrives;
  // Beta, whom the broker cannot seal for, is given up at once.
  ASSERT_TRUE(Eventually([&] { return Opened(node, "retracted").size() >= 2; })) << Sent().dump();
  const auto withdrawn = Opened(node, "retracted");
  ASSERT_EQ(withdrawn.size(), 2u);
  std::set<std::string> told;
  for (const auto& m : withdrawn) {
    told.insert(m["recipient"]);
    EXPECT_EQ(m["event"]["event"]["payload"],
              (json{{"node_type_name", "hbi"}, {"node_id", node}, {"tlp", "white"}, {"status", "retracted"},
                    {"retraction_reason", "false positive"}}));
    ExpectVerifies(m["raw"]);
  }
  EXPECT_EQ(told, (std::set<std::string>{p1, p2}));
  EXPECT_EQ(s_->Sql("SELECT delivery_state || '|' || attempts FROM peer_deliveries WHERE kind = 'retraction' ORDER BY "
                    "delivery_state, attempts"),
            "delivered|0\ndelivered|1\nfailed|1");
  // Again: another retraction event, to both peers this time.
  ASSERT_EQ(Call(admin_, "POST", SharePath(node) + "retract/").status, 200);
  EXPECT_EQ(Opened(node, "retracted").size(), 4u);
}

// What the sender sees of its deliveries to the consortium.
json Deliveries(const ShareFixture& f) {
  probe::Reply r = f.Call(f.admin_, "GET", "/consortium/" + f.consortium_ + "/deliveries/");
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}
json DeliveryTo(const ShareFixture& f, const std::string& node, const std::string& recipient) {
  const json all = Deliveries(f);
  for (const auto& d : all["deliveries"]) {
    if (d["node_id"] == node && d["recipient_tenant_id"] == recipient && d["kind"] == "share") return d;
  }
  return json::object();
}

// The process is killed while one share waits in its undo window and another
// is staged to be taken back; after the restart the first is delivered once,
// the second can still be undone. Then it is killed while an envelope is on
// its way: the restarted server sends it again, the same signed event.
TEST_P(ShareBrokerE2E, SharesSurviveAKillInTheirWindowAndAtTheSend) {
  const std::string peer = broker_.NewPeer()["tenant_id"];
  AddTenant(*s_, peer, "peer");
  AddMembership(*s_, consortium_, peer, true);
  const std::string kept = Hash("kept"), undone = Hash("undone later");
  probe::Reply r = Call(admin_, "POST", SharePath(kept));
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string kept_pending = json::parse(r.body)["pending_id"];
  r = Call(admin_, "POST", SharePath(undone));
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string undo_pending = json::parse(r.body)["pending_id"];
  // Its window outlasts any restart, so the undo below is inside it.
  Exec(*s_, "UPDATE peer_deliveries SET due_at = '2999-01-01T00:00:00Z' WHERE id = '" + undo_pending + "'");
  const json staged = Deliveries(*this);
  EXPECT_EQ(staged["counts"], (json{{"waiting", 2}, {"delivered", 0}, {"failed", 0}}));
  ASSERT_EQ(staged["deliveries"].size(), 2u);
  EXPECT_EQ(staged["deliveries"][0]["state"], "staged");
  EXPECT_EQ(staged["deliveries"][0]["recipient_tenant_id"], "");

  ASSERT_TRUE(server_->Restart(SIGKILL)) << server_->process().Stderr();
  admin_ = SignIn(*s_);
  EXPECT_EQ(Call(admin_, "POST", "/consortium/share/" + undo_pending + "/undo/").status, 204);
  ASSERT_TRUE(Eventually([&] { return DeliveryTo(*this, kept, peer).value("state", "") == "delivered"; }))
      << Deliveries(*this).dump();
  EXPECT_EQ(Opened(kept, "active").size(), 1u) << Sent().dump();
  EXPECT_EQ(Call(admin_, "POST", "/consortium/share/" + kept_pending + "/undo/").status, 404);  // dispatched
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM peer_deliveries WHERE subject_id = '" + undone + "'"), "0");
  EXPECT_TRUE(Opened(undone, "active").empty());

  // The broker holds the next envelope without answering; the sender dies.
  const auto relay_sends = [&] {
    size_t n = 0;
    for (const auto& q : broker_.Requests()) n += q["path"] == "/relay/send";
    return n;
  };
  const size_t before = relay_sends();
  broker_.Control("script", {{"method", "POST"}, {"path", "/relay/send"},
                             {"responses", {{{"status", 200}, {"delay_ms", 60000}, {"body", "{}"}}}}});
  const std::string in_flight = Hash("in flight");
  ASSERT_EQ(Call(admin_, "POST", SharePath(in_flight)).status, 202);
  ASSERT_TRUE(Eventually([&] { return relay_sends() > before; }));
  ASSERT_TRUE(server_->Restart(SIGKILL)) << server_->process().Stderr();
  admin_ = SignIn(*s_);
  ASSERT_TRUE(Eventually([&] { return DeliveryTo(*this, in_flight, peer).value("state", "") == "delivered"; }))
      << Deliveries(*this).dump();
  const auto got = Opened(in_flight, "active");
  ASSERT_EQ(got.size(), 1u) << Sent().dump();
  EXPECT_EQ(got[0]["recipient"], peer);
  ExpectVerifies(got[0]["raw"]);
  EXPECT_EQ(relay_sends(), before + 2);  // the one cut off and the one after the restart
}

// A refused envelope is tried again and delivered; a member the broker does
// not know is failed at once (another try cannot mend that).
TEST_P(ShareBrokerE2E, ARefusedSendIsDeliveredLaterAndAnUnreachableMemberFails) {
  const std::string peer = broker_.NewPeer()["tenant_id"];
  AddTenant(*s_, peer, "peer");
  AddMembership(*s_, consortium_, peer, true);
  broker_.Control("override", {{"method", "POST"}, {"path", "/relay/send"}, {"statuses", {503}}});
  const std::string node = Hash("retried");
  ASSERT_EQ(Call(admin_, "POST", SharePath(node)).status, 202);
  ASSERT_TRUE(Eventually([&] { return DeliveryTo(*this, node, peer).value("state", "") == "delivered"; }))
      << Deliveries(*this).dump();
  const json retried = DeliveryTo(*this, node, peer);
  EXPECT_EQ(retried["attempts"], 1);
  EXPECT_NE(retried["last_error"].get<std::string>().find("503"), std::string::npos) << retried.dump();
  EXPECT_NE(retried["delivered_at"], "");
  EXPECT_EQ(Opened(node, "active").size(), 1u);

  // Beta has no key at the broker.
  ASSERT_TRUE(Eventually([&] { return DeliveryTo(*this, node, kBeta).value("state", "") == "failed"; }))
      << Deliveries(*this).dump();
  const json failed = DeliveryTo(*this, node, kBeta);
  EXPECT_EQ(failed["attempts"], 1);
  EXPECT_NE(failed["last_error"].get<std::string>().find("not in PKI directory"), std::string::npos) << failed.dump();
  EXPECT_EQ(Deliveries(*this)["counts"], (json{{"waiting", 0}, {"delivered", 1}, {"failed", 1}}));
  // Only members see a consortium's deliveries, and only their own.
  EXPECT_EQ(Deliveries(*this)["deliveries"].size(), 2u);
  probe::Reply theirs = Call(beta_, "GET", "/consortium/" + consortium_ + "/deliveries/");
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_EQ(json::parse(theirs.body)["deliveries"].size(), 0u);
  Expect(*s_, admin_,
         {{"GET", "/api/v1/consortium/00000000-0000-4000-8000-00000000c0de/deliveries/", "", 403,
           "you are not a member of this consortium"}});
}

// A removal and a dissolution go to the broker for its cosignature first: the
// broker is handed the signed event and cosigns it; when it fails, the change
// still goes through and the failure is logged.
TEST_P(ShareBrokerE2E, RemovalAndDissolutionAskTheBrokerToCosign) {
  auto cosigned = [&](const std::string& type) {
    std::vector<std::string> out;  // the events as the broker received them
    for (const auto& r : broker_.Requests()) {
      if (r["path"] != "/pki/cosign") continue;
      const std::string raw = r["body"];
      json ev = json::parse(raw, nullptr, false);
      if (ev.is_object() && ev["event"].value("type", "") == type) out.push_back(raw);
    }
    return out;
  };
  const std::string beta = s_->Sql("SELECT id FROM consortium_memberships WHERE consortium_memberships = '" +
                                   consortium_ + "' AND consortium_membership_tenant = '" + kBeta + "'");
  ASSERT_EQ(Call(admin_, "DELETE", "/consortium/" + consortium_ + "/members/" + beta + "/").status, 204);
  ASSERT_TRUE(Eventually([&] { return cosigned("removal").size() == 1; }));
  const std::string removal = cosigned("removal")[0];
  EXPECT_EQ(json::parse(removal)["event"]["consortium_id"], consortium_);
  ExpectVerifies(removal);
  EXPECT_EQ(server_->process().Stderr().find("broker cosign failed"), std::string::npos) << server_->process().Stderr();

  broker_.Override("/pki/cosign", 500, 0, R"({"error":"notary down"})");
  ASSERT_EQ(Call(admin_, "DELETE", "/consortium/" + consortium_ + "/").status, 204);
  EXPECT_TRUE(Eventually([&] {
    return server_->process().Stderr().find("[consortium] broker cosign failed for dissolution/") != std::string::npos;
  })) << server_->process().Stderr();
  EXPECT_NE(server_->process().Stderr().find("broker cosign returned 500"), std::string::npos);
  EXPECT_EQ(Call(admin_, "GET", "/consortium/" + consortium_ + "/").status, 404);
}

// ---- without a broker ----

class ShareE2E : public BackendTest, public ShareFixture {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"},
                                              Env{{"NQDB_E2E_SIGNING_SEED", kSeed}});
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    SetUpServer(*server_);
  }
  // A cluster node of Beta, owned (enforced) by a group of Beta, that `node`
  // forms part of; the cluster's id.
  std::string GateByBeta(const std::string& node, bool enforced = true) {
    static int seq = 0;
    ++seq;
    const std::string cluster = Node(beta_, {{"name", "c" + std::to_string(seq)}}, "white", "cluster");
    const std::string group = "00000000-0000-4000-8000-0000000001" + std::to_string(10 + seq);
    const std::string own = "00000000-0000-4000-8000-0000000002" + std::to_string(10 + seq);
    const std::string edge = "00000000-0000-4000-8000-0000000003" + std::to_string(10 + seq);
    Exec(*s_, "INSERT INTO user_groups (id, created_at, updated_at, tlp, archived, name, user_group_tenant) VALUES ('" +
                  group + "', " + kT0 + ", " + kT0 + ", 'white', (1=0), 'owners', '" + kBeta + "')");
    Exec(*s_, "INSERT INTO cluster_ownerships (id, created_at, updated_at, tlp, archived, enforced, mode, "
              "cluster_ownership_cluster, cluster_ownership_owner_group) VALUES ('" + own + "', " + kT0 + ", " + kT0 +
                  ", 'white', (1=0), " + (enforced ? "(1=1)" : "(1=0)") + ", '', '" + cluster + "', '" + group + "')");
    Exec(*s_, "INSERT INTO graph_edges (id, created_at, updated_at, tlp, archived, type_name, draft, graph_edge_org, "
              "graph_node_outbound_edges, graph_node_inbound_edges) VALUES ('" + edge + "', " + kT0 + ", " + kT0 +
                  ", 'white', (1=0), 'forms', (1=0), '" + tenant_ + "', '" + node + "', '" + cluster + "')");
    return cluster;
  }
  // A share request for a gated node; its id.
  std::string Request(const std::string& node) {
    probe::Reply r = Call(admin_, "POST", SharePath(node));
    EXPECT_EQ(r.status, 202) << r.body;
    return json::parse(r.body, nullptr, false).value("approval_id", "");
  }
  std::unique_ptr<BackendServer> server_;
};

TEST_P(ShareE2E, ScreeningRefusalsAndRetractionWithoutBroker) {
  const std::string mine = Hash("mine"), red = Hash("red", "red");
  const std::string theirs = Node(beta_, {{"value", "theirs"}, {"hash_type", "sha256"}});
  const std::string stranger_c = [&] {
    probe::Reply r = Call(beta_, "POST", "/consortium/", R"({"name":"Beta only"})");
    return json::parse(r.body, nullptr, false).value("id", "");
  }();
  const std::string retract = SharePath(mine) + "retract/";
  Expect(*s_, admin_,
         {{"POST", "/api/v1/consortium/nope/share/node/" + mine + "/", "", 400, "invalid consortium id"},
          {"POST", "/api/v1/consortium/" + consortium_ + "/share/node/nope/", "", 400, "invalid node id"},
          {"POST", "/api/v1/consortium/" + stranger_c + "/share/node/" + mine + "/", "", 403,
           "you are not a member of this consortium"},
          {"POST", "/api/v1" + SharePath(red), "", 422, "TLP RED nodes cannot be shared across consortiums"},
          {"POST", "/api/v1" + SharePath(theirs), "", 404, "node not found or not yours to share"},
          {"POST", "/api/v1" + SharePath("00000000-0000-4000-8000-00000000dead"), "", 404,
           "node not found or not yours to share"},
          {"POST", "/api/v1" + SharePath(theirs) + "retract/", "", 404, "node not found"}});
  Expect(*s_, reader_,
         {{"POST", "/api/v1" + SharePath(mine), "", 403, "write permission required"},
          {"POST", "/api/v1" + retract, "", 403, "write permission required"}},
         "read-only member");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM consortium_share_requests"), "0");

  // Without a broker the retraction is local: recorded, the node archived,
  // answered as done and not delivered, and audited as such.
  probe::Reply r = Call(admin_, "POST", retract, R"({"reason":"stale"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"node_id", "consortium_id", "status", "reason", "notified",
                                                   "skipped", "retracted_by", "local_ledger_only"}));
  const json j = json::parse(r.body);
  EXPECT_EQ(j["status"], "retracted");
  EXPECT_EQ(j["reason"], "stale");
  EXPECT_EQ(j["notified"], 0);
  EXPECT_EQ(j["local_ledger_only"], true);
  EXPECT_EQ(Field("graph_nodes", "status", mine), "retracted");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM graph_nodes WHERE id = '" + mine + "' AND archived"), "1");
  EXPECT_EQ(s_->Sql("SELECT payload FROM audit_logs WHERE action = 'retract' AND resource_type = 'GraphNode' AND "
                    "resource_id = '" + mine + "' AND audit_log_tenant = '" + tenant_ + "'"),
            R"({"consortium_id":")" + consortium_ + R"(","relayed":false,"notified":0,"skipped":0})");
}

TEST_P(ShareE2E, GatedShareRequestsAreDecidedByTheClusterOwner) {
  const std::string gated = Hash("gated"), ungated = Hash("ungated"), red_later = Hash("red later");
  const std::string cluster = GateByBeta(gated);
  GateByBeta(ungated, false);  // an ownership that is not enforced gates nothing
  GateByBeta(red_later);

  probe::Reply r = Call(admin_, "POST", SharePath(gated));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"status", "approval_id", "cluster_id", "cluster_owner",
                                                   "expires_at", "node_id", "consortium_id", "requested_by"}));
  const json req = json::parse(r.body);
  EXPECT_EQ(req["status"], "awaiting_approval");
  EXPECT_EQ(req["cluster_id"], cluster);
  EXPECT_EQ(req["cluster_owner"], kBeta);
  const std::string approval = req["approval_id"];
  EXPECT_EQ(s_->Sql("SELECT request_status FROM consortium_share_requests WHERE id = '" + approval + "'"), "pending");
  probe::Reply free = Call(admin_, "POST", SharePath(ungated));
  EXPECT_EQ(free.status, 202);
  EXPECT_TRUE(json::parse(free.body).contains("pending_id")) << free.body;

  // The owner lists it; the requester's tenant owns no cluster and sees none.
  probe::Reply list = Call(beta_, "GET", "/approvals/");
  ASSERT_EQ(list.status, 200) << list.body;
  const json l = json::parse(list.body);
  ASSERT_EQ(l["count"], 1);
  EXPECT_EQ(l["requests"][0]["id"], approval);
  EXPECT_EQ(l["requests"][0]["request_status"], "pending");
  EXPECT_EQ(json::parse(Call(admin_, "GET", "/approvals/").body), (json{{"requests", json::array()}, {"count", 0}}));

  const std::string approve = "/api/v1/approvals/" + approval + "/approve/";
  Expect(*s_, admin_, {{"POST", approve, "", 403, "you do not own the cluster for this request"}}, "requester");
  Expect(*s_, beta_,
         {{"POST", "/api/v1/approvals/nope/approve/", "", 400, "invalid approval id"},
          {"POST", "/api/v1/approvals/00000000-0000-4000-8000-00000000dead/approve/", "", 404, "approval not found"}});

  // Two approvals at once: one stages the share, the other meets "approved".
  auto a = std::async(std::launch::async, [&] { return s_->Do("POST", approve, beta_); });
  auto b = std::async(std::launch::async, [&] { return s_->Do("POST", approve, beta_); });
  std::vector<probe::Reply> both = {a.get(), b.get()};
  std::sort(both.begin(), both.end(), [](const auto& x, const auto& y) { return x.status < y.status; });
  ASSERT_EQ(both[0].status, 200) << both[0].body;
  EXPECT_EQ(KeyOrder(both[0]), (std::vector<std::string>{"status", "approval_id", "approved_by", "pending_id",
                                                         "undo_until"}));
  EXPECT_EQ(both[1].status, 409) << both[1].body;
  EXPECT_EQ(json::parse(both[1].body), (json{{"error", "approval already decided"}, {"status", "approved"}}));
  EXPECT_EQ(s_->Sql("SELECT decided_by_user_id FROM consortium_share_requests WHERE id = '" + approval + "'"),
            kBetaAdmin);
  // The staged share is the requester's: its tenant may take it back, the
  // approver's may not.
  const std::string pending = json::parse(both[0].body)["pending_id"];
  EXPECT_EQ(Call(beta_, "POST", "/consortium/share/" + pending + "/undo/").status, 404);
  EXPECT_EQ(Call(admin_, "POST", "/consortium/share/" + pending + "/undo/").status, 204);

  // A node that turned TLP red after the request is not staged.
  const std::string red_req = Request(red_later);
  s_->Sql("UPDATE graph_nodes SET tlp = 'red' WHERE id = '" + red_later + "'");
  probe::Reply red = Call(beta_, "POST", "/approvals/" + red_req + "/approve/");
  ASSERT_EQ(red.status, 200) << red.body;
  EXPECT_EQ(json::parse(red.body)["note"], "node is TLP RED \u2014 skipping share");
  EXPECT_FALSE(json::parse(red.body).contains("pending_id"));

  // Rejection (a bad body changes nothing), then nothing more to decide.
  const std::string again = Request(gated);
  const std::string reject = "/api/v1/approvals/" + again + "/reject/";
  EXPECT_EQ(Call(beta_, "POST", "/approvals/" + again + "/reject/", R"({"reason":1})").status, 400);
  EXPECT_EQ(s_->Sql("SELECT request_status FROM consortium_share_requests WHERE id = '" + again + "'"), "pending");
  Expect(*s_, reader_, {{"POST", reject, "", 403, "write permission required"}}, "read-only member");
  probe::Reply no = Call(beta_, "POST", "/approvals/" + again + "/reject/");
  ASSERT_EQ(no.status, 200) << no.body;
  EXPECT_EQ(json::parse(no.body), (json{{"status", "rejected"}, {"approval_id", again}, {"reason", ""}}));
  Expect(*s_, beta_,
         {{"POST", reject, "", 409, "approval already decided"},
          {"POST", "/api/v1/approvals/" + again + "/approve/", "", 409, "approval already decided"}});

  // Past its expiry: 410 once, then decided as "expired".
  const std::string old = Request(gated);
  s_->Sql("UPDATE consortium_share_requests SET expires_at = " + kT0 + " WHERE id = '" + old + "'");
  Expect(*s_, beta_, {{"POST", "/api/v1/approvals/" + old + "/approve/", "", 410, "approval expired"}});
  probe::Reply twice = Call(beta_, "POST", "/approvals/" + old + "/approve/");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(json::parse(twice.body)["status"], "expired");
}

TEST_P(ShareE2E, AShareTheDatabaseRefusesAnswersTheRoutesOwnText) {
  const std::string gated = Hash("gated");
  GateByBeta(gated);
  RefuseWrites(*s_, "nq_no_share_requests", "INSERT", "consortium_share_requests", "share requests are down");
  ExpectServerError(*s_, Call(admin_, "POST", SharePath(gated)), 500, "failed to share node",
                    "share requests are down");
  EXPECT_EQ(s_->Sql("SELECT count(*) FROM consortium_share_requests"), "0");
}

TEST_P(ShareE2E, GraphShareLinksAndMissedData) {
  const std::string node = Hash("linked");
  const std::string theirs = Node(beta_, {{"value", "theirs"}, {"hash_type", "sha256"}});
  const std::string other_c = [&] {
    probe::Reply r = Call(beta_, "POST", "/consortium/", R"({"name":"Beta only"})");
    return json::parse(r.body, nullptr, false).value("id", "");
  }();
  const std::string path = "/api/v1/graph/nodes/" + node + "/share";
  Expect(*s_, admin_,
         {{"POST", "/api/v1/graph/nodes/nope/share", R"({"consortium_id":""})", 400, "invalid id"},
          {"POST", path, R"({"consortium_id":"x"})", 400, "invalid consortium_id"},
          {"POST", path, R"({"consortium_id":")" + other_c + R"("})", 403,
           "your org is not a member of that consortium"},
          {"POST", "/api/v1/graph/nodes/" + theirs + "/share", R"({"consortium_id":""})", 404,
           "node not found or not yours to share"},
          {"POST", "/api/v1/graph/edges/" + node + "/share", R"({"consortium_id":""})", 404,
           "edge not found or not yours to share"}});
  Expect(*s_, reader_, {{"POST", path, R"({"consortium_id":""})", 403, "write permission required"}}, "reader");
  EXPECT_EQ(Field("graph_nodes", "graph_node_consortium", node), "");

  probe::Reply set = Call(admin_, "POST", "/graph/nodes/" + node + "/share", json{{"consortium_id", consortium_}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json::parse(set.body), (json{{"shared_consortium_id", consortium_}}));
  EXPECT_EQ(Field("graph_nodes", "graph_node_consortium", node), consortium_);
  probe::Reply cleared = Call(admin_, "POST", "/graph/nodes/" + node + "/share", R"({"consortium_id":""})");
  EXPECT_EQ(json::parse(cleared.body), (json{{"shared_consortium_id", ""}}));
  EXPECT_EQ(Field("graph_nodes", "graph_node_consortium", node), "");
  EXPECT_EQ(s_->Sql("SELECT action FROM audit_logs WHERE resource_id = '" + node + "' AND action LIKE '%share' "
                    "ORDER BY created_at"),
            "share\nunshare");

  // Nothing missed: an empty object; dismissing an unknown entry is no error.
  probe::Reply missed = Call(admin_, "GET", "/missed-data/");
  EXPECT_EQ(missed.status, 200);
  EXPECT_EQ(missed.body, "{}");
  EXPECT_EQ(Call(admin_, "DELETE", "/missed-data/" + consortium_ + "/").status, 204);
}

INSTANTIATE_TEST_SUITE_P(Backends, ShareBrokerE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Backends, ShareE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace nq::e2e
