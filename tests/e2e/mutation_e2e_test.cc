// Graph writes through POST /graph/query against the real nqdb on both
// databases: mutation and delete answers and effects, a missing edge target,
// rollback of a half-done mutation, cluster governance (refusal and queued
// review), who may write, and concurrent upserts of one key.
#include "e2e_session.h"

#include <nlohmann/json.hpp>

#include <future>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Sends graph query-language mutations and deletes to a running server and checks the answer, the
// database rows and what later queries can see. The fixture signs in an administrator and looks up
// the tenant and user ids that its helpers splice into SQL and request bodies. Requests go through
// the HTTP API, while counts, governance modes, role assignments and triggers go straight to the
// database behind it. Tests that need governance call OwnedCluster first, then switch the tenant's
// mode between queries.
const std::string kWriterId = "00000000-0000-4000-8000-0000000000c1";

// Runs once per backend named at the end of the file. Since s_ is reached both by HTTP and by SQL,
// a test can tell what the server answered from what it really stored.
class MutationE2E : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends only that function, so without this return
    // the lookups below would run with no usable session.
    if (IsSkipped() || HasFatalFailure()) return;
    tenant_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    admin_id_ = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
  }

  probe::Reply Query(const probe::Headers& h, const std::string& text) {
    // The query travels as a JSON string, so dump() escapes the quotes inside it and callers can
    // write the query text raw.
    return Call(h, "POST", "/graph/query", json{{"query", text}}.dump());
  }
  // The answer of a query that must succeed.
  json Ok(const probe::Headers& h, const std::string& text) {
    probe::Reply r = Query(h, text);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The query text is
    // printed since one test makes many calls through here.
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  int Count(const std::string& table, const std::string& where = "1=1") {
    // Both arguments are pasted into the SQL as they are, so string values in the condition need
    // their own quotes. An answer that does not start with a number makes stoi throw.
    return std::stoi(s_->Sql("SELECT count(*) FROM " + table + " WHERE " + where));
  }
  void Mode(const std::string& mode) {
    // Changes the row while the server is running, so callers rely on the next request seeing the
    // new mode without a restart.
    s_->Sql("UPDATE tenants SET default_cluster_mode = '" + mode + "' WHERE id = '" + tenant_ + "'");
  }
  // A cluster "Ring" owned by the administrator, formed by the hbi "member".
  void OwnedCluster() {
    member_ = NewNode({{"type_name", "hbi"}, {"properties", {{"value", "member"}, {"hash_type", "sha256"}}}});
    ring_ = NewNode({{"type_name", "cluster"}, {"properties", {{"name", "Ring"}}}});
    ASSERT_EQ(Call(admin_, "POST", "/graph/edges",
                   json{{"type_name", "forms"}, {"from_node_id", member_}, {"to_node_id", ring_}}.dump())
                  .status,
              201);
    ASSERT_EQ(Call(admin_, "PUT", "/cluster/" + ring_ + "/ownership/", json{{"owner_user_ids", {admin_id_}}}.dump())
                  .status,
              200);
  }
  // A second member of the tenant, with one role assignment when `scope` is set.
  probe::Headers Member(const std::string& id, const std::string& email, const std::string& scope = "",
                        const std::string& letters = "") {
    AddOperator(*s_, id, email);
    if (!scope.empty()) {
      // The SELECT borrows the times, tlp and archived from the user's own row, which keeps them
      // in the form that backend uses. The user must therefore be added first, or no row is
      // inserted. The assignment's id is the user's with the first eight digits replaced:
      // 00000000-...-0000000000c1 gives 10000000-...-0000000000c1, so distinct users get distinct
      // ids.
      s_->Sql("INSERT INTO role_assignments (id, created_at, updated_at, tlp, archived, scope_type, scope_id, "
              "permission, role_assignment_user) SELECT '10000000" + id.substr(8) + "', created_at, updated_at, "
              "tlp, archived, '" + scope + "', '" + tenant_ + "', '" + letters + "', '" + id +
              "' FROM users WHERE id = '" + id + "'");
    }
    return SignIn(*s_, email);
  }

  // The first two are set for every test by SetUp; member_ and ring_ stay empty until OwnedCluster
  // has run.
  std::string tenant_, admin_id_, member_, ring_;
};

TEST_P(MutationE2E, MutationsAndDeletesAnswerTheirEffects) {
  json j = Ok(admin_, R"(mutation { hbi.value = "a" hbi.hash_type = "sha256" hbi.+label.Sector = "Finance" })");
  ASSERT_EQ(j["nodes"].size(), 1u) << j;
  const std::string id = j["nodes"][0].value("id", "");
  // Compares the whole object, so an extra field such as queued or pending_change_id on an
  // ordinary write would fail here.
  EXPECT_EQ(j["mutation_info"], (json{{"subject_created", true}, {"subject_id", id}}));
  EXPECT_EQ(j["nodes"][0]["properties"], (json{{"value", "a"}, {"hash_type", "sha256"}}));
  // Labels come back in lower case, key and value alike, and stay out of the properties compared
  // above.
  EXPECT_EQ(j["nodes"][0]["labels"], (json{{"sector", "finance"}}));
  EXPECT_EQ(j["nodes"][0]["source_system"], "nqql_mutation");
  EXPECT_EQ(j["nodes"][0]["provenance"]["kind"], "user") << j;
  EXPECT_EQ(j["edges"], json::array());
  EXPECT_EQ(Count("audit_logs", "resource_id = '" + id + "' AND action = 'create'"), 1);

  // The upsert key finds the node; the edge line links it to the cluster.
  const std::string ring = NewNode({{"type_name", "cluster"}, {"properties", {{"name", "Ring"}}}});
  j = Ok(admin_, R"(mutation { hbi.value = "a" hbi.note = "seen" hbi > +forms > cluster.name = "Ring" })");
  EXPECT_EQ(j["mutation_info"], (json{{"subject_created", false}, {"subject_id", id}}));
  EXPECT_EQ(j["nodes"][0]["note"], "seen");
  ASSERT_EQ(j["edges"].size(), 1u) << j;
  EXPECT_EQ(j["edges"][0]["type_name"], "forms");
  EXPECT_EQ(j["edges"][0]["from_node_id"], id);
  EXPECT_EQ(j["edges"][0]["to_node_id"], ring);
  // The edge runs from the hbi to the cluster, so it counts as outgoing for the hbi.
  EXPECT_EQ(j["node_degrees"][id], (json{{"out", 1}, {"in", 0}})) << j;
  EXPECT_EQ(Ok(admin_, "count hbi")["aggregate_count"], 1);

  // A missing target: 404 with its type and condition, nothing written.
  const int edges = Count("graph_edges");
  probe::Reply r = Query(admin_, R"(mutation { hbi.value = "b" hbi > +forms > cluster.name = "Nope" })");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(ErrorText(r), R"(target node "cluster" not found (name="Nope"))");
  EXPECT_EQ(Count("graph_edges"), edges);
  // The hbi "b" named in the same mutation must not remain either: the count is still the one node
  // "a".
  EXPECT_EQ(Ok(admin_, "count hbi")["aggregate_count"], 1);

  // Refusals by kind: clearance 403, bad time 400, unknown id 404.
  r = Query(admin_, R"(mutation { hbi.value = "c" hbi.tlp = "Red" })");
  EXPECT_EQ(r.status, 403) << r.body;
  r = Query(admin_, R"(mutation { hbi.value = "c" hbi.first_observed = "yesterday" })");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorText(r).rfind("invalid first_observed value \"yesterday\" \u2014 ", 0), 0u) << r.body;
  // The id does exist, but it belongs to a cluster. The lookup takes the type into account, so it
  // is not found as an hbi.
  r = Query(admin_, "mutation { hbi.id = \"" + ring + "\" hbi.note = \"x\" }");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(ErrorText(r), "node " + ring + " of type \"hbi\" not found");
  // A malformed id and a limit after the body are the caller's faults, told
  // with their own texts.
  const std::pair<const char*, const char*> faults[] = {
      {R"(mutation { hbi.id = "zzz" hbi.value = "q" })", "invalid UUID for id field: "},
      {R"(mutation m { hbi.value = "mut-1" } limit 5)", "mutation block must contain a mutation expression, got "},
  };
  for (const auto& [text, head] : faults) {
    r = Query(admin_, text);
    EXPECT_EQ(r.status, 400) << text << ": " << r.body;
    EXPECT_EQ(ErrorText(r).rfind(head, 0), 0u) << text << ": " << r.body;
  }
  // The cast lets LIKE work on the properties column of both databases. It proves that the
  // mutation refused for its trailing limit did not run first and fail afterwards.
  EXPECT_EQ(Count("graph_nodes", "CAST(properties AS TEXT) LIKE '%mut-1%'"), 0);

  j = Ok(admin_, R"(delete hbi.value = "a")");
  ASSERT_EQ(j["nodes"].size(), 1u) << j;
  EXPECT_EQ(j["nodes"][0]["id"], id);
  EXPECT_EQ(Ok(admin_, "count hbi")["aggregate_count"], 0);
  EXPECT_EQ(Count("audit_logs", "resource_id = '" + id + "' AND action = 'delete'"), 1);
}

TEST_P(MutationE2E, AFailingMutationLeavesNothingWritten) {
  NewNode({{"type_name", "cluster"}, {"properties", {{"name", "Ring"}}}});
  // The trigger refuses only edges of type boom, so the forms edge before it goes through.
  // PostgreSQL needs a separate function for this, with its inner quotes doubled because the body
  // is itself a quoted string; SQLite raises the error within the trigger.
  if (GetParam() == "postgres") {
    s_->Sql("CREATE FUNCTION nq_refuse_boom() RETURNS trigger LANGUAGE plpgsql AS "
            "'BEGIN RAISE EXCEPTION ''boom refused''; END'");
    s_->Sql("CREATE TRIGGER nq_refuse_boom BEFORE INSERT ON graph_edges FOR EACH ROW "
            "WHEN (NEW.type_name = 'boom') EXECUTE FUNCTION nq_refuse_boom()");
  } else {
    s_->Sql("CREATE TRIGGER nq_refuse_boom BEFORE INSERT ON graph_edges WHEN NEW.type_name = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
  }
  // Taken after the cluster is made, so its own rows are part of the baseline.
  const int nodes = Count("graph_nodes"), edges = Count("graph_edges"), audits = Count("audit_logs");
  // The node and the first edge are written before the second edge fails.
  probe::Reply r = Query(admin_, R"(mutation { hbi.value = "half" hbi.+label.x = "y" )"
                                 R"(hbi > +forms > cluster.name = "Ring" hbi > +boom > cluster.name = "Ring" })");
  // The database's refusal is ours to log, not the caller's to read.
  EXPECT_EQ(r.status, 500) << r.body;
  // The trigger's text "boom refused" must not appear in the answer.
  EXPECT_EQ(ErrorText(r), "failed to run query") << r.body;
  EXPECT_EQ(Count("graph_nodes"), nodes);
  EXPECT_EQ(Count("graph_edges"), edges);
  // Audit rows belong to the same unit of work as the graph rows: a mutation that is rolled back
  // leaves no record of a create.
  EXPECT_EQ(Count("audit_logs"), audits);
}

TEST_P(MutationE2E, GovernanceRefusesOrQueuesForReview) {
  OwnedCluster();
  // Has no role assignment, which by itself permits writing (see WhoMayWrite), so the refusals
  // below come from cluster ownership alone.
  const probe::Headers writer = Member(kWriterId, "writer@example.com");
  const std::string update = R"(mutation { hbi.value = "member" hbi.note = "by writer" })";

  Mode("members-only");
  probe::Reply r = Query(writer, update);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(ErrorText(r), "cluster ownership: only members of the owning group can modify nodes in this cluster");

  Mode("review-required");
  json j = Ok(writer, update);
  const json info = j["mutation_info"];
  EXPECT_EQ(info.value("queued", false), true) << j;
  // The subject is already live, so only the change waits; a draft is reported just for a node the
  // mutation creates.
  EXPECT_FALSE(info.contains("subject_draft")) << j;
  EXPECT_EQ(info["subject_id"], member_);
  const std::string change = info.value("pending_change_id", "");
  EXPECT_EQ(s_->Sql("SELECT change_type FROM pending_changes WHERE id = '" + change + "'"), "update_properties");
  EXPECT_EQ(Count("audit_logs", "resource_id = '" + member_ + "' AND action = 'queue_update'"), 1);
  EXPECT_EQ(Count("notifications", "kind = 'cluster_change' AND recipient_user_ref = '" + admin_id_ + "'"), 1);
  // The answer was 200, yet the live node keeps its old note until someone approves the change.
  EXPECT_EQ(Ok(admin_, R"(hbi.value = "member")")["nodes"][0].value("note", ""), "");

  // A new node linking to the owned cluster waits as a draft, hidden from queries.
  j = Ok(writer, R"(mutation { hbi.value = "new" hbi.hash_type = "md5" hbi > +forms > cluster.name = "Ring" })");
  EXPECT_EQ(j["mutation_info"].value("subject_draft", false), true) << j;
  EXPECT_EQ(j["mutation_info"].value("subject_created", false), true) << j;
  EXPECT_EQ(s_->Sql("SELECT change_type FROM pending_changes WHERE id = '" +
                    j["mutation_info"].value("pending_change_id", "") + "'"),
            "create_node");
  EXPECT_EQ(Ok(admin_, R"(hbi.value = "new")")["nodes"], json::array());
  // The owner's approval makes the node and its edge live.
  probe::Reply approved =
      Call(admin_, "POST", "/pending-changes/" + j["mutation_info"].value("pending_change_id", "") + "/approve/");
  EXPECT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(Ok(admin_, R"(hbi.value = "new")")["nodes"].size(), 1u);
  // Walking from the node to the cluster shows that approval also released the edge, which a
  // lookup of the node alone would miss.
  const json reached = Ok(admin_, R"(hbi.value = "new" > +forms > cluster)")["nodes"];
  ASSERT_EQ(reached.size(), 1u) << reached;
  EXPECT_EQ(reached[0]["id"], ring_);

  // A delete is never queued; the owner (and an administrator) may.
  r = Query(writer, R"(delete hbi.value = "member")");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(ErrorText(r), "cluster ownership: only owners can modify nodes in this cluster");
  EXPECT_EQ(Ok(admin_, R"(delete hbi.value = "member")")["nodes"].size(), 1u);
}

TEST_P(MutationE2E, WhoMayWrite) {
  const std::string mutation = R"(mutation { hbi.value = "w" hbi.hash_type = "sha256" })";
  // Makes a fresh API key with the given JSON array of scopes and returns headers that sign in
  // with it, as Basic credentials of key id and secret.
  auto key = [&](const std::string& scopes) {
    probe::Reply made = Call(admin_, "POST", "/auth/api-keys/", R"({"name":"ci","scopes":)" + scopes + "}");
    EXPECT_EQ(made.status, 201) << made.body;
    json k = json::parse(made.body, nullptr, false);
    return probe::Headers{{"Authorization", "Basic " + probe::Base64(k.value("key_id", "") + ":" + k.value("secret", ""))},
                          {"Content-Type", "application/json"}};
  };
  probe::Reply r = Query(key(R"(["graph:read"])"), mutation);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(ErrorText(r), "missing required scope: graph:write");
  EXPECT_EQ(Query(key(R"(["graph:write"])"), mutation).status, 200);

  // An empty scope means no assignment at all, and such a member may write. Once an assignment
  // exists its letters decide, so "r" takes writing away and "rw" keeps it.
  const struct {
    const char* email;
    const char* scope;
    const char* letters;
    int status;
  } members[] = {
      {"plain@example.com", "", "", 200},
      {"reader@example.com", "org_read", "r", 403},
      {"graphr@example.com", "graph", "r", 403},
      {"graphrw@example.com", "graph", "rw", 200},
  };
  int n = 0;
  for (const auto& m : members) {
    // The number supplies the last digit of the UUID, so ids run from ...d1 to ...d4 and the table
    // can hold at most nine rows.
    const probe::Headers h =
        Member("00000000-0000-4000-8000-0000000000d" + std::to_string(++n), m.email, m.scope, m.letters);
    r = Query(h, mutation);
    EXPECT_EQ(r.status, m.status) << m.email << ": " << r.body;
    if (m.status == 403) {
      EXPECT_EQ(ErrorText(r), "write permission required") << m.email;
    }
    // Members refused a write can still read.
    EXPECT_EQ(Query(h, "count hbi").status, 200) << m.email;
    // The graph's own write routes follow the same rule.
    r = Call(h, "POST", "/graph/nodes", R"({"type_name":"hbi","properties":{"value":"rest-)" + std::to_string(n) +
                                            R"(","hash_type":"md5"}})");
    // Each member posts a value of its own, rest-1 to rest-4, so a permitted request always
    // creates a node and answers 201, where the query route answers 200.
    EXPECT_EQ(r.status, m.status == 200 ? 201 : 403) << m.email << ": " << r.body;
    if (m.status == 403) {
      EXPECT_EQ(ErrorText(r), "write permission required") << m.email;
      EXPECT_EQ(Call(h, "GET", "/graph/nodes").status, 200) << m.email;
    }
  }
}

TEST_P(MutationE2E, ConcurrentUpsertsOfOneKeyMakeOneNode) {
  for (const std::string value : {"race-1", "race-2", "race-3"}) {
    std::vector<std::future<probe::Reply>> answers;
    for (int i = 0; i < 8; ++i) {
      // launch::async gives each request its own thread; the default policy could run them one
      // after another at get() and there would be no race. The loop counter is copied because it
      // changes while the threads run. The key is captured by reference, which holds because the
      // futures are destroyed, and so waited for, before it goes out of scope.
      answers.push_back(std::async(std::launch::async, [&, i] {
        return Query(admin_, "mutation { hbi.value = \"" + value + "\" hbi.n = \"" + std::to_string(i) + "\" }");
      }));
    }
    int created = 0;
    for (auto& a : answers) {
      probe::Reply r = a.get();
      ASSERT_EQ(r.status, 200) << r.body;
      if (json::parse(r.body)["mutation_info"].value("subject_created", false)) ++created;
    }
    // Of the eight requests one must report creating the node and the other seven finding it. The
    // count below checks that the stored rows agree with those answers.
    EXPECT_EQ(created, 1) << value;
    EXPECT_EQ(Ok(admin_, "count hbi.value = \"" + value + "\"")["aggregate_count"], 1) << value;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MutationE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
