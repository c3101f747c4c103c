// Graph signatures through the real binary on both databases: computing and
// ranking selections, the stored signatures with their versions, attachment
// under the cluster policy (review and deny), sharing across tenants, the
// scoring settings, the scoring runs (by hand and by the worker) with their
// alerts and status, and cluster drift.
#include "e2e_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nq::e2e {
namespace {

using nlohmann::json;

// Ids fixed in the test text, so that rows inserted through SQL and AddOperator can be named later
// in requests and queries without reading them back.
const std::string kSigBeta = "00000000-0000-4000-8000-0000000000b0";
const std::string kSigGamma = "00000000-0000-4000-8000-0000000000c0";
const std::string kSigWriter = "00000000-0000-4000-8000-0000000000a1";
// A well-formed id that no test here inserts. It passes id parsing and reaches the lookup, so it
// yields "signature not found" with 404, where "nope" stops earlier with "invalid id" and 400.
const std::string kSigMissing = "00000000-0000-4000-8000-00000000dead";
// Compared as the complete message. The settings test spells out the same sentence with
// "last_run_at" as the field name, so a change of wording has to be made in both places.
const std::string kSigUnknownExtra =
    "unknown field \"extra\" \u2014 this endpoint does not accept it; it would previously have been ignored silently";

// Fixture for one server on the database named by the test parameter. A test calls Start before
// any helper, because the helpers use s_ and mostly admin_, which stay unset until then.
// GoogleTest builds a new fixture object for each test, so ids and sessions don't carry over from
// one test to the next.
class SignatureE2E : public BackendTest {
 protected:
  // Launches the server, then signs in, then reads the administrator's tenant and user id from the
  // database. The order matters: SignIn needs a ready server, and on failure the server's stderr
  // becomes the assertion message. It returns void because ASSERT_TRUE can only be used in a
  // function without a return value. env reaches the server process, which is how the worker test
  // shortens the tick.
  void Start(Env env = {}) {
    s_ = std::make_unique<BackendServer>(GetParam(), std::vector<std::string>{"--test"}, std::move(env));
    ASSERT_TRUE(s_->ready()) << s_->process().Stderr();
    admin_ = SignIn(*s_);
    // Read through SQL since the tests don't choose these ids. tenant_ goes into the UPDATE
    // statements and row counts, admin_id_ into ownership requests and recipient checks.
    tenant_ = s_->Sql(std::string("SELECT user_tenant FROM users WHERE email = '") + kAdminEmail + "'");
    admin_id_ = s_->Sql(std::string("SELECT id FROM users WHERE email = '") + kAdminEmail + "'");
  }
  // Puts /api/v1 in front of the path, so callers leave it out; the tables given to Expect carry
  // the full path instead. It returns the raw reply without checking it, for cases where only the
  // status matters or where the key order of the body is compared.
  probe::Reply Call(const probe::Headers& h, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return s_->Do(method, "/api/v1" + path, h, body);
  }
  // Sends a request, expects the given status and returns the parsed body. A null body is sent as
  // an empty one, not as the text "null", so nullptr means no body while json::object() sends
  // "{}". The status check is an EXPECT because the function must return a value. Parsing runs
  // without exceptions: text that isn't JSON gives a discarded value after the mismatch has been
  // reported.
  json Ok(const probe::Headers& h, const std::string& method, const std::string& path, const json& body, int status) {
    probe::Reply r = Call(h, method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Creates a node as the administrator unless other headers are passed; the sharing test passes
  // those of Beta and Gamma so that the nodes are made by users of those tenants. A JSON reply
  // without an id gives "".
  std::string Node(const json& body, const probe::Headers* h = nullptr) {
    return Ok(h ? *h : admin_, "POST", "/graph/nodes", body, 201).value("id", "");
  }
  // Links a member to a cluster, with the member as the source of the edge. The direction matters
  // to the SQL in the tests: the column graph_node_outbound_edges holds the member's id, so an
  // edge is found by its member and not by its cluster.
  std::string Forms(const std::string& member, const std::string& cluster) {
    return Ok(admin_, "POST", "/graph/edges",
              {{"type_name", "forms"}, {"from_node_id", member}, {"to_node_id", cluster}}, 201)
        .value("id", "");
  }
  // A cluster with a url, a domain and a hash as members; its id, then the members'.
  std::vector<std::string> Cluster(const std::string& name) {
    std::vector<std::string> ids{Node({{"type_name", "cluster"}, {"properties", {{"name", name}}}})};
    ids.push_back(Node({{"type_name", "nbi"}, {"properties", {{"value", "http://" + name}, {"indicator_type", "url"}}}}));
    ids.push_back(Node({{"type_name", "nbi"}, {"properties", {{"value", name + ".example"}, {"indicator_type", "domain"}}}}));
    ids.push_back(Node({{"type_name", "hbi"}, {"properties", {{"value", name + "ff"}, {"hash_type", "sha256"}}}}));
    for (size_t i = 1; i < ids.size(); ++i) Forms(ids[i], ids[0]);
    return ids;
  }
  // Returns the count as text, which is why callers compare with "1" and not 1. The condition is
  // pasted in as given, so it has to be valid on both databases.
  std::string Count(const std::string& table, const std::string& where) {
    return s_->Sql("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  void AddTenant(const std::string& id, const std::string& name) {
    // PostgreSQL answers an insert with the command tag "INSERT 0 1", and the other accepted
    // outcome is no output. Anything else is taken as an error and shown.
    const std::string out = s_->Sql("INSERT INTO tenants (id, created_at, updated_at, name) VALUES ('" + id +
                                    "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '" + name + "')");
    ASSERT_TRUE(out.empty() || out == "INSERT 0 1") << out;
  }

  // Owns the server, which lives until the fixture object is destroyed at the end of the test.
  std::unique_ptr<BackendServer> s_;
  probe::Headers admin_;
  std::string tenant_, admin_id_;
};

// One signature is followed through its whole life, and the steps depend on each other: the saved
// id is attached, recomputed into id2, id2 is detached, its nodes are archived, and id2 is deleted
// last. Moving a step changes the list sizes and statuses expected after it.
TEST_P(SignatureE2E, ComputeSaveReadRecomputeAndDelete) {
  Start();
  const auto c = Cluster("alpha");
  const json manual = {{"node_ids", {c[0], c[1], c[2], c[3]}}};

  const json comp = Ok(admin_, "POST", "/signature/compute/", manual, 200);
  EXPECT_EQ(KeyOrder(nlohmann::ordered_json::parse(comp.dump())).size(), 6u);
  // The json type keeps object keys sorted by name, so a reply parsed by Ok has lost its order.
  // The order is checked on the raw body of a second, identical request.
  probe::Reply raw = Call(admin_, "POST", "/signature/compute/", manual.dump());
  EXPECT_EQ(KeyOrder(raw), (std::vector<std::string>{"sketches", "gsig", "node_count", "edge_count", "query", "selection"}));
  // One cluster and three members make four nodes, and the three forms edges between them are
  // counted although the request lists nodes only.
  EXPECT_EQ(comp["node_count"], 4);
  EXPECT_EQ(comp["edge_count"], 3);
  EXPECT_EQ(comp["gsig"], comp["sketches"]["topology"]["gsig"]);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. The part after it depends on the graph and isn't compared.
  EXPECT_EQ(comp["gsig"].get<std::string>().rfind("gsig1:topology:3:", 0), 0u);
  EXPECT_EQ(comp["selection"], (json{{"node_ids", manual["node_ids"]}, {"source", "manual"}}));
  // The synthesized query lists every node, types then ids in byte order, one
  // parenthesised group per type, and run as a selection it selects the same
  // nodes and gives the same signature.
  std::vector<std::string> nbis{c[1], c[2]};
  // The server assigns the ids, so which of the two nbi nodes comes first in the query isn't known
  // beforehand. The cluster and hbi groups hold one id each and need no sorting.
  std::sort(nbis.begin(), nbis.end());
  EXPECT_EQ(comp["query"], "(cluster.id=\"" + c[0] + "\") or (hbi.id=\"" + c[3] + "\") or (nbi.id=\"" + nbis[0] +
                               "\" or nbi.id=\"" + nbis[1] + "\")");
  const json rerun = Ok(admin_, "POST", "/signature/compute/", {{"query", comp["query"]}}, 200);
  EXPECT_EQ(rerun["node_count"], 4);
  EXPECT_EQ(rerun["edge_count"], 3);
  EXPECT_EQ(rerun["gsig"], comp["gsig"]);
  const json by_query = Ok(admin_, "POST", "/signature/compute/",
                          {{"query", "nbi.id=\"" + c[1] + "\" or nbi.id=\"" + c[2] + "\""}}, 200);
  EXPECT_EQ(by_query["selection"]["source"], "query");
  EXPECT_EQ(by_query["node_count"], 2);
  // The ids the query resolved to are sorted before the comparison, so the test doesn't depend on
  // the order in which the server returns them.
  std::vector<std::string> got_ids = by_query["selection"]["node_ids"];
  std::sort(got_ids.begin(), got_ids.end());
  EXPECT_EQ(got_ids, nbis);
  // The parenthesis is never closed. Only the start of the error is compared, since the rest is
  // the parser's own description.
  probe::Reply bad = Call(admin_, "POST", "/signature/compute/", R"({"query":"nbi.id=("})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(ErrorText(bad).rfind("parsing selection query: ", 0), 0u) << bad.body;

  // An excluded edge does not count; upper-case ids are accepted.
  const std::string edge = s_->Sql("SELECT id FROM graph_edges WHERE graph_node_outbound_edges = '" + c[3] + "'");
  // The upper-case id is one of the members, so the count also proves it was matched: three edges
  // less the excluded one leave 2, while an unmatched id would lose its own edge as well and leave
  // 1.
  std::string upper = c[1];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const json excl = Ok(admin_, "POST", "/signature/compute/",
                       {{"node_ids", {c[0], upper, c[2], c[3]}}, {"excluded_edge_ids", {edge}}}, 200);
  EXPECT_EQ(excl["edge_count"], 2);

  // Several of these requests have more than one thing wrong and so fix which check comes first. A
  // save without a name but with cluster_id "nope" is told about the name; the bad cluster id is
  // reported once the name is there. In the pair of c[1] and kSigMissing the unknown id is not an
  // error of its own: it merely isn't visible, which leaves 1 node of the 2 needed. As cluster_id,
  // c[1] is an existing node but an nbi, so the answer is 404 and not 400.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/signature/compute/", json{{"node_ids", {c[1]}}, {"query", "x"}}.dump(), 400,
           "provide node_ids or query, not both"},
          {"POST", "/api/v1/signature/compute/", "{}", 400, "node_ids or query is required"},
          {"POST", "/api/v1/signature/compute/", R"({"query":"   "})", 400, "query selection requires a query"},
          {"POST", "/api/v1/signature/compute/", R"({"node_ids":["abc"]})", 400, "invalid node id \"abc\""},
          {"POST", "/api/v1/signature/compute/", json{{"node_ids", {c[1], kSigMissing}}}.dump(), 400,
           "selection must contain at least 2 visible nodes (got 1)"},
          {"POST", "/api/v1/signature/compute/", json{{"node_ids", {c[1], c[2]}}, {"extra", 1}}.dump(), 400,
           kSigUnknownExtra},
          {"POST", "/api/v1/signature/score/", json{{"node_ids", {c[1], c[2]}}, {"primary_lens", "custom"}}.dump(), 400,
           "unknown primary lens \"custom\""},
          {"POST", "/api/v1/signature/", json{{"node_ids", {c[1], c[2]}}, {"cluster_id", "nope"}}.dump(), 400,
           "name is required"},
          {"POST", "/api/v1/signature/", json{{"name", "x"}, {"node_ids", {c[1], c[2]}}, {"primary_lens", "custom"}}.dump(),
           400, "custom primary lens requires custom_config"},
          {"POST", "/api/v1/signature/", json{{"name", "x"}, {"node_ids", {c[1], c[2]}}, {"cluster_id", "nope"}}.dump(), 400,
           "invalid cluster_id"},
          {"POST", "/api/v1/signature/", json{{"name", "x"}, {"node_ids", {c[1], c[2]}}, {"cluster_id", c[1]}}.dump(), 404,
           "cluster not found"},
          {"GET", "/api/v1/signature/nope/", "", 400, "invalid id"},
          {"GET", "/api/v1/signature/" + kSigMissing + "/", "", 404, "signature not found"},
          {"GET", "/api/v1/signature/?cluster_id=nope", "", 400, "invalid cluster_id"},
          {"GET", "/api/v1/signature/cluster/nope/drift/", "", 400, "invalid cluster id"},
          {"GET", "/api/v1/signature/cluster/" + c[1] + "/drift/", "", 404, "cluster not found"},
          {"POST", "/api/v1/signature/" + kSigMissing + "/detach/", "", 404, "signature not found"}});

  // Saved: the view as created, with nothing of its edges.
  json made = Ok(admin_, "POST", "/signature/",
                 {{"name", "Alpha"}, {"description", "the alpha set"}, {"node_ids", manual["node_ids"]}}, 201);
  const std::string id = made["id"];
  EXPECT_EQ(made["gsig"], comp["gsig"]);
  // Values that don't apply are left out of the reply instead of being sent as null, so the test
  // looks for the key and not for its value. creator_email is missing here but present when the
  // signature is read by id.
  EXPECT_FALSE(made.contains("cluster_id") || made.contains("creator_email") || made.contains("pending_review"));
  probe::Reply got = Call(admin_, "GET", "/signature/" + id + "/");
  EXPECT_EQ(KeyOrder(got), (std::vector<std::string>{"id", "name", "description", "primary_lens", "algorithm_version",
                                                      "wl_iterations", "gsig", "node_count", "edge_count", "archived",
                                                      "created_at", "updated_at", "creator_email", "sketches",
                                                      "selection", "query"}));
  json view = json::parse(got.body);
  EXPECT_EQ(view["creator_email"], kAdminEmail);
  // The stored sketches and query equal those of the earlier compute call on the same four nodes,
  // so saving keeps the same result that computing returns.
  EXPECT_EQ(view["sketches"], comp["sketches"]);
  EXPECT_EQ(view["query"], comp["query"]);

  // The fixed paths are reached before the id routes.
  EXPECT_EQ(Ok(admin_, "GET", "/signature/config/", nullptr, 200)["interval_minutes"], 60);

  EXPECT_EQ(Ok(admin_, "GET", "/signature/" + id + "/staleness/", nullptr, 200)["stale"], false);
  // The selection is the one the signature was saved from, so the best score is exactly 1.0. The
  // three scores are those of a request without a custom_config; the sharing test shows a fourth
  // appearing when both sides have one.
  const json ranked = Ok(admin_, "POST", "/signature/score/", manual, 200);
  ASSERT_EQ(ranked["matches"].size(), 1u) << ranked.dump();
  EXPECT_EQ(ranked["matches"][0]["signature_id"], id);
  EXPECT_EQ(ranked["matches"][0]["best_score"], 1.0);
  EXPECT_EQ(ranked["matches"][0]["scores"].size(), 3u);
  EXPECT_FALSE(ranked["matches"][0].contains("external"));

  // Attached, listed by its cluster; recomputed into a new version on the same cluster.
  json attached = Ok(admin_, "POST", "/signature/" + id + "/attach/", {{"cluster_id", c[0]}}, 200);
  EXPECT_EQ(attached["cluster_id"], c[0]);
  EXPECT_EQ(attached["cluster_name"], "alpha");
  EXPECT_EQ(Ok(admin_, "GET", "/signature/?cluster_id=" + c[0], nullptr, 200)["signatures"].size(), 1u);
  // The filter reacts to the exact text "true". The signature is attached, so "true" gives none;
  // "yes" doesn't switch the filter on, and the plain list with its 1 entry comes back.
  EXPECT_EQ(Ok(admin_, "GET", "/signature/?unattached=true", nullptr, 200)["signatures"].size(), 0u);
  EXPECT_EQ(Ok(admin_, "GET", "/signature/?unattached=yes", nullptr, 200)["signatures"].size(), 1u);
  // A body that isn't JSON gets the same answer as one without the field, not a separate parse
  // error.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/signature/" + id + "/attach/", "{}", 400, "cluster_id is required"},
          {"POST", "/api/v1/signature/" + id + "/attach/", "not json", 400, "cluster_id is required"}});

  // This node is outside the selected ids. The recompute that follows still answers 201 with a new
  // id.
  Node({{"type_name", "nbi"}, {"properties", {{"value", "late.example"}, {"indicator_type", "domain"}}}});
  // The new version takes over the cluster and points back to the old one through
  // previous_version_id. The old row is kept but archived and loses its cluster, so at most one of
  // the two is attached.
  json next = Ok(admin_, "POST", "/signature/" + id + "/recompute/", nullptr, 201);
  const std::string id2 = next["id"];
  EXPECT_NE(id2, id);
  EXPECT_EQ(next["cluster_id"], c[0]);
  EXPECT_EQ(Ok(admin_, "GET", "/signature/" + id2 + "/", nullptr, 200)["previous_version_id"], id);
  EXPECT_EQ(Count("graph_signatures", "id = '" + id + "' AND archived AND graph_signature_cluster IS NULL"), "1");
  // One entry for two stored rows: the plain list leaves out the archived version.
  const json listed = Ok(admin_, "GET", "/signature/", nullptr, 200);
  ASSERT_EQ(listed["signatures"].size(), 1u);
  EXPECT_EQ(listed["signatures"][0]["id"], id2);

  // Detached twice: the second is refused.
  EXPECT_FALSE(Ok(admin_, "POST", "/signature/" + id2 + "/detach/", nullptr, 200).contains("cluster_id"));
  Expect(*s_, admin_, {{"POST", "/api/v1/signature/" + id2 + "/detach/", "", 409, "signature is not attached to a cluster"}});

  // Its nodes archived, it no longer resolves.
  for (const std::string& n : {c[1], c[2], c[3]}) ASSERT_EQ(Call(admin_, "DELETE", "/graph/nodes/" + n).status, 204);
  // Of the four selected nodes only the cluster is left, hence "got 1". The same message came with
  // 400 when the request itself carried the selection; here the request is fine and the stored
  // selection can't be resolved, which gives 422.
  Expect(*s_, admin_, {{"GET", "/api/v1/signature/" + id2 + "/staleness/", "", 422,
                        "selection must contain at least 2 visible nodes (got 1)"},
                       {"POST", "/api/v1/signature/" + id2 + "/recompute/", "", 422,
                        "selection must contain at least 2 visible nodes (got 1)"}});

  // Deleting still works for a signature whose nodes are gone. The reply is compared whole, so it
  // holds the id and nothing more.
  EXPECT_EQ(Ok(admin_, "DELETE", "/signature/" + id2 + "/", nullptr, 200), (json{{"deleted", id2}}));
  Expect(*s_, admin_, {{"GET", "/api/v1/signature/" + id2 + "/", "", 404, "signature not found"}});
}

// Two people act here: the administrator, who owns the cluster, and the writer, who doesn't. The
// writer's requests are the ones held back, and the administrator decides on them.
TEST_P(SignatureE2E, ClusterPolicyReviewsOrDeniesChanges) {
  Start();
  const auto c = Cluster("beta");
  AddOperator(*s_, kSigWriter, "writer@example.com");
  const probe::Headers writer = SignIn(*s_, "writer@example.com");
  // Ownership is set before the mode, so the cluster has an owner by the time the writer's first
  // change arrives. The owner is the administrator as a user, not a group.
  ASSERT_EQ(Call(admin_, "PUT", "/cluster/" + c[0] + "/ownership/", json{{"owner_user_ids", {admin_id_}}}.dump()).status,
            200);
  s_->Sql("UPDATE tenants SET default_cluster_mode = 'review-required' WHERE id = '" + tenant_ + "'");
  // The cluster node isn't part of the selection. It appears in the request as cluster_id, the
  // place the signature is attached to.
  const json sel = {{"node_ids", {c[1], c[2], c[3]}}};

  // Created on the cluster under review: attached at once, with a pending change naming it.
  json body = sel;
  body["name"] = "Beta";
  body["cluster_id"] = c[0];
  json made = Ok(writer, "POST", "/signature/", body, 201);
  EXPECT_EQ(made["pending_review"], true);
  const std::string id = made["id"];
  EXPECT_EQ(Count("graph_signatures", "id = '" + id + "' AND graph_signature_cluster = '" + c[0] + "'"), "1");
  // Finding the row by its type alone works because the writer has attached a signature once at
  // this point.
  const std::string change = s_->Sql("SELECT id FROM pending_changes WHERE change_type = 'attach_signature'");
  ASSERT_FALSE(change.empty());
  const json details = json::parse(s_->Sql("SELECT change_details FROM pending_changes WHERE id = '" + change + "'"));
  // Comparing the whole object fails on a missing field as well as on an added one.
  EXPECT_EQ(details, (json{{"signature_id", id}, {"signature_name", "Beta"}, {"gsig", made["gsig"]}, {"cluster_id", c[0]}}));

  // The owner rejects it: the attachment is undone.
  json rejected = Ok(admin_, "POST", "/pending-changes/" + change + "/reject/", json{{"reason", "no"}}, 200);
  EXPECT_EQ(rejected["discarded"], true);
  EXPECT_EQ(Count("graph_signatures", "id = '" + id + "' AND graph_signature_cluster IS NULL"), "1");

  // A detach under review is applied and queued too; its rejection puts the cluster back.
  ASSERT_EQ(Call(admin_, "POST", "/signature/" + id + "/attach/", json{{"cluster_id", c[0]}}.dump()).status, 200);
  json detached = Ok(writer, "POST", "/signature/" + id + "/detach/", nullptr, 200);
  EXPECT_EQ(detached["pending_review"], true);
  // The earlier change was of type attach_signature, so this type picks out the detach and not the
  // change that was already rejected.
  const std::string undo = s_->Sql("SELECT id FROM pending_changes WHERE change_type = 'detach_signature'");
  ASSERT_EQ(Call(admin_, "POST", "/pending-changes/" + undo + "/reject/", "{}").status, 200);
  EXPECT_EQ(Count("graph_signatures", "id = '" + id + "' AND graph_signature_cluster = '" + c[0] + "'"), "1");

  // Under members-only the writer is refused; review does not let a delete or a share through either.
  const std::string consortium = Ok(admin_, "POST", "/consortium/", {{"name", "Ring"}}, 201)["id"];
  // The same table runs under both modes because the answers are the same. Both requests must fail
  // the first time: the signature has to survive, still attached, for the second pass and for the
  // owner's own share and delete at the end.
  const std::vector<Case> refused = {
      {"POST", "/api/v1/signature/" + id + "/share/", json{{"consortium_id", consortium}}.dump(), 403,
       "cluster ownership: only members of the owning group can share attribution criteria"},
      {"DELETE", "/api/v1/signature/" + id + "/", "", 403,
       "cluster ownership: only members of the owning group can delete attached attribution criteria"}};
  Expect(*s_, writer, refused, "review");
  s_->Sql("UPDATE tenants SET default_cluster_mode = 'members-only' WHERE id = '" + tenant_ + "'");
  Expect(*s_, writer, refused, "members-only");
  // These two answers belong to members-only. Under review-required the same detach by the writer
  // went through with pending_review set.
  Expect(*s_, writer,
         {{"POST", "/api/v1/signature/" + id + "/detach/", "", 403,
           "cluster ownership: only members of the owning group can modify attribution criteria"},
          {"POST", "/api/v1/signature/" + id + "/recompute/", "", 403,
           "cluster ownership: only members of the owning group can modify attribution criteria"}});
  // The owner may.
  EXPECT_EQ(Ok(admin_, "POST", "/signature/" + id + "/share/", {{"consortium_id", consortium}}, 200)["consortium_id"],
            consortium);
  // The delete comes last because the share before it needs the signature to exist.
  EXPECT_EQ(Ok(admin_, "DELETE", "/signature/" + id + "/", nullptr, 200)["deleted"], id);
}

// Three tenants take part: the administrator's, which owns the signature; Beta, which joins the
// consortium through an invite; and Gamma, whose membership was never approved.
TEST_P(SignatureE2E, SharedIntoAConsortiumAcrossTenants) {
  Start();
  AddTenant(kSigBeta, "Beta Org");
  AddTenant(kSigGamma, "Gamma Org");
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000b1", "b-admin@example.com", kSigBeta);
  AddOperator(*s_, "00000000-0000-4000-8000-0000000000c1", "c-admin@example.com", kSigGamma);
  // Done before SignIn, so both sessions start with the role in place.
  s_->Sql("UPDATE users SET org_role = 'org_admin' WHERE email IN ('b-admin@example.com', 'c-admin@example.com')");
  const probe::Headers b = SignIn(*s_, "b-admin@example.com");
  const probe::Headers g = SignIn(*s_, "c-admin@example.com");
  const std::string ring = Ok(admin_, "POST", "/consortium/", {{"name", "Ring"}}, 201)["id"];
  // Beta never joins this one. It is the target of the later move, which has to take the signature
  // out of Beta's sight.
  const std::string other = Ok(admin_, "POST", "/consortium/", {{"name", "Other"}}, 201)["id"];
  // Joining takes three steps by two sides: the administrator creates the invite, Beta accepts it
  // with the token, and the administrator approves it by invite_id. The acceptance answers 200 and
  // the approval 201.
  const json inv = Ok(admin_, "POST", "/consortium/" + ring + "/invites/", json::object(), 201);
  ASSERT_EQ(Call(b, "POST", "/consortium/invites/" + inv["token"].get<std::string>() + "/accept/").status, 200);
  ASSERT_EQ(Call(admin_, "POST", "/consortium/" + ring + "/invites/" + inv["invite_id"].get<std::string>() + "/approve/")
                .status,
            201);
  // Gamma has only asked to join: it neither sees nor shares.
  s_->Sql("INSERT INTO consortium_memberships (id, created_at, updated_at, joined_at, revoked_at, role, "
          "consortium_memberships, consortium_membership_tenant) VALUES ('00000000-0000-4000-8000-00000000cc01', "
          "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '0001-01-01T00:00:00.000000000Z', "
          "'0001-01-01T00:00:00.000000000Z', 'member', '" + ring + "', '" + kSigGamma + "')");

  const auto c = Cluster("gamma");
  const json sel = {{"node_ids", {c[0], c[1], c[2], c[3]}}};
  json body = sel;
  body["name"] = "Shared one";
  // Gives the signature a custom lens of its own. It is used when the owner scores with the same
  // config and left out when Beta ranks against it.
  body["custom_config"] = {{"node_properties", {{"nbi", {"indicator_type"}}}}};
  const std::string id = Ok(admin_, "POST", "/signature/", body, 201)["id"];
  // The second case names the consortium correctly but adds an unknown field, and the answer is
  // still "consortium_id is required", not the unknown-field message other endpoints give. The
  // last one is a well-formed id without a membership, so it ends in 403 and not 400.
  Expect(*s_, admin_,
         {{"POST", "/api/v1/signature/" + id + "/share/", "{}", 400, "consortium_id is required"},
          {"POST", "/api/v1/signature/" + id + "/share/", json{{"consortium_id", ring}, {"extra", 1}}.dump(), 400,
           "consortium_id is required"},
          {"POST", "/api/v1/signature/" + id + "/share/", R"({"consortium_id":"nope"})", 400, "invalid consortium_id"},
          {"POST", "/api/v1/signature/" + id + "/share/", json{{"consortium_id", kSigMissing}}.dump(), 403,
           "your tenant is not a member of that consortium"}});
  json shared = Ok(admin_, "POST", "/signature/" + id + "/share/", {{"consortium_id", ring}}, 200);
  EXPECT_EQ(shared["consortium_id"], ring);
  EXPECT_EQ(shared["consortium_name"], "Ring");

  // Beta sees it among the shared ones and ranks against it on the built-in lenses only.
  json list = Ok(b, "GET", "/signature/?shared=true", nullptr, 200);
  ASSERT_EQ(list["signatures"].size(), 1u);
  // The name of the administrator's tenant isn't set by this test, so the expected value is read
  // from the database.
  EXPECT_EQ(list["signatures"][0]["owner_org"],
            s_->Sql("SELECT name FROM tenants WHERE id = '" + tenant_ + "'"));
  EXPECT_EQ(list["signatures"][0]["external"], true);
  // A signature shared by another tenant shows up under shared=true and not in Beta's plain list.
  EXPECT_EQ(Ok(b, "GET", "/signature/", nullptr, 200)["signatures"].size(), 0u);
  // Being able to rank against a shared signature doesn't open it by id. Beta gets the 404 an
  // unknown id would give, for reading as well as for sharing and unsharing.
  Expect(*s_, b,
         {{"GET", "/api/v1/signature/" + id + "/", "", 404, "signature not found"},
          {"POST", "/api/v1/signature/" + id + "/share/", json{{"consortium_id", ring}}.dump(), 404, "signature not found"},
          {"POST", "/api/v1/signature/" + id + "/unshare/", "", 404, "signature not found"}});
  // Beta scores nodes of its own, the minimum of two and without an edge between them.
  const std::string bc = Node({{"type_name", "cluster"}, {"properties", {{"name", "b"}}}}, &b);
  const std::string b1 = Node({{"type_name", "nbi"}, {"properties", {{"value", "b.example"}, {"indicator_type", "url"}}}}, &b);
  const json ranked = Ok(b, "POST", "/signature/score/", {{"node_ids", {bc, b1}}}, 200);
  ASSERT_EQ(ranked["matches"].size(), 1u) << ranked.dump();
  EXPECT_EQ(ranked["matches"][0]["external"], true);
  EXPECT_EQ(ranked["matches"][0]["shared"], true);
  EXPECT_EQ(ranked["matches"][0]["scores"].size(), 3u);
  EXPECT_EQ(ranked["node_count"], 2);
  // The owner compares its own custom lens too.
  json own = Ok(admin_, "POST", "/signature/score/", json{{"node_ids", sel["node_ids"]}, {"custom_config", body["custom_config"]}}, 200);
  EXPECT_EQ(own["matches"][0]["scores"].size(), 4u);

  // The whole reply is compared: with nothing to show, signatures is an empty array and neither
  // null nor missing.
  EXPECT_EQ(Ok(g, "GET", "/signature/?shared=true", nullptr, 200), (json{{"signatures", json::array()}}));
  // Gamma needs a signature of its own here. With the administrator's it would get 404, and the
  // 403 for the missing membership would never be reached.
  const std::string gid = Ok(g, "POST", "/signature/", {{"name", "g"}, {"node_ids", {Node({{"type_name", "hbi"}, {"properties", {{"value", "g1"}, {"hash_type", "md5"}}}}, &g), Node({{"type_name", "nbi"}, {"properties", {{"value", "g.example"}, {"indicator_type", "domain"}}}}, &g)}}}, 201)["id"];
  Expect(*s_, g, {{"POST", "/api/v1/signature/" + gid + "/share/", json{{"consortium_id", ring}}.dump(), 403,
                   "your tenant is not a member of that consortium"}});

  // Moved to another consortium it leaves the first; withdrawn, the view has no consortium.
  ASSERT_EQ(Call(admin_, "POST", "/signature/" + id + "/share/", json{{"consortium_id", other}}.dump()).status, 200);
  EXPECT_EQ(Ok(b, "GET", "/signature/?shared=true", nullptr, 200)["signatures"].size(), 0u);
  json back = Ok(admin_, "POST", "/signature/" + id + "/unshare/", nullptr, 200);
  EXPECT_FALSE(back.contains("consortium_id") || back.contains("consortium_name"));
  // Withdrawing a second time succeeds and returns the same signature, unlike a second detach,
  // which is refused with 409.
  EXPECT_EQ(Ok(admin_, "POST", "/signature/" + id + "/unshare/", nullptr, 200)["id"], id);
}

// Values out of range are stored at the nearest limit and the reply shows what was stored; unknown
// fields and an empty body are refused. The administrator's requests change one stored
// configuration step by step.
TEST_P(SignatureE2E, SettingsAreClampedAndForAdministrators) {
  Start();
  AddOperator(*s_, kSigWriter, "writer@example.com");
  const probe::Headers op = SignIn(*s_, "writer@example.com");
  // The second case sends a body the administrator may send, so its 403 comes from the role alone.
  Expect(*s_, op,
         {{"GET", "/api/v1/signature/config/", "", 403, "org_admin role required"},
          {"PUT", "/api/v1/signature/config/", "{}", 403, "org_admin role required"},
          {"GET", "/api/v1/signature/scoring/status/", "", 403, "org_admin role required"},
          {"POST", "/api/v1/signature/scoring/run/", "", 403, "org_admin role required"}});

  probe::Reply first = Call(admin_, "GET", "/signature/config/");
  // The raw text is compared, which pins the defaults, their order and the null for lenses all at
  // once. These defaults matter to the other tests, which set just the fields they need.
  EXPECT_EQ(first.body, R"({"scoring_enabled":false,"interval_minutes":60,"min_score":0.8,"lenses":null,)"
                        R"("max_clusters_per_run":100,"include_unattached":true,"drift_enabled":false,)"
                        R"("drift_window_days":90,"drift_threshold":0.5})");
  // An empty object changes nothing: every field comes back as it was, including the null.
  EXPECT_EQ(Ok(admin_, "PUT", "/signature/config/", json::object(), 200), json::parse(first.body));
  // One step of the sequence: patch is sent, and the field named key in the reply must equal
  // stored.
  struct Clamp {
    json patch;
    std::string key;
    json stored;
  };
  // The rows run in order on the same configuration, so later ones start from what earlier ones
  // left. Examples: max_clusters_per_run 0 becomes 1 and 5000 becomes 1000, while an interval of 1
  // rises to 5 but 100000 stays. Of the four lens names sent, "custom" and "Topology" are dropped,
  // which shows the names are case-sensitive, and the repeated "tradecraft" is kept twice. A list
  // with no accepted name is stored as an empty array, not as null.
  const std::vector<Clamp> clamps = {
      {{{"interval_minutes", 1}}, "interval_minutes", 5},      {{{"interval_minutes", -10}}, "interval_minutes", 5},
      {{{"interval_minutes", 100000}}, "interval_minutes", 100000},
      {{{"max_clusters_per_run", 0}}, "max_clusters_per_run", 1},
      {{{"max_clusters_per_run", 5000}}, "max_clusters_per_run", 1000},
      {{{"min_score", 1.7}}, "min_score", 1.0},                {{{"min_score", -0.3}}, "min_score", 0.0},
      {{{"drift_threshold", 1.7}}, "drift_threshold", 1.0},   {{{"drift_window_days", 0}}, "drift_window_days", 1},
      {{{"drift_window_days", 3650}}, "drift_window_days", 3650},
      {{{"lenses", {"custom", "tradecraft", "Topology", "tradecraft"}}}, "lenses", {"tradecraft", "tradecraft"}},
      {{{"lenses", {"custom"}}}, "lenses", json::array()},
      {{{"lenses", nullptr}, {"min_score", nullptr}}, "lenses", json::array()},
      {{{"scoring_enabled", true}}, "scoring_enabled", true},
  };
  for (const auto& c : clamps) {
    EXPECT_EQ(Ok(admin_, "PUT", "/signature/config/", c.patch, 200)[c.key], c.stored) << c.patch.dump();
  }
  // The row with -0.3 stored 0.0, and the later row that sent null for min_score left it alone.
  // Had null reset the field, the default 0.8 would be back.
  EXPECT_EQ(Ok(admin_, "GET", "/signature/config/", nullptr, 200)["min_score"], 0.0);
  Expect(*s_, admin_,
         {{"PUT", "/api/v1/signature/config/", R"({"last_run_at":"2026-01-01T00:00:00Z"})", 400,
           "unknown field \"last_run_at\" \u2014 this endpoint does not accept it; it would previously have been "
           "ignored silently"},
          {"PUT", "/api/v1/signature/config/", "", 400, "invalid request body"}});
  // After more than a dozen saves the tenant still has a single row, so a save updates it instead
  // of adding another.
  EXPECT_EQ(Count("tenant_signature_configs", "tenant_signature_config_tenant = '" + tenant_ + "'"), "1");
}

// Covers scoring by hand: first switched off, then on, then repeated to show that the same match
// isn't alerted again.
TEST_P(SignatureE2E, ScoringRunsAlertOncePerRecipientAndReportStatus) {
  Start();
  const auto one = Cluster("one");
  const auto two = Cluster("two");
  // The signature of cluster two, attached to it: cluster one matches it, two itself is never compared.
  const std::string sig = Ok(admin_, "POST", "/signature/",
                             {{"name", "Two \"set\""}, {"node_ids", {two[0], two[1], two[2], two[3]}}, {"cluster_id", two[0]}},
                             201)["id"];

  json status = Ok(admin_, "GET", "/signature/scoring/status/", nullptr, 200);
  // Both clusters are queued although scoring is off. The whole object is compared, so last_run_at
  // must be absent as long as no run has taken place.
  EXPECT_EQ(status, (json{{"enabled", false}, {"queued", 2}, {"scored_total", 0}, {"alerts_total", 0}, {"running", false}}));
  // Off: nothing runs.
  EXPECT_EQ(Ok(admin_, "POST", "/signature/scoring/run/", nullptr, 200), (json{{"alerts_created", 0}}));
  EXPECT_EQ(Count("automation_runs", "action = 'signature_score'"), "0");

  // On, with an interval longer than the test: only the manual run runs.
  Ok(admin_, "PUT", "/signature/config/", {{"scoring_enabled", true}, {"interval_minutes", 600}}, 200);
  EXPECT_EQ(Ok(admin_, "POST", "/signature/scoring/run/", nullptr, 200), (json{{"alerts_created", 1}}));
  EXPECT_EQ(Count("notifications", "kind = 'signature_match'"), "1");
  // The signature's name contains quotes on purpose: the message wraps the name in quotes and puts
  // a backslash before the inner ones. The filter ties the text to cluster one, the signature and
  // the administrator. The score is 1.00 because both clusters have the same shape.
  EXPECT_EQ(s_->Sql("SELECT message FROM notifications WHERE kind = 'signature_match' AND recipient_user_ref = '" +
                    admin_id_ + "' AND subject_ref = '" + sig + "' AND cluster_ref = '" + one[0] + "'"),
            "Activity in a cluster matches the attribution signature \"Two \\\"set\\\"\" (score 1.00) \u2014 "
            "possible attribution or merge.");
  // total_nodes is the number of clusters scored, 2 here, and not that of the eight graph nodes in
  // them. A run started by hand is also recorded with the trigger "periodic".
  EXPECT_EQ(Count("automation_runs", "action = 'signature_score' AND trigger = 'periodic' AND run_status = "
                                     "'succeeded' AND total_nodes = 2 AND failed_nodes = 0 AND finished_at IS NOT NULL"),
            "1");
  status = Ok(admin_, "GET", "/signature/scoring/status/", nullptr, 200);
  EXPECT_EQ(status["queued"], 0);
  // Cluster two counts as scored as well, although it raises no alert for its own signature; hence
  // 2 scored and 1 alert.
  EXPECT_EQ(status["scored_total"], 2);
  EXPECT_EQ(status["alerts_total"], 1);
  EXPECT_TRUE(status.contains("last_run_at"));
  EXPECT_EQ(Ok(admin_, "POST", "/signature/scoring/run/", nullptr, 200), (json{{"alerts_created", 0}}));

}

TEST_P(SignatureE2E, TheWorkerScoresDueTenants) {
  // The short tick makes the worker look for due tenants every 100 ms, so its run falls within the
  // test.
  Start({{"NQDB_E2E_SIGNATURE_TICK_MS", "100"}});
  const auto one = Cluster("one");
  const auto two = Cluster("two");
  // The signature is saved before scoring is switched on. The worker may start as soon as it is
  // on, and its first run has to find the signature to raise the alert.
  Ok(admin_, "POST", "/signature/", {{"name", "Two"}, {"node_ids", {two[0], two[1], two[2], two[3]}}, {"cluster_id", two[0]}},
     201);
  Ok(admin_, "PUT", "/signature/config/", {{"scoring_enabled", true}, {"interval_minutes", 600}}, 200);
  // Counts finished runs only, so once the number is reached the notifications of that run can be
  // checked. It is called again for the failure message to show the current value.
  auto runs = [&] { return Count("automation_runs", "action = 'signature_score' AND run_status = 'succeeded'"); };
  ASSERT_TRUE(Eventually([&] { return runs() == "1"; })) << runs();
  EXPECT_EQ(Count("notifications", "kind = 'signature_match' AND cluster_ref = '" + one[0] + "'"), "1");
  // Due again (the watermark cleared): every cluster is rescored and nobody is alerted twice.
  s_->Sql("UPDATE tenant_signature_configs SET last_run_at = NULL");
  ASSERT_TRUE(Eventually([&] { return runs() == "2"; })) << runs();
  EXPECT_EQ(Count("notifications", "kind = 'signature_match'"), "1");
  // Two clusters in each of two runs make 4: the total adds up runs and doesn't count distinct
  // clusters.
  EXPECT_EQ(Ok(admin_, "GET", "/signature/scoring/status/", nullptr, 200)["scored_total"], 4);
}

// Members are split by when they joined the cluster, and the two sides are compared as graphs. The
// first part reads the drift directly, the second lets a scoring run raise the alert.
TEST_P(SignatureE2E, DriftComparesOldAndNewMembers) {
  Start();
  const auto c = Cluster("drift");
  // Two more recent members of another shape; the first three joined long ago.
  const std::string t1 = Node({{"type_name", "hbi"}, {"properties", {{"value", "d1"}, {"hash_type", "md5"}}}});
  const std::string t2 = Node({{"type_name", "hbi"}, {"properties", {{"value", "d2"}, {"hash_type", "md5"}}}});
  Forms(t1, c[0]);
  Forms(t2, c[0]);
  // All five members have just joined, so there is no older side to compare with. The reply is
  // then not comparable, with zeros and null scores, but still names the window of 90 days.
  json fresh = Ok(admin_, "GET", "/signature/cluster/" + c[0] + "/drift/", nullptr, 200);
  EXPECT_EQ(fresh, (json{{"comparable", false}, {"similarity", 0}, {"drift", 0}, {"baseline_nodes", 0},
                         {"recent_nodes", 0}, {"window_days", 90}, {"scores", nullptr}}));
  // Back-dates the edges, not the nodes: the time of the forms edge decides on which side a member
  // falls. t1 and t2 keep their fresh edges.
  s_->Sql("UPDATE graph_edges SET created_at = '2020-01-01T00:00:00Z' WHERE type_name = 'forms' AND "
          "graph_node_outbound_edges IN ('" + c[1] + "', '" + c[2] + "', '" + c[3] + "')");
  probe::Reply r = Call(admin_, "GET", "/signature/cluster/" + c[0] + "/drift/");
  EXPECT_EQ(KeyOrder(r), (std::vector<std::string>{"comparable", "similarity", "drift", "baseline_nodes",
                                                    "recent_nodes", "window_days", "scores"}));
  json d = json::parse(r.body);
  EXPECT_EQ(d["comparable"], true);
  // The cluster node counts on both sides: with the three old members it makes 4, with the two new
  // ones 3.
  EXPECT_EQ(d["baseline_nodes"], 4);
  EXPECT_EQ(d["recent_nodes"], 3);
  EXPECT_EQ(d["scores"].size(), 3u);
  EXPECT_LT(d["similarity"].get<double>(), 1.0);
  // The two values are one another's complement. The small tolerance absorbs floating-point
  // rounding.
  EXPECT_NEAR(d["drift"].get<double>(), 1.0 - d["similarity"].get<double>(), 1e-12);
  // The window is the tenant's setting.
  Ok(admin_, "PUT", "/signature/config/", {{"drift_window_days", 3650}}, 200);
  EXPECT_EQ(Ok(admin_, "GET", "/signature/cluster/" + c[0] + "/drift/", nullptr, 200)["comparable"], false);

  // A scoring run with drift on alerts the owner group (members, then its admin) once while unread.
  Ok(admin_, "PUT", "/signature/config/",
     {{"drift_window_days", 90}, {"drift_enabled", true}, {"drift_threshold", 1.5}, {"scoring_enabled", true}}, 200);
  EXPECT_EQ(Ok(admin_, "POST", "/signature/scoring/run/", nullptr, 200), (json{{"alerts_created", 0}}));  // no owners yet
  AddOperator(*s_, kSigWriter, "writer@example.com");
  // The administrator creates the group and the writer is added to it as a member. These are the
  // two recipients expected below.
  const std::string group = Ok(admin_, "POST", "/org/cluster-admin/", {{"name", "Owners"}}, 201)["id"];
  Ok(admin_, "POST", "/org/cluster-admin/" + group + "/members/", {{"user_id", kSigWriter}}, 200);
  ASSERT_EQ(Call(admin_, "PUT", "/cluster/" + c[0] + "/ownership/", json{{"group_id", group}}.dump()).status, 200);
  // The run just before has already scored the cluster. Clearing the time of the last run makes it
  // due again, now that it has owners.
  s_->Sql("UPDATE tenant_signature_configs SET last_run_at = NULL");
  // One alert but two notifications: the reply counts the drifting cluster once, while the writer
  // and the administrator each receive a row.
  EXPECT_EQ(Ok(admin_, "POST", "/signature/scoring/run/", nullptr, 200), (json{{"alerts_created", 1}}));
  EXPECT_EQ(Count("notifications", "kind = 'signature_drift' AND cluster_ref = '" + c[0] + "' AND recipient_user_ref IN ('" +
                                       kSigWriter + "', '" + admin_id_ + "')"),
            "2");
  // Either of the two rows will do. The percentage in front isn't compared, only the text after
  // it, which also carries the configured window of 90 days.
  const std::string msg = s_->Sql("SELECT message FROM notifications WHERE kind = 'signature_drift' LIMIT 1");
  EXPECT_NE(msg.find("% different over the last 90 days) \u2014 its tradecraft may be shifting."), std::string::npos) << msg;
  // Makes the cluster due once more, so the 0 that follows is due to the unread notifications and
  // not to a run with nothing to do.
  s_->Sql("UPDATE tenant_signature_configs SET last_run_at = NULL");
  EXPECT_EQ(Ok(admin_, "POST", "/signature/scoring/run/", nullptr, 200), (json{{"alerts_created", 0}}));
}

// With two clusters and a limit of one per run, the queue goes 2, 1, 0. The time of the last run
// isn't cleared in between: the second run has to pick the cluster left over, not the first one
// again.
TEST_P(SignatureE2E, TheCapLeavesTheRestForTheNextRun) {
  Start();
  Cluster("first");
  Cluster("second");
  Ok(admin_, "PUT", "/signature/config/", {{"scoring_enabled", true}, {"max_clusters_per_run", 1}}, 200);
  EXPECT_EQ(Ok(admin_, "GET", "/signature/scoring/status/", nullptr, 200)["queued"], 2);
  Ok(admin_, "POST", "/signature/scoring/run/", nullptr, 200);
  EXPECT_EQ(Ok(admin_, "GET", "/signature/scoring/status/", nullptr, 200)["queued"], 1);
  // Follows directly on the first run, well inside the default interval of 60 minutes, and still
  // scores a cluster: a run by hand doesn't wait for the interval.
  Ok(admin_, "POST", "/signature/scoring/run/", nullptr, 200);
  const json st = Ok(admin_, "GET", "/signature/scoring/status/", nullptr, 200);
  EXPECT_EQ(st["queued"], 0);
  EXPECT_EQ(st["scored_total"], 2);
  // Two runs with one cluster each, instead of one run that covers both.
  EXPECT_EQ(Count("automation_runs", "action = 'signature_score' AND total_nodes = 1 AND run_status = 'succeeded'"), "2");
}

// Runs every test of the fixture once per database. The string is what GetParam returns in Start,
// where it is handed to the server.
INSTANTIATE_TEST_SUITE_P(Backends, SignatureE2E, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace nq::e2e
